// One page of a directory's entries, for the folder picker: folders first,
// then files, each by name in byte order.
#ifndef TORQ_COPYMOVE_BROWSE_H_
#define TORQ_COPYMOVE_BROWSE_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#include "common/status.h"

namespace Brackenmoor {

constexpr uint64_t kMaxBrowseLimit = 5000;

// Reads `path` as the calling process may (the login user): {"path",
// "total", "offset", "entries": [{"name", "type", "size", "mtime"}]}, at
// most `limit` entries (0: up to kMaxBrowseLimit) from `offset`. A name that is not UTF-8 is shown
// with U+FFFD and "invalid_name": true, as no request could name it again.
// IOError with the errno in `*err` when the directory cannot be read.
torq::Status BrowseDirectory(const std::string& path, uint64_t offset, uint64_t limit, Json::Value* page, int* err);

}  // namespace Brackenmoor

#endif  // TORQ_COPYMOVE_BROWSE_H_
