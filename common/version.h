// The release of the programs built here, for their --version.
#ifndef TORQ_COMMON_VERSION_H_
#define TORQ_COMMON_VERSION_H_

namespace torq {

constexpr char kVersion[] = "1.4.0";

}  // namespace torq

#endif  // TORQ_COMMON_VERSION_H_
