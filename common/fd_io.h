// Whole reads and writes of a descriptor, as pipes, sockets and files need them.
#ifndef TORQ_COMMON_FD_IO_H_
#define TORQ_COMMON_FD_IO_H_

#include <string>
#include <string_view>

#include "common/status.h"

namespace torq {

// Writes all of `bytes`, resuming after short writes and signals. IOError
// (errno left set) when the descriptor takes no more.
Status WriteAll(int fd, std::string_view bytes);

// Appends to `bytes` everything `fd` gives until its end, resuming after
// signals. IOError on a failed read, with what came before it kept.
Status ReadAll(int fd, std::string* bytes);

}  // namespace torq

#endif  // TORQ_COMMON_FD_IO_H_
