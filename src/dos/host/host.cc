// The host DOS services: drives from ZELTRA_DRIVES, DOS paths resolved
// through the cached directory listings, the heap budget, devices.
//
// Every DOS path is expanded to a full path first, so "." and ".." are
// settled on the DOS side and never climb above a drive's root; then each
// directory component is looked up by DOS name in its parent's listing (a
// hash lookup), and the host path is built from the host names found.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "base/codepage.h"
#include "dos/host/host_class.h"
#include "dos/host/unfinished.h"

namespace zeltra {
namespace {

// DOS takes paths in buffers of 128 bytes; a longer one names nothing.
constexpr size_t MaxDosPath = 127;

std::string RealPathOr(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

bool IsBelow(const std::string& dir, const std::string& root) {
  if (root == "/") return true;
  return dir == root || (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 &&
                         dir[root.size()] == '/');
}

// The canonical DOS name of a path component ("README." is README), or
// empty when it is no valid name.
std::string CanonicalName(const std::string& upper) {
  if (upper.empty() || HasWildcards(upper)) return {};
  PaddedName padded;
  if (!ParseDosPattern(upper, padded)) return {};
  std::string name = UnpadDosName(padded);
  return IsValidDosName(name) ? name : std::string();
}

}  // namespace

int DosCodeForErrno(int err, bool lastComponent) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return lastComponent ? DosFileNotFound : DosPathNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return DosPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
      return DosAccessDenied;
    case EMFILE:
    case ENFILE:
      return DosTooManyOpenFiles;
    case EROFS:
      return DosWriteProtected;
    default:
      return DosGeneralFailure;
  }
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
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
  dos->SetReadAheadThreads(options.ReadAheadThreads);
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

HostDos::HostDos(std::vector<HostDrive> drives, uint8_t currentDrive, std::string commandTail,
                 uint32_t heapTotal)
    : drives_(std::move(drives)),
      currentDrive_(currentDrive),
      commandTail_(std::move(commandTail)),
      heapTotal_(heapTotal) {
  cache_.Parallel = [this](size_t count, const std::function<void(size_t)>& fn) {
    Pool().ForEach(count, fn);
  };
  cache_.TakeAhead = [this](const std::string& hostDir) -> std::unique_ptr<DirListing> {
    return ahead_ ? ahead_->Take(hostDir) : nullptr;
  };
}

ReadAhead* HostDos::Ahead() {
  if (!aheadChecked_) {
    aheadChecked_ = true;
    // A few threads keep ahead of a walk; more would mostly wait on the
    // directories the walk has not reached.
    const unsigned cores = UsableCores();
    const unsigned threads =
        aheadThreads_ >= 0 ? static_cast<unsigned>(aheadThreads_) : std::min(cores - 1, 4u);
    if (threads > 0) ahead_ = std::make_unique<ReadAhead>(threads, &HostDos::ReadAheadListing);
  }
  return ahead_.get();
}

void HostDos::WaitForReadAhead() {
  if (ahead_) ahead_->WaitIdle();
}

void HostDos::ExpectSearches(const std::vector<std::string>& dirs) {
  if (dirs.empty() || Ahead() == nullptr) return;
  // The directories by parent, so that each parent is resolved once.
  std::unordered_map<std::string_view, std::vector<size_t>> byParent;
  std::vector<std::string_view> parents;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const size_t sep = dirs[i].find_last_of('\\');
    if (sep == std::string::npos || sep + 1 == dirs[i].size()) continue;
    const std::string_view parent = std::string_view(dirs[i]).substr(0, sep + 1);
    auto [it, fresh] = byParent.try_emplace(parent);
    if (fresh) parents.push_back(parent);
    it->second.push_back(i);
  }
  std::vector<std::string> hostDirs(dirs.size());
  for (std::string_view parent : parents) {
    const std::vector<size_t>& members = byParent[parent];
    ResolvedPath r;
    if (Resolve(dirs[members.front()], r) != 0) continue;
    for (size_t i : members) {
      const std::string name = CanonicalName(DosUpCaseString(dirs[i].substr(parent.size())));
      const DirEntry* entry = name.empty() ? nullptr : FindByDos(*r.Parent, name);
      if (entry == nullptr || entry->Kind != EntryKind::Directory) continue;
      std::string host = JoinHost(r.ParentHost, entry->Host);
      if (PeekListing(cache_, host) == nullptr) hostDirs[i] = std::move(host);
    }
  }
  std::erase_if(hostDirs, [](const std::string& dir) { return dir.empty(); });
  ahead_->Expect(hostDirs, changes_);
}

StatPool& HostDos::Pool() {
  if (!pool_) {
    // One thread per processor at most: a worker that shares its processor
    // with the main thread takes turns with it instead of helping.
    const unsigned cores = UsableCores();
    pool_ = std::make_unique<StatPool>(std::min(cores, 8u) - 1);
  }
  return *pool_;
}

HostDos::~HostDos() {
  for (HostFile& f : files_) {
    if (f.Fd >= 0) {
      MarkFinished(f.Fd);
      close(f.Fd);
    }
  }
  for (auto& [block, size] : blocks_) delete[] block;
}

int HostDos::IoResult() {
  const int code = ioResult_;
  ioResult_ = 0;
  return code;
}

bool HostDos::CurrentDirectory(uint8_t drive, std::string& dir) {
  if (drive == 0) drive = currentDrive_;
  if (drive < 1 || drive > 26 || !drives_[drive - 1].Mapped) return false;
  dir = drives_[drive - 1].CurrentDir;
  return true;
}

int HostDos::Resolve(std::string_view path, ResolvedPath& r) {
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
  const std::string given(path.substr(nameStart));

  const std::string full = ExpandFullPath(*this, path);
  const char letter = full[0];
  if (letter < 'A' || letter > 'Z') return DosInvalidDrive;
  r.Drive = letter - 'A';
  const HostDrive& drive = drives_[r.Drive];
  if (!drive.Mapped) return DosInvalidDrive;
  // A drive whose directory is missing or no directory is not ready.
  auto listingError = [&](const std::string& dir, int err) {
    if (dir == drive.Root && (err == ENOENT || err == ENOTDIR)) return DosDriveNotReady;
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
  r.Upper = DosUpCaseString(parts.back());
  parts.pop_back();
  std::string host = drive.Root;
  r.GrandHost = host;
  r.ParentIsRoot = parts.empty();
  for (const std::string& part : parts) {
    const std::string name = CanonicalName(DosUpCaseString(part));
    if (name.empty()) return DosPathNotFound;
    int err = 0;
    DirListing* listing = GetListing(cache_, host, err);
    if (listing == nullptr) return listingError(host, err);
    const DirEntry* entry = FindByDos(*listing, name);
    if (entry == nullptr || entry->Kind != EntryKind::Directory) return DosPathNotFound;
    r.GrandHost = host;
    host = JoinHost(host, entry->Host);
  }
  int err = 0;
  r.Parent = GetListing(cache_, host, err);
  if (r.Parent == nullptr) return listingError(host, err);
  r.ParentHost = host;
  r.Name = CanonicalName(r.Upper);
  r.Given = DosUpCaseString(given) == r.Upper ? given : r.Upper;
  r.Entry = r.Name.empty() ? nullptr : FindByDos(*r.Parent, r.Name);
  return 0;
}

std::string HostDos::EntryHostPath(const ResolvedPath& r) const {
  return JoinHost(r.ParentHost, r.Entry->Host);
}

std::string HostDos::HostNameForNew(const ResolvedPath& r) {
  // The spelling last found or opened under this DOS name, then the name as
  // given; either only if it shows under that DOS name here.
  if (const std::string* spelling = remembered_.Find(r.Name)) {
    if (NameForNewEntry(*r.Parent, *spelling) == r.Name) return *spelling;
  }
  const std::string given = Cp437ToUtf8(r.Given);
  if (NameForNewEntry(*r.Parent, given) == r.Name) return given;
  const std::string upper = Cp437ToUtf8(r.Name);
  if (NameForNewEntry(*r.Parent, upper) == r.Name) return upper;
  return {};
}

void HostDos::Remember(const std::string& dosName, const std::string& hostName) {
  remembered_.Remember(dosName, hostName);
}

void HostDos::SetCurrentDirectory(int drive, const std::string& dir) {
  drives_[drive].CurrentDir = dir;
}

int32_t HostDos::FreeSpace(uint8_t drive) {
  if (drive == 0) drive = currentDrive_;
  if (drive > 26 || !drives_[drive - 1].Mapped) return -1;
  struct statvfs vfs {};
  struct stat st {};
  const std::string& root = drives_[drive - 1].Root;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if (statvfs(root.c_str(), &vfs) != 0) return -1;
  const unsigned long long bytes =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  return bytes > 2147483647ull ? 2147483647 : static_cast<int32_t>(bytes);
}

int HostDos::DeviceInformation(int handle) {
  if (handle >= 0 && handle <= 2) {
    struct stat st {};
    if (fstat(handle, &st) != 0) return -1;
    if (!S_ISCHR(st.st_mode)) return 0;
    if (isatty(handle)) return 0x83;
    struct stat null {};
    if (stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev) {
      return 0x84;
    }
    return 0x80;
  }
  return File(handle) != nullptr ? 0 : -1;
}

uint8_t* HostDos::HeapAllocate(uint32_t size) {
  if (size > heapTotal_ - heapUsed_) return nullptr;
  auto* block = new uint8_t[size == 0 ? 1 : size];
  blocks_[block] = size;
  heapUsed_ += size;
  return block;
}

// The budget goes back by the size the block was taken with, whatever size
// the caller names; a block this heap did not give out is left alone.
void HostDos::HeapRelease(uint8_t* block, uint32_t /*size*/) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return;
  heapUsed_ -= it->second;
  blocks_.erase(it);
  delete[] block;
}

HostFile* HostDos::File(FileHandle h) {
  const int index = h - 5;
  if (index < 0 || index >= static_cast<int>(files_.size()) || files_[index].Fd < 0) return nullptr;
  return &files_[index];
}

FileHandle HostDos::AddFile(const HostFile& f) {
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].Fd < 0) {
      files_[i] = f;
      return static_cast<FileHandle>(i + 5);
    }
  }
  if (files_.size() >= 250) return NoFile;
  files_.push_back(f);
  return static_cast<FileHandle>(files_.size() + 4);
}

}  // namespace zeltra
