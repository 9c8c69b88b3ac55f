// The pool that copies ahead: what it hands over, in which order, what it
// gives up, and that what it gives up never reaches a name.
#include "host/pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zeltra {
namespace {

using testing::TempDir;

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

std::string Contents(int fd) {
  std::string s(1 << 16, '\0');
  const ssize_t n = pread(fd, s.data(), s.size(), 0);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

struct Files {
  TempDir dir;
  std::vector<std::string> Sources;
  std::string Dest;
  explicit Files(int count) {
    for (int i = 0; i < count; ++i)
      Sources.push_back(dir.WriteFile("s/F" + std::to_string(i),
                                      "data " + std::to_string(i) + std::string(i * 100, 'x'))
                            .string());
    Dest = (dir.WriteFile("d/.keep", "").parent_path()).string();
  }
};

TEST(CopyPipeline, HandsOverInOrderAndGivesUpWhatWasPassed) {
  Files f(12);
  const int before = OpenDescriptors();
  {
    CopyPipeline p;
    StartPipeline(p, 3);
    for (const std::string& s : f.Sources) ASSERT_TRUE(PlanCopy(p, s, f.Dest, 0));
    WaitForWork(p);
    auto first = TakeCopy(p, f.Sources[0], f.Dest);
    ASSERT_TRUE(first && first->Ok);
    EXPECT_EQ(Contents(first->Fd), "data 0");
    close(first->Fd);
    // The engine went on at the fifth: the three between are given up.
    auto fifth = TakeCopy(p, f.Sources[4], f.Dest);
    ASSERT_TRUE(fifth && fifth->Ok);
    EXPECT_EQ(Contents(fifth->Fd), "data 4" + std::string(400, 'x'));
    close(fifth->Fd);
    EXPECT_EQ(TakeCopy(p, f.Sources[2], f.Dest), nullptr);
    // Another target directory was never planned.
    EXPECT_EQ(TakeCopy(p, f.Sources[5], f.dir.Path().string()), nullptr);
    StopPipeline(p);
  }
  // Nothing made ahead stays open, and nothing took a name.
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.Dest),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(CopyPipeline, TheWindowBoundsFilesAndBytes) {
  Files f(6);
  CopyPipeline p;
  p.MaxFiles = 2;
  p.MaxBytes = 1000;
  StartPipeline(p, 1);
  EXPECT_TRUE(PlanCopy(p, f.Sources[0], f.Dest, 10));
  EXPECT_TRUE(PlanCopy(p, f.Sources[1], f.Dest, 10));
  EXPECT_FALSE(PlanCopy(p, f.Sources[2], f.Dest, 10)) << "two files at most";
  auto c = TakeCopy(p, f.Sources[1], f.Dest);
  if (c && c->Fd >= 0) close(c->Fd);
  EXPECT_TRUE(PlanCopy(p, f.Sources[2], f.Dest, 600));
  EXPECT_FALSE(PlanCopy(p, f.Sources[3], f.Dest, 500)) << "nor more than 1,000 bytes";
  EXPECT_TRUE(PlanCopy(p, f.Sources[3], f.Dest, 400));
  StopPipeline(p);
}

TEST(CopyPipeline, ASourceThatIsGoneOrNoFileIsNotOk) {
  Files f(1);
  CopyPipeline p;
  StartPipeline(p, 2);
  ASSERT_TRUE(PlanCopy(p, f.dir.Path().string() + "/s/NONE", f.Dest, 0));
  ASSERT_TRUE(PlanCopy(p, f.dir.Path().string() + "/s", f.Dest, 0));
  ASSERT_TRUE(PlanCopy(p, f.Sources[0], f.dir.Path().string() + "/nowhere", 0));
  WaitForWork(p);
  for (const std::string& s : {f.dir.Path().string() + "/s/NONE", f.dir.Path().string() + "/s"}) {
    auto c = TakeCopy(p, s, f.Dest);
    if (c) {
      EXPECT_FALSE(c->Ok) << s;
    }
  }
  auto c = TakeCopy(p, f.Sources[0], f.dir.Path().string() + "/nowhere");
  if (c) {
    EXPECT_FALSE(c->Ok);
  }
  StopPipeline(p);
}

TEST(CopyPipeline, NoThreadsPlanNothing) {
  Files f(1);
  CopyPipeline p;
  StartPipeline(p, 0);
  EXPECT_TRUE(PlanCopy(p, f.Sources[0], f.Dest, 0));
  EXPECT_EQ(TakeCopy(p, f.Sources[0], f.Dest), nullptr);
  StopPipeline(p);
}

}  // namespace
}  // namespace zeltra
