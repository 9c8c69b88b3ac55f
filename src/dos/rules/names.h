// DOS names as pure functions of strings: 8.3 validity, the DOS view of a
// host name (its own name or a `~` alias), wildcard patterns in the padded
// 11-character form that DOS matches.
//
// At the end, the name table: a hash table from DOS names to 32-bit numbers,
// for the per-directory tables that a large directory fills with a hundred
// thousand names. A DOS name is at most twelve bytes and holds no zero byte,
// so it is packed into twelve zero-padded bytes and kept, with its number, in
// the 16-byte slots of an open-addressing table: finding a name costs a hash
// of two words and no pointer to follow. Other names, which no valid DOS name
// is, go to an ordinary map beside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zeltra {

// Name and extension padded with blanks to 8 and 3 characters, no dot.
using PaddedName = std::array<char, 11>;

// A character that may stand in a DOS name (upper-case letters, digits, the
// listed punctuation, codes 128 to 255).
bool IsDosNameChar(uint8_t c);
// 1 to 8 name characters, optionally a full stop and 1 to 3 extension
// characters; Name must already be upper case.
bool IsValidDosName(std::string_view name);
bool HasWildcards(std::string_view name);
// The DOS name that an upper-cased path component names ("README." is
// README), or empty when it is no valid name.
std::string CanonicalDosName(std::string_view upper);
// Whether path expansion looks a component (upper case) up among the host
// names of its directory: it is no valid DOS name, and no pattern when it is
// the last component. A colon is left for the path check to refuse.
bool LooksUpHostName(std::string_view upper, bool last);

// The name DOS shows for a host name without a clash: the host name in code
// page 437, upper-cased, when that is a valid 8.3 name; empty otherwise.
std::string NaturalDosName(std::string_view hostName);
// The alias of a host name for clash-settling round Round (0 first). It holds
// a `~`, fits 8.3 and depends only on the host name and the round.
std::string AliasDosName(std::string_view hostName, uint32_t round);
// How many rounds AliasDosName is tried before an entry is given up.
inline constexpr uint32_t AliasRounds = 4096;

// The padded form of a valid DOS name ("." and ".." included).
PaddedName PadDosName(std::string_view name);
// The padded form of an upper-case search pattern: `*` fills the rest of its
// part with `?`. False for a pattern no name can match the DOS way (empty,
// several full stops, a part too long, a character not allowed in names).
bool ParseDosPattern(std::string_view pattern, PaddedName& out);
bool MatchPadded(const PaddedName& pattern, const PaddedName& name);
// Convenience for tests and callers: pattern and name as text, any case.
bool MatchDosPattern(std::string_view pattern, std::string_view name);
// The name a padded form stands for: "README  TXT" is README.TXT.
std::string UnpadDosName(const PaddedName& padded);

// Whether an upper-case search pattern is one DOS can mean as written: at
// most 8 name and 3 extension characters (wildcards counted), one full stop
// at most, only characters of DOS names besides the wildcards. Any other
// (IMG_2025*.JPG, HOLIDAY *.JPG, A.B.C) is matched against host names.
bool IsDosPattern(std::string_view upper);
// Matches a pattern that is no DOS pattern against a host name in code page
// 437, without regard to case: `*` matches any run of characters (full stops
// included), `?` one character; a pattern that ends in ".*" matches as the
// rest of it alone would too, as "*.*" matches a DOS name without extension.
bool MatchHostPattern(std::string_view pattern, std::string_view hostName);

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

// Empties slot Hole of an open-addressing table with linear probing, so
// that no slot is ever marked as deleted: each following entry of the run
// whose home is not between the hole and itself moves into the hole. Home
// gives a slot's home index, Next the index after one.
template <class Slot, class HomeOf, class NextOf>
void CloseProbeHole(std::vector<Slot>& slots, size_t hole, HomeOf home, NextOf next) {
  for (size_t j = next(hole); !slots[j].Empty(); j = next(j)) {
    const size_t h = home(slots[j]);
    const bool homeInBetween = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (!homeInBetween) {
      slots[hole] = slots[j];
      hole = j;
    }
  }
  slots[hole] = Slot{};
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
  // Whether both hold the same names (whatever their values).
  bool SameNames(const DosNameTable& other) const;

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
  // The slot after I, the first after the last.
  size_t Next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
  void Rehash(size_t slots);

  std::vector<Slot> slots_;  // at least 16, or empty
  size_t used_ = 0;
  std::unordered_map<std::string, uint32_t> long_;
};

}  // namespace zeltra
