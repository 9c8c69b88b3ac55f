// Linear probing, at most 70 % full; removal moves the following entries of
// a run back, so no slot is ever marked as deleted. The slots are as many as
// the names reserved for need, not rounded up to a power of two: a hash
// picks its home by scaling rather than by a mask.
#include <algorithm>
#include <cstring>

#include "dos/rules/names.h"

namespace zeltra {
namespace {

// Keeps names of up to twelve bytes in a flat slot array and sends the rest to a map, each method
// choosing the side with Packable. Pack turns a name into a key, Home gives the key's starting
// slot, and Probe walks from there, so insertion, lookup and removal agree on where a name lies.
// Home and Probe need a non-empty array, which callers check first.
constexpr size_t MinSlots = 16;

// Slots for Count names at most 70 % full.
size_t SlotsFor(size_t count) { return std::max(MinSlots, (count * 10 + 6) / 7); }

}  // namespace

bool DosNameTable::Packable(std::string_view name) {
  return !name.empty() && name.size() <= KeyBytes && name.find('\0') == std::string_view::npos;
}

DosNameTable::Slot DosNameTable::Pack(std::string_view name) {
  unsigned char bytes[KeyBytes] = {};
  std::memcpy(bytes, name.data(), name.size());
  Slot key;
  std::memcpy(&key.Low, bytes, 8);
  std::memcpy(&key.High, bytes + 8, 4);
  return key;
}

size_t DosNameTable::Home(const Slot& key) const {
  const uint64_t hash = MixBits(key.Low ^ (uint64_t{key.High} * 0x9E3779B97F4A7C15ull));
  return static_cast<size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
}

size_t DosNameTable::Probe(const Slot& key) const {
  size_t i = Home(key);
  while (!slots_[i].Empty() && (slots_[i].Low != key.Low || slots_[i].High != key.High)) {
    i = Next(i);
  }
  return i;
}

void DosNameTable::Rehash(size_t slots) {
  // The new array goes in first because Probe searches slots_; used_ stays, as the same entries
  // return.
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  for (const Slot& s : old) {
    if (!s.Empty()) slots_[Probe(s)] = s;
  }
}

void DosNameTable::Clear() {
  slots_.assign(slots_.size(), Slot{});
  used_ = 0;
  long_.clear();
}

void DosNameTable::Reserve(size_t count) {
  if (SlotsFor(count) > slots_.size()) Rehash(SlotsFor(count));
}

std::pair<uint32_t*, bool> DosNameTable::TryEmplace(std::string_view name, uint32_t value) {
  if (!Packable(name)) {
    auto [it, added] = long_.try_emplace(std::string(name), value);
    return {&it->second, added};
  }
  // Growing comes before probing, since Rehash would leave the slot reference dangling.
  if (slots_.empty() || (used_ + 1) * 10 > slots_.size() * 7) {
    Rehash(slots_.empty() ? MinSlots : slots_.size() * 2);
  }
  Slot key = Pack(name);
  Slot& slot = slots_[Probe(key)];
  if (!slot.Empty()) return {&slot.Value, false};
  key.Value = value;
  slot = key;
  ++used_;
  return {&slot.Value, true};
}

uint32_t* DosNameTable::Find(std::string_view name) {
  return const_cast<uint32_t*>(static_cast<const DosNameTable&>(*this).Find(name));
}

const uint32_t* DosNameTable::Find(std::string_view name) const {
  if (!Packable(name)) {
    auto it = long_.find(std::string(name));
    return it == long_.end() ? nullptr : &it->second;
  }
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[Probe(Pack(name))];
  return slot.Empty() ? nullptr : &slot.Value;
}

bool DosNameTable::SameNames(const DosNameTable& other) const {
  if (Size() != other.Size() || long_.size() != other.long_.size()) return false;
  for (const auto& [name, value] : long_) {
    if (other.long_.count(name) == 0) return false;
  }
  for (const Slot& s : slots_) {
    if (!s.Empty() && (other.slots_.empty() || other.slots_[other.Probe(s)].Empty())) return false;
  }
  return true;
}

bool DosNameTable::Erase(std::string_view name) {
  if (!Packable(name)) return long_.erase(std::string(name)) != 0;
  if (slots_.empty()) return false;
  size_t hole = Probe(Pack(name));
  if (slots_[hole].Empty()) return false;
  CloseProbeHole(
      slots_, hole, [&](const Slot& s) { return Home(s); }, [&](size_t i) { return Next(i); });
  --used_;
  return true;
}

}  // namespace zeltra
