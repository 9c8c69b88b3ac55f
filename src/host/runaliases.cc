// Linear probing, at most 70 % full; removal moves the following entries of
// a run back, so no slot is ever marked as deleted.
#include "host/runaliases.h"

#include <cstring>

#include "dos/rules/names.h"

namespace zeltra {
namespace {

constexpr size_t MinSlots = 64;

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

size_t RunAliases::Probe(const Slot& key) const {
  const size_t mask = slots_.size() - 1;
  size_t i = Home(key);
  while (!slots_[i].Empty() && !slots_[i].Same(key)) i = (i + 1) & mask;
  return i;
}

void RunAliases::Rehash(size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  for (const Slot& s : old) {
    if (!s.Empty()) slots_[Probe(s)] = s;
  }
}

bool RunAliases::HeldByOther(std::string_view alias, uint64_t tag) const {
  if (slots_.empty()) return false;
  const Slot& s = slots_[Probe(KeyOf(alias))];
  return !s.Empty() && s.Tag != tag;
}

std::pair<uint64_t, bool> RunAliases::Hold(std::string_view alias, uint64_t tag) {
  if (slots_.empty() || (used_ + 1) * 10 > slots_.size() * 7) {
    Rehash(slots_.empty() ? MinSlots : slots_.size() * 2);
  }
  Slot key = KeyOf(alias);
  Slot& s = slots_[Probe(key)];
  if (!s.Empty()) return {s.Tag, false};
  key.Tag = tag;
  s = key;
  ++used_;
  return {tag, true};
}

bool RunAliases::Give(std::string_view alias, uint64_t tag) {
  const auto [holder, added] = Hold(alias, tag);
  if (holder == tag) return false;
  slots_[Probe(KeyOf(alias))].Tag = tag;
  return true;
}

void RunAliases::Release(std::string_view alias) {
  if (slots_.empty()) return;
  size_t hole = Probe(KeyOf(alias));
  if (slots_[hole].Empty()) return;
  const size_t mask = slots_.size() - 1;
  CloseProbeHole(
      slots_, hole, [&](const Slot& s) { return Home(s); },
      [mask](size_t i) { return (i + 1) & mask; });
  --used_;
}

void RunAliases::Prefetch(std::string_view alias) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[Home(KeyOf(alias))]);
}

}  // namespace zeltra
