// The host DOS services' own state: construction and teardown, the
// read-ahead and detail worker threads they start when first needed, the
// input/output result, devices, the heap budget and the table of open files.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "base/cp437.h"
#include "host/host_class.h"
#include "host/statpool.h"

namespace zeltra {

HostDos::HostDos(DriveTable drives, std::string commandTail, uint32_t heapTotal)
    : drives_(std::move(drives)), commandTail_(std::move(commandTail)), heapTotal_(heapTotal) {
  cache_.Parallel = [this](size_t count, const std::function<void(size_t)>& fn) {
    searches_.Pool().ForEach(count, fn);
  };
  cache_.TakeAhead = [this](const std::string& hostDir) -> std::unique_ptr<DirListing> {
    return searches_.TakeAhead(hostDir);
  };
  cache_.Hidden = &copies_.Names;
  searches_.SetHidden(&copies_.Names);
}

void HostDos::TidyParts(DirListing& listing) {
  listing.PartsTidied = true;
  DirRef pinned;
  if (PinForChange(listing, {}, pinned) != 0) return;
  const std::string& dir = listing.HostPath;
  for (const std::string& part : listing.Parts) {
    const bool mine = std::any_of(files_.begin(), files_.end(), [&](const HostFile& f) {
      return f.Fd >= 0 && f.Pending && f.Name.Part == part && f.Name.Dir == dir;
    });
    if (!mine && !IsPartAhead(copies_, dir, part)) RemoveIfStale(pinned.Fd, part);
  }
}

void HostDos::WaitForReadAhead() { searches_.WaitForReadAhead(); }

void HostDos::ExpectSearches(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return;
  if (searches_.Ahead(cache_.Time) == nullptr) {
    PlanDirectoriesAhead(dirs);
    return;
  }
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
      const std::string name = CanonicalDosName(UpCaseStringCP437(dirs[i].substr(parent.size())));
      const DirEntry* entry = name.empty() ? nullptr : FindByDos(*r.Parent, name);
      if (entry == nullptr || entry->Kind != EntryKind::Directory) continue;
      std::string host = JoinHost(r.ParentHost, entry->Host);
      if (PeekListing(cache_, host) == nullptr) hostDirs[i] = std::move(host);
    }
  }
  std::erase_if(hostDirs, [](const std::string& dir) { return dir.empty(); });
  searches_.ExpectAhead(hostDirs, changes_);
  PlanDirectoriesAhead(dirs);
}

HostDos::~HostDos() {
  // Copies made ahead that the run did not reach never keep a name.
  StopPipeline(copies_);
  TakeBackAhead();
  StopLanding(landing_);
  // A file still open was never closed complete: it does not take its name.
  for (HostFile& f : files_) {
    if (f.Fd < 0) continue;
    if (f.Pending) {
      DiscardPending(f.Fd, f.Name);
    } else {
      close(f.Fd);
    }
  }
  for (auto& [block, size] : blocks_) delete[] block;
  if (newFilesDir_.Fd >= 0) close(newFilesDir_.Fd);
}

int HostDos::Resolve(std::string_view path, ResolvedPath& r, bool listing, bool checkNow) {
  callDos_.assign(path);
  callHost_.clear();
  wayFailedAt_.clear();
  guard_.ForgetRefused();
  return paths_.Resolve(path, r, listing, checkNow, wayFailedAt_, wayErr_);
}

void HostDos::Fail(int code) {
  NoteFailure(code);
  ioResult_ = code;
}

void HostDos::NoteFailure(int code) {
  int err = errno;
  failedHost_ = callHost_;
  // A directory on the way that could not be read is where the call failed.
  if (!wayFailedAt_.empty()) {
    err = wayErr_;
    failedHost_ = wayFailedAt_;
  }
  failedDos_ = callDos_;
  failedCode_ = code;
  const bool explained = DosCodeForErrno(err, true) == code ||
                         DosCodeForErrno(err, false) == code ||
                         (code == DosAccessDenied && (err == EINVAL || err == EEXIST)) ||
                         (code == DosNotSameDevice && err == EXDEV);
  failedErrno_ = err != 0 && explained ? err : 0;
  // A refusal of the place is the services' own: whatever errno holds
  // from an earlier call does not explain it.
  failedReason_.clear();
  if (code != 0 && code == guard_.Refused()) {
    failedErrno_ = 0;
    failedReason_ = code == DosWriteProtected
                        ? "it leads into a read-only drive's tree, where nothing is written"
                        : "it leads outside every drive that ZELTRA_DRIVES maps, where nothing is "
                          "written";
  }
  guard_.ForgetRefused();
}

void HostDos::FailChanged(int code, const std::string& host, std::string reason) {
  ioResult_ = code;
  failedCode_ = code;
  failedErrno_ = 0;
  failedReason_ = std::move(reason);
  failedHost_ = host;
}

namespace {

// Whether the DOS path Path is the path Call or a directory on its way,
// without regard to case.
bool OnTheWay(std::string_view path, std::string_view call) {
  while (path.size() > 3 && path.back() == '\\') path.remove_suffix(1);
  if (path.empty() || path.size() > call.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (UpCaseCP437(static_cast<uint8_t>(path[i])) != UpCaseCP437(static_cast<uint8_t>(call[i])))
      return false;
  }
  return path.size() == call.size() || call[path.size()] == '\\' || path.back() == '\\';
}

}  // namespace

HostFailure HostDos::DescribeFailure(std::string_view path) {
  HostFailure failure{failedCode_, failedErrno_, {}, failedReason_};
  // The path that the failing call itself used, when it was given this
  // DOS path: a later look may find another (a link's target, a spelling).
  if (!failedReason_.empty() || (!failedHost_.empty() && OnTheWay(path, failedDos_))) {
    failure.HostPath = failedHost_;
    return failure;
  }
  ResolvedPath r;
  const int saved = dosError_;
  if (Resolve(path, r) == 0 && !r.ParentHost.empty()) {
    if (r.Entry != nullptr) {
      failure.HostPath = EntryHostPath(r);
    } else if (!r.Upper.empty()) {
      std::string name;
      if (r.Parent != nullptr && !r.Name.empty()) name = HostNameForNew(r);
      failure.HostPath = JoinHost(r.ParentHost, name.empty() ? Cp437ToUtf8(r.Given) : name);
    } else {
      failure.HostPath = r.ParentHost;
    }
  }
  dosError_ = saved;
  return failure;
}

int HostDos::IoResult() {
  const int code = ioResult_;
  ioResult_ = 0;
  return code;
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
  // A copy takes its buffer and gives it back for every file: the block
  // given back last serves the next request of its size.
  uint8_t* block = nullptr;
  if (spareBlock_ != nullptr && spareSize_ == size) {
    block = spareBlock_.release();
  } else {
    block = new uint8_t[size == 0 ? 1 : size];
  }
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
  spareSize_ = it->second;
  blocks_.erase(it);
  spareBlock_.reset(block);
}

HostFile* HostDos::File(FileHandle h) {
  // A call on an open file names no path: its failure is described by the
  // path the caller asks about.
  callDos_.clear();
  callHost_.clear();
  wayFailedAt_.clear();
  const int index = h - 5;
  if (index < 0 || index >= static_cast<int>(files_.size()) || files_[index].Fd < 0) return nullptr;
  return &files_[index];
}

void HostDos::SetDurable(bool on) {
  if (on && !landing_.On()) StartLanding(landing_);
  if (!on && landing_.On()) {
    StopLanding(landing_);
  }
}

std::vector<uint8_t> HostDos::FinishWrites() {
  // What the work ahead did beyond what the run reached is undone first:
  // the workers stop, and the names they gave copies the run never claimed
  // are taken back. A later walk starts them again.
  if (copies_.Started) {
    StopPipeline(copies_);
    copies_.Stop = false;
    copies_.Started = false;
    plan_ = CopyPlan{};
  }
  TakeBackAhead();
  std::vector<uint8_t> failed = FinishLanding(landing_);
  // The dates of the files that landed are on the host now.
  ++changes_;
  return failed;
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
