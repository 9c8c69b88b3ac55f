// The packed DOS-name table agrees with an ordinary map through any mix of
// additions, changes and removals, names of every length included.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

#include "dos/rules/names.h"

namespace zeltra {
namespace {

// Runs a random mix of changes on a table that first took room for
// Reserved names, checking it against a map at each step.
void CheckAgainstAMap(size_t reserved) {
  std::mt19937 random(99);
  DosNameTable table;
  table.Reserve(reserved);
  std::unordered_map<std::string, uint32_t> reference;
  // Few distinct names, so that removals hit runs of neighbouring slots;
  // lengths from empty to beyond what a packed key holds.
  auto name = [&] {
    const int length = static_cast<int>(random() % 18);
    std::string n;
    for (int i = 0; i < length; ++i) n += static_cast<char>('A' + random() % 3);
    return n;
  };
  for (int step = 0; step < 200000; ++step) {
    const std::string n = name();
    const uint32_t value = static_cast<uint32_t>(random());
    switch (random() % 4) {
      case 0: {
        auto [stored, added] = table.TryEmplace(n, value);
        auto [it, refAdded] = reference.try_emplace(n, value);
        ASSERT_EQ(added, refAdded) << n;
        ASSERT_EQ(*stored, it->second) << n;
        break;
      }
      case 1:
        table.Set(n, value);
        reference[n] = value;
        break;
      case 2:
        ASSERT_EQ(table.Erase(n), reference.erase(n) != 0) << n;
        break;
      default: {
        const uint32_t* found = table.Find(n);
        auto it = reference.find(n);
        ASSERT_EQ(found != nullptr, it != reference.end()) << n;
        if (found != nullptr) {
          ASSERT_EQ(*found, it->second) << n;
        }
      }
    }
    ASSERT_EQ(table.Size(), reference.size());
  }
  for (const auto& [n, value] : reference) {
    ASSERT_NE(table.Find(n), nullptr) << n;
    EXPECT_EQ(*table.Find(n), value) << n;
  }
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  for (const auto& [n, value] : reference) EXPECT_EQ(table.Find(n), nullptr) << n;
}

TEST(DosNameTable, AgreesWithAMapThroughAdditionsAndRemovals) { CheckAgainstAMap(0); }

// A table that took room for a number of names has as many slots as that
// needs, however odd, and runs of names that wrap past its last slot.
TEST(DosNameTable, AgreesWithAMapWhenSizedForAnyNumberOfNames) {
  for (const size_t reserved : {size_t{1}, size_t{13}, size_t{100}, size_t{1001}}) {
    SCOPED_TRACE(reserved);
    CheckAgainstAMap(reserved);
  }
}

TEST(DosNameTable, NamesThatDifferOnlyInLengthOrPaddingStayApart) {
  DosNameTable table;
  const std::string names[] = {
      "A", std::string("A\0", 2), "AB", "ABCDEFGH", "ABCDEFGH.TXT", "ABCDEFGH.TXU", ""};
  uint32_t value = 1;
  for (const std::string& n : names) ASSERT_TRUE(table.TryEmplace(n, value++).second);
  value = 1;
  for (const std::string& n : names) {
    ASSERT_NE(table.Find(n), nullptr);
    EXPECT_EQ(*table.Find(n), value++);
  }
}

}  // namespace
}  // namespace zeltra
