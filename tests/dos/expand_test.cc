// Expansion of DOS paths to full paths against the current drive and
// directories.
#include <gtest/gtest.h>

#include "dos/host/host_dos.h"
#include "support/temp_dir.h"

namespace zeltra {
namespace {

TEST(ExpandFullPath, ResolvesAgainstTheCurrentDirectories) {
  testing::TempDir tmp;
  tmp.MakeDir("c/work");
  tmp.MakeDir("d");
  HostDosOptions o;
  o.DrivesSpec = "C=" + (tmp / "c").string() + ";D=" + (tmp / "d").string();
  o.WorkingDirectory = (tmp / "c/work").string();
  std::string error;
  auto dos = CreateHostDos(o, error);
  ASSERT_NE(dos, nullptr) << error;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "C:\\WORK\\"},
      {"C:", "C:\\WORK\\"},
      {"D:", "D:\\"},
      {"C:\\", "C:\\"},
      {"c:\\data", "C:\\DATA"},
      {"C:\\DATA\\", "C:\\DATA\\"},
      {"..\\DATA", "C:\\DATA"},
      {"C:\\DATA\\..\\DATA\\.", "C:\\DATA"},
      {"C:\\DATA\\.\\", "C:\\DATA\\"},
      {"C:\\..\\..\\X", "C:\\X"},
      {"..\\..\\..", "C:\\"},
      {"x\\y\\", "C:\\WORK\\X\\Y\\"},
      {"C:*.*", "C:\\WORK\\*.*"},
      {"D:a.b", "D:\\A.B"},
      {"q:x", "Q:\\X"},
      {"\\top", "C:\\TOP"},
      {"caf\x82", "C:\\WORK\\CAF\x82"},
      {"C:\\A:B", "C:\\A:B"},
  };
  for (const auto& [path, full] : cases) EXPECT_EQ(ExpandFullPath(*dos, path), full) << path;
}

}  // namespace
}  // namespace zeltra
