// A directory listing's entries by host name, small enough for directories
// of a million entries.
//
// The table holds only the entries' places in the listing's entries, 4 bytes
// a slot, open-addressed and at most half full; a lookup compares the host
// names stored in the entries themselves. A map from names to places costs
// a node of some 70 bytes for each name instead.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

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

}  // namespace zeltra
