#include "dos/host/spellings.h"

namespace zeltra {

void HostSpellings::Remember(std::string_view dosName, std::string_view hostName) {
  if (spellings_.size() >= MaxNames) {
    index_.Clear();
    spellings_.clear();
  }
  auto [place, added] = index_.TryEmplace(dosName, static_cast<uint32_t>(spellings_.size()));
  if (added) {
    spellings_.emplace_back(hostName);
  } else if (spellings_[*place] != hostName) {
    // Searches find the same entries again and again: keep the stored text
    // unless the spelling changed.
    spellings_[*place].assign(hostName);
  }
}

const std::string* HostSpellings::Find(std::string_view dosName) const {
  const uint32_t* place = index_.Find(dosName);
  return place == nullptr ? nullptr : &spellings_[*place];
}

}  // namespace zeltra
