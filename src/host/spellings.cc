#include "host/spellings.h"

namespace zeltra {

void HostSpellings::Remember(std::string_view dosName, std::string_view hostName,
                             uint32_t dirMode) {
  if (spellings_.size() >= MaxNames) {
    index_.Clear();
    spellings_.clear();
    modes_.clear();
  }
  auto [place, added] = index_.TryEmplace(dosName, static_cast<uint32_t>(spellings_.size()));
  if (added) {
    spellings_.emplace_back(hostName);
    modes_.push_back(dirMode);
    return;
  }
  if (spellings_[*place] != hostName) {
    // Searches find the same entries again and again: keep the stored text
    // unless the spelling changed.
    spellings_[*place].assign(hostName);
    modes_[*place] = dirMode;
  } else if (dirMode != NoMode) {
    modes_[*place] = dirMode;
  }
}

uint32_t HostSpellings::DirectoryMode(std::string_view dosName) const {
  const uint32_t* place = index_.Find(dosName);
  return place == nullptr ? NoMode : modes_[*place];
}

const std::string* HostSpellings::Find(std::string_view dosName) const {
  const uint32_t* place = index_.Find(dosName);
  return place == nullptr ? nullptr : &spellings_[*place];
}

}  // namespace zeltra
