// Test support for the copy worker: file contents to copy and a digest of a
// tree to compare copies by. The generic pieces (scratch directories, users,
// child processes) are in testsupport/.
#ifndef TORQ_COPY_TEST_SUPPORT_H_
#define TORQ_COPY_TEST_SUPPORT_H_

#include <cstddef>
#include <map>
#include <string>

namespace copy_test {

// Reproducible bytes that differ from file to file.
std::string PatternBytes(size_t size, unsigned seed);

// Every entry below `root` (and `root` itself as "."), by relative path: its
// type, mode, owner, modification time, size and a checksum of its
// contents, a link's target, and for a file with more links the first path
// of the tree with the same inode. Two trees with equal digests hold the
// same data, metadata and link structure.
std::map<std::string, std::string> TreeDigest(const std::string& root);

// Names in the tree at `root` that are temporary files of a copy.
std::map<std::string, std::string> TempFilesIn(const std::string& root);

}  // namespace copy_test

#endif  // TORQ_COPY_TEST_SUPPORT_H_
