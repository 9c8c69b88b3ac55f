// Linear probing, at most 70 % full; removal moves the following entries of
// a run back, so no slot is ever marked as deleted.
#include "host/runaliases.h"

#include <cstring>

#include "dos/rules/names.h"

namespace zeltra {
namespace {

constexpr size_t MinSlots = 16;

// Eight bytes at a time through the mixing step.
uint64_t HashBytes(std::string_view s, uint64_t seed) {
  uint64_t h = seed ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    h = MixBits(h ^ word) + 0x9E3779B97F4A7C15ull;
  }
  uint64_t rest = 0;
  std::memcpy(&rest, s.data() + i, s.size() - i);
  return MixBits(h ^ rest ^ 0xbb67ae8584caa73bull);
}

}  // namespace

uint64_t RunAliases::TagOf(std::string_view hostName) {
  // A hash unrelated to the one that the aliases' digits come from, so that
  // two host names that want the same alias still have tags that tell them
  // apart.
  return HashBytes(hostName, 0x6a09e667f3bcc908ull);
}

RunAliases::Slot RunAliases::KeyOf(std::string_view alias) {
  const uint64_t h = HashBytes(alias, 0x3c6ef372fe94f82bull);
  Slot key{static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32)};
  if (key.Empty()) key.Low = 1;
  return key;
}

size_t RunAliases::Part::Probe(const Slot& key) const {
  const size_t mask = Slots.size() - 1;
  size_t i = Home(key);
  while (!Slots[i].Empty() && !Slots[i].Same(key)) i = (i + 1) & mask;
  return i;
}

void RunAliases::Part::Rehash(size_t slots) {
  std::vector<Slot> old = std::exchange(Slots, std::vector<Slot>(slots));
  for (const Slot& s : old) {
    if (!s.Empty()) Slots[Probe(s)] = s;
  }
}

size_t RunAliases::Bytes() const {
  size_t bytes = 0;
  for (const Part& p : parts_) bytes += p.Slots.capacity() * sizeof(Slot);
  return bytes;
}

bool RunAliases::HeldByOther(std::string_view alias, uint64_t tag) const {
  const Slot key = KeyOf(alias);
  const Part& p = PartOf(key);
  if (p.Slots.empty()) return false;
  const Slot& s = p.Slots[p.Probe(key)];
  return !s.Empty() && s.Tag != tag;
}

std::pair<uint64_t, bool> RunAliases::Hold(std::string_view alias, uint64_t tag) {
  Slot key = KeyOf(alias);
  Part& p = PartOf(key);
  if (p.Slots.empty() || (p.Used + 1) * 10 > p.Slots.size() * 7) {
    p.Rehash(p.Slots.empty() ? MinSlots : p.Slots.size() * 2);
  }
  Slot& s = p.Slots[p.Probe(key)];
  if (!s.Empty()) return {s.Tag, false};
  key.Tag = tag;
  s = key;
  ++p.Used;
  ++used_;
  return {tag, true};
}

bool RunAliases::Give(std::string_view alias, uint64_t tag) {
  const auto [holder, added] = Hold(alias, tag);
  if (holder == tag) return false;
  const Slot key = KeyOf(alias);
  Part& p = PartOf(key);
  p.Slots[p.Probe(key)].Tag = tag;
  return true;
}

void RunAliases::Release(std::string_view alias) {
  const Slot key = KeyOf(alias);
  Part& p = PartOf(key);
  if (p.Slots.empty()) return;
  size_t hole = p.Probe(key);
  if (p.Slots[hole].Empty()) return;
  const size_t mask = p.Slots.size() - 1;
  CloseProbeHole(
      p.Slots, hole, [&](const Slot& s) { return p.Home(s); },
      [mask](size_t i) { return (i + 1) & mask; });
  --p.Used;
  --used_;
}

void RunAliases::Prefetch(std::string_view alias) const {
  const Slot key = KeyOf(alias);
  const Part& p = PartOf(key);
  if (!p.Slots.empty()) __builtin_prefetch(&p.Slots[p.Home(key)]);
}

}  // namespace zeltra
