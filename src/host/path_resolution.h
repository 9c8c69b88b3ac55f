// Path resolution: a DOS path taken apart on the host, through the drive
// table and the cached listings, with long host names standing for their
// DOS names and the host spellings that DOS names were last found under.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_services.h"
#include "host/dircache.h"
#include "host/drive_table.h"
#include "host/spellings.h"

namespace zeltra {

// A DOS path taken apart on the host.
struct ResolvedPath {
  int Drive = 0;           // 0 = A
  std::string ParentHost;  // host directory of the last component
  std::string GrandHost;   // host directory above it (itself at a drive root)
  bool ParentIsRoot = true;
  std::string Upper;  // last component upper-cased; empty for a directory path
  std::string Name;   // its canonical DOS name, empty when not a valid name
  std::string Given;  // the last component as the caller spelled it
  DirListing* Parent = nullptr;
  const DirEntry* Entry = nullptr;  // the entry named Name, if any
};

// A directory that the services keep open while its path leads to it.
struct HeldDirectory {
  std::string Host;
  int Fd = -1;
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool Shows(const std::string& host, dev_t dev, ino_t ino) const {
    return Fd >= 0 && Host == host && Dev == dev && Ino == ino;
  }
};

// The entries of Listing whose host name, in code page 437, equals Name
// without regard to case, in DOS-name order.
void MatchHostNames(const DirListing& listing, std::string_view name,
                    std::vector<HostNameMatch>& found);

class PathResolver {
 public:
  // Dos: the services whose current directories a path is expanded by.
  // Held: the directory held for new files, through which a change there
  // looks at it. All outlive the resolver.
  PathResolver(const DriveTable& drives, DirCache& cache, DosServices& dos,
               const HeldDirectory& held)
      : drives_(drives), cache_(cache), dos_(dos), held_(held) {}
  PathResolver(const PathResolver&) = delete;
  PathResolver& operator=(const PathResolver&) = delete;

  // 0, or the DOS code; 15 for an invalid drive, which searches report as 3.
  // The last directory is checked against the host unless it was checked a
  // moment ago. Listing: the parent's listing is for a search that lists
  // it, and is checked in any case; so it is with CheckNow, for a change of
  // its entries that is applied to the listing in place.
  // WayFailedAt and WayErr: the directory on the way that could not be read
  // and the host's error for it, where that failed the call.
  int Resolve(std::string_view path, ResolvedPath& out, bool listing, bool checkNow,
              std::string& wayFailedAt, int& wayErr);
  // The host path of the entry that R found.
  static std::string EntryHostPath(const ResolvedPath& r);
  // The host name a new entry named r.Name takes, or empty when none fits.
  std::string HostNameForNew(const ResolvedPath& r);
  // The host spellings that DOS names were last found or opened under.
  void Remember(const std::string& dosName, const std::string& hostName,
                uint32_t dirMode = HostSpellings::NoMode) {
    remembered_.Remember(dosName, hostName, dirMode);
  }
  // The permission bits of the directory last found under DosName.
  uint32_t DirectoryMode(const std::string& dosName) const {
    return remembered_.DirectoryMode(dosName);
  }

 private:
  // The way to the directory of Names below Root through the cached
  // listings; false when it cannot be trusted without checking every step.
  bool ResolveCached(const std::string& root, const std::vector<std::string>& names,
                     std::string& host, ResolvedPath& r, bool listing, bool checkNow);
  // Checks the last directory of a way found through the cached listings
  // against the host: it must still be the directory the way leads to.
  // Known: the cached listing of Host, where the caller holds it.
  bool CheckWayEnd(const std::string& host, ResolvedPath& r, bool listing, bool checkNow,
                   DirListing* known = nullptr);
  // The way to the directory of Path taken from a recent call that named
  // the same directory in the same words; false when there is none.
  bool ResolveRemembered(std::string_view path, size_t nameStart, ResolvedPath& r, bool listing,
                         bool checkNow);
  void RememberWay(std::string_view path, size_t nameStart, const ResolvedPath& r);
  // The canonical name, spelling and entry of the last component, whose
  // upper-case form r.Upper is set, as the caller wrote it (Given). A
  // component that is the host name of an entry stands for its DOS name;
  // one that several entries have is path not found (3), else 0.
  int NameTheLast(std::string_view given, ResolvedPath& r);

  const DriveTable& drives_;
  DirCache& cache_;
  DosServices& dos_;
  const HeldDirectory& held_;
  HostSpellings remembered_;
  // The ways of the last few directories that calls named: a copy works in
  // a source and a destination directory at once. Each holds the
  // directory as the caller wrote it (drive, colon, backslash and all up to
  // the last backslash) and what Resolve found for it while the cache's
  // ways stood at Ways.
  struct KnownWay {
    std::string Written;
    int Drive = 0;
    std::string Host;
    std::string GrandHost;
    bool ParentIsRoot = true;
    uint64_t Ways = 0;
    // The last directory's listing: it stays in the cache, at this address,
    // while no listing leaves it (Ways).
    DirListing* Listing = nullptr;
  };
  std::array<KnownWay, 4> ways_{};
  size_t nextWay_ = 0;
};

}  // namespace zeltra
