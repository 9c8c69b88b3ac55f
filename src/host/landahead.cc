// The names that copies made ahead took, hidden from the run until claimed.
#include "host/landahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "host/commit.h"
#include "host/pipeline.h"

namespace zeltra {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// How many directories' latest times are kept: those the pool works in.
constexpr size_t KeptTimes = 64;

}  // namespace

void NamesAhead::Hide(const std::string& dir, const std::string& name,
                      std::shared_ptr<const TargetDirectory> target, bool directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  Hidden& h = hidden_[dir][name];
  h = Hidden{std::move(target), directory, false, {}};
  count_.fetch_add(1, std::memory_order_release);
}

void NamesAhead::Made(const std::string& dir, const std::string& name, const struct stat& made) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = hidden_.find(dir);
  if (d == hidden_.end()) return;
  auto n = d->second.find(name);
  if (n == d->second.end()) return;
  n->second.Linked = true;
  n->second.Made = made;
}

void NamesAhead::Leave(const std::string& dir, const std::string& name) {
  auto d = hidden_.find(dir);
  if (d == hidden_.end() || d->second.erase(name) == 0) return;
  if (d->second.empty()) hidden_.erase(d);
  departures_[dir] = ++departed_;
  count_.fetch_sub(1, std::memory_order_release);
}

bool NamesAhead::Forget(const std::string& dir, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = hidden_.find(dir);
  if (d == hidden_.end() || d->second.count(name) == 0) return false;
  Leave(dir, name);
  return true;
}

bool NamesAhead::Claim(const std::string& dir, const std::string& name, int dirFd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = hidden_.find(dir);
  if (d == hidden_.end()) return false;
  auto n = d->second.find(name);
  if (n == d->second.end()) return false;
  const Hidden h = n->second;
  Leave(dir, name);
  struct stat st {};
  return h.Directory && h.Linked && fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode) && st.st_dev == h.Made.st_dev && st.st_ino == h.Made.st_ino;
}

void NamesAhead::Remove(const std::string& name, const Hidden& h) {
  if (!h.Linked || !h.Target || h.Target->Fd < 0) return;
  // A directory moved since it was checked may now lie where nothing is
  // written (a read-only drive's tree): what is there stays.
  if (!h.Target->Real.empty() && PathOfDescriptor(h.Target->Fd) != h.Target->Real) return;
  struct stat st {};
  if (fstatat(h.Target->Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_dev != h.Made.st_dev || st.st_ino != h.Made.st_ino) return;
  // A file written to since is someone else's now. A directory goes only
  // while empty: what else is in it is not ours.
  if (!h.Directory && !SameFileStatus(st, h.Made)) return;
  (void)unlinkat(h.Target->Fd, name.c_str(), h.Directory ? AT_REMOVEDIR : 0);
}

void NamesAhead::TakeBack(const std::string& dir, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = hidden_.find(dir);
  if (d == hidden_.end()) return;
  auto n = d->second.find(name);
  if (n == d->second.end()) return;
  Remove(name, n->second);
  Leave(dir, name);
}

std::vector<std::string> NamesAhead::TakeBackAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> changed;
  struct Left {
    std::string Dir;
    std::string Name;
    Hidden H;
  };
  std::vector<Left> dirs;
  for (auto& [dir, names] : hidden_) {
    for (auto& [name, h] : names) {
      if (h.Directory) {
        dirs.push_back({dir, name, h});
      } else {
        Remove(name, h);
      }
    }
    changed.push_back(dir);
  }
  // The deepest directories first: a directory made ahead inside another
  // leaves that one empty.
  std::sort(dirs.begin(), dirs.end(),
            [](const Left& a, const Left& b) { return a.Dir.size() > b.Dir.size(); });
  for (const Left& d : dirs) Remove(d.Name, d.H);
  for (const std::string& dir : changed) departures_[dir] = ++departed_;
  hidden_.clear();
  count_.store(0, std::memory_order_release);
  return changed;
}

bool NamesAhead::Holds(const std::string& dir, const std::string& name,
                       const struct stat& st) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = hidden_.find(dir);
  if (d == hidden_.end()) return false;
  auto n = d->second.find(name);
  return n != d->second.end() && (!n->second.Linked || (n->second.Made.st_dev == st.st_dev &&
                                                        n->second.Made.st_ino == st.st_ino));
}

void NamesAhead::HiddenIn(const std::string& dir, std::vector<std::pair<std::string, ino_t>>& names,
                          uint64_t& departures) const {
  names.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = departures_.find(dir);
  departures = d == departures_.end() ? 0 : d->second;
  auto h = hidden_.find(dir);
  if (h == hidden_.end()) return;
  for (const auto& [name, hidden] : h->second)
    names.emplace_back(name, hidden.Linked ? hidden.Made.st_ino : 0);
}

uint64_t NamesAhead::Departures(const std::string& dir) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = departures_.find(dir);
  return d == departures_.end() ? 0 : d->second;
}

void NamesAhead::NoteTimes(const struct stat& st) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Times& t : times_) {
    if (t.Dev != st.st_dev || t.Ino != st.st_ino) continue;
    // Of two namings side by side, the later status stands.
    if (!Later(t.Ctime, st.st_ctim)) {
      t.Mtime = st.st_mtim;
      t.Ctime = st.st_ctim;
    }
    return;
  }
  if (times_.size() >= KeptTimes) times_.erase(times_.begin());
  times_.push_back({st.st_dev, st.st_ino, st.st_mtim, st.st_ctim});
}

bool NamesAhead::LeftByPool(const struct stat& st) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(times_.begin(), times_.end(), [&](const Times& t) {
    return t.Dev == st.st_dev && t.Ino == st.st_ino && SameTime(t.Mtime, st.st_mtim) &&
           SameTime(t.Ctime, st.st_ctim);
  });
}

}  // namespace zeltra
