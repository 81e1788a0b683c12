// Unguessable tokens from the kernel, and comparisons that leak no position.
#ifndef TORQ_COMMON_RANDOM_TOKEN_H_
#define TORQ_COMMON_RANDOM_TOKEN_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace torq {

// `bytes` random bytes from getrandom, as 2 * `bytes` lower-case hex digits.
Status RandomHex(size_t bytes, std::string* hex);

// Takes time that depends on the lengths alone, never on where the texts
// differ. An empty text equals nothing: a secret that was never set must
// not match one that was never given.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace torq

#endif  // TORQ_COMMON_RANDOM_TOKEN_H_
