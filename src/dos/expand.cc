// Expansion of a DOS path to a full path.
//
// The text is completed with the drive and its current directory, upper-cased
// and cleared of "." and ".."; then each component that is no DOS name is
// looked up among the host names of the directory it stands in. Components
// that are DOS names cost no lookup, and a component that names nothing ends
// the lookups: nothing below it can be found.
#include <string>
#include <vector>

#include "base/cp437.h"
#include "dos/dos_services.h"
#include "dos/rules/names.h"

namespace zeltra {

std::string ExpandFullPath(DosServices& dos, std::string_view path, HostNameClash* clash) {
  if (clash != nullptr) *clash = HostNameClash{};
  std::string text(path);
  char drive;
  std::string rest;
  if (text.size() >= 2 && text[1] == ':') {
    drive = UpperAscii(text[0]);
    rest = text.substr(2);
  } else {
    drive = static_cast<char>('A' + dos.CurrentDrive() - 1);
    rest = text;
  }
  if (rest.empty() || rest[0] != '\\') {
    std::string dir;
    std::string prefix = "\\";
    if (drive >= 'A' && drive <= 'Z' &&
        dos.CurrentDirectory(static_cast<uint8_t>(drive - 'A' + 1), dir) && !dir.empty()) {
      prefix += dir + "\\";
    }
    rest = prefix + rest;
  }
  for (char& c : rest) c = UpperAscii(c);

  // Split on backslashes and resolve "." and ".."; the root stays.
  std::vector<std::string> parts;
  std::string current;
  bool trailing = !rest.empty() && rest.back() == '\\';
  for (size_t i = 1; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\\') {
      if (current == ".") {
        // dropped
      } else if (current == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!current.empty()) {
        parts.push_back(current);
      }
      current.clear();
    } else {
      current.push_back(rest[i]);
    }
  }
  std::string out(1, drive);
  out += ":\\";
  bool lookUp = true;
  std::vector<HostNameMatch> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size() && !trailing;
    // Whether a component is a DOS name does not depend on the code page's
    // upper case: every code from 128 up may stand in a name.
    if (lookUp && LooksUpHostName(parts[i], last)) {
      dos.FindByHostName(out, parts[i], found);
      if (found.size() == 1) {
        parts[i] = found.front().DosName;
      } else {
        lookUp = false;
        if (found.size() > 1 && clash != nullptr) {
          clash->Dir = out;
          clash->Path = out + (i > 0 ? "\\" : "") + parts[i];
          clash->Candidates = std::move(found);
        }
      }
    }
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (trailing && !parts.empty()) out += '\\';
  return out;
}

}  // namespace zeltra
