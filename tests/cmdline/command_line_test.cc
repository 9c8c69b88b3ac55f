// The tokenizer and the switch table, driven through ParseCommandTail, which
// needs no console.
#include "cmdline/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeltra {
namespace {

// An expected table entry. The constructor is implicit and has defaults so that a row can write
// {'Q'} for a switch given once, with no value and no text.
struct SwitchExpect {
  SwitchExpect(char c, bool repeated = false, int32_t value = NoSwitchValue,
               std::optional<std::string> text = std::nullopt)
      : C(c), Repeated(repeated), Value(value), Text(std::move(text)) {}
  char C;
  // A second occurrence only sets this flag: "/Q /Q7" still expects no value, and "/X:a /X:b"
  // keeps the text "a".
  bool Repeated;
  int32_t Value;
  // Holds the text without its ':' or '=' but with its quotes. nullopt means no text at all, which
  // differs from the pair of quotes that /X"" leaves.
  std::optional<std::string> Text;
};

// A tail that must parse without a fault. Args are in order and keep their enclosing quotes, as
// the parser stores them.
struct TokenCase {
  std::string Tail;
  std::vector<std::string> Args;
  std::vector<SwitchExpect> Switches;
};

// Makes tabs visible in failure traces; other characters pass unchanged.
std::string Show(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// Every switch not listed must be absent.
void ExpectSwitches(const CommandLine& line, const std::vector<SwitchExpect>& expected) {
  // Walks the whole table, so a switch recorded by mistake fails too. Upper and lower case have
  // separate entries: "-ab" must set 'a' and 'b' and leave 'A' and 'B' absent.
  for (int c = FirstSwitchChar; c <= LastSwitchChar; ++c) {
    const SwitchEntry& e = Switch(line, static_cast<char>(c));
    const SwitchExpect* want = nullptr;
    for (const SwitchExpect& x : expected) {
      if (x.C == c) want = &x;
    }
    SCOPED_TRACE(std::string("switch ") + static_cast<char>(c));
    if (want == nullptr) {
      EXPECT_FALSE(e.Present);
      continue;
    }
    EXPECT_TRUE(e.Present);
    EXPECT_EQ(e.Repeated, want->Repeated);
    EXPECT_EQ(e.Value, want->Value);
    EXPECT_EQ(e.Text, want->Text);
  }
}

// Some rows are easy to misread. In "-Q-O" the second hyphen is the value of Q, and O is still a
// switch. In "/R5-" the run "5-" is no number, so R has no value, and 5 does not become a switch.
// In "/X:-5" the hyphen ends X before any text and 5 is a switch of its own. A doubled quote
// inside quotes is stored as one. For /R with 34 zeros and "12", only the first 35 characters of
// the run count, which gives 1; the 2 is dropped and not taken as a switch.
const std::vector<TokenCase> TokenCases = {
    {"", {}, {}},
    {"   ", {}, {}},
    {"/Q/O", {}, {{'Q'}, {'O'}}},
    {"-Q-O", {}, {{'Q', false, DefaultSwitchValue}, {'O'}}},
    {"/QO", {}, {{'Q'}, {'O'}}},
    {"-QO", {}, {{'Q'}, {'O'}}},
    {"a/Q", {"a"}, {{'Q'}}},
    {"a-b", {"a-b"}, {}},
    {"-ab", {}, {{'a'}, {'b'}}},
    {"C:\\DIR/S", {"C:\\DIR"}, {{'S'}}},
    {"A=B", {"A=B"}, {}},
    {"ab\"cd\"ef", {"ab", "\"cd\"", "ef"}, {}},
    {"\"my file\"", {"\"my file\""}, {}},
    {"\"a\"\"b\"\"c\"", {"\"a\"b\"c\""}, {}},
    {"\"abc", {"\"abc\""}, {}},
    {"\"", {}, {}},
    {"x \"", {"x"}, {}},
    {"\"\"", {"\"\""}, {}},
    {"/X:abc", {}, {{'X', false, NoSwitchValue, "abc"}}},
    {"/X=abc", {}, {{'X', false, NoSwitchValue, "abc"}}},
    {"/X/Y:abc", {}, {{'X'}, {'Y', false, NoSwitchValue, "abc"}}},
    {"/X: abc", {"abc"}, {{'X'}}},
    {"/X\"a b\"", {}, {{'X', false, NoSwitchValue, "\"a b\""}}},
    {"/R5", {}, {{'R', false, 5}}},
    {"/R-", {}, {{'R', false, DefaultSwitchValue}}},
    {"/R-5", {}, {{'R', false, -5}}},
    {"/R5-", {}, {{'R'}}},
    {"/R5X", {}, {{'R', false, 5}, {'X'}}},
    {"/X:-5", {}, {{'X'}, {'5'}}},
    {"/Q /Q7", {}, {{'Q', true}}},
    {"/X:a /X:b", {}, {{'X', true, NoSwitchValue, "a"}}},
    {"-", {}, {}},
    {"/", {}, {}},
    {"a\tb", {"a\tb"}, {}},
    // Leading and trailing blanks, tabs, CRs and LFs are not part of the line.
    {"\t a  b \r\n", {"a", "b"}, {}},
    // A repeated switch drops every text up to the next blank, quoted or not.
    {"/X:a /X:b\"c\" d", {"d"}, {{'X', true, NoSwitchValue, "a"}}},
    {"/Q /Q:x", {}, {{'Q', true}}},
    // A text attaches only once; the next one is an argument.
    {"/X\"a\"\"b\"", {}, {{'X', false, NoSwitchValue, "\"a\"b\""}}},
    {"/X\"a\" \"b\"", {"\"b\""}, {{'X', false, NoSwitchValue, "\"a\""}}},
    {"/X:a:b", {}, {{'X', false, NoSwitchValue, "a:b"}}},
    // A quote ends a switch token without clearing the switch it names.
    {"/X\"\"", {}, {{'X', false, NoSwitchValue, "\"\""}}},
    // Value runs: 32-bit range, the first character of a token is a letter.
    {"/R2147483647", {}, {{'R', false, 2147483647}}},
    {"/R-2147483648", {}, {{'R', false, INT32_MIN}}},
    {"/R2147483648", {}, {{'R'}}},
    {"/R--5", {}, {{'R'}}},
    {"/R007", {}, {{'R', false, 7}}},
    {"/R" + std::string(34, '0') + "12", {}, {{'R', false, 1}}},
    {"/5", {}, {{'5'}}},
    {"/*z", {}, {{'*'}, {'z'}}},
    {"//Q", {}, {{'Q'}}},
    {"/-Q", {}, {{'Q'}}},
    {"a/b/c", {"a"}, {{'b'}, {'c'}}},
    // An unterminated quote keeps its inner blanks but not the trailing ones.
    {"\"a b  ", {"\"a b\""}, {}},
    {"src dst /s", {"src", "dst"}, {{'s'}}},
};

TEST(Tokenizer, TableOfCommandTails) {
  for (const TokenCase& tc : TokenCases) {
    SCOPED_TRACE("tail [" + Show(tc.Tail) + "]");
    CommandLine line;
    const TokenizeResult r = ParseCommandTail(line, tc.Tail);
    EXPECT_EQ(r.Fault, TokenizeFault::None);
    // The tail is kept exactly as given, even in the rows whose outer blanks, tabs and line ends
    // are ignored by the tokenizer.
    EXPECT_EQ(line.CommandTail, tc.Tail);
    EXPECT_EQ(line.ArgumentList, tc.Args);
    EXPECT_EQ(ArgCount(line), tc.Args.size());
    ExpectSwitches(line, tc.Switches);
    EXPECT_EQ(line.HelpRequested, false);
  }
}

// Arguments count from 1, and the last parameter asks for the quotes to be stripped. An index out
// of range gives an empty string, just as the quoted empty argument 2 does, so only ArgCount tells
// them apart.
TEST(Tokenizer, ArgStrStripsOnlyEnclosingQuotes) {
  CommandLine line;
  ASSERT_EQ(ParseCommandTail(line, "\"my file\" \"\" plain \"a\"\"b\"").Fault, TokenizeFault::None);
  ASSERT_EQ(ArgCount(line), 4);
  EXPECT_EQ(ArgStr(line, 1, true), "my file");
  EXPECT_EQ(ArgStr(line, 1, false), "\"my file\"");
  EXPECT_EQ(ArgStr(line, 2, true), "");
  EXPECT_EQ(ArgStr(line, 3, true), "plain");
  EXPECT_EQ(ArgStr(line, 4, true), "a\"b");
  EXPECT_EQ(ArgStr(line, 0, true), "");
  EXPECT_EQ(ArgStr(line, 5, true), "");
  EXPECT_EQ(ArgStr(line, -1, true), "");
}

TEST(Tokenizer, TailIsCutTo127Characters) {
  CommandLine line;
  // 128 characters: the 'b' is the 127th and stays, the 'c' is dropped without a fault.
  const std::string tail = std::string(126, 'a') + "bc";
  ASSERT_EQ(ParseCommandTail(line, tail).Fault, TokenizeFault::None);
  EXPECT_EQ(line.CommandTail, std::string(126, 'a') + "b");
  EXPECT_EQ(ArgStr(line, 1, true), std::string(126, 'a') + "b");
}

TEST(Tokenizer, HelpSwitchIsRequestedAndNeverUnexpected) {
  CommandLine line;
  ASSERT_EQ(ParseCommandTail(line, "/?").Fault, TokenizeFault::None);
  EXPECT_TRUE(line.HelpRequested);
  // Nothing has asked for '?' here, yet it must not be reported.
  EXPECT_EQ(FirstUnexpectedSwitch(line), 0);
}

// The same CommandLine is parsed into twice; the help flag, the arguments and the switches of the
// first tail must all be gone.
TEST(Tokenizer, ParsingAgainStartsFromAnEmptyTable) {
  CommandLine line;
  ASSERT_EQ(ParseCommandTail(line, "/? /X:t a b").Fault, TokenizeFault::None);
  ASSERT_EQ(ParseCommandTail(line, "c").Fault, TokenizeFault::None);
  EXPECT_FALSE(line.HelpRequested);
  EXPECT_EQ(line.ArgumentList, std::vector<std::string>{"c"});
  ExpectSwitches(line, {});
}

struct FaultCase {
  std::string Tail;
  char Offending;
  // Switches read before the offending character stay in the table; nothing after it is added.
  std::vector<SwitchExpect> RecordedBefore;
};

// A tab is refused inside a switch token, as in "/a\tb", although the table above accepts one
// inside an argument.
TEST(Tokenizer, InvalidSwitchCharacterStopsAtOnce) {
  const std::vector<FaultCase> cases = {
      {"/Q!", '!', {{'Q'}}},           {"/ab{c", '{', {{'a'}, {'b'}}},
      {"-x~", '~', {{'x'}}},           {"/a\tb", '\t', {{'a'}}},
      {"/\x80", '\x80', {}},           {"/\xff", '\xff', {}},
      {"/Q|", '|', {{'Q'}}},           {"/)", ')', {}},
      {"a /b\x01 c", '\x01', {{'b'}}},
  };
  for (const FaultCase& fc : cases) {
    SCOPED_TRACE("tail [" + Show(fc.Tail) + "]");
    CommandLine line;
    const TokenizeResult r = ParseCommandTail(line, fc.Tail);
    EXPECT_EQ(r.Fault, TokenizeFault::InvalidSwitch);
    EXPECT_EQ(r.Offending, fc.Offending);
    ExpectSwitches(line, fc.RecordedBefore);
  }
}

TEST(Tokenizer, AtMost31PositionalArguments) {
  std::string tail;
  for (int i = 0; i < 31; ++i) tail += "a ";
  CommandLine line;
  // The limit counts arguments only, so a switch with a text may still follow the 31st.
  ASSERT_EQ(ParseCommandTail(line, tail + "/X:text").Fault, TokenizeFault::None);
  EXPECT_EQ(ArgCount(line), 31);

  // A 32nd argument can end at the end of the line, at its closing quote or at a switch character;
  // each ending must respect the limit.
  for (const std::string& extra : {std::string("b"), std::string("\"b\""), std::string("b/Q")}) {
    SCOPED_TRACE(extra);
    CommandLine more;
    EXPECT_EQ(ParseCommandTail(more, tail + extra).Fault, TokenizeFault::TooManyArguments);
    EXPECT_LE(more.ArgumentList.size(), static_cast<size_t>(MaxArguments));
  }
  // Here the quote is still open when the line ends, which must count as an argument too.
  CommandLine unterminated;
  EXPECT_EQ(ParseCommandTail(unterminated, tail + "\"b").Fault, TokenizeFault::TooManyArguments);
}

TEST(SwitchQueries, LetterCaseAndAskedFlags) {
  CommandLine line;
  ASSERT_EQ(ParseCommandTail(line, "/q /5").Fault, TokenizeFault::None);
  EXPECT_TRUE(IsSwitch(line, 'Q', false));
  // With true as the last argument the letter case must match, and the tail gave only 'q'.
  EXPECT_FALSE(IsSwitch(line, 'Q', true));
  EXPECT_TRUE(IsSwitch(line, 'q', true));
  // The queries leave both cases marked as asked, whichever one was typed.
  EXPECT_TRUE(Switch(line, 'Q').Asked);
  EXPECT_TRUE(Switch(line, 'q').Asked);
  // Digits and symbols have no other case.
  EXPECT_EQ(FirstUnexpectedSwitch(line), '5');
  // The query itself is what clears '5' from the unexpected switches, as the next check shows.
  EXPECT_TRUE(IsSwitch(line, '5', false));
  EXPECT_EQ(FirstUnexpectedSwitch(line), 0);
  // Characters that the parser refuses as switches can still be queried and must give false.
  EXPECT_FALSE(IsSwitch(line, '!', false));
  EXPECT_FALSE(IsSwitch(line, '{', false));
}

// The order is by character code, not by position or alphabet: 'Z' (5Ah) comes before 'a' (61h),
// and "/x /B" reports 'B'.
TEST(SwitchQueries, FirstUnexpectedIsTheLowestCode) {
  const struct {
    std::string Tail;
    char Expected;
  } cases[] = {
      {"/b /x", 'b'},
      {"/x /B", 'B'},
      {"/q /Z /a", 'Z'},
      {"/Q /O /N /U /S /R /K", 0},
      {"/q /o /n /u /s /r /k /?", 0},
      {"/Q /*", '*'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Tail);
    CommandLine line;
    ASSERT_EQ(ParseCommandTail(line, c.Tail).Fault, TokenizeFault::None);
    // Called only to mark these seven as asked. Since case is ignored, "/q" is covered by asking
    // for 'Q'.
    for (char s : std::string("QONUSRK")) IsSwitch(line, s, false);
    EXPECT_EQ(FirstUnexpectedSwitch(line), c.Expected);
  }
}

}  // namespace
}  // namespace zeltra
