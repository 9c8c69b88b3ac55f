// Names that copies made ahead take before the run reaches them.
//
// The pool (pipeline.h) gives a new file its name as soon as its copy is
// made, where the name is free: a new file replaces nothing, so its name
// can always be taken back. Until the run reaches the copy and claims it,
// the run's own view does not show the name: every reading of its
// directory leaves it out, as the run, one file after another, has not
// made it yet. A name enters here before it is linked, and leaves when the
// run claims its copy, when its linking fails, or when it is taken back:
// removed, but only while it still leads to the file that was made (its
// device and inode, looked at through the directory's checked descriptor)
// and nobody wrote to it since, so that a name someone else made meanwhile,
// or data someone put in the file, is left alone. At the run's
// end every name not claimed is taken back, directories made ahead (which
// hold no more than such names) last.
//
// A reading of a directory made while one of its names was hidden, and
// taken into the cache after that name left, would miss a name the run now
// shows: each directory counts the departures of its names, and such a
// reading is read again. The pool's own namings change the directory's
// times; the times that its latest naming left are kept, so that the run's
// listing of the directory is not read again for each of them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/dircache.h"

namespace zeltra {

struct TargetDirectory;

class NamesAhead : public HiddenNames {
 public:
  NamesAhead() = default;
  NamesAhead(const NamesAhead&) = delete;
  NamesAhead& operator=(const NamesAhead&) = delete;

  // Enters Name of the host directory Dir (open as Target) as hidden,
  // before it is linked; Directory: the name of a directory made ahead.
  void Hide(const std::string& dir, const std::string& name,
            std::shared_ptr<const TargetDirectory> target, bool directory = false);
  // The name now leads to the file or directory Made.
  void Made(const std::string& dir, const std::string& name, const struct stat& made);
  // The name leaves, as it is: claimed by the run, or its linking failed.
  // False when it was not hidden.
  bool Forget(const std::string& dir, const std::string& name);
  // The run reaches the directory Name of Dir, which it would make through
  // DirFd: whether one made ahead is there, as it was made; it leaves.
  bool Claim(const std::string& dir, const std::string& name, int dirFd);
  // Removes the name where it still leads to what was made, and it leaves.
  void TakeBack(const std::string& dir, const std::string& name);
  // Takes back every name still hidden: files first, then directories,
  // the deepest first. The host directories whose entries changed.
  std::vector<std::string> TakeBackAll();

  // Whether Name of Dir is hidden and leads to St's file, or is being made.
  bool Holds(const std::string& dir, const std::string& name, const struct stat& st) const;
  // Whether any name is hidden: a cheap look for the common case.
  bool Any() const override { return count_.load(std::memory_order_acquire) != 0; }
  // The names hidden in Dir, each with the inode it leads to (0 while it
  // is being made), and its count of departures. A name that leads to
  // another inode is someone else's, and shows.
  void HiddenIn(const std::string& dir, std::vector<std::pair<std::string, ino_t>>& names,
                uint64_t& departures) const override;
  uint64_t Departures(const std::string& dir) const override;
  // Notes the status of a directory right after the pool named something
  // in it; whether St is the status that such a naming left.
  void NoteTimes(const struct stat& st);
  bool LeftByPool(const struct stat& st) const override;

 private:
  struct Hidden {
    std::shared_ptr<const TargetDirectory> Target;
    bool Directory = false;
    bool Linked = false;
    struct stat Made {};
  };
  struct Times {
    dev_t Dev = 0;
    ino_t Ino = 0;
    struct timespec Mtime {};
    struct timespec Ctime {};
  };
  // Under the lock: the name leaves, counted as a departure of its directory.
  void Leave(const std::string& dir, const std::string& name);
  // Removes the name Name of Dir where it leads to H's file.
  static void Remove(const std::string& name, const Hidden& h);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, Hidden>> hidden_;
  std::unordered_map<std::string, uint64_t> departures_;
  uint64_t departed_ = 0;
  std::vector<Times> times_;
  std::atomic<size_t> count_{0};
};

}  // namespace zeltra
