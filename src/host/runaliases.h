// The aliases that a run has shown, each with the host name that holds it,
// so that one host name has one DOS name in every directory of the run.
//
// An alias is worked out from the host name and a round; two host names can
// want the same alias. The first host name that a directory listing shows
// under an alias holds it for the rest of the run, and every other host name
// that wants it moves on to its next round, in every directory. A real 8.3
// host name that is such an alias (a file once made under an alias, say)
// always shows under it, and from then on it holds it: the host name that
// held it moves on to its next round, in every directory, so that the real
// name's file and the long name's never meet under one DOS name.
//
// Only what is needed to settle clashes is kept: the names shown under an
// alias (entries with a real 8.3 name are not), each in a 16-byte slot of an
// open-addressing table, as a 64-bit hash of the alias and a 64-bit tag of
// the host name. The table is split by the hash into parts that grow one at
// a time, so that growing never holds an old and a new copy of the whole. Two aliases with the same
// hash would share one holder (the other host names would skip both, which costs a round and never
// gives one alias to two host names); among a million aliases that happens about once in thirty
// million runs. Two host names count as one only when they want the same alias and have the same
// tag: then both would show under it, and a copy could mix their files up, so the tag is wide
// enough that this never happens in practice (one chance in 2^64 for each such pair).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltra {

class RunAliases {
 public:
  // The tag that stands for a host name here.
  static uint64_t TagOf(std::string_view hostName);
  // Whether another host name than the one of Tag holds Alias.
  bool HeldByOther(std::string_view alias, uint64_t tag) const;
  // The host name of Tag holds Alias from now on, unless another does. The
  // tag of the holder, and whether Alias was held by none before.
  std::pair<uint64_t, bool> Hold(std::string_view alias, uint64_t tag);
  // The host name of Tag holds Alias from now on. Whether another did.
  bool Give(std::string_view alias, uint64_t tag);
  // Alias, which Hold has just added, is held by none again.
  void Release(std::string_view alias);
  // Starts bringing Alias's slot into the cache, for a caller that goes
  // through many aliases one after another.
  void Prefetch(std::string_view alias) const;
  size_t Size() const { return used_; }
  // Bytes the table takes, for tests and benchmarks.
  size_t Bytes() const;

 private:
  // The alias's hash in two halves; never zero in a used slot.
  struct Slot {
    uint32_t Low = 0;
    uint32_t High = 0;
    uint64_t Tag = 0;
    bool Empty() const { return Low == 0 && High == 0; }
    bool Same(const Slot& o) const { return Low == o.Low && High == o.High; }
  };
  // One part of the table: the aliases whose hash's top bits are its own.
  struct Part {
    std::vector<Slot> Slots;  // a power of two in size, or empty
    size_t Used = 0;
    size_t Home(const Slot& key) const { return key.High & (Slots.size() - 1); }
    // The slot holding Key, or the empty slot where it would go.
    size_t Probe(const Slot& key) const;
    void Rehash(size_t slots);
  };
  static constexpr unsigned PartBits = 6;
  static Slot KeyOf(std::string_view alias);
  Part& PartOf(const Slot& key) { return parts_[key.Low >> (32 - PartBits)]; }
  const Part& PartOf(const Slot& key) const { return parts_[key.Low >> (32 - PartBits)]; }

  std::array<Part, size_t{1} << PartBits> parts_;
  size_t used_ = 0;
};

}  // namespace zeltra
