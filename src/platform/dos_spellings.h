// The host spelling last found or opened under each DOS name, which a new
// entry of that DOS name takes.
//
// A walk finds every entry of the trees it reads, so this is asked to
// remember hundreds of thousands of names, most of them only once. It is an
// open-addressing table keyed by the DOS name packed into 16 bytes, with the
// spellings kept beside the keys: remembering a name costs a hash of two
// words and, for a name seen before with the same spelling, no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeltra {

class HostSpellings {
 public:
  // Bounded, yet large enough for every entry of a large directory: a walk
  // makes a destination subdirectory only after it has found the rest of
  // the source directory, and the subdirectory must still find its spelling.
  // When the table holds this many names it starts again empty.
  static constexpr size_t MaxNames = size_t{1} << 18;

  // DOS names longer than 15 bytes (no valid one is) are not remembered.
  void Remember(std::string_view dosName, std::string_view hostName);
  // The spelling remembered for the DOS name, or nullptr.
  const std::string* Find(std::string_view dosName) const;
  size_t Size() const { return used_; }

 private:
  struct Key {
    uint64_t Low = 0;
    uint64_t High = 0;  // the top byte holds the length, so no name is all zero
    bool operator==(const Key&) const = default;
  };
  static bool MakeKey(std::string_view dosName, Key& key);
  size_t SlotOf(const Key& key) const;
  void Grow();

  std::vector<Key> keys_;  // empty slots are all zero
  std::vector<std::string> spellings_;
  size_t used_ = 0;
};

}  // namespace zeltra
