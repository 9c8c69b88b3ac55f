// What the program's arguments say before they become a DOS command tail:
// the two options that every Linux program answers (--help, --version), and
// the arguments that are Linux paths, which the DOS command line reads as
// switches.
#include <string>
#include <string_view>
#include <vector>

#include "base/cp437.h"
#include "cmdline/command_line.h"

namespace zeltra {
namespace {

// The path in single quotes for a shell, its own single quotes escaped.
std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

HostRequest FindHostRequest(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--help") return HostRequest::Help;
    if (a == "--version") return HostRequest::Version;
  }
  return HostRequest::None;
}

std::vector<std::string> LinuxPathArguments(
    const std::vector<std::string>& args,
    const std::function<bool(const std::string&)>& isHostDirectory) {
  std::vector<std::string> paths;
  for (const std::string& a : args) {
    if (a.size() < 2 || a[0] != '/') continue;
    if (a.find('/', 1) != std::string::npos || isHostDirectory(a)) paths.push_back(a);
  }
  return paths;
}

std::string DrivesHint(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  // One drive letter for each path, from C: on, in the order given.
  std::string drives;
  std::string dosArgs;
  char letter = 'C';
  for (const std::string& p : paths) {
    if (letter > 'Z') break;
    if (!drives.empty()) drives += ';';
    drives += std::string(1, letter) + "=" + p;
    dosArgs += " '" + std::string(1, letter) + ":\\'";
    ++letter;
  }
  std::string hint = "zeltra: ";
  hint += ShellQuoted(paths.front());
  hint += " is a Linux path, which the command line reads as switches; map Linux directories ";
  hint += "to drive letters with ZELTRA_DRIVES, for example: ZELTRA_DRIVES=";
  hint += ShellQuoted(drives);
  hint += " zeltra";
  hint += dosArgs;
  // A control character of a path is shown, not written raw.
  return ShowControls(hint);
}

}  // namespace zeltra
