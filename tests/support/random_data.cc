#include "support/random_data.h"

namespace zeltra::testing {

std::string RandomData(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (char& c : data) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

}  // namespace zeltra::testing
