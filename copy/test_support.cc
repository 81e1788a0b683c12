/*
 * Generates repeatable test contents from a seed with a linear congruential generator.
 */
#include "copy/test_support.h"

#include <cstdint>

namespace copy_test {

std::string PatternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat soonest.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace copy_test
