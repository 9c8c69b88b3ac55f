// The calls about host names: the entries of a directory that a host name
// names (path_resolution.h), and the host entries that a directory's DOS
// view leaves out or hides for the host's reasons alone (links that lead
// nowhere, names with a leading full stop), for the run to name them.
#include <algorithm>

#include "base/cp437.h"
#include "host/host_class.h"

namespace zeltra {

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
