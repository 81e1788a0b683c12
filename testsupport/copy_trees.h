// Trees to copy and to compare copies by: file contents, a digest of a
// tree, and the temporary files a copy may leave.
#ifndef TORQ_TESTSUPPORT_COPY_TREES_H_
#define TORQ_TESTSUPPORT_COPY_TREES_H_

#include <cstddef>
#include <map>
#include <string>

namespace torq {
namespace test {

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

}  // namespace test
}  // namespace torq

#endif  // TORQ_TESTSUPPORT_COPY_TREES_H_
