// ZELTRA_DRIVES and the command tail.
//
// The tail is what DOS would have stored for the arguments: joined with
// blanks, an empty argument or one holding a blank in double quotes with its
// own double quotes doubled, in code page 437. An argument that code page
// 437 cannot show is refused rather than turned into "?", which a DOS
// program would read as a wildcard; a tail over 127 characters is refused
// rather than cut, which would change the last argument, the destination.
#include "host/drive_table.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "base/cp437.h"
#include "host/host_class.h"
#include "host/host_dos.h"

namespace zeltra {
namespace {

// Text for a message: printable ASCII and UTF-8 as they are, control
// characters as ^M, ^J, ^[ (as every echoed text shows them), other bytes
// as \xHH, so the line stays one line.
std::string Shown(std::string_view text) {
  std::string out;
  std::string cp;
  const bool utf8 = Utf8ToCp437(text, cp);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += ShowControls(std::string_view(&ch, 1));
    } else if (c >= 0x80 && !utf8) {
      constexpr char Hex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(Hex[c >> 4]);
      out.push_back(Hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

bool ParseDrivesSpec(std::string_view spec, std::vector<DriveMapping>& drives, std::string& error) {
  drives.clear();
  size_t start = 0;
  while (start <= spec.size()) {
    size_t end = spec.find(';', start);
    if (end == std::string_view::npos) end = spec.size();
    const std::string_view entry = spec.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const std::string bad = "zeltra: bad ZELTRA_DRIVES entry \"" + Shown(entry) + "\": ";
    char letter = entry[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    if (entry.size() < 2 || letter < 'A' || letter > 'Z' || entry[1] != '=') {
      error = bad + "expected a drive letter, \"=\" and an absolute directory";
      return false;
    }
    DriveMapping d;
    d.Letter = letter;
    std::string_view dir = entry.substr(2);
    if (dir.substr(0, 3) == "ro:") {
      d.ReadOnly = true;
      dir.remove_prefix(3);
    }
    if (dir.empty() || dir[0] != '/') {
      error = bad + "the directory must be an absolute path";
      return false;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    d.Root = std::string(dir);
    for (const DriveMapping& other : drives) {
      if (other.Letter == letter) {
        error = bad + "drive " + std::string(1, letter) + ": is given twice";
        return false;
      }
    }
    drives.push_back(std::move(d));
  }
  return true;
}

bool BuildCommandTail(const std::vector<std::string>& args, std::string& tail, std::string& error) {
  tail.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string cp;
    if (!Utf8ToCp437(args[i], cp)) {
      error = "zeltra: argument " + std::to_string(i + 1) + " \"" + Shown(args[i]) +
              "\" holds a character that code page 437 cannot show";
      return false;
    }
    if (i > 0) tail.push_back(' ');
    if (cp.empty() || cp.find(' ') != std::string::npos) {
      tail.push_back('"');
      for (char c : cp) {
        if (c == '"') tail.push_back('"');
        tail.push_back(c);
      }
      tail.push_back('"');
    } else {
      tail += cp;
    }
  }
  if (tail.size() > 127) {
    tail.clear();
    error = "Command line too long.";
    return false;
  }
  return true;
}

namespace {

std::string RealPathOr(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

bool IsBelow(std::string_view dir, std::string_view root) {
  if (root == "/") return true;
  return dir.starts_with(root) && (dir.size() == root.size() || dir[root.size()] == '/');
}

std::unique_ptr<DosServices> CreateHostDos(const HostDosOptions& options, std::string& error) {
  std::vector<DriveMapping> mappings;
  if (!ParseDrivesSpec(options.DrivesSpec, mappings, error)) return nullptr;
  std::string cwd = options.WorkingDirectory;
  if (cwd.empty() || cwd[0] != '/') {
    error = "zeltra: the working directory is not an absolute path";
    return nullptr;
  }
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  if (mappings.empty()) mappings.push_back(DriveMapping{'C', cwd, false});

  std::vector<HostDrive> drives(26);
  for (const DriveMapping& m : mappings) {
    HostDrive& d = drives[m.Letter - 'A'];
    d.Mapped = true;
    d.ReadOnly = m.ReadOnly;
    d.Root = m.Root;
  }
  // The current drive holds the working directory, the deepest one winning.
  const std::string realCwd = RealPathOr(cwd);
  int current = -1;
  size_t depth = 0;
  std::string currentRealRoot;
  for (const DriveMapping& m : mappings) {
    const std::string realRoot = RealPathOr(m.Root);
    if (IsBelow(realCwd, realRoot) && (current < 0 || realRoot.size() > depth)) {
      current = m.Letter - 'A';
      depth = realRoot.size();
      currentRealRoot = realRoot;
    }
  }
  if (current < 0) current = mappings.front().Letter - 'A';

  auto dos = std::make_unique<HostDos>(drives, static_cast<uint8_t>(current + 1),
                                       options.CommandTail, options.HeapTotal);
  if (options.Clock) dos->Cache().Time = options.Clock;
  dos->SetReadAheadThreads(options.ReadAheadThreads);
  dos->SetDurable(options.Durable);
  dos->SetCopyThreads(options.CopyThreads);
  dos->SetHideDotFiles(options.HideDotFiles);
  if (!currentRealRoot.empty() && realCwd != currentRealRoot) {
    // Each host component below the root, shown by its DOS name.
    std::string rel = realCwd.substr(currentRealRoot == "/" ? 1 : currentRealRoot.size() + 1);
    std::string host = drives[current].Root;
    std::string dosDir;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      const std::string part = rel.substr(start, end - start);
      start = end + 1;
      if (part.empty()) continue;
      int err = 0;
      DirListing* listing = GetListing(dos->Cache(), host, err);
      const DirEntry* entry = listing ? FindByHost(*listing, part) : nullptr;
      if (entry == nullptr) {
        error = "zeltra: the working directory " + cwd + " cannot be shown as a DOS directory";
        return nullptr;
      }
      if (!dosDir.empty()) dosDir += '\\';
      dosDir += entry->Dos;
      host = JoinHost(host, entry->Host);
    }
    if (dosDir.size() > 64) {
      error = "zeltra: the working directory is too deep for DOS: " +
              std::string(1, static_cast<char>('A' + current)) + ":\\" + Cp437ToUtf8(dosDir) +
              " is longer than 64 characters";
      return nullptr;
    }
    dos->SetCurrentDirectory(current, dosDir);
  }
  return dos;
}

}  // namespace zeltra
