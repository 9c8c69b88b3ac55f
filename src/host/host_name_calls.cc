// Long host names in DOS paths: the entries of a directory that a path
// component names by host name, compared without regard to case; and the
// host entries that a directory's DOS view leaves out or hides for the
// host's reasons alone (links that lead nowhere, names with a leading full
// stop), for the run to name them.
//
// Only components that are no DOS name are looked up this way, and a user
// types them seldom (the paths the program makes are DOS names), so the
// listing's entries are compared one by one rather than kept in another
// table.
#include <algorithm>

#include "base/cp437.h"
#include "host/host_class.h"

namespace zeltra {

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

void HostDos::FindByHostName(std::string_view dir, std::string_view name,
                             std::vector<HostNameMatch>& found) {
  found.clear();
  std::string path(dir);
  if (path.empty() || path.back() != '\\') path.push_back('\\');
  ResolvedPath r;
  // Checked against the host in any case: a twin made from outside a moment
  // ago must not go unseen.
  if (Resolve(path, r, false, /*checkNow=*/true) != 0 || r.Parent == nullptr) return;
  MatchHostNames(*r.Parent, name, found);
}

void HostDos::FindLeftOut(std::string_view dir, LeftOutEntries& out) {
  out = {};
  std::string path(dir);
  if (path.empty() || (path.back() != '\\' && path.back() != ':')) path.push_back('\\');
  ResolvedPath r;
  if (Resolve(path, r) != 0 || r.Parent == nullptr) return;
  const DirListing& listing = *r.Parent;
  for (const std::string& name : listing.BrokenLinks) {
    out.BrokenLinks.push_back(JoinHost(listing.HostPath, name));
  }
  // Listings hold their entries in no particular order.
  std::sort(out.BrokenLinks.begin(), out.BrokenLinks.end());
  if (!hideDotFiles_) return;
  for (const DirEntry& entry : listing.Entries) {
    if (entry.Kind != EntryKind::Directory || !DotNameHidden(entry.Host, true)) continue;
    // A store that says hidden hides it as DOS would; that needs no word.
    const std::string host = JoinHost(listing.HostPath, entry.Host);
    if (!HoldsStoredAttributes(host)) out.DotDirectories.push_back(host);
  }
  std::sort(out.DotDirectories.begin(), out.DotDirectories.end());
}

}  // namespace zeltra
