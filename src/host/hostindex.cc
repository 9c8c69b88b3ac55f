// The host-name index: linear probing, and removal by moving later entries
// of a run back, so that no slot is ever marked as deleted.
#include "host/hostindex.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "host/dircache.h"

namespace zeltra {

void HostIndex::Clear() {
  slots_.clear();
  used_ = 0;
}

size_t HostIndex::Home(std::string_view host) const {
  return std::hash<std::string_view>{}(host) & (slots_.size() - 1);
}

template <class Entries>
void HostIndex::Grow(const Entries& entries, size_t slots) {
  std::vector<uint32_t> old = std::exchange(slots_, std::vector<uint32_t>(slots, None));
  for (const uint32_t index : old) {
    if (index == None) continue;
    size_t i = Home(entries[index].Host);
    while (slots_[i] != None) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = index;
  }
}

void HostIndex::Reserve(size_t count) {
  size_t slots = 64;
  while (slots < 2 * count) slots *= 2;
  if (used_ == 0 && slots > slots_.size()) slots_.assign(slots, None);
}

template <class Entries>
uint32_t HostIndex::Find(const Entries& entries, std::string_view host) const {
  if (used_ == 0) return None;
  for (size_t i = Home(host);; i = (i + 1) & (slots_.size() - 1)) {
    const uint32_t index = slots_[i];
    if (index == None || entries[index].Host == host) return index;
  }
}

template <class Entries>
void HostIndex::Insert(const Entries& entries, uint32_t index) {
  if (2 * (used_ + 1) > slots_.size()) Grow(entries, std::max<size_t>(64, 2 * slots_.size()));
  size_t i = Home(entries[index].Host);
  while (slots_[i] != None) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = index;
  ++used_;
}

template <class Entries>
void HostIndex::Erase(const Entries& entries, uint32_t index) {
  if (used_ == 0) return;
  const size_t mask = slots_.size() - 1;
  size_t i = Home(entries[index].Host);
  while (slots_[i] != index) {
    if (slots_[i] == None) return;
    i = (i + 1) & mask;
  }
  // Entries after the hole that would not be found past it move into it.
  for (size_t j = (i + 1) & mask; slots_[j] != None; j = (j + 1) & mask) {
    const size_t home = Home(entries[slots_[j]].Host);
    const bool reachable = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (reachable) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = None;
  --used_;
}

template <class Entries>
void HostIndex::Move(const Entries& entries, uint32_t from, uint32_t to) {
  if (used_ == 0) return;
  for (size_t i = Home(entries[to].Host);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == None) return;
    if (slots_[i] == from) {
      slots_[i] = to;
      return;
    }
  }
}

// The two kinds of entries a table is used with.
#define ZELTRA_HOST_INDEX_FOR(Entries)                                       \
  template uint32_t HostIndex::Find(const Entries&, std::string_view) const; \
  template void HostIndex::Insert(const Entries&, uint32_t);                 \
  template void HostIndex::Erase(const Entries&, uint32_t);                  \
  template void HostIndex::Move(const Entries&, uint32_t, uint32_t);
ZELTRA_HOST_INDEX_FOR(std::vector<DirEntry>)
ZELTRA_HOST_INDEX_FOR(std::deque<DirEntry>)
#undef ZELTRA_HOST_INDEX_FOR

}  // namespace zeltra
