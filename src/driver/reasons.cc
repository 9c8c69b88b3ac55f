// The lines on standard error that follow the run's messages about paths and
// failed copies.
//
// Standard output keeps its fixed messages ("Error in output
// specification", "Error (245) on file ..."), which say that something
// failed but not what or why; the line after each says it for a person: the
// argument as it was typed, or the host file concerned, and the reason. A
// host error (errno) is given in the host's words; a DOS rule or a check of
// the program's own in its own.
#include "driver/reasons.h"

#include <cstring>
#include <string>

#include "base/cp437.h"
#include "dos/dos_types.h"
#include "driver/hints.h"

namespace zeltra {
namespace {

// Turns error codes and copy results into one-line explanations, which the functions return as
// text and leave to the caller to write. Messages about an argument go through Line, which quotes
// it as typed; those about a failed directory or copy ask DescribeFailure for the host path and
// cause and build their line directly. Where a code alone does not settle the cause, the services
// are asked again, as NamesAFile does with a search.
constexpr std::string_view Forbidden = "\"+,/;<=>[]|";
constexpr uint8_t PatternMask = 0x37;  // files, directories, hidden, system, read-only

// Only the subject passes through ShowControls here. The reason is appended as it is, so a caller
// that puts a path into it must convert that path first, and it must bring its own leading colon
// or blank.
std::string Line(std::string_view subject, std::string_view reason) {
  std::string line = "zeltra: ";
  line += ShowControls(subject);
  line += reason;
  return line;
}

// "C:\DIR" gives "C:", and text without a drive gives "the". PathCheckReason tells the two apart
// by the length of 2.
std::string DriveOf(std::string_view checked) {
  return checked.size() >= 2 && checked[1] == ':' ? std::string(checked.substr(0, 2)) : "the";
}

std::string DosCodeMeaning(int code) {
  switch (code) {
    case DosFileNotFound:
      return "file not found";
    case DosPathNotFound:
      return "path not found";
    case DosTooManyOpenFiles:
      return "too many open files";
    case DosAccessDenied:
      return "access denied";
    case DosInvalidHandle:
      return "invalid handle";
    case DosInvalidDrive:
      return "invalid drive";
    case DosWriteProtected:
      return "the drive is read-only (write-protected)";
    case DosDriveNotReady:
      return "drive not ready";
    case DosGeneralFailure:
      return "general failure";
    default:
      // A code without words of its own still reaches the reader as a number.
      return "DOS error " + std::to_string(code);
  }
}

// The host's words for the latest failure of an input/output service.
std::string HostReason(const HostFailure& failure) {
  if (!failure.Reason.empty()) return failure.Reason;
  if (failure.Errno != 0) return std::strerror(failure.Errno);
  if (failure.Code != 0) return DosCodeMeaning(failure.Code);
  return "no reason given";
}

// Takes what follows the last backslash or colon: "C:\OUT\*.TXT" and "C:*.TXT" both give "*.TXT",
// and a path ending in a backslash gives an empty string.
std::string NamePart(std::string_view path) {
  const size_t at = path.find_last_of("\\:");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// Whether Path names a file (not a directory); the services' error code is
// left as it was.
bool NamesAFile(DosServices& dos, std::string_view path) {
  DirSearchRecord rec;
  const int saved = dos.DosError();
  // The mask lets directories match too, so one is recognised below by its attribute. A pattern
  // would be judged by the first entry it matches.
  dos.FindFirst(path, PatternMask, rec);
  // The error is tested first, because the record describes an entry only after a successful
  // search.
  const bool file = dos.DosError() == 0 && (rec.Attr & AttrDirectory) == 0;
  dos.SetDosError(saved);
  return file;
}

}  // namespace

std::string PathCheckReason(DosServices& dos, std::string_view given, std::string_view checked,
                            uint8_t code) {
  const std::string drive = DriveOf(checked);
  switch (code) {
    case 241: {
      const size_t at = given.find_first_of(Forbidden);
      const char c = at == std::string_view::npos ? '?' : given[at];
      return Line(given, std::string(": the character ") + c + " is not allowed in a DOS path");
    }
    case DosPathNotFound:
      if (drive.size() == 2 && dos.FreeSpace(static_cast<uint8_t>(drive[0] - 'A' + 1)) >= 0) {
        return Line(given, ": the current directory of drive " + drive + " is gone");
      }
      return Line(given, ": drive " + drive +
                             " is not mapped: set ZELTRA_DRIVES, e.g. ZELTRA_DRIVES='" +
                             drive.substr(0, 1) + "=/path/to/dir' (entries separated by ;)");
    case 34:
      return Line(given, ": only one colon is allowed in a DOS path, after the drive letter");
    case DosDriveNotReady:
      return Line(given, ": drive " + drive +
                             " is not ready: the directory ZELTRA_DRIVES maps it to is missing or "
                             "not a directory");
    case DosGeneralFailure:
      return Line(given, ": drive " + drive + " cannot be read (general failure)");
    case DosAccessDenied: {
      // Where Linux refused, and why.
      const HostFailure failure = dos.DescribeFailure(checked);
      if (!failure.HostPath.empty() && failure.Errno != 0) {
        return Line(given, ": " + HostPathText(failure.HostPath) + ": " + HostReason(failure));
      }
      return Line(given, ": access denied on the way to " + ShowControls(checked));
    }
    default:
      return Line(given, ": " + DosCodeMeaning(code));
  }
}

std::string NotADirectoryReason(DosServices& dos, std::string_view given) {
  if (NamePart(given).find_first_of("*?") != std::string::npos) {
    return Line(given, " is a file pattern, not a directory");
  }
  if (NamesAFile(dos, ExpandFullPath(dos, given)))
    return Line(given, " is a file, not a directory");
  // DOS cannot make a name with a blank, but one that is there is reached
  // by its long name.
  if (given.find(' ') != std::string_view::npos) {
    return Line(given,
                " is not a directory: there is none of that name, and a DOS name holds no blank "
                "to make one with");
  }
  return Line(given, " is not a directory: there is none of that name");
}

// The length is that of the path before control characters are made visible, so it is the number
// the limit was compared with. A directory of 70 characters with a limit of 67 gives "has 70
// characters, at most 67 fit"; exactly 67 still fit.
std::string TooLongReason(std::string_view given, std::string_view path, size_t limit) {
  return Line(given, ": too long for DOS: " + ShowControls(path) + " has " +
                         std::to_string(path.size()) + " characters, at most " +
                         std::to_string(limit) + " fit");
}

std::string SourceNotFoundReason(std::string_view given, std::string_view dir) {
  return Line(given, ": there is no directory " + ShowControls(dir));
}

std::string CannotReadReason(DosServices& dos, std::string_view dir) {
  const HostFailure failure = dos.DescribeFailure(dir);
  const std::string where =
      failure.HostPath.empty() ? ShowControls(dir) : HostPathText(failure.HostPath);
  return "zeltra: cannot read the directory " + where + ": " + HostReason(failure);
}

std::string MakeDirectoryReason(DosServices& dos, std::string_view path) {
  const HostFailure failure = dos.DescribeFailure(path);
  const std::string where =
      failure.HostPath.empty() ? ShowControls(path) : HostPathText(failure.HostPath);
  if (NamesAFile(dos, path))
    return "zeltra: cannot make the directory " + where + ": a file of that name is there";
  return "zeltra: cannot make the directory " + where + ": " + HostReason(failure);
}

std::string NoTerminalForReadOnlyReason(DosServices& dos, std::string_view target) {
  const HostFailure failure = dos.DescribeFailure(target);
  const std::string file =
      failure.HostPath.empty() ? ShowControls(target) : HostPathText(failure.HostPath);
  return "zeltra: no terminal to answer whether to replace the read-only file " + file +
         ", so it was not copied; make it writable to have it replaced";
}

std::string CopyFailureReason(DosServices& dos, CopyResult result, std::string_view source,
                              std::string_view target) {
  const bool ofSource = result == CopyNoSource || result == CopySourceOpenFailed ||
                        result == CopyReadFailed || result == CopySourceCloseFailed;
  const HostFailure failure = dos.DescribeFailure(ofSource ? source : target);
  const std::string file = failure.HostPath.empty() ? ShowControls(ofSource ? source : target)
                                                    : HostPathText(failure.HostPath);
  const std::string host = HostReason(failure);
  std::string why;
  switch (result) {
    case CopySamePath:
    case CopySameFile:
      why = file + " is the source file itself";
      break;
    case CopyNoMemory:
      why = "not enough memory for the copy of " + file;
      break;
    case CopyNoSource:
      why = file + " is no longer there";
      break;
    case CopyNotDone:
      why = file + " is read-only and was kept, as answered";
      break;
    case CopyEscaped:
      why = file + " is read-only and was kept, as answered (Esc)";
      break;
    case CopyTargetExists:
      why = file + " exists";
      break;
    case CopyTargetIsDirectory:
      why = file + " is a directory";
      break;
    case CopyTargetLocked:
      why = "cannot clear the read-only, hidden or system attribute of " + file + ": " + host;
      break;
    case CopyNoTargetDrive:
      why = "the drive of " + file + " is not valid";
      break;
    case CopyNoSpace:
      why = "not enough free space for " + file;
      break;
    case CopySourceOpenFailed:
      why = "cannot open " + file + ": " + host;
      break;
    case CopyReadFailed:
      why = "cannot read " + file + ": " + host;
      break;
    case CopyCreateFailed:
      why = "cannot create " + file + ": " + host;
      break;
    case CopyWriteFailed:
      why = "cannot write " + file + ": " + host;
      break;
    case CopyDiskFull:
      why = "the disk is full: " + file + " was not written whole";
      break;
    case CopyDateFailed:
      why = "cannot set the date of " + file + ": " + host;
      break;
    case CopyTargetCloseFailed:
      why = "cannot finish " + file + ": " + host;
      break;
    case CopySourceCloseFailed:
      why = "cannot close " + file + ": " + host;
      break;
    case CopySizeMismatch:
      why = file + " came out missing or not of the source's size";
      break;
    case CopyAttributesFailed:
      why = "cannot set the attributes of " + file + ": " + host;
      break;
    default:
      why = "the copy to " + file + " failed (result " + std::to_string(result) + ")";
      break;
  }
  return "zeltra: " + why;
}

std::string ChangedBeforeLandingReason(std::string_view host) {
  return "zeltra: " + HostPathText(host) +
         " was changed by another program before the copy there was on the disk: it keeps what "
         "that program left there, and its date";
}

}  // namespace zeltra
