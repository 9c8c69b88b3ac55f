// Directories read ahead of a walk: the queue reads the directories named
// last first, hands each reading over once, never stalls on readings nobody
// takes, and lets the walk read the next directory itself instead of
// waiting. Through the host services, a reading made ahead is used only
// while the directory and its entries are as it found them.
#include "host/readahead.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/host_class.h"
#include "host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::TempDir;

// A reader that records what it read and on which thread, and holds the
// first reading until it is let go.
class FakeReader {
 public:
  ReadAhead::Reader Reader() {
    return [this](const std::string& dir, uint64_t, const std::atomic<bool>&) {
      std::unique_lock<std::mutex> lock(mutex_);
      order_.push_back(dir);
      threads_[dir] = std::this_thread::get_id();
      changed_.notify_all();
      if (order_.size() == 1) changed_.wait(lock, [&] { return released_; });
      auto listing = std::make_unique<DirListing>();
      listing->HostPath = dir;
      listing->Entries.resize(3);
      return listing;
    };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void WaitForReads(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return order_.size() >= count; });
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  std::thread::id ThreadOf(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_[dir];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> order_;
  std::map<std::string, std::thread::id> threads_;
};

TEST(ReadAhead, NamesGivenLastAreReadFirstAndEachReadingIsTakenOnce) {
  FakeReader reader;
  ReadAhead ahead(1, reader.Reader());
  ahead.Expect({"a", "b"}, 0);
  reader.WaitForReads(1);  // the worker holds "a"
  ahead.Expect({"c", "d", "b"}, 0);
  reader.Release();
  ahead.WaitIdle();
  EXPECT_EQ(reader.Order(), (std::vector<std::string>{"a", "c", "d", "b"}));
  for (const char* dir : {"a", "b", "c", "d"}) {
    std::unique_ptr<DirListing> listing = ahead.Take(dir);
    ASSERT_NE(listing, nullptr) << dir;
    EXPECT_EQ(listing->HostPath, dir);
    EXPECT_EQ(ahead.Take(dir), nullptr) << "taken twice: " << dir;
  }
  EXPECT_EQ(ahead.Take("never named"), nullptr);
}

TEST(ReadAhead, TakingAQueuedNameDropsItForTheCallerToRead) {
  FakeReader reader;
  ReadAhead ahead(1, reader.Reader());
  ahead.Expect({"a", "b", "c"}, 0);
  reader.WaitForReads(1);
  EXPECT_EQ(ahead.Take("c"), nullptr);
  EXPECT_EQ(ahead.QueuedCount(), 1u);
  reader.Release();
  ahead.WaitIdle();
  EXPECT_EQ(reader.Order(), (std::vector<std::string>{"a", "b"}));
}

TEST(ReadAhead, TheCallerReadsTheNextNameInsteadOfWaiting) {
  FakeReader reader;
  ReadAhead ahead(1, reader.Reader());
  ahead.Expect({"a", "b"}, 0);
  reader.WaitForReads(1);
  // The worker is still at "a": the caller reads "b" itself meanwhile. The
  // worker is let go only then, so the caller would wait forever otherwise.
  std::thread release([&] {
    reader.WaitForReads(2);
    reader.Release();
  });
  std::unique_ptr<DirListing> a = ahead.Take("a");
  release.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reader.ThreadOf("b"), std::this_thread::get_id());
  EXPECT_NE(ahead.Take("b"), nullptr);
}

// A reader that throws (memory exhausted) for the directories named "bad":
// on a worker the reading is dropped, read by the caller the exception
// reaches it; either way the directory is never left marked as being read,
// so that taking it never waits forever.
TEST(ReadAhead, AReaderThatThrowsLeavesNothingInProgress) {
  auto reader = [](const std::string& dir, uint64_t, const std::atomic<bool>&) {
    if (dir.rfind("bad", 0) == 0) throw std::bad_alloc();
    auto listing = std::make_unique<DirListing>();
    listing->HostPath = dir;
    return listing;
  };
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    ReadAhead ahead(threads, reader);
    ahead.Expect({"good1", "bad1", "good2", "bad2"}, 0);
    ahead.WaitIdle();
    // Taken in a thread of its own, so that a wait that never ends fails
    // the test instead of hanging it.
    auto taken = std::async(std::launch::async, [&] {
      std::vector<bool> found;
      for (const char* dir : {"bad1", "good1", "bad2", "good2"})
        found.push_back(ahead.Take(dir) != nullptr);
      return found;
    });
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(taken.get(), (std::vector<bool>{false, true, false, true}));
  }
  // The caller reads the next queued name itself while a worker is busy,
  // and that reading throws.
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  ReadAhead ahead(1, [&](const std::string& dir, uint64_t, const std::atomic<bool>&) {
    if (dir == "slow") {
      std::unique_lock<std::mutex> lock(mutex);
      started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return reader(dir, 0, std::atomic<bool>(false));
  });
  ahead.Expect({"slow", "bad"}, 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started; });
  }
  EXPECT_THROW(ahead.Take("slow"), std::bad_alloc);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  auto taken = std::async(std::launch::async, [&] { return ahead.Take("bad"); });
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(taken.get(), nullptr);
  EXPECT_NE(ahead.Take("slow"), nullptr);
}

TEST(ReadAhead, ReadingsNobodyTakesDoNotStopNewerNames) {
  FakeReader reader;
  reader.Release();
  ReadAhead ahead(1, reader.Reader());
  std::vector<std::string> many;
  for (size_t i = 0; i < ReadAhead::MaxReady + 40; ++i) many.push_back("old" + std::to_string(i));
  ahead.Expect(many, 0);
  ahead.WaitIdle();
  EXPECT_EQ(ahead.ReadyCount(), ReadAhead::MaxReady) << "the workers stop when that many are ready";
  ahead.Expect({"new"}, 0);
  ahead.WaitIdle();
  EXPECT_NE(ahead.Take("new"), nullptr);
  EXPECT_NE(ahead.Take("old" + std::to_string(ReadAhead::MaxReady - 1)), nullptr);
  EXPECT_EQ(ahead.Take("old0"), nullptr) << "the oldest reading made room";
}

TEST(ReadAhead, TheQueueKeepsTheNewestNames) {
  FakeReader reader;
  ReadAhead ahead(1, reader.Reader());
  ahead.Expect({"first"}, 0);
  reader.WaitForReads(1);
  std::vector<std::string> many;
  for (size_t i = 0; i < ReadAhead::MaxQueued + 10; ++i) many.push_back("n" + std::to_string(i));
  ahead.Expect({"older"}, 0);
  ahead.Expect(many, 0);
  EXPECT_EQ(ahead.QueuedCount(), ReadAhead::MaxQueued);
  // However many names come at once.
  std::vector<std::string> lots;
  for (int i = 0; i < 100000; ++i) lots.push_back("lot" + std::to_string(i));
  ahead.Expect(lots, 0);
  EXPECT_EQ(ahead.QueuedCount(), ReadAhead::MaxQueued);
  ahead.Expect(many, 0);
  reader.Release();
  ahead.WaitIdle();
  const std::vector<std::string> order = reader.Order();
  EXPECT_EQ(order[1], "n0");
  EXPECT_EQ(std::count(order.begin(), order.end(), "older"), 0) << "dropped from the queue";
}

// Through the host services, with one read-ahead thread whatever the
// machine.
class HostReadAhead : public ::testing::Test {
 protected:
  HostReadAhead() {
    for (const char* sub : {"one", "two", "three"}) {
      for (int i = 0; i < 40; ++i)
        dir_.WriteFile(std::string("d/") + sub + "/f" + std::to_string(i), "x");
    }
    dir_.MakeDir("d/one/deeper");
    // A directory changed a moment before it is read is read again soon
    // after, however it was read; let that moment pass so that the counts of
    // readings below hold on a slow machine too.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    dos_ = Make(1);
  }
  std::unique_ptr<DosServices> Make(int threads) {
    HostDosOptions options;
    options.DrivesSpec = "C=" + dir_.Path().string();
    options.WorkingDirectory = dir_.Path().string();
    options.ReadAheadThreads = threads;
    std::string error;
    return CreateHostDos(options, error);
  }
  HostDos& Host() { return static_cast<HostDos&>(*dos_); }
  static std::map<std::string, DirSearchRecord> Search(DosServices& dos, const std::string& dir) {
    std::map<std::string, DirSearchRecord> found;
    DirSearchRecord rec;
    dos.FindFirst(dir + "\\*.*", 0x37, rec);
    while (dos.DosError() == 0) {
      found[rec.Name] = rec;
      dos.FindNext(rec);
    }
    return found;
  }
  static bool Same(const std::map<std::string, DirSearchRecord>& a,
                   const std::map<std::string, DirSearchRecord>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, rec] : a) {
      auto it = b.find(name);
      if (it == b.end() || it->second.Attr != rec.Attr || it->second.Time != rec.Time ||
          it->second.Size != rec.Size) {
        return false;
      }
    }
    return true;
  }
  TempDir dir_;
  std::unique_ptr<DosServices> dos_;
};

TEST_F(HostReadAhead, ExpectedDirectoriesAreTakenOverWithTheSameRecords) {
  std::unique_ptr<DosServices> plain = Make(0);
  const uint64_t readsBefore = Host().Cache().Reads;
  dos_->ExpectSearches({"C:\\D\\ONE", "C:\\D\\TWO", "C:\\D\\NOSUCH", "C:\\D\\F1"});
  Host().WaitForReadAhead();
  for (const char* sub : {"C:\\D\\ONE", "C:\\D\\TWO"}) {
    EXPECT_TRUE(Same(Search(*dos_, sub), Search(*plain, sub))) << sub;
  }
  EXPECT_EQ(Host().Cache().ReadingsTaken, 2u);
  // The drive's root and D were read to find the two; the two were not.
  EXPECT_EQ(Host().Cache().Reads - readsBefore, 2u);
}

TEST_F(HostReadAhead, ChangesAfterTheReadingAreSeen) {
  dos_->ExpectSearches({"C:\\D\\ONE", "C:\\D\\TWO", "C:\\D\\THREE"});
  Host().WaitForReadAhead();
  // From outside: a new entry changes the directory's times.
  dir_.WriteFile("d/one/new", "x");
  // Through the services: an attribute of an entry.
  dos_->SetAttributes("C:\\D\\TWO\\F3", AttrHidden);
  ASSERT_EQ(dos_->DosError(), 0);
  EXPECT_EQ(Search(*dos_, "C:\\D\\ONE").count("NEW"), 1u);
  EXPECT_EQ(Search(*dos_, "C:\\D\\TWO").at("F3").Attr, AttrHidden);
  EXPECT_EQ(Search(*dos_, "C:\\D\\THREE").size(), 42u) << "40 files, . and ..";
  EXPECT_EQ(Host().Cache().ReadingsTaken, 2u) << "the listing of ONE was read again";
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (struct dirent* e = readdir(tasks)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(tasks);
  return n;
}

// On one processor a thread reading ahead, or reading details beside the
// walk, would only take turns with it: none is started.
TEST_F(HostReadAhead, OnOneProcessorNoThreadIsStarted) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  for (int i = 0; i < 300; ++i) dir_.WriteFile("d/many/f" + std::to_string(i), "x");
  const size_t threads = ThreadsOfThisProcess();
  std::unique_ptr<DosServices> dos = Make(-1);
  dos->ExpectSearches({"C:\\D\\ONE", "C:\\D\\TWO", "C:\\D\\THREE"});
  EXPECT_EQ(Search(*dos, "C:\\D\\MANY").size(), 302u);
  EXPECT_EQ(Search(*dos, "C:\\D\\ONE").size(), 43u);
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
  EXPECT_EQ(static_cast<HostDos&>(*dos).Cache().ReadingsTaken, 0u);
  sched_setaffinity(0, sizeof before, &before);
}

}  // namespace
}  // namespace zeltra
