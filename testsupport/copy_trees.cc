/*
 * Makes reproducible file contents and turns directory trees into maps of text, so that a copy is
 * checked by comparing two maps. TreeDigest has Describe write the metadata and content hash of
 * the entries it walks, then adds the hard link groups in a second pass, once all their names are
 * known. TempFilesIn is a separate walk that selects by file name alone.
 */
#include "testsupport/copy_trees.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>

#include "testsupport/files.h"

namespace torq {
namespace test {

namespace {

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ull;
  // The cast keeps bytes from 0x80 up from being sign-extended, which would change the upper bits
  // of the hash where char is signed.
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

// `st` must come from lstat: stat would follow a link, and its target text would never be
// recorded.
std::string Describe(const std::string& path, const struct stat& st) {
  std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  // A directory's and a link's own times too: they are set after the contents.
  text += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode)) {
    text += " size " + std::to_string(st.st_size) + " fnv " + std::to_string(Fnv1a(ReadFile(path)));
  } else if (S_ISLNK(st.st_mode)) {
    text += " -> " + std::filesystem::read_symlink(path).string();
  }
  return text;
}

}  // namespace

std::string PatternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // Unsigned arithmetic wraps, so the sequence depends on the seed alone. Seed 0 starts at state
  // 1, the first step gives 1015568748, and its top byte is 60.
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::map<std::string, std::string> TreeDigest(const std::string& root) {
  std::map<std::string, std::string> digest;
  // The paths of each inode with more links, in name order.
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> links;
  struct stat st;
  // A root that cannot be examined gives an empty map and returns before the directory iterator,
  // which would throw.
  if (lstat(root.c_str(), &st) != 0) return digest;
  digest["."] = Describe(root, st);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    const std::string relative = entry.path().lexically_relative(root).string();
    if (lstat(path.c_str(), &st) != 0) continue;
    digest[relative] = Describe(path, st);
    // The device is part of the key because inode numbers are unique only within one file system.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) links[{st.st_dev, st.st_ino}].insert(relative);
  }
  for (const auto& group : links) {
    // Names stand in for inode numbers, which differ between a tree and its copy. If "a" and "b"
    // share an inode, both get " linked as a b"; the set's order makes the text repeatable.
    std::string names;
    for (const std::string& name : group.second) names += " " + name;
    for (const std::string& name : group.second) digest[name] += " linked as" + names;
  }
  return digest;
}

std::map<std::string, std::string> TempFilesIn(const std::string& root) {
  std::map<std::string, std::string> temps;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // Matching at position 0 makes this a prefix test: ".torq-copy.x" counts, "a.torq-copy.x" does
    // not.
    if (name.rfind(".torq-copy.", 0) == 0) temps[entry.path().string()] = name;
  }
  return temps;
}

}  // namespace test
}  // namespace torq
