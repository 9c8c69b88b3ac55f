// A small world for copy tests: real files in a temporary directory seen as
// DOS drives through the host services, wrapped so that a test can make
// chosen calls fail, and a kit on a fake terminal.
//
// Drive C is <tmp>/c, D is <tmp>/d, and R is <tmp>/r mounted read-only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_routing.h"
#include "host/host_dos.h"
#include "screen/screen.h"
#include "support/file_times.h"
#include "support/temp_dir.h"
#include "testing/dos_faults.h"
#include "testing/fake_terminal.h"

namespace zeltra::testing {

inline std::unique_ptr<DosServices> MakeHostDos(const TempDir& dir) {
  dir.MakeDir("c");
  dir.MakeDir("d");
  dir.MakeDir("r");
  HostDosOptions options;
  options.DrivesSpec =
      "C=" + (dir / "c").string() + ";D=" + (dir / "d").string() + ";R=ro:" + (dir / "r").string();
  options.WorkingDirectory = (dir / "c").string();
  std::string error;
  auto dos = CreateHostDos(options, error);
  EXPECT_TRUE(dos) << error;
  return dos;
}

// The wrapper with one more seam: a hook after each directory search, so that
// a test can change a file between its search and its use, as another
// program could.
class HookedDos : public FaultInjectingDos {
 public:
  using FaultInjectingDos::FaultInjectingDos;
  void FindFirst(std::string_view pattern, uint8_t attrMask, DirSearchRecord& rec) override {
    FaultInjectingDos::FindFirst(pattern, attrMask, rec);
    if (AfterFindFirst) AfterFindFirst(pattern);
  }
  std::function<void(std::string_view)> AfterFindFirst;
};

struct CopyWorld {
  TempDir Dir;
  std::unique_ptr<DosServices> Host = MakeHostDos(Dir);
  HookedDos Dos{*Host};
  FakeTerminal Term{80, 25, true};
  Kit Screen;
  Console Con;
  Io io{Dos, Screen, Con};

  CopyWorld() {
    ScreenKitStartup(Screen, Term);
    ConsoleRoutingStartup(io);
    OpenScreenChannel(io);
  }

  // Host path of a file on drive C, D or R given as "c/dir/name".
  std::filesystem::path HostPath(std::string_view rel) const { return Dir / rel; }
  std::filesystem::path Write(std::string_view rel, std::string_view contents) const {
    return Dir.WriteFile(rel, contents);
  }
  std::string Read(std::string_view rel) const { return TempDir::ReadFile(Dir / rel); }
  bool Exists(std::string_view rel) const { return std::filesystem::exists(Dir / rel); }
  // Attribute byte as the DOS view shows it; -1 when the entry is missing.
  int Attr(std::string_view dosPath) {
    DirSearchRecord rec;
    Host->FindFirst(dosPath, 0x3F, rec);
    return Host->DosError() == 0 ? rec.Attr : -1;
  }
  void SetAttr(std::string_view dosPath, uint8_t attr) {
    Host->SetAttributes(dosPath, attr);
    ASSERT_EQ(Host->DosError(), 0) << dosPath;
  }
  int64_t MTime(std::string_view rel) const { return testing::MTime(Dir / rel); }
  void SetMTime(std::string_view rel, int64_t seconds) const {
    testing::SetMTime(Dir / rel, seconds);
  }
  std::string ScreenDump() const { return ScreenText(Screen); }
};

inline bool SameCells(const std::vector<Cell>& a, const std::vector<Cell>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Char != b[i].Char || a[i].Attr != b[i].Attr) return false;
  }
  return true;
}

}  // namespace zeltra::testing
