// What the program's arguments say before they become a DOS command tail:
// the two options that every Linux program answers (--help, --version), and
// the arguments that are Linux paths, which the DOS command line reads as
// switches.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cp437.h"
#include "cmdline/command_line.h"

namespace zeltra {

std::string ShellWord(std::string_view text) {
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

HostRequest FindHostRequest(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--help") return HostRequest::Help;
    if (a == "--version") return HostRequest::Version;
  }
  return HostRequest::None;
}

namespace {

// The options of cp and rsync that people type first, and what does it here.
struct LongOption {
  std::string_view Name;
  std::string_view Switch;  // empty: nothing is needed for it
  std::string_view What;
};
constexpr LongOption LongOptions[] = {
    {"--dry-run", "/R", "/R lists what would be copied and copies nothing"},
    {"--recursive", "/S", "/S walks the subdirectories"},
    {"--update", "",
     "zeltra copies only files newer than the destination's without any switch (/U copies "
     "only those already at the destination)"},
    {"--force", "/O", "/O replaces older files without asking"},
    {"--quiet", "/Q", "/Q writes only what failed"},
    {"--preserve", "/K", "/K keeps the attributes as they are (the dates are always kept)"},
};

const LongOption* FindLongOption(std::string_view arg) {
  for (const LongOption& o : LongOptions) {
    if (arg == o.Name) return &o;
  }
  return nullptr;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool HasDrive(std::string_view arg) {
  return arg.size() >= 2 && IsDriveLetter(arg[0]) && arg[1] == ':';
}

// Words the shell takes as they are; anything else goes in single quotes.
std::string ForShell(std::string_view text) {
  if (text.empty()) return "''";
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == ':' || c == '=';
    if (!plain) return ShellWord(text);
  }
  return std::string(text);
}

// The host path that a Linux path argument names, absolute and without a
// final slash.
std::string AbsoluteHostPath(const std::string& arg, const HostContext& ctx) {
  std::filesystem::path p(arg);
  if (p.is_relative()) p = std::filesystem::path(ctx.WorkingDirectory) / p;
  std::string host = p.lexically_normal().string();
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host;
}

// An argument that the command line would read as switches (it holds a
// slash) but that plainly is a Linux path: absolute with a further slash or
// naming a host directory, or relative (and no DOS path) with its first part
// on the host.
bool IsLinuxPath(const std::string& arg, const HostContext& ctx) {
  if (arg.size() < 2 || arg.find('\\') != std::string::npos || HasDrive(arg)) return false;
  if (arg[0] == '/') return arg.find('/', 1) != std::string::npos || ctx.IsHostDirectory(arg);
  if (arg[0] == '-' || arg[0] == '"' || arg.find('/') == std::string::npos) return false;
  const std::string first = arg.substr(0, arg.find('/'));
  return ctx.Exists(AbsoluteHostPath(first, ctx));
}

// The command that does what the arguments meant: Linux paths mapped to
// drive letters of their own (the mapping already set is kept), the long
// options replaced by their switches, every other argument as it was.
struct Rebuilt {
  std::string Command;
  std::string FirstLinuxPath;
  std::string Unmapped;  // drive letters of DOS paths that no drive maps
};

Rebuilt RebuildCommand(const std::vector<std::string>& args, const HostContext& ctx) {
  bool dosPaths = false;
  bool onDriveC = false;
  for (const std::string& a : args) {
    if (a.empty() || a[0] == '/' || a[0] == '-' || IsLinuxPath(a, ctx)) continue;
    dosPaths = true;
    if (!HasDrive(a) || Upper(a[0]) == 'C') onDriveC = true;
  }
  // The mapping already set matters only to the DOS paths given.
  const std::string given = dosPaths ? ctx.Drives : std::string();
  std::set<char> used;
  std::string drives = given;
  for (size_t at = 0; at < given.size();) {
    size_t end = given.find(';', at);
    if (end == std::string::npos) end = given.size();
    std::string_view entry = std::string_view(given).substr(at, end - at);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    if (!entry.empty() && IsDriveLetter(entry[0])) used.insert(Upper(entry[0]));
    at = end + 1;
  }
  // Without a mapping only C: is there.
  const std::set<char> mappedBefore = given.empty() ? std::set<char>{'C'} : used;
  std::string unmapped;
  for (const std::string& a : args) {
    if (a.empty() || a[0] == '/' || a[0] == '-' || IsLinuxPath(a, ctx)) continue;
    if (!HasDrive(a)) continue;
    const char letter = Upper(a[0]);
    used.insert(letter);
    if (mappedBefore.count(letter) == 0 && unmapped.find(letter) == std::string::npos)
      unmapped += letter;
  }
  // Without a mapping, C: is the working directory: the DOS paths given
  // keep meaning what they meant.
  if (ctx.Drives.empty() && onDriveC) {
    drives = "C=" + ctx.WorkingDirectory;
    used.insert('C');
  }
  std::map<std::string, char> mapped;
  Rebuilt out;
  std::string words;
  for (const std::string& a : args) {
    if (const LongOption* o = FindLongOption(a)) {
      if (!o->Switch.empty()) words += " " + std::string(o->Switch);
      continue;
    }
    if (a == "-h") continue;
    if (!IsLinuxPath(a, ctx)) {
      words += " " + ForShell(a);
      continue;
    }
    if (out.FirstLinuxPath.empty()) out.FirstLinuxPath = a;
    std::string host = AbsoluteHostPath(a, ctx);
    std::string name;
    // A file is reached through a drive for its directory.
    if (ctx.Exists(host) && !ctx.IsHostDirectory(host)) {
      const std::filesystem::path p(host);
      name = p.filename().string();
      host = p.parent_path().string();
    }
    auto it = mapped.find(host);
    if (it == mapped.end()) {
      char letter = 'C';
      while (letter <= 'Z' && used.count(letter) != 0) ++letter;
      if (letter > 'Z') return {};
      used.insert(letter);
      it = mapped.emplace(host, letter).first;
      if (!drives.empty()) drives += ';';
      drives += std::string(1, letter) + "=" + host;
    }
    words += " " + ShellWord(std::string(1, it->second) + ":\\" + name);
  }
  out.Command = (mapped.empty() ? std::string() : "ZELTRA_DRIVES=" + ShellWord(drives) + " ") +
                "zeltra" + words;
  out.Unmapped = unmapped;
  return out;
}

// "C:Users" is what the shell leaves of an unquoted C:\Users; "C: D: /S"
// of C:\ D:\ /S.
bool LostBackslashes(const std::string& arg, bool failed) {
  if (!HasDrive(arg) || arg.find('\\') != std::string::npos) return false;
  if (arg.find(' ') != std::string::npos) {
    return failed && arg.find(':', 2) != std::string::npos;
  }
  if (arg.size() == 2) return failed;
  return arg.find('/') == std::string::npos;
}

// The arguments again, with a backslash after each drive letter that lost
// it; a blank-joined argument becomes the arguments it was.
std::string Requoted(const std::vector<std::string>& args) {
  std::string words;
  for (const std::string& a : args) {
    std::vector<std::string> parts;
    if (a.find(' ') != std::string::npos && LostBackslashes(a, true)) {
      for (size_t at = 0; at < a.size();) {
        size_t end = a.find(' ', at);
        if (end == std::string::npos) end = a.size();
        if (end > at) parts.push_back(a.substr(at, end - at));
        at = end + 1;
      }
    } else {
      parts.push_back(a);
    }
    for (std::string& p : parts) {
      if (HasDrive(p) && p.find('\\') == std::string::npos && p.find('/') == std::string::npos) {
        p.insert(2, "\\");
      }
      words += " " + ForShell(p);
    }
  }
  return "zeltra" + words;
}

}  // namespace

std::vector<std::string> ArgumentHints(const std::vector<std::string>& args, int code,
                                       const HostContext& ctx) {
  std::vector<std::string> lines;
  if (code == 1) {
    bool longOptions = false;
    for (const std::string& a : args) {
      if (a == "-h") {
        lines.push_back(
            "zeltra: -h is no switch here: zeltra --help shows how to use it, zeltra /? the DOS "
            "help pages");
      } else if (const LongOption* o = FindLongOption(a)) {
        lines.push_back("zeltra: " + a + " is no switch here: " + std::string(o->What));
        longOptions = true;
      }
    }
    const Rebuilt rebuilt = RebuildCommand(args, ctx);
    if (!rebuilt.FirstLinuxPath.empty()) {
      lines.push_back("zeltra: " + ShellWord(rebuilt.FirstLinuxPath) +
                      " is a Linux path, which the command line reads as switches; map Linux "
                      "directories to drive letters with ZELTRA_DRIVES, for example: " +
                      rebuilt.Command);
      for (char letter : rebuilt.Unmapped) {
        const std::string drive = std::string(1, letter) + ":";
        std::string line = "zeltra: no drive maps " + drive + " yet: add ";
        line += letter;
        line += "=/path/to/dir to ZELTRA_DRIVES in that command for the Linux directory ";
        line += drive;
        line += " stands for";
        lines.push_back(std::move(line));
      }
    } else if (longOptions && !rebuilt.Command.empty()) {
      lines.push_back("zeltra: with DOS switches: " + rebuilt.Command);
    }
  }
  for (const std::string& a : args) {
    if (!LostBackslashes(a, code != 0)) continue;
    std::string line = "zeltra: " + ShellWord(a) +
                       " looks like a DOS path whose backslashes the shell took (outside quotes "
                       "a backslash only escapes the next character); put DOS paths in single "
                       "quotes, ";
    // Where only the backslash after the drive letter went, the command is
    // known; inside a path nobody can tell where they stood.
    bool known = true;
    for (const std::string& other : args) {
      if (LostBackslashes(other, true) && other.find(' ') == std::string::npos && other.size() > 2)
        known = false;
    }
    line += known ? "for example: " + Requoted(args) : "as in 'C:\\Users\\alice'";
    lines.push_back(line);
    break;
  }
  // A control character of an argument is shown, not written raw.
  for (std::string& line : lines) line = ShowControls(line);
  return lines;
}

}  // namespace zeltra
