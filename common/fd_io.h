// Whole writes to a descriptor, as pipes, sockets and files need them.
#ifndef TORQ_COMMON_FD_IO_H_
#define TORQ_COMMON_FD_IO_H_

#include <string_view>

#include "common/status.h"

namespace torq {

// Writes all of `bytes`, resuming after short writes and signals. IOError
// (errno left set) when the descriptor takes no more.
Status WriteAll(int fd, std::string_view bytes);

}  // namespace torq

#endif  // TORQ_COMMON_FD_IO_H_
