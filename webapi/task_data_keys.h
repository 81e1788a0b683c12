// The identifier prefixes of the tasks the modules handle, the keys of a
// task's data record (its "data" property) that they read, and the task
// properties they read.
#ifndef TORQ_WEBAPI_TASK_DATA_KEYS_H_
#define TORQ_WEBAPI_TASK_DATA_KEYS_H_

namespace Brackenmoor {

constexpr const char kFileManagerPrefix[] = "Brackenmoor_";
constexpr const char kShareMovePrefix[] = "sharemove";

namespace task_data {

constexpr const char kDataProperty[] = "data";
constexpr const char kProgressProperty[] = "progress";

constexpr const char kApi[] = "api";
constexpr const char kMethod[] = "method";
constexpr const char kVersion[] = "version";
constexpr const char kIsVfs[] = "is_vfs";
constexpr const char kParams[] = "params";
constexpr const char kErrors[] = "errors";
constexpr const char kProcessedSize[] = "processed_size";
constexpr const char kProcessedNum[] = "processed_num";
constexpr const char kTotal[] = "total";
constexpr const char kPath[] = "path";
constexpr const char kProcessingPath[] = "processing_path";
constexpr const char kPid[] = "pid";

}  // namespace task_data
}  // namespace Brackenmoor

#endif  // TORQ_WEBAPI_TASK_DATA_KEYS_H_
