// The remembered host spellings: the last spelling of a DOS name wins, with
// a directory's permission bits beside it, names of every length up to
// twelve are told apart, and a table grown to many thousand names still
// finds each one.
#include "host/spellings.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltra {
namespace {

TEST(HostSpellings, LastSpellingOfANameWins) {
  HostSpellings table;
  EXPECT_EQ(table.Find("README.TXT"), nullptr);
  table.Remember("README.TXT", "readme.txt");
  table.Remember("README.TXT", "ReadMe.txt");
  ASSERT_NE(table.Find("README.TXT"), nullptr);
  EXPECT_EQ(*table.Find("README.TXT"), "ReadMe.txt");
  EXPECT_EQ(table.Size(), 1u);
}

// A directory's permission bits go with its spelling: an open or a search
// by the name that brings none keeps them, another spelling drops them.
TEST(HostSpellings, ADirectorysBitsGoWithItsSpelling) {
  HostSpellings table;
  EXPECT_EQ(table.DirectoryMode("PRIVATE"), HostSpellings::NoMode);
  table.Remember("PRIVATE", "private", 0700);
  EXPECT_EQ(table.DirectoryMode("PRIVATE"), 0700u);
  table.Remember("PRIVATE", "private");
  EXPECT_EQ(table.DirectoryMode("PRIVATE"), 0700u);
  table.Remember("PRIVATE", "private", 0);
  EXPECT_EQ(table.DirectoryMode("PRIVATE"), 0u);
  table.Remember("PRIVATE", "Private");
  EXPECT_EQ(table.DirectoryMode("PRIVATE"), HostSpellings::NoMode);
  table.Remember("OTHER", "other");
  EXPECT_EQ(table.DirectoryMode("OTHER"), HostSpellings::NoMode);
}

TEST(HostSpellings, NamesThatSharePrefixesOrPaddingStayApart) {
  HostSpellings table;
  // Names that differ only past the eighth byte, in length, or by a byte
  // that a zero-padded key could confuse with the padding.
  const char* names[] = {"A",           "AB",           "ABCDEFGH",     "ABCDEFGH.T",
                         "ABCDEFGH.TX", "ABCDEFGH.TXT", "ABCDEFGH.TXU", "B"};
  for (const char* name : names) table.Remember(name, std::string("host ") + name);
  for (const char* name : names) {
    ASSERT_NE(table.Find(name), nullptr) << name;
    EXPECT_EQ(*table.Find(name), std::string("host ") + name);
  }
  EXPECT_EQ(table.Find("ABCDEFG"), nullptr);
  EXPECT_EQ(table.Find(""), nullptr);
}

TEST(HostSpellings, GrownTableFindsEveryName) {
  HostSpellings table;
  constexpr int Count = 200000;
  auto dosName = [](int i) { return "F" + std::to_string(i) + ".DAT"; };
  for (int i = 0; i < Count; ++i) table.Remember(dosName(i), "Long file name " + std::to_string(i));
  EXPECT_EQ(table.Size(), static_cast<size_t>(Count));
  for (int i = 0; i < Count; i += 997) {
    ASSERT_NE(table.Find(dosName(i)), nullptr) << i;
    EXPECT_EQ(*table.Find(dosName(i)), "Long file name " + std::to_string(i));
  }
}

TEST(HostSpellings, FullTableStartsAgainWithTheNewName) {
  HostSpellings table;
  for (size_t i = 0; i < HostSpellings::MaxNames; ++i) {
    table.Remember("N" + std::to_string(i), "n");
  }
  EXPECT_EQ(table.Size(), HostSpellings::MaxNames);
  table.Remember("LAST.TXT", "last.txt");
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.Find("N0"), nullptr);
  ASSERT_NE(table.Find("LAST.TXT"), nullptr);
  EXPECT_EQ(*table.Find("LAST.TXT"), "last.txt");
}

}  // namespace
}  // namespace zeltra
