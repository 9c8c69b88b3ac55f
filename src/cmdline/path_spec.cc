// Checking and normalising one path specification.
//
// The specification is expanded to a full path (a long host name becomes its
// entry's DOS name, and one that several entries have is refused), its drive
// is probed, and the path itself is looked up once. When the lookup finds a
// directory whose name is exactly the last part of the specification (or the
// last part is empty), the specification names that directory and becomes
// "dir\*.*"; otherwise its last part is a file name or pattern and gets ".*"
// when it has no extension and a "*" when it is an extension alone. A
// wildcard that happens to match a directory is therefore still a file
// pattern. Whether the path exists does not matter: only a failing drive or a
// failing search rejects it. A form that grows past the limit is refused,
// never cut.
#include "cmdline/path_spec.h"

#include <algorithm>
#include <string_view>

#include "base/cp437.h"

namespace zeltra {
namespace {

constexpr uint8_t ForbiddenCharacter = 241;
constexpr uint8_t SecondColon = 34;
constexpr std::string_view Forbidden = "\"+,/;<=>[]|";

// Index of the name part: just after the last backslash, 0 without one.
size_t NameStart(const std::string& spec) {
  const size_t slash = spec.rfind('\\');
  return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

uint8_t CheckPathSpec(DosServices& dos, std::string& spec, HostNameClash* clash) {
  if (clash != nullptr) *clash = HostNameClash{};
  // Before the expansion: a long host name with a forbidden character is
  // refused like any other text.
  if (spec.find_first_of(Forbidden) != std::string::npos) return ForbiddenCharacter;

  HostNameClash twins;
  spec = ExpandFullPath(dos, spec, &twins);
  // A name that several entries have names none of them.
  if (!twins.Candidates.empty()) {
    if (clash != nullptr) *clash = std::move(twins);
    return DosPathNotFound;
  }

  // The drive's current directory is searched only to learn whether the
  // drive is there at all; what it finds does not matter.
  DirSearchRecord probe;
  dos.FindFirstFor(SearchUse::NamesAndDates, spec.substr(0, 1) + ":*.*", MaskEveryFile, probe);
  const int probeError = dos.DosError();
  if (probeError == DosPathNotFound || probeError == DosDriveNotReady ||
      probeError == DosGeneralFailure) {
    return static_cast<uint8_t>(probeError);
  }

  if (std::count(spec.begin(), spec.end(), ':') > 1) return SecondColon;
  if (spec.size() > DosPathLimit) return PathSpecTooLong;

  // Only the name and the directory bit of what it finds count.
  DirSearchRecord found;
  dos.FindFirstFor(SearchUse::NamesAndDates, spec, MaskEveryEntry, found);
  const int searchError = dos.DosError();
  if (searchError != 0 && searchError != DosFileNotFound && searchError != DosPathNotFound &&
      searchError != DosNoMoreFiles) {
    return static_cast<uint8_t>(searchError);
  }
  std::string foundName;
  if (searchError == 0 && (found.Attr & AttrDirectory) != 0) foundName = found.Name;

  const std::string_view namePart = std::string_view(spec).substr(NameStart(spec));
  if (UpCaseStringCP437(foundName) == UpCaseStringCP437(namePart)) {
    if (!spec.empty() && spec.back() == '\\') spec.pop_back();
    spec += "\\*.*";
    return spec.size() > DosPathLimit ? PathSpecTooLong : 0;
  }

  if (spec.find('.', NameStart(spec)) == std::string::npos) spec += ".*";
  const size_t start = NameStart(spec);
  if (start < spec.size() && spec[start] == '.') {
    spec = spec.substr(0, start) + "*" + spec.substr(start);
  }
  return spec.size() > DosPathLimit ? PathSpecTooLong : 0;
}

std::string HostNameClashLine(const HostNameClash& clash) {
  std::string line = "zeltra: " + clash.Path + " matches more than one host name:";
  const char* sep = " ";
  for (const HostNameMatch& m : clash.Candidates) {
    line += sep;
    line += clash.Dir;
    if (!clash.Dir.empty() && clash.Dir.back() != '\\') line += '\\';
    line += m.DosName + " (" + m.HostName + ")";
    sep = ", ";
  }
  return line + "; name one by its DOS name";
}

}  // namespace zeltra
