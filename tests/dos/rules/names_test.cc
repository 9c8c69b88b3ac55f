// DOS name rules as pure functions: 8.3 validity, aliases,
// wildcard patterns.
#include "dos/rules/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace zeltra {
namespace {

// The rule takes a name in its stored form, so lower case fails, as does a trailing dot, even
// though CanonicalDosName turns "README." into "README". Bytes above 0x7F pass, as "\x90T\xE1.X"
// shows.
TEST(DosNames, ValidityOfEightDotThree) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"README.TXT", true},  {"MAKEFILE", true},     {"A", true},
      {"A.B", true},         {"12345678.123", true}, {"!#$%&'()", true},
      {"-@^_{}~`", true},    {"\x90T\xE1.X", true},  {"", false},
      {".TXT", false},       {"README.", false},     {"TOOLONGNA.TXT", false},
      {"A.TOOL", false},     {"A.B.C", false},       {"A B.TXT", false},
      {"readme.txt", false}, {"A+B", false},         {"A[1]", false},
      {"A*", false},         {"A?", false},          {"A\x01", false},
      {".", false},          {"..", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(IsValidDosName(name), valid) << name;
}

// Which path components expansion looks up by host name: those that name
// no DOS name, and as the last component no pattern either.
TEST(DosNames, ComponentsLookedUpByHostName) {
  const struct {
    std::string Upper;
    bool Inner;  // looked up as a directory on the way
    bool Last;   // looked up as the last component
  } cases[] = {
      {"README.TXT", false, false},  // a DOS name is never looked up
      {"README.", false, false},     // names README
      {"INS~RO54", false, false},    // an alias is a DOS name too
      {"INSTALLED", true, true},
      {"MY DOCUMENTS", true, true},
      {"A.B.C", true, true},
      {".SETTINGS", true, true},
      {"A+B", true, true},
      {"INSTALL*", true, false},
      {"LONG?NAME.TXT", true, false},
      {"A:B", false, false},  // the path check's to refuse
      {"", false, false},
  };
  // "INSTALL*" shows why the position matters: on the way to a deeper directory it can only be a
  // literal host name, while as the last component it is a pattern to match against.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Upper);
    EXPECT_EQ(LooksUpHostName(c.Upper, false), c.Inner);
    EXPECT_EQ(LooksUpHostName(c.Upper, true), c.Last);
  }
  // Dropping the final dot leaves a valid DOS name, which is why "README." needs no lookup above.
  // An empty result means that the component names no DOS name at all.
  EXPECT_EQ(CanonicalDosName("README."), "README");
  EXPECT_EQ(CanonicalDosName("INSTALLED"), "");
}

// An empty result means that the host name has no 8.3 form of its own. Characters are converted
// from UTF-8 to code page 437 and upper-cased there, so the two bytes of é become the single byte
// 0x90.
TEST(DosNames, NaturalNameOfHostNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"readme.txt", "README.TXT"},
      {"Makefile", "MAKEFILE"},
      {"caf\xC3\xA9.txt", "CAF\x90.TXT"},  // é upper-cases to É
      {"voil\xC3\xA0.doc", "VOILA.DOC"},   // à has no capital: A
      {"a_b-c.h", "A_B-C.H"},
      {"a long name.txt", ""},
      {".profile", ""},
      {"a.b.c", ""},
      {"readme.", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", ""},  // characters code page 437 lacks
      {"\xFF\xFE.bin", ""},                  // not UTF-8
      {"x[1].txt", ""},
      {"abcdefghi", ""},
  };
  for (const auto& [host, dos] : cases) EXPECT_EQ(NaturalDosName(host), dos) << host;
}

// In a shape, | stands for the characters after the tilde, whose values the test leaves open.
// "README.TXT" is valid as it is and still gets an alias: the function does not ask whether one is
// needed.
TEST(DosNames, AliasesFitEightDotThreeAndDependOnTheHostNameOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // host name, expected start of the alias and its extension
      {"a long name.txt", "ALO~|.TXT"},
      {".profile", "PRO~|"},
      {"archive.tar.gz", "ARC~|.GZ"},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "__~|.TXT"},
      {"\xC3\xA9t\xC3\xA9 long.txt", "\x90T\x90~|.TXT"},  // code page 437 upper case
      {"\xFF\xFE.bin", "__~|.BIN"},
      {"x[1].txt", "X1~|.TXT"},
      {"   ", "~|"},
      {"README.TXT", "REA~|.TXT"},
  };
  for (const auto& [host, shape] : cases) {
    const std::string alias = AliasDosName(host, 0);
    const std::string prefix = shape.substr(0, shape.find('|'));
    const std::string ext = shape.substr(shape.find('|') + 1);
    EXPECT_TRUE(IsValidDosName(alias)) << host << " -> " << alias;
    EXPECT_EQ(alias.substr(0, prefix.size()), prefix) << alias;
    // The size check comes first because an alias shorter than the extension would make the
    // unsigned subtraction wrap, and substr would throw instead of the test reporting a mismatch.
    EXPECT_EQ(alias.size() >= ext.size() ? alias.substr(alias.size() - ext.size()) : "", ext)
        << alias;
    // The same name and round must give the same alias again, while the next round must give
    // another one.
    EXPECT_EQ(AliasDosName(host, 0), alias);
    EXPECT_NE(AliasDosName(host, 1), alias);
  }
  // The rounds reach up to the last one below AliasRounds, since the alias has to stay within 8.3
  // however high the round is.
  for (uint32_t round : {0u, 8u, 16u, 24u, 100u, AliasRounds - 1}) {
    EXPECT_TRUE(IsValidDosName(AliasDosName("some very long host name.extension", round)));
  }
}

// Name and extension are compared separately, each padded with blanks. "A?.*" therefore matches
// "A.TXT", the ? taking a blank, and "*" misses "README.TXT" because its own extension is blank.
// What follows a * within a part is ignored: "R*E.TXT" matches "RZZ.TXT". A pattern that is too
// long or holds an invalid character matches nothing, not even the same text.
TEST(DosWildcards, MatchPartByPart) {
  struct Case {
    std::string Pattern, Name;
    bool Match;
  };
  const std::vector<Case> cases = {
      {"*.*", "README.TXT", true},
      {"*.*", "MAKEFILE", true},
      {"*.*", ".", true},
      {"*.*", "..", true},
      {"A?.*", "A.TXT", true},
      {"A?.*", "AB.C", true},
      {"A?.*", "ABC.D", false},
      {"*", "MAKEFILE", true},
      {"*", "README.TXT", false},
      {"*.", "README", true},
      {"*.", "A.TXT", false},
      {"*.TXT", "A.TXT", true},
      {"*.TX", "A.TXT", false},
      {"*.T?T", "A.TAT", true},
      {"?.*", "AB", false},
      {"R*E.TXT", "RZZ.TXT", true},
      {"README", "README", true},
      {"README", "README.TXT", false},
      {"README.", "README", true},
      {"readme.txt", "README.TXT", true},
      {"????????.???", "ABCDEFGH.IJK", true},
      {"???.*", "ABCD.E", false},
      {"caf\x82.*", "CAF\x90.TXT", true},
      {".", ".", true},
      {".", "..", false},
      {"A.B.C", "A.B", false},
      {"", "A", false},
      {"TOOLONGNAME.TXT", "TOOLONGN.TXT", false},
      {"A+B.*", "A+B.C", false},
      {"*.*", "A~1B2C.TXT", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchDosPattern(c.Pattern, c.Name), c.Match) << c.Pattern << " vs " << c.Name;
  }
}

TEST(DosWildcards, PaddedFormRoundTrips) {
  for (std::string name : {"README.TXT", "A", "ABCDEFGH.IJK", "X.Y"}) {
    EXPECT_EQ(UnpadDosName(PadDosName(name)), name);
  }
  PaddedName p;
  ASSERT_TRUE(ParseDosPattern("AB*.?X", p));
  // Eight name bytes and three extension bytes, without the dot: "AB*" fills up to AB and six
  // question marks, and "?X" gets one trailing blank, which makes eleven.
  EXPECT_EQ(std::string(p.begin(), p.end()), "AB???????X ");
}

}  // namespace
TEST(HostPatterns, WhatDosCannotMeanIsMatchedAgainstHostNames) {
  const struct {
    const char* Pattern;
    bool Dos;
  } patterns[] = {
      {"*.*", true},
      {"IMG*.JPG", true},
      {"A?.*", true},
      {"README", true},
      {".", true},
      {"..", true},
      {"IMG_2025*.JPG", false},  // nine characters before the full stop
      {"REPORT.TEXT", false},
      {"HOLIDAY *.JPG", false},
      {"A.B.C", false},
      {"*.JPEG", false},
      {"", false},
  };
  for (const auto& p : patterns) EXPECT_EQ(IsDosPattern(p.Pattern), p.Dos) << p.Pattern;

  const struct {
    const char* Pattern;
    const char* Name;
    bool Match;
  } cases[] = {
      {"IMG_2025*.JPG", "IMG_20250101.jpg", true},
      {"IMG_2025*.JPG", "img_2025.JPG", true},
      {"IMG_2025*.JPG", "IMG_2024.jpg", false},
      {"IMG_2025*.JPG", "IMG_20250101.jpg.bak", false},
      {"IMG_2025010?.JPG", "IMG_20250102.jpg", true},
      {"IMG_2025010?.JPG", "IMG_2025010.jpg", false},
      // A star takes full stops as well.
      {"BACKUP*.GZ", "backup.2025.tar.gz", true},
      // A trailing ".*" also matches a name without an extension, as "*.*"
      // does in DOS.
      {"IMG_2025*.*", "IMG_2025_raw", true},
      {"A.B.*", "a.b", true},
      {"HOLIDAY *", "Holiday 2025", true},
      {"HOLIDAY *", "Holiday-2025", false},
      {"*", "", true},
      {"?", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchHostPattern(c.Pattern, c.Name), c.Match) << c.Pattern << " " << c.Name;
  }
}

}  // namespace zeltra
