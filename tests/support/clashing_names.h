// Host names whose aliases clash, for the tests of how a run settles them.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "dos/rules/names.h"

namespace zeltra::testing {

// The first two names of Stem + number + Ext whose first aliases are the
// same, the bytewise first one first.
inline std::pair<std::string, std::string> TwoThatClash(const std::string& stem,
                                                        const std::string& ext) {
  std::map<std::string, std::string> seen;
  for (int i = 0;; ++i) {
    const std::string host = stem + std::to_string(i) + ext;
    auto [it, fresh] = seen.emplace(AliasDosName(host, 0), host);
    if (!fresh) return std::minmax(it->second, host);
  }
}

}  // namespace zeltra::testing
