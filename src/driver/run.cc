// The run sequence: one pass from routing the standard channels to the exit
// code.
//
// The order of the checks decides which message a faulty command line gets:
// contradictory options, then a switch nobody asked for, then the help, then
// the destination, then each source in turn. A source is validated only when
// its turn comes, so a bad one ends the run after the earlier sources have
// been copied. The last positional argument is the destination and every
// source goes into it.
//
// No path is cut to make it fit: a destination that does not fit is
// refused before anything is copied, and a source that does not fit is
// skipped with a line that says so. Every path message on standard output
// is followed by one line on standard error that names the argument as
// given and says what is wrong with it.
#include "driver/run.h"

#include <algorithm>
#include <vector>

#include "base/cp437.h"
#include "base/program_exit.h"
#include "cmdline/path_spec.h"
#include "console/help.h"
#include "copy/copy_file.h"
#include "dos/rules/names.h"
#include "driver/hints.h"
#include "driver/reasons.h"
#include "driver/scan.h"
#include "screen/screen.h"

namespace zeltra {
namespace {

constexpr size_t MaxSourceDir = 67;
constexpr size_t MaxNamePart = 8;
constexpr size_t MaxExtensionPart = 4;
constexpr uint8_t NotADirectory = 99;
constexpr std::string_view AllFiles = "\\*.*";

static_assert(MakerNotice.size() == 42 && MakerNotice.front() == ' ');

void RejectContradictoryOptions(Io& io, const RunOptions& options) {
  if (!options.NewOnly || !(options.UpdateOnly || options.Overwrite)) return;
  WriteStdoutLine(io, "You have selected ambiguous options: ");
  WriteStdoutLine(io, " * New files only is on ");
  if (options.UpdateOnly) WriteStdoutLine(io, " * Update old files only is on ");
  if (options.Overwrite) WriteStdoutLine(io, " * Overwrite without confirmation is on ");
  EndStdoutLine(io);
  WriteStdoutLine(io, "Eliminate one of the options and try again.");
  EndProgram(1);
}

// A path message on standard output, then the reason on standard error,
// then the end of the run with Code.
[[noreturn]] void RefuseSpec(Io& io, std::string_view message, const std::string& reason,
                             uint8_t code) {
  WriteStdoutLine(io, message);
  WriteErrorLine(io, reason);
  EndProgram(code);
}

// Why a specification was refused: the names that several host entries
// match, or what the path check found.
std::string SpecReason(DosServices& dos, const std::string& given, const std::string& spec,
                       uint8_t code, const HostNameClash& clash) {
  if (!clash.Candidates.empty()) return HostNameClashLine(clash);
  return PathCheckReason(dos, given, spec, code);
}

std::string ValidateDestination(Io& io, const CommandLine& line) {
  constexpr std::string_view Message = "Error in output specification";
  const std::string given = ArgStr(line, ArgCount(line), true);
  std::string spec = given;
  HostNameClash clash;
  const uint8_t r = CheckPathSpec(io.Dos, spec, &clash);
  if (r == PathSpecTooLong) {
    RefuseSpec(io, Message, TooLongReason(given, spec, DosPathLimit), NotADirectory);
  }
  if (r != 0) RefuseSpec(io, Message, SpecReason(io.Dos, given, spec, r, clash), r);
  const size_t at = spec.find(AllFiles);
  if (at == std::string::npos) {
    const std::string reason = NotADirectoryReason(io.Dos, given);
    const std::string makeIt = MakeDestinationHint(io.Dos, given);
    WriteStdoutLine(io, Message);
    WriteErrorLine(io, reason);
    if (!makeIt.empty()) WriteErrorLine(io, makeIt);
    EndProgram(NotADirectory);
  }
  return spec.substr(0, at + 1);
}

// A source directory that is not there (a typo, a drive not mounted) would
// otherwise copy nothing without a word. An empty directory, or a pattern
// that matches nothing, is no fault.
bool SourceDirectoryExists(DosServices& dos, const std::string& sourceDir) {
  DirSearchRecord rec;
  dos.FindFirstFor(SearchUse::Subdirectories, sourceDir + "*.*", AttrDirectory, rec);
  const int error = dos.DosError();
  dos.SetDosError(0);
  return error != DosPathNotFound;
}

}  // namespace

void FatalError(Io& io, std::string_view message, uint8_t code) {
  WriteStdoutLine(io, message);
  EndProgram(code);
}

int WriteBanner(Io& io, std::string_view title) {
  const std::string first = std::string(title) + std::string(MakerNotice);
  WriteScreenLine(io, first);
  WriteScreenLine(io, std::string(54, '='));
  EndScreenLine(io);
  return ScreenRowsOf(io.Screen, first.size()) + ScreenRowsOf(io.Screen, 54) + 1;
}

RunOptions ReadRunOptions(CommandLine& line) {
  RunOptions options;
  options.CopyFlags = IncludeHidden;
  options.Quiet = IsSwitch(line, 'Q', false);
  options.Overwrite = IsSwitch(line, 'O', false);
  options.NewOnly = IsSwitch(line, 'N', false);
  options.UpdateOnly = IsSwitch(line, 'U', false);
  options.Subdirectories = IsSwitch(line, 'S', false);
  options.ReportOnly = IsSwitch(line, 'R', false);
  if (IsSwitch(line, 'K', false)) options.CopyFlags += KeepAttributes;
  // A tail of blanks only is not empty and does not ask for the help.
  options.ShowHelp = line.HelpRequested || line.CommandTail.empty();
  return options;
}

SourceParts SplitSourceSpec(std::string_view spec) {
  const size_t sep = spec.find_last_of("\\:");
  const size_t rest = sep == std::string_view::npos ? 0 : sep + 1;
  const std::string_view name = spec.substr(rest);
  const size_t dot = name.find('.');
  // Each part is cut on its own, so a long name never pushes characters of
  // the extension into the pattern.
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  SourceParts parts;
  parts.SourceDir = std::string(spec.substr(0, rest));
  parts.Pattern = Cut(std::string(base), MaxNamePart) + Cut(std::string(ext), MaxExtensionPart);
  if (!name.empty() && !IsDosPattern(UpCaseStringCP437(name)))
    parts.HostPattern = std::string(name);
  return parts;
}

namespace {

// What the run has done so far, kept outside its steps: the end of the
// program may come from deep inside a walk.
struct RunState {
  bool Walking = false;  // the destination was valid and there are sources
  RunOptions Options;
  ScanTally Tally;
  std::string UnwrittenDrives;  // letters of drives that did not take the copies
};

void CountSourceFailure(ScanTally& tally, const std::string& given) {
  if (tally.Failures++ == 0) tally.FirstFailure = given;
}

std::string Counted(uint32_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// One line at the end of a run that a log can be read by: what was done,
// and the first thing that failed, which has long scrolled away.
std::string SummaryLine(const RunState& state) {
  const ScanTally& t = state.Tally;
  std::string line = "zeltra: " + Counted(t.Copied, "file", "files");
  line += state.Options.ReportOnly ? " listed, " : " copied, ";
  line += std::to_string(t.Unchanged) + " left as they were, ";
  if (t.Failures == 0) {
    line += "none failed";
  } else {
    line += std::to_string(t.Failures) + " failed; the first: " + ShowControls(t.FirstFailure);
  }
  // Copies counted as made may still be lost at a power cut: the count must
  // not read as a success.
  for (const char letter : state.UnwrittenDrives) {
    line += "; but drive ";
    line += letter;
    line += ": did not take the copies onto the disk";
  }
  return line;
}

// The source directories that a walk passed over for their leading full
// stop alone: a home directory's .ssh and .config are then missing from the
// copy, which nothing else would tell.
std::string DotDirectoriesLine(const ScanTally& t) {
  constexpr size_t Shown = 3;
  // By host path, which keeps a directory's neighbours together.
  std::vector<std::string> dirs = t.DotDirectories;
  std::sort(dirs.begin(), dirs.end());
  const size_t n = dirs.size();
  std::string line = "zeltra: " + Counted(static_cast<uint32_t>(n), "directory", "directories");
  line += n == 1 ? " was not walked because its name begins with a full stop, which hides it"
                 : " were not walked because their names begin with a full stop, which hides them";
  line += " in the DOS view: ";
  for (size_t i = 0; i < n && i < Shown; ++i) {
    if (i > 0) line += ", ";
    line += HostPathText(dirs[i]);
  }
  if (n > Shown) line += ", ...";
  line += n == 1 ? "; set ZELTRA_HIDE_DOT_FILES=0 to walk it"
                 : "; set ZELTRA_HIDE_DOT_FILES=0 to walk them";
  return line;
}

// A source without wildcards that names no directory is a file name to look
// for, in its directory (and with /S in every one below): a mistyped
// directory would otherwise copy nothing without a word. The line, where
// nothing in its directory matches; the walk below it may still find files.
std::string HowTakenLine(Io& io, const RunOptions& options, const std::string& given,
                         const std::string& spec, const SourceParts& parts) {
  const size_t sep = given.find_last_of("\\:");
  const std::string name = sep == std::string::npos ? given : given.substr(sep + 1);
  if (name.find_first_of("*?") != std::string::npos || spec.ends_with(AllFiles)) return {};
  DirSearchRecord rec;
  io.Dos.FindFirstFor(SearchUse::NamesAndDates, parts.SourceDir + parts.Searched(), MaskEveryFile,
                      rec);
  const int error = io.Dos.DosError();
  io.Dos.SetDosError(0);
  if (error == 0) return {};
  std::string line = "zeltra: " + ShowControls(given) +
                     " names no directory, so it was taken as the file pattern " +
                     ShowControls(parts.Searched()) + " in " + ShowControls(parts.SourceDir);
  if (options.Subdirectories) line += " and in every directory below it";
  line += "; no file there matches it";
  return line;
}

uint32_t FilesMet(const ScanTally& t) { return t.Copied + t.Unchanged + t.Failures; }

// Every step of the run, which ends it by ending the program.
[[noreturn]] void RunSteps(Io& io, CommandLine& line, RunState& state) {
  RouteStandardChannels(io);
  OpenScreenChannel(io);
  // Ctrl-Break must arrive as key code 3, never end the program on its own.
  io.Screen.BreakCheck = false;
  io.Dos.SetCtrlBreakChecking(false);

  const RunOptions options = ReadRunOptions(line);
  state.Options = options;
  RejectContradictoryOptions(io, options);
  CheckUnexpectedSwitches(io, line);
  const int bannerRows = options.Quiet ? 0 : WriteBanner(io, Title);
  if (options.ShowHelp) HelpAndExit(io, bannerRows);
  if (!options.Quiet) EndStdoutLine(io);
  io.Dos.SetDosError(0);

  const std::string destDir = ValidateDestination(io, line);
  // A destination alone is checked and nothing more: there is nothing to sum up.
  state.Walking = ArgCount(line) > 1;
  bool incomplete = false;
  for (int i = 1; i < ArgCount(line); ++i) {
    const std::string given = ArgStr(line, i, true);
    std::string spec = given;
    HostNameClash clash;
    const uint8_t r = CheckPathSpec(io.Dos, spec, &clash);
    if (r != 0 && r != PathSpecTooLong) {
      CountSourceFailure(state.Tally, given);
      RefuseSpec(io, "Error in input specification", SpecReason(io.Dos, given, spec, r, clash), r);
    }
    const SourceParts parts = SplitSourceSpec(spec);
    if (r == PathSpecTooLong || parts.SourceDir.size() > MaxSourceDir) {
      WriteStdout(io, "Source path too long, skipped: ");
      WriteStdout(io, ShowControls(given));
      EndStdoutLine(io);
      WriteErrorLine(io, r == PathSpecTooLong
                             ? TooLongReason(given, spec, DosPathLimit)
                             : TooLongReason(given, parts.SourceDir, MaxSourceDir));
      CountSourceFailure(state.Tally, given);
      incomplete = true;
      continue;
    }
    if (!SourceDirectoryExists(io.Dos, parts.SourceDir)) {
      WriteStdout(io, "Source not found: ");
      WriteStdout(io, ShowControls(parts.SourceDir));
      EndStdoutLine(io);
      WriteErrorLine(io, SourceNotFoundReason(given, parts.SourceDir));
      CountSourceFailure(state.Tally, given);
      incomplete = true;
      continue;
    }
    const std::string howTaken = HowTakenLine(io, options, given, spec, parts);
    const uint32_t failedBefore = state.Tally.Failures;
    const uint32_t metBefore = FilesMet(state.Tally);
    ScanDirectory(io, options, parts.SourceDir, parts.Searched(), destDir, state.Tally);
    if (state.Tally.Failures > failedBefore) incomplete = true;
    if (!howTaken.empty() && FilesMet(state.Tally) == metBefore) WriteErrorLine(io, howTaken);
  }
  EndProgram(incomplete ? ExitIncomplete : 0);
}

// What the run wrote goes on the disk before it ends, however it ends; a
// drive that did not take it fails the run as a copy that failed would.
[[noreturn]] void FinishRun(Io& io, int code, RunState& state) {
  // The pop-ups and the status line go first: putting the writes on the
  // disk may take longer than an ending signal's grace period, after which
  // the process ends without drawing anything more.
  ScreenKitShutdown(io.Screen);
  for (const uint8_t drive : io.Dos.FinishWrites()) {
    std::string text = "zeltra: drive ";
    text += static_cast<char>('A' + drive - 1);
    text += ": the copies could not be written to the disk.";
    WriteErrorLine(io, text);
    state.UnwrittenDrives += static_cast<char>('A' + drive - 1);
    if (code == 0) code = ExitIncomplete;
  }
  // A copy that someone else wrote to before it was on the disk is theirs.
  // It counts as failed, not as copied.
  for (const std::string& host : io.Dos.TakeCopiesChangedBeforeLanding()) {
    WriteErrorLine(io, ChangedBeforeLandingReason(host));
    if (code == 0) code = ExitIncomplete;
    ScanTally& t = state.Tally;
    if (t.Copied > 0) --t.Copied;
    if (t.Failures++ == 0) t.FirstFailure = HostPathText(host);
  }
  if (state.Walking) {
    if (!state.Tally.DotDirectories.empty()) WriteErrorLine(io, DotDirectoriesLine(state.Tally));
    // A log gets the summary of every run that lists its files, and of
    // every run that failed; a person at the terminal has seen the lines
    // go by and hears of it only when something was left undone.
    const bool failed = code != 0;
    const bool wanted =
        IsConsoleHandle(io.Dos, 2)
            ? code == ExitIncomplete && (state.Tally.Failures > 0 || !state.UnwrittenDrives.empty())
            : !state.Options.Quiet || failed;
    if (wanted) WriteErrorLine(io, SummaryLine(state));
  }
  EndProgram(code);
}

}  // namespace

void RunProgram(Io& io, CommandLine& line) {
  RunState state;
  try {
    RunSteps(io, line, state);
  } catch (const ProgramExit& exit) {
    FinishRun(io, exit.Code, state);
  }
}

}  // namespace zeltra
