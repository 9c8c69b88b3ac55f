// Resolving DOS paths on the host.
//
// Every DOS path is expanded to a full path first, so "." and ".." are
// settled on the DOS side and never climb above a drive's root; then each
// directory component is looked up by DOS name in its parent's listing (a
// hash lookup), and the host path is built from the host names found. The
// expansion has already put DOS names in the place of long host names on
// the way; the last component's is looked up here too, for a call whose way
// to its directory was remembered and not expanded again.
#include "host/path_resolution.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/cp437.h"
#include "dos/rules/names.h"
#include "host/host_path.h"

namespace zeltra {
namespace {

// DOS takes paths in buffers of 128 bytes; a longer one names nothing.
constexpr size_t MaxDosPath = 127;

}  // namespace

int PathResolver::Resolve(std::string_view path, ResolvedPath& r, bool listing, bool checkNow,
                          std::string& wayFailedAt, int& wayErr) {
  ++cache_.Clock;
  if (path.size() > MaxDosPath) return DosPathNotFound;
  for (char c : path) {
    if (c == '\0') return DosPathNotFound;
  }
  // The last component as given, before expansion upper-cases it.
  const size_t sep = path.find_last_of('\\');
  const size_t nameStart = sep != std::string_view::npos          ? sep + 1
                           : (path.size() >= 2 && path[1] == ':') ? 2
                                                                  : 0;
  if (ResolveRemembered(path, nameStart, r, listing, checkNow)) return 0;
  const std::string given(path.substr(nameStart));

  const std::string full = ExpandFullPath(dos_, path);
  const char letter = full[0];
  if (letter < 'A' || letter > 'Z') return DosInvalidDrive;
  r.Drive = letter - 'A';
  if (!drives_.Mapped(r.Drive)) return DosInvalidDrive;
  const std::string& root = drives_.Root(r.Drive);
  // A drive whose directory is missing or no directory is not ready.
  // The directory that could not be read, and the rest of the way as the
  // call would have gone on (Rest: the names below it) as far as the host
  // spellings of its entries are known (a copy's target takes its
  // source's): the host path that the call used, never one made up.
  std::vector<std::string> names;
  auto listingError = [&](const std::string& dir, int err, size_t rest) {
    wayFailedAt = dir;
    wayErr = err;
    std::vector<std::string> way(names.begin() + static_cast<std::ptrdiff_t>(rest), names.end());
    if (!r.Upper.empty() && !HasWildcards(r.Upper)) way.push_back(CanonicalDosName(r.Upper));
    for (const std::string& name : way) {
      const std::string* known = name.empty() ? nullptr : remembered_.Find(name);
      if (known == nullptr) break;
      wayFailedAt = JoinHost(wayFailedAt, *known);
    }
    if (dir == root && (err == ENOENT || err == ENOTDIR)) return DosDriveNotReady;
    return DosCodeForErrno(err, false);
  };

  std::vector<std::string> parts;
  size_t start = 3;
  while (start <= full.size()) {
    size_t end = full.find('\\', start);
    if (end == std::string::npos) end = full.size();
    parts.push_back(full.substr(start, end - start));
    start = end + 1;
  }
  // "C:\" gives one empty part, "C:\A\" a trailing empty one: no last name.
  r.Upper = UpCaseStringCP437(parts.back());
  parts.pop_back();
  // Empty where a part is no valid name.
  names.reserve(parts.size());
  for (const std::string& part : parts) names.push_back(CanonicalDosName(UpCaseStringCP437(part)));
  r.ParentIsRoot = parts.empty();
  std::string host;
  if (!ResolveCached(root, names, host, r, listing, checkNow)) {
    // Every directory on the way, checked against the host.
    host = root;
    r.GrandHost = host;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (name.empty()) return DosPathNotFound;
      int err = 0;
      DirListing* dir = GetListing(cache_, host, err);
      if (dir == nullptr) return listingError(host, err, i);
      const DirEntry* entry = FindShown(*dir, name);
      if (entry == nullptr || entry->Kind != EntryKind::Directory) return DosPathNotFound;
      // The way's names are held by the program from here on.
      dir->Shown = true;
      r.GrandHost = host;
      host = JoinHost(host, entry->Host);
    }
    int err = 0;
    r.Parent = GetListing(cache_, host, err, listing);
    if (r.Parent == nullptr) return listingError(host, err, names.size());
  }
  r.ParentHost = host;
  if (const int code = NameTheLast(given, r); code != 0) return code;
  RememberWay(path, nameStart, r);
  return 0;
}

int PathResolver::NameTheLast(std::string_view given, ResolvedPath& r) {
  r.Name = CanonicalDosName(r.Upper);
  // A long host name: its entry's DOS name in its place, as path expansion
  // puts it, also where the way to the directory was remembered and the
  // expansion did not run.
  if (r.Name.empty() && LooksUpHostName(r.Upper, true)) {
    std::vector<HostNameMatch> found;
    MatchHostNames(*r.Parent, r.Upper, found);
    if (found.size() > 1) return DosPathNotFound;
    if (found.size() == 1) {
      r.Upper = r.Name = found.front().DosName;
      given = r.Upper;
    }
  }
  // The name as given where its upper case is the expansion's.
  const bool same = given.size() == r.Upper.size() &&
                    std::equal(given.begin(), given.end(), r.Upper.begin(), [](char g, char u) {
                      return static_cast<char>(UpCaseCP437(static_cast<uint8_t>(g))) == u;
                    });
  r.Given = same ? std::string(given) : r.Upper;
  r.Entry = r.Name.empty() ? nullptr : FindByDos(*r.Parent, r.Name);
  return 0;
}

namespace {

// Whether a call's path starts at a drive's root ("C:\...") and ends in a
// plain name, so that its expansion is that of its directory followed by
// the name: the directory's way then serves every name in it.
bool PlainNameInRootedDir(std::string_view path, size_t nameStart) {
  if (nameStart < 3 || path[1] != ':' || path[2] != '\\') return false;
  const std::string_view name = path.substr(nameStart);
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

bool PathResolver::ResolveRemembered(std::string_view path, size_t nameStart, ResolvedPath& r,
                                     bool listing, bool checkNow) {
  if (!PlainNameInRootedDir(path, nameStart)) return false;
  const std::string_view written = path.substr(0, nameStart);
  for (const KnownWay& way : ways_) {
    if (way.Ways != cache_.Ways || way.Written != written) continue;
    r.Drive = way.Drive;
    r.GrandHost = way.GrandHost;
    r.ParentIsRoot = way.ParentIsRoot;
    if (!CheckWayEnd(way.Host, r, listing, checkNow, way.Listing)) return false;
    r.ParentHost = way.Host;
    const std::string_view given = path.substr(nameStart);
    // The code page's upper case holds the expansion's ASCII one.
    r.Upper = UpCaseStringCP437(given);
    // A name that several entries have is left to the whole way, which
    // reports it.
    return NameTheLast(given, r) == 0;
  }
  return false;
}

void PathResolver::RememberWay(std::string_view path, size_t nameStart, const ResolvedPath& r) {
  if (!PlainNameInRootedDir(path, nameStart)) return;
  const std::string_view written = path.substr(0, nameStart);
  for (const KnownWay& way : ways_) {
    if (way.Ways == cache_.Ways && way.Written == written) return;
  }
  KnownWay& way = ways_[nextWay_];
  nextWay_ = (nextWay_ + 1) % ways_.size();
  way.Written.assign(written);
  way.Drive = r.Drive;
  way.Host = r.ParentHost;
  way.GrandHost = r.GrandHost;
  way.ParentIsRoot = r.ParentIsRoot;
  way.Ways = cache_.Ways;
  way.Listing = r.Parent;
}

// One step of the walk or of a copy makes several calls in one directory
// within a fraction of a millisecond: the directory checked by the first of
// them need not be checked again by the others. A search of a directory's
// entries, and a change of them, checks it in any case, so that a change
// from outside shows in the next search.
constexpr int64_t RecentlyChecked = 20'000'000;

// A call names the directories of the one before it, most of the time: the
// walk and a copy work in one directory at a time, and each of their calls
// would otherwise check every directory from the drive's root with a status
// call. The way down is taken through the cached listings as they are; only
// the last directory is checked against the host, as every call checks it,
// and it must still be the directory that the cached way leads to (device
// and inode). A directory on the way that was renamed, replaced or removed
// leaves the cached way without a directory or with another one, and the
// caller then checks the whole way.
bool PathResolver::ResolveCached(const std::string& root, const std::vector<std::string>& names,
                                 std::string& host, ResolvedPath& r, bool listing, bool checkNow) {
  host = root;
  r.GrandHost = root;
  for (const std::string& name : names) {
    if (name.empty()) return false;
    DirListing* way = PeekListing(cache_, host);
    if (way == nullptr) return false;
    const DirEntry* entry = FindShown(*way, name);
    if (entry == nullptr || entry->Kind != EntryKind::Directory) return false;
    way->Shown = true;
    r.GrandHost = host;
    host = JoinHost(host, entry->Host);
  }
  return CheckWayEnd(host, r, listing, checkNow);
}

bool PathResolver::CheckWayEnd(const std::string& host, ResolvedPath& r, bool listing,
                               bool checkNow, DirListing* known) {
  if (known == nullptr) known = PeekListing(cache_, host);
  if (known == nullptr) return false;
  const int64_t trust = listing || checkNow ? 0 : RecentlyChecked;
  const int64_t now = cache_.Time->SteadyNanos();
  if (TrustedAsItIs(*known, trust, now)) {
    // Checked a moment ago: taken as it is, as GetListing would take it.
    known->LastUse = cache_.Clock;
    r.Parent = known;
    return true;
  }
  const dev_t dev = known->Dev;
  const ino_t ino = known->Ino;
  int err = 0;
  // A change in the directory where new files are being made looks at it
  // through the descriptor held for it, while its path was seen to lead
  // there a moment ago: a look by path checks every directory on the way,
  // and on a share asks the server about each.
  struct stat held {};
  const bool throughHeld = checkNow && !listing && held_.Shows(host, dev, ino) &&
                           now - known->PathCheckedAt < RecentlyChecked &&
                           fstat(held_.Fd, &held) == 0;
  r.Parent = GetListing(cache_, host, err, listing, trust, throughHeld ? &held : nullptr);
  if (r.Parent == nullptr || r.Parent->Dev != dev || r.Parent->Ino != ino) {
    r.Parent = nullptr;
    return false;
  }
  return true;
}

std::string PathResolver::EntryHostPath(const ResolvedPath& r) {
  return JoinHost(r.ParentHost, r.Entry->Host);
}

std::string PathResolver::HostNameForNew(const ResolvedPath& r) {
  // The spelling last found or opened under this DOS name, whenever no entry
  // here has it yet: the new entry then shows under that DOS name (see
  // NoteAdded), so that a copy keeps its source's host name even where its
  // alias here would be another one for now. Else the name as given, only
  // if it shows under that DOS name here.
  if (const std::string* spelling = remembered_.Find(r.Name)) {
    if (CanShowNewEntryAs(cache_.Aliases, *r.Parent, *spelling, r.Name)) return *spelling;
  }
  std::string given = Cp437ToUtf8(r.Given);
  if (NameForNewEntry(cache_.Aliases, *r.Parent, given) == r.Name) return given;
  std::string upper = Cp437ToUtf8(r.Name);
  if (NameForNewEntry(cache_.Aliases, *r.Parent, upper) == r.Name) return upper;
  return {};
}

// Only components that are no DOS name are looked up by host name, and a
// user types them seldom (the paths the program makes are DOS names), so the
// listing's entries are compared one by one rather than kept in another
// table.
void MatchHostNames(const DirListing& listing, std::string_view name,
                    std::vector<HostNameMatch>& found) {
  found.clear();
  const std::string upper = UpCaseStringCP437(name);
  std::string cp;
  for (const DirEntry& entry : listing.Entries) {
    // A character of code page 437 takes one to three bytes of UTF-8.
    if (entry.Host.size() < upper.size() || entry.Host.size() > 3 * upper.size()) continue;
    if (!Utf8ToCp437(entry.Host, cp) || cp.size() != upper.size()) continue;
    if (UpCaseStringCP437(cp) != upper) continue;
    found.push_back(HostNameMatch{entry.Dos, cp});
  }
  // Listings hold their entries in no particular order: DOS name order
  // makes a message naming them the same every time.
  std::sort(found.begin(), found.end(),
            [](const HostNameMatch& a, const HostNameMatch& b) { return a.DosName < b.DosName; });
}

}  // namespace zeltra
