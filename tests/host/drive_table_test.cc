// ZELTRA_DRIVES and the command tail.
#include "host/drive_table.h"

#include <gtest/gtest.h>

#include "host/host_dos.h"

namespace zeltra {
namespace {

TEST(DrivesSpec, ParsesLettersDirectoriesAndReadOnlyDrives) {
  std::vector<DriveMapping> d;
  std::string error;
  ASSERT_TRUE(ParseDrivesSpec("C=/srv/master;f=ro:/mnt/apps/;;D=/", d, error)) << error;
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].Letter, 'C');
  EXPECT_EQ(d[0].Root, "/srv/master");
  EXPECT_FALSE(d[0].ReadOnly);
  EXPECT_EQ(d[1].Letter, 'F');
  EXPECT_EQ(d[1].Root, "/mnt/apps");
  EXPECT_TRUE(d[1].ReadOnly);
  EXPECT_EQ(d[2].Root, "/");
  ASSERT_TRUE(ParseDrivesSpec("", d, error));
  EXPECT_TRUE(d.empty());
}

TEST(DrivesSpec, NamesTheBadEntry) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C=/a;=/b", "\"=/b\""},   {"/srv", "\"/srv\""},   {"C=/a;D=rel/dir", "\"D=rel/dir\""},
      {"C=/a;c=/b", "\"c=/b\""}, {"CD=/a", "\"CD=/a\""}, {"1=/a", "\"1=/a\""},
      {"C=", "\"C=\""},          {"C=ro:", "\"C=ro:\""}, {"C=ro:x", "\"C=ro:x\""},
      {"C:/a", "\"C:/a\""},
  };
  for (const auto& [spec, named] : cases) {
    std::vector<DriveMapping> d;
    std::string error;
    EXPECT_FALSE(ParseDrivesSpec(spec, d, error)) << spec;
    EXPECT_NE(error.find(named), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    HostDosOptions o;
    o.DrivesSpec = spec;
    o.WorkingDirectory = "/";
    std::string error2;
    EXPECT_EQ(CreateHostDos(o, error2), nullptr);
    EXPECT_EQ(error2, error);
  }
}

TEST(CommandTail, QuotesDoublesAndConverts) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"a", "b"}, "a b"},
      {{"C:\\MASTER\\*.EXE", "F:\\APPS", "/S"}, "C:\\MASTER\\*.EXE F:\\APPS /S"},
      {{"my file"}, "\"my file\""},
      {{""}, "\"\""},
      {{"a", "", "b"}, "a \"\" b"},
      {{"say \"hi\" now"}, "\"say \"\"hi\"\" now\""},
      {{"a\"b"}, "a\"b"},
      {{"a\tb"}, "a\tb"},
      {{"caf\xC3\xA9"}, "caf\x82"},
      {{"\xE2\x95\x90"}, "\xCD"},
  };
  for (const auto& [args, want] : cases) {
    std::string tail, error;
    EXPECT_TRUE(BuildCommandTail(args, tail, error)) << error;
    EXPECT_EQ(tail, want);
  }
}

TEST(CommandTail, RefusesWhatDosCannotHold) {
  const std::vector<std::vector<std::string>> refused = {
      {"ok", "\xE6\x97\xA5"},  // a character code page 437 lacks
      {"\xFF"},                // not UTF-8
      {"\xC3"},                // cut sequence
  };
  for (const auto& args : refused) {
    std::string tail, error;
    EXPECT_FALSE(BuildCommandTail(args, tail, error));
    EXPECT_NE(error.find("argument"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  std::string tail, error;
  // Control characters of the argument are shown as a terminal echoes them.
  EXPECT_FALSE(BuildCommandTail({"a\r\x1b\xE6\x97\xA5"}, tail, error));
  EXPECT_NE(error.find("\"a^M^[\\xE6\\x97\\xA5\""), std::string::npos) << error;
  EXPECT_TRUE(BuildCommandTail({std::string(127, 'x')}, tail, error));
  EXPECT_EQ(tail.size(), 127u);
  EXPECT_TRUE(BuildCommandTail({std::string(63, 'x'), std::string(63, 'y')}, tail, error));
  EXPECT_FALSE(BuildCommandTail({std::string(128, 'x')}, tail, error));
  EXPECT_EQ(error, "Command line too long.");
  error.clear();
  // The quotes count: 126 characters with a blank become 128.
  EXPECT_TRUE(BuildCommandTail({std::string(62, 'x') + " " + std::string(62, 'y')}, tail, error));
  EXPECT_FALSE(BuildCommandTail({std::string(63, 'x') + " " + std::string(62, 'y')}, tail, error));
  EXPECT_EQ(error, "Command line too long.");
}

}  // namespace
}  // namespace zeltra
