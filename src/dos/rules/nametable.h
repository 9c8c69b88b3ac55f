// A hash table from DOS names to 32-bit numbers, for the per-directory
// tables that a large directory fills with a hundred thousand names.
//
// A DOS name is at most twelve bytes and holds no zero byte, so it is packed
// into twelve zero-padded bytes and kept, with its number, in the 16-byte
// slots of an open-addressing table: finding a name costs a hash of two words
// and no pointer to follow. Other names, which no valid DOS name is, go to an
// ordinary map beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zeltra {

// Spreads the bits of a 64-bit number over all of its bits (the finishing
// step of SplitMix64), for hashing and for mixing identities.
inline uint64_t MixBits(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

class DosNameTable {
 public:
  void Clear();
  // Room for Count names without growing.
  void Reserve(size_t count);
  // Stores Value for Name if Name is not there yet. The value stored for Name,
  // and whether it was added; the pointer holds until the next change.
  std::pair<uint32_t*, bool> TryEmplace(std::string_view name, uint32_t value);
  uint32_t* Find(std::string_view name);
  const uint32_t* Find(std::string_view name) const;
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  void Set(std::string_view name, uint32_t value) { *TryEmplace(name, value).first = value; }
  // False when Name was not there.
  bool Erase(std::string_view name);
  size_t Size() const { return used_ + long_.size(); }

 private:
  struct Slot {
    uint64_t Low = 0;  // the first eight bytes: never zero in a used slot
    uint32_t High = 0;
    uint32_t Value = 0;
    bool Empty() const { return Low == 0; }
  };
  static constexpr size_t KeyBytes = 12;
  // Whether the name goes into the slots.
  static bool Packable(std::string_view name);
  static Slot Pack(std::string_view name);
  size_t Home(const Slot& key) const;
  // The slot holding the key, or the empty slot where it would go.
  size_t Probe(const Slot& key) const;
  void Rehash(size_t slots);

  std::vector<Slot> slots_;  // a power of two in size, or empty
  size_t used_ = 0;
  std::unordered_map<std::string, uint32_t> long_;
};

}  // namespace zeltra
