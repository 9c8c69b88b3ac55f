// The lines on standard error that follow the run's messages about paths and
// failed copies: the argument or file as given, and what is wrong in plain
// words. Each is a whole line beginning "zeltra: ", control characters shown
// as ^M, ^J, ^[ and so on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "copy/copy_file.h"
#include "dos/dos_services.h"

namespace zeltra {

// Why the path check refused the argument Given with Code; Checked is the
// specification as the check left it.
std::string PathCheckReason(DosServices& dos, std::string_view given, std::string_view checked,
                            uint8_t code);
// Why a destination that passed the path check names no directory.
std::string NotADirectoryReason(DosServices& dos, std::string_view given);
// Why the argument Given does not fit: its form Path is longer than Limit.
std::string TooLongReason(std::string_view given, std::string_view path, size_t limit);
// Why the source directory Dir of the argument Given was not found.
std::string SourceNotFoundReason(std::string_view given, std::string_view dir);
// Why the walk could not read the source directory Dir: its host path and
// the host's reason.
std::string CannotReadReason(DosServices& dos, std::string_view dir);
// Why a directory of the walk was not made: what the services say about
// the failure, and the host path it was to have.
std::string MakeDirectoryReason(DosServices& dos, std::string_view path);
// Why the copy of Source to Target failed with Result: the host's error
// where one was behind it, and the host path of the file concerned (the
// source for a failure of the source, else the target).
std::string CopyFailureReason(DosServices& dos, CopyResult result, std::string_view source,
                              std::string_view target);
// Why the read-only Target was not replaced where nobody could be asked:
// its host path, which is the file to make writable.
std::string NoTerminalForReadOnlyReason(DosServices& dos, std::string_view target);
// Why the copy at host path Host holds another program's content and date
// (or nothing): it wrote, replaced or removed the copy after the copy took
// its name, before the copy was on the disk.
std::string ChangedBeforeLandingReason(std::string_view host);

}  // namespace zeltra
