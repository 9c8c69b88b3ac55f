// The fixture of the host services' suites: drive C: is the directory c of
// a temporary directory, dates are shown in UTC, and a few helpers search,
// read and write through the services.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dos/rules/attrib.h"
#include "host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uint8_t AllButVolume = 0x37;

class HostDosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    ForgetLocalTimes();
    c_ = tmp_.MakeDir("c");
  }

  // C: is the directory c of the temporary directory unless Spec says more.
  std::unique_ptr<DosServices> Make(std::string spec = "", std::string cwd = "") {
    HostDosOptions o;
    o.DrivesSpec = spec.empty() ? "C=" + c_.string() : spec;
    o.WorkingDirectory = cwd.empty() ? c_.string() : cwd;
    o.CommandTail = "tail";
    std::string error;
    auto dos = CreateHostDos(o, error);
    EXPECT_NE(dos, nullptr) << error;
    return dos;
  }

  // Dos, after changes, finds what Fresh, made after them, finds at each of
  // Paths, and creates a file where Fresh does. True when both created it.
  static bool ExpectTheViewOfAFreshLook(DosServices& dos, DosServices& fresh,
                                        const std::vector<std::string>& paths, uint8_t mask) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      DirSearchRecord seen;
      DirSearchRecord expected;
      dos.FindFirst(path, mask, seen);
      fresh.FindFirst(path, mask, expected);
      EXPECT_EQ(dos.DosError(), fresh.DosError());
      if (fresh.DosError() == 0) {
        EXPECT_EQ(seen.Name, expected.Name);
      }
    }
    const FileHandle h = dos.Create("C:\\A\\B\\NEW.TXT");
    const FileHandle g = fresh.Create("C:\\A\\B\\NEW2.TXT");
    EXPECT_EQ(dos.IoResult(), fresh.IoResult());
    EXPECT_EQ(h == NoFile, g == NoFile);
    if (h != NoFile) dos.Close(h);
    if (g != NoFile) fresh.Close(g);
    return h != NoFile && g != NoFile;
  }

  // The names a search finds, in order.
  static std::vector<std::string> Names(DosServices& dos, std::string_view pattern,
                                        uint8_t mask = AllButVolume) {
    std::vector<std::string> out;
    DirSearchRecord rec;
    dos.FindFirst(pattern, mask, rec);
    while (dos.DosError() == 0) {
      out.push_back(rec.Name);
      dos.FindNext(rec);
    }
    EXPECT_TRUE(dos.DosError() == DosFileNotFound || dos.DosError() == DosNoMoreFiles)
        << dos.DosError();
    return out;
  }

  static DirSearchRecord Find(DosServices& dos, std::string_view path,
                              uint8_t mask = AllButVolume) {
    DirSearchRecord rec;
    dos.FindFirst(path, mask, rec);
    EXPECT_EQ(dos.DosError(), 0) << path;
    return rec;
  }

  static std::string ReadAll(DosServices& dos, std::string_view path) {
    const FileHandle h = dos.Open(path, OpenReadDenyWrite);
    EXPECT_EQ(dos.IoResult(), 0) << path;
    if (h == NoFile) return {};
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      const uint16_t n = dos.Read(h, buf, sizeof buf);
      if (n == 0) break;
      out.append(reinterpret_cast<char*>(buf), n);
    }
    dos.Close(h);
    EXPECT_EQ(dos.IoResult(), 0);
    return out;
  }

  static void WriteAll(DosServices& dos, std::string_view path, std::string_view text) {
    const FileHandle h = dos.Create(path);
    ASSERT_EQ(dos.IoResult(), 0) << path;
    EXPECT_EQ(dos.Write(h, reinterpret_cast<const uint8_t*>(text.data()),
                        static_cast<uint16_t>(text.size())),
              text.size());
    dos.Close(h);
    EXPECT_EQ(dos.IoResult(), 0);
  }

  static std::set<std::string> HostNames(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  // Marks a directory as changed in a later clock tick than any before, as
  // a change from outside normally is.
  static void Touch(const fs::path& dir) {
    struct stat st {};
    stat(dir.c_str(), &st);
    struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 0}};
    utimensat(AT_FDCWD, dir.c_str(), times, 0);
  }

  TempDir tmp_;
  fs::path c_;
};

}  // namespace
}  // namespace zeltra
