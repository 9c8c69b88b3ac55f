// Linear probing over a power-of-two table kept at most half full.
#include "platform/dos_spellings.h"

#include <cstring>
#include <utility>

namespace zeltra {
namespace {

// A power of two, which doubling preserves: SlotOf masks with the size minus one.
constexpr size_t FirstSlots = 1024;

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

// Byte 15 is kept for the length, so names that differ only in trailing zero bytes get different
// keys.
bool HostSpellings::MakeKey(std::string_view dosName, Key& key) {
  if (dosName.empty() || dosName.size() > 15) return false;
  unsigned char bytes[16] = {};
  std::memcpy(bytes, dosName.data(), dosName.size());
  bytes[15] = static_cast<unsigned char>(dosName.size());
  std::memcpy(&key.Low, bytes, 8);
  std::memcpy(&key.High, bytes + 8, 8);
  return true;
}

// Returns the key's own slot or the first free one; callers compare with Key{} to tell which. The
// table must have a free slot, or an absent key would probe forever.
size_t HostSpellings::SlotOf(const Key& key) const {
  const size_t mask = keys_.size() - 1;
  size_t slot = Mix(key.Low ^ Mix(key.High)) & mask;
  while (!(keys_[slot] == key) && !(keys_[slot] == Key{})) slot = (slot + 1) & mask;
  return slot;
}

void HostSpellings::Grow() {
  const size_t slots = keys_.empty() ? FirstSlots : keys_.size() * 2;
  std::vector<Key> oldKeys = std::exchange(keys_, std::vector<Key>(slots));
  std::vector<std::string> oldSpellings =
      std::exchange(spellings_, std::vector<std::string>(slots));
  for (size_t i = 0; i < oldKeys.size(); ++i) {
    if (oldKeys[i] == Key{}) continue;
    // The mask is wider now, so an old index no longer fits.
    const size_t slot = SlotOf(oldKeys[i]);
    keys_[slot] = oldKeys[i];
    spellings_[slot] = std::move(oldSpellings[i]);
  }
}

void HostSpellings::Remember(std::string_view dosName, std::string_view hostName) {
  Key key;
  if (!MakeKey(dosName, key)) return;
  // Tested before the lookup, so even a known name empties a full table.
  if (used_ >= MaxNames) {
    keys_.assign(keys_.size(), Key{});
    for (std::string& s : spellings_) s.clear();
    used_ = 0;
  }
  // Must precede SlotOf, as growing moves entries. With 1024 slots, 512 names stored give 1026 and
  // the table doubles.
  if (2 * (used_ + 1) > keys_.size()) Grow();
  const size_t slot = SlotOf(key);
  if (keys_[slot] == Key{}) {
    keys_[slot] = key;
    ++used_;
  }
  // Searches find the same entries again and again: keep the stored text.
  if (spellings_[slot] != hostName) spellings_[slot].assign(hostName);
}

// The pointer is into spellings_; a later Remember may change or invalidate it.
const std::string* HostSpellings::Find(std::string_view dosName) const {
  Key key;
  if (keys_.empty() || !MakeKey(dosName, key)) return nullptr;
  const size_t slot = SlotOf(key);
  return keys_[slot] == Key{} ? nullptr : &spellings_[slot];
}

}  // namespace zeltra
