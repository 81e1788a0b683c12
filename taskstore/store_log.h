// Error lines of the task store library, for the system log.
#ifndef TORQ_TASKSTORE_STORE_LOG_H_
#define TORQ_TASKSTORE_STORE_LOG_H_

#include <functional>
#include <string>

namespace KEL {
namespace internal {

// Writes "<file name>:<line> <message>" at error priority.
void LogError(const char* file, int line, const std::string& message);

// Sends the lines to `sink` instead of the system log (a caller that shows
// them itself, or a test that reads them); an empty function restores the
// system log.
void SetLogSink(std::function<void(const std::string&)> sink);

}  // namespace internal
}  // namespace KEL

#define KEL_LOG_ERROR(message) ::KEL::internal::LogError(__FILE__, __LINE__, (message))

#endif  // TORQ_TASKSTORE_STORE_LOG_H_
