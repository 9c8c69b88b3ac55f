// A directory listing's entries by host name and by DOS name, small enough
// for directories of a million entries.
//
// The host-name table holds only the entries' places in the listing's
// entries, 4 bytes a slot, open-addressed and at most half full; a lookup
// compares the host names stored in the entries themselves. A map from names
// to places costs a node of some 70 bytes for each name instead. The
// DOS-name table holds a place and a 32-bit print of the name, 8 bytes a
// slot, at most 70 % full: a lookup compares the name of an entry only where
// the prints agree.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "dos/rules/names.h"

namespace zeltra {

struct DirEntry;

// The entries are held in a vector or, in a listing, a deque (which grows
// without needing twice their room): the table takes either.
class HostIndex {
 public:
  static constexpr uint32_t None = UINT32_MAX;

  void Clear();
  // Makes room for Count entries at once in an empty table; a table that
  // holds some grows as they are added.
  void Reserve(size_t count);
  // The place of the entry of that host name, None when there is none.
  template <class Entries>
  uint32_t Find(const Entries& entries, std::string_view host) const;
  // Adds the entry at Index, whose host name the table does not hold yet.
  template <class Entries>
  void Insert(const Entries& entries, uint32_t index);
  // Removes the entry at Index, which still holds its host name.
  template <class Entries>
  void Erase(const Entries& entries, uint32_t index);
  // The entry at From now stands at To, with the same host name.
  template <class Entries>
  void Move(const Entries& entries, uint32_t from, uint32_t to);
  size_t Size() const { return used_; }

 private:
  size_t Home(std::string_view host) const;
  template <class Entries>
  void Grow(const Entries& entries, size_t slots);

  std::vector<uint32_t> slots_;  // a power of two of them, or none
  size_t used_ = 0;
};

// Places by DOS name. The names are not kept: every call is given NameOf,
// which gives the name of the entry at a place, for every place the table
// holds (the name it was added under). As many slots as the names need, not
// a power of two: a print picks its home by scaling.
class DosIndex {
 public:
  static constexpr uint32_t None = UINT32_MAX;

  // Empties the table; it keeps its room.
  void Clear() {
    for (Slot& s : slots_) s = Slot{};
    used_ = 0;
  }
  // Room for Count names without growing.
  void Reserve(size_t count) {
    if (SlotsFor(count) > slots_.size()) Rehash(SlotsFor(count));
  }
  size_t Size() const { return used_; }
  // Bytes the table takes, for tests and benchmarks.
  size_t Bytes() const { return slots_.capacity() * sizeof(Slot); }

  // The place of the entry of that name, None when there is none.
  template <class NameOf>
  uint32_t Find(std::string_view name, const NameOf& nameOf) const {
    if (used_ == 0) return None;
    return slots_[Probe(name, PrintOf(name), nameOf)].Place;
  }
  template <class NameOf>
  bool Contains(std::string_view name, const NameOf& nameOf) const {
    return Find(name, nameOf) != None;
  }
  // Adds Place under Name unless the table holds Name. The place stored for
  // Name, and whether it was added; the pointer holds until the next change.
  template <class NameOf>
  std::pair<uint32_t*, bool> TryEmplace(std::string_view name, uint32_t place,
                                        const NameOf& nameOf) {
    if (slots_.empty() || (used_ + 1) * 10 > slots_.size() * 7) {
      Rehash(slots_.empty() ? MinSlots : 2 * slots_.size());
    }
    const uint32_t print = PrintOf(name);
    Slot& slot = slots_[Probe(name, print, nameOf)];
    if (!slot.Empty()) return {&slot.Place, false};
    slot = Slot{place, print};
    ++used_;
    return {&slot.Place, true};
  }
  // Name is at Place from now on.
  template <class NameOf>
  void Set(std::string_view name, uint32_t place, const NameOf& nameOf) {
    *TryEmplace(name, place, nameOf).first = place;
  }
  // False when Name was not there.
  template <class NameOf>
  bool Erase(std::string_view name, const NameOf& nameOf) {
    if (used_ == 0) return false;
    const size_t hole = Probe(name, PrintOf(name), nameOf);
    if (slots_[hole].Empty()) return false;
    CloseProbeHole(
        slots_, hole, [&](const Slot& s) { return Home(s.Print); },
        [&](size_t i) { return Next(i); });
    --used_;
    return true;
  }

 private:
  struct Slot {
    uint32_t Place = None;
    uint32_t Print = 0;
    bool Empty() const { return Place == None; }
  };
  static constexpr size_t MinSlots = 16;
  static size_t SlotsFor(size_t count) {
    const size_t slots = (count * 10 + 6) / 7;
    return slots < MinSlots ? MinSlots : slots;
  }
  static uint32_t PrintOf(std::string_view name) {
    uint64_t h = 0x452821e638d01377ull ^ name.size();
    for (size_t i = 0; i < name.size(); i += 8) {
      uint64_t word = 0;
      for (size_t k = 0; k < 8 && i + k < name.size(); ++k)
        word |= uint64_t{static_cast<unsigned char>(name[i + k])} << (8 * k);
      h = MixBits(h ^ word);
    }
    return static_cast<uint32_t>(h >> 32);
  }
  size_t Home(uint32_t print) const {
    return static_cast<size_t>((uint64_t{print} * slots_.size()) >> 32);
  }
  size_t Next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
  // The slot holding Name, or the empty slot where it would go.
  template <class NameOf>
  size_t Probe(std::string_view name, uint32_t print, const NameOf& nameOf) const {
    size_t i = Home(print);
    while (!slots_[i].Empty() &&
           (slots_[i].Print != print || std::string_view(nameOf(slots_[i].Place)) != name)) {
      i = Next(i);
    }
    return i;
  }
  void Rehash(size_t slots) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
    for (const Slot& s : old) {
      if (s.Empty()) continue;
      size_t i = Home(s.Print);
      while (!slots_[i].Empty()) i = Next(i);
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace zeltra
