// Test support for the copy worker: file contents to copy. The generic
// pieces (scratch directories, users, child processes) are in testsupport/.
#ifndef TORQ_COPY_TEST_SUPPORT_H_
#define TORQ_COPY_TEST_SUPPORT_H_

#include <cstddef>
#include <string>

namespace copy_test {

// Reproducible bytes that differ from file to file.
std::string PatternBytes(size_t size, unsigned seed);

}  // namespace copy_test

#endif  // TORQ_COPY_TEST_SUPPORT_H_
