// Whole-file reads and writes for tests.
#ifndef TORQ_TESTSUPPORT_FILES_H_
#define TORQ_TESTSUPPORT_FILES_H_

#include <string>

namespace torq {
namespace test {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's bytes (creating it); false on any error.
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_FILES_H_
