// Hints after the run's messages about the limits it met, and about a
// destination that is not there.
//
// DOS paths hold 79 characters: a tree deeper than that is reached through a
// drive letter mapped to a directory further down, which the hint names with
// the host paths of both sides. A destination on FAT, exFAT or an SMB share
// keeps one of several names that differ in letter case alone; the host says
// "File exists" for a name the DOS view showed as free. A replacement is
// written whole beside the file it replaces, which keeps its name (and its
// room) until then.
#include "driver/hints.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/cp437.h"

namespace zeltra {
namespace {

std::string Grouped(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string HostPathOf(DosServices& dos, std::string_view path) {
  const int saved = dos.DosError();
  std::string host = dos.DescribeFailure(path).HostPath;
  dos.SetDosError(saved);
  return host;
}

// The first drive letter from C: on that maps nothing, after Skip.
char FreeLetter(DosServices& dos, char skip) {
  std::string dir;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if (letter == skip) continue;
    if (!dos.CurrentDirectory(static_cast<uint8_t>(letter - 'A' + 1), dir)) return letter;
  }
  return 0;
}

std::string Switches(const RunOptions& options) {
  std::string out;
  if (options.Subdirectories) out += " /S";
  if (options.Overwrite) out += " /O";
  if (options.NewOnly) out += " /N";
  if (options.UpdateOnly) out += " /U";
  if (options.ReportOnly) out += " /R";
  if ((options.CopyFlags & KeepAttributes) != 0) out += " /K";
  if (options.Quiet) out += " /Q";
  return out;
}

// A destination that is not there: the host directory it would be, made of
// its deepest directory that is there and the rest as the argument spells it.
std::string MissingHostPath(DosServices& dos, const std::string& given) {
  std::string full = ExpandFullPath(dos, given);
  if (full.size() > 3 && full.back() == '\\') full.pop_back();
  if (full.size() < 3 || full[1] != ':' || full[2] != '\\') return {};
  std::vector<std::string> parts;
  for (size_t at = 3; at < full.size();) {
    size_t end = full.find('\\', at);
    if (end == std::string::npos) end = full.size();
    parts.push_back(full.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> spelled;
  std::string rest = given.size() >= 2 && given[1] == ':' ? given.substr(2) : given;
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('\\', at);
    if (end == std::string::npos) end = rest.size();
    if (end > at) spelled.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  size_t there = parts.size();
  DirSearchRecord rec;
  while (there > 0) {
    std::string prefix = full.substr(0, 2) + "\\";
    for (size_t i = 0; i < there; ++i) prefix += (i > 0 ? "\\" : "") + parts[i];
    dos.FindFirst(prefix, AttrDirectory | AttrHidden | AttrSystem, rec);
    if (dos.DosError() == 0 && (rec.Attr & AttrDirectory) != 0) break;
    --there;
  }
  std::string prefix = full.substr(0, 2) + "\\";
  for (size_t i = 0; i < there; ++i) prefix += (i > 0 ? "\\" : "") + parts[i];
  std::string host = dos.DescribeFailure(prefix).HostPath;
  dos.SetDosError(0);
  if (host.empty()) return {};
  const size_t missing = parts.size() - there;
  // The argument's own letter case, where its last parts are plain names.
  const bool asSpelled =
      spelled.size() >= missing &&
      std::none_of(spelled.end() - static_cast<std::ptrdiff_t>(missing), spelled.end(),
                   [](const std::string& p) { return p == "." || p == ".."; });
  for (size_t i = 0; i < missing; ++i) {
    const std::string& name = asSpelled ? spelled[spelled.size() - missing + i] : parts[there + i];
    if (host.back() != '/') host += '/';
    host += Cp437ToUtf8(name);
  }
  return host;
}

}  // namespace

std::string HostPathText(std::string_view host) {
  std::string out;
  if (Utf8ToCp437(host, out)) return ShowControls(out);
  out.clear();
  for (size_t i = 0; i < host.size();) {
    const size_t n = Utf8SequenceLength(static_cast<uint8_t>(host[i]));
    out += n == 1 && static_cast<uint8_t>(host[i]) < 0x80 ? host[i] : '?';
    i += n;
  }
  return ShowControls(out);
}

std::string MakeDestinationHint(DosServices& dos, const std::string& given) {
  // A pattern or a name that a shell cannot be given as typed gets no
  // command; a blank is quoted.
  if (given.find_first_of("*?") != std::string::npos || HasControls(given)) return {};
  DirSearchRecord rec;
  dos.FindFirst(ExpandFullPath(dos, given), 0xF7, rec);
  const int error = dos.DosError();
  dos.SetDosError(0);
  if (error != DosFileNotFound && error != DosPathNotFound && error != DosNoMoreFiles) return {};
  const std::string host = MissingHostPath(dos, given);
  // Standard error shows code page 437: a name outside it could not be
  // pasted back.
  std::string shown;
  if (host.empty() || !Utf8ToCp437(ShellWord(host), shown)) return {};
  return "zeltra: make it first, for example: mkdir -p " + ShowControls(shown);
}

std::string TooLongHint(DosServices& dos, const RunOptions& options, std::string_view sourceDir,
                        std::string_view pattern, std::string_view destDir, std::string_view path) {
  std::string line = "zeltra: " + ShowControls(path) + ": DOS paths hold at most " +
                     std::to_string(DosPathLimit) + " characters";
  const std::string source = HostPathOf(dos, sourceDir);
  const std::string dest = HostPathOf(dos, destDir);
  const char from = FreeLetter(dos, 0);
  const char to = from == 0 ? '\0' : FreeLetter(dos, from);
  if (source.empty() || dest.empty() || to == 0) {
    // A listing makes no directories, so the destination's may not be there
    // to map yet.
    std::string shownSource;
    if (source.empty() || !Utf8ToCp437(ShellWord(source), shownSource)) {
      return line + "; drives mapped deeper reach it";
    }
    return line + "; drives mapped deeper reach it: in ZELTRA_DRIVES one letter for " +
           ShowControls(shownSource) + " and one for the directory its copy goes to";
  }
  std::string drives(1, from);
  drives += "=" + source + ";" + std::string(1, to) + "=" + dest;
  std::string fromArg(1, from);
  fromArg += ":\\";
  if (pattern != "*.*") fromArg += pattern;
  // The host paths in code page 437, as standard error shows them; one
  // with a character outside it could not be pasted back.
  std::string shownDrives;
  if (!Utf8ToCp437(ShellWord(drives), shownDrives)) return line;
  line +=
      "; drives mapped deeper reach it, for example: ZELTRA_DRIVES=" + ShowControls(shownDrives) +
      " zeltra " + ShowControls(ShellWord(fromArg)) + " " + ShellWord(std::string(1, to) + ":\\") +
      Switches(options);
  return line;
}

std::string CopyFailureHint(DosServices& dos, CopyResult result, std::string_view target,
                            bool targetExisted, uint32_t sourceSize) {
  const HostFailure failure = dos.DescribeFailure(target);
  const bool naming = result == CopyCreateFailed || result == CopyTargetCloseFailed;
  if (naming && !targetExisted && failure.Errno == EEXIST) {
    return "zeltra: " + ShowControls(target) +
           ": the destination holds no file of that name, yet the host says it exists: its file "
           "system ignores letter case (FAT, exFAT, many network shares), and a source name that "
           "differs from it in letter case alone was copied there first; only one of such names "
           "can stand there";
  }
  if ((result == CopyNoSpace || result == CopyDiskFull) && targetExisted) {
    std::string line = "zeltra: " + ShowControls(target) +
                       ": a replacement is written whole beside the old file, which keeps its "
                       "name and its room until then, so the disk needs room for all " +
                       Grouped(sourceSize) + " bytes of the new copy";
    if (target.size() >= 2 && target[1] == ':') {
      const int32_t free = dos.FreeSpace(
          static_cast<uint8_t>(UpCaseCP437(static_cast<uint8_t>(target[0])) - 'A' + 1));
      if (free >= 0) line += " (" + Grouped(static_cast<uint64_t>(free)) + " bytes are free)";
    }
    return line + "; free that much, or delete the old file first";
  }
  return {};
}

}  // namespace zeltra
