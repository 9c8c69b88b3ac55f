#include "dos/host/runaliases.h"

#include <cstring>

namespace zeltra {

uint32_t RunAliases::TagOf(std::string_view hostName) {
  // Eight bytes at a time through the mixing step: a hash unrelated to the
  // one that the aliases' digits come from, so that two host names that
  // want the same alias still have tags that tell them apart.
  uint64_t h = 0x6a09e667f3bcc908ull ^ hostName.size();
  size_t i = 0;
  for (; i + 8 <= hostName.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, hostName.data() + i, 8);
    h = MixBits(h ^ word) + 0x9E3779B97F4A7C15ull;
  }
  uint64_t rest = 0;
  std::memcpy(&rest, hostName.data() + i, hostName.size() - i);
  h = MixBits(h ^ rest ^ 0xbb67ae8584caa73bull);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace zeltra
