// The attributes of host entries: the attribute byte read from the
// permission bits and the attribute store (user.DOSATTRIB), by path or
// relative to an open directory, the stores read ahead, and what the run
// keeps of the attributes it set.
#include "host/entry_attributes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "dos/rules/attrib.h"
#include "host/host_path.h"

namespace zeltra {
namespace {

// The value read by path; Err is 0, or the errno of a failed read.
std::optional<uint32_t> ReadDosAttrib(const std::string& path, int& err) {
  char buf[4096];
  const ssize_t n = getxattr(path.c_str(), DosAttribXattrName, buf, sizeof buf);
  err = n < 0 ? errno : 0;
  if (n < 0) return {};
  return ParseDosAttrib(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<uint32_t> ReadDosAttrib(const std::string& path) {
  int err = 0;
  return ReadDosAttrib(path, err);
}

// How long after a file's status change one in the same clock tick may
// still come; times without nanoseconds are taken for a coarse file
// system's, which keeps them to the second or two.
constexpr int64_t SettleNanos = 50'000'000;
constexpr int64_t CoarseSettleNanos = 2'000'000'000 + SettleNanos;

}  // namespace

bool SettledForStoreAhead(int64_t ctime, int64_t now) {
  const int64_t window = ctime % 1'000'000'000 == 0 ? CoarseSettleNanos : SettleNanos;
  return ctime + window <= now;
}

void ReadStoreOfSlot(StoreAhead& ahead, size_t i) {
  StoreAhead::Slot& slot = ahead.Slots[i];
  int err = 0;
  std::optional<uint32_t> value = ReadDosAttrib(JoinHost(ahead.HostDir, slot.Name), err);
  // No value, or a file system that keeps none, is the file's answer; any
  // other failure is left for the look itself.
  if (err != 0 && err != ENODATA && err != ENOTSUP && err != EOPNOTSUPP) return;
  slot.Value = value;
  slot.Read.store(true, std::memory_order_release);
}

bool TakeStoreAhead(const StoreAhead::Slot& slot, const struct stat& st,
                    std::optional<uint32_t>& value) {
  if (!slot.Read.load(std::memory_order_acquire)) return false;
  const int64_t ctime =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  if (slot.Dev != static_cast<uint64_t>(st.st_dev) ||
      slot.Ino != static_cast<uint64_t>(st.st_ino) || slot.Ctime != ctime)
    return false;
  value = slot.Value;
  return true;
}

bool HoldsStoredAttributes(const std::string& path) { return ReadDosAttrib(path).has_value(); }

bool StatHostEntry(const std::string& path, const std::string& hostName, struct stat& st,
                   uint8_t& attr, const StoreAhead::Slot* ahead, bool* taken, bool hideDotFiles) {
  if (stat(path.c_str(), &st) != 0) return false;
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return false;
  std::optional<uint32_t> value;
  const bool known = ahead != nullptr && TakeStoreAhead(*ahead, st, value);
  if (!known) value = ReadDosAttrib(path);
  if (taken != nullptr) *taken = known;
  attr = HostEntryAttributes(dir, (st.st_mode & S_IWUSR) != 0,
                             DotNameHidden(hostName, hideDotFiles), value);
  return true;
}

namespace {

// The attribute value read relative to an open directory, where the host
// can (getxattrat, Linux 6.13 on). Kernel headers older than the call lack
// its number, which is the same on these architectures.
#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__))
#define SYS_getxattrat 464
#endif

std::optional<uint32_t> ReadDosAttribAt(int dirFd, const std::string& hostDir,
                                        const std::string& hostName, AttributeStoreCalls* calls) {
#ifdef SYS_getxattrat
  if (dirFd >= 0 && (calls == nullptr || !calls->RelativeRefused.load(std::memory_order_relaxed))) {
    struct {
      uint64_t Value;
      uint32_t Size;
      uint32_t Flags;
    } args{};
    char buf[4096];
    args.Value = reinterpret_cast<uintptr_t>(buf);
    args.Size = sizeof buf;
    const long n = syscall(SYS_getxattrat, dirFd, hostName.c_str(), 0u, DosAttribXattrName, &args,
                           sizeof args);
    if (n >= 0) return ParseDosAttrib(std::string_view(buf, static_cast<size_t>(n)));
    const int err = errno;
    // No value, or a file system that keeps none: that is the entry's answer.
    if (err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP) return {};
    // Any other failure may be the call's rather than the entry's: a kernel
    // without it (ENOSYS), a seccomp filter that refuses it (EPERM). The path
    // call answers; when its answer differs, the relative call is given up
    // for good, so that it is not repeated for every entry.
    int pathErr = 0;
    std::optional<uint32_t> value = ReadDosAttrib(JoinHost(hostDir, hostName), pathErr);
    if (pathErr != err && calls != nullptr) {
      calls->RelativeRefused.store(true, std::memory_order_relaxed);
    }
    return value;
  }
#else
  (void)dirFd;
  (void)calls;
#endif
  return ReadDosAttrib(JoinHost(hostDir, hostName));
}

}  // namespace

bool StatHostEntryAt(int dirFd, const std::string& hostDir, const std::string& hostName,
                     struct stat& st, uint8_t& attr, bool withStore, AttributeStoreCalls* calls,
                     bool hideDotFiles) {
  // Relative to the open directory the host walks one name instead of the
  // whole path, twice per entry.
  if (dirFd < 0 && withStore) {
    return StatHostEntry(JoinHost(hostDir, hostName), hostName, st, attr, nullptr, nullptr,
                         hideDotFiles);
  }
  const int statted = dirFd < 0 ? stat(JoinHost(hostDir, hostName).c_str(), &st)
                                : fstatat(dirFd, hostName.c_str(), &st, 0);
  if (statted != 0) return false;
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return false;
  std::optional<uint32_t> value;
  if (withStore) value = ReadDosAttribAt(dirFd, hostDir, hostName, calls);
  attr = HostEntryAttributes(dir, (st.st_mode & S_IWUSR) != 0,
                             DotNameHidden(hostName, hideDotFiles), value);
  return true;
}

namespace {

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

int EntryForChange::SetStore(const std::string& value) const {
  return HandleOnly
             ? setxattr(ProcPath(Fd).c_str(), DosAttribXattrName, value.data(), value.size(), 0)
             : fsetxattr(Fd, DosAttribXattrName, value.data(), value.size(), 0);
}

int EntryForChange::SetMode(mode_t mode) const {
  return HandleOnly ? chmod(ProcPath(Fd).c_str(), mode) : fchmod(Fd, mode);
}

const ClearedNames::Entry* ClearedNames::For(const std::string& host, uint64_t dev,
                                             uint64_t ino) const {
  for (const Entry& c : kept_) {
    if (c.Host == host && c.Dev == dev && c.Ino == ino) return &c;
  }
  return nullptr;
}

void ClearedNames::Forget(const std::string& host) {
  std::erase_if(kept_, [&](const Entry& c) { return c.Host == host; });
}

void ClearedNames::Keep(const std::string& host, dev_t dev, ino_t ino, uint8_t attr) {
  // A few are enough: a copy replaces the name right after.
  if (kept_.size() >= ClearedKept) kept_.erase(kept_.begin());
  kept_.push_back(Entry{host, dev, ino, attr});
}

void ClearedNames::Renamed(const std::string& from, const std::string& to) {
  for (Entry& c : kept_) {
    if (c.Host == from) c.Host = to;
  }
}

void AttributeLosses::NoteLoss(int drive, uint8_t lost) {
  if (lost == 0 || told_[static_cast<size_t>(drive)]) return;
  told_[static_cast<size_t>(drive)] = true;
  pending_.push_back(AttributeLoss{static_cast<uint8_t>(drive + 1), lost});
}

bool AttributeLosses::Take(AttributeLoss& loss) {
  if (pending_.empty()) return false;
  loss = pending_.front();
  pending_.erase(pending_.begin());
  return true;
}

}  // namespace zeltra
