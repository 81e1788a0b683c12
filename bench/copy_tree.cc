/*
 * Builds a reproducible directory tree for copy runs and compares two trees entry by entry.
 * MakeCopyTree writes random files, a sparse file and two hard links, all from one seeded
 * generator. SameTrees first compares the sets of relative names, then the metadata of each pair,
 * and reads contents last, so the cheaper checks come first.
 */
#include "bench/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <vector>

#include "common/unique_fd.h"

namespace torq_bench {

namespace {

// Builds the whole file in memory, taking one draw per byte, so the size also decides where the
// generator stands for the next file.
torq::Status WriteBytes(const std::string& path, size_t size, std::mt19937_64* random) {
  std::vector<char> bytes(size);
  for (char& byte : bytes) byte = static_cast<char>((*random)());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? torq::Status::OK() : torq::Status::IOError("cannot write " + path);
}

// ftruncate sets the length without writing data, and three small writes then leave holes between
// them. For a size of 1000 they land at 0, 500 and 997. The size must be at least 3, or the last
// offset is negative.
torq::Status MakeSparse(const std::string& path, size_t size) {
  torq::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  const off_t end = static_cast<off_t>(size);
  if (!fd.valid() || ftruncate(fd.get(), end) != 0 || pwrite(fd.get(), "start", 5, 0) != 5 ||
      pwrite(fd.get(), "middle", 6, end / 2) != 6 || pwrite(fd.get(), "end", 3, end - 3) != 3) {
    return torq::Status::IOError("cannot make the sparse file " + path);
  }
  return torq::Status::OK();
}

// Uses lstat, so a symbolic link is described itself, with its target added. Access and change
// times are left out, as are allocated blocks, so a copy that fills the holes of a sparse file
// still matches.
std::string Describe(const std::filesystem::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) +
         (S_ISLNK(st.st_mode) ? " -> " + std::filesystem::read_symlink(path).string() : "");
}

bool SameContents(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::vector<char> block_a(1 << 20), block_b(1 << 20);
  while (in_a && in_b) {
    in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
    in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
    // The last block is usually short, so the counts are compared before the bytes. A file that
    // ends exactly on a block boundary takes one more read of zero bytes, which sets eof.
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(block_a.begin(), block_a.begin() + in_a.gcount(), block_b.begin())) {
      return false;
    }
  }
  // A file that could not be opened skips the loop without reaching eof, and so counts as
  // different.
  return in_a.eof() && in_b.eof();
}

std::set<std::string> Entries(const std::string& root) {
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries.insert(entry.path().lexically_relative(root).string());
  }
  return entries;
}

}  // namespace

torq::Status MakeCopyTree(const std::string& root, const CopyTreeShape& shape) {
  // The fixed seed gives the same names, sizes and bytes for the same shape.
  std::mt19937_64 random(42);
  std::filesystem::create_directories(root);
  for (size_t i = 0; i < shape.large_files; ++i) {
    torq::Status s = WriteBytes(root + "/large" + std::to_string(i), shape.large_size, &random);
    if (!s.ok()) return s;
  }
  for (size_t i = 0; i < shape.small_files; ++i) {
    // File 250 becomes d2/f50. Each directory is made when its first file comes up.
    const std::string dir = root + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) std::filesystem::create_directory(dir);
    torq::Status s = WriteBytes(dir + "/f" + std::to_string(i % 100), random() % 4096, &random);
    if (!s.ok()) return s;
  }
  torq::Status s = MakeSparse(root + "/sparse.img", shape.sparse_size);
  if (!s.ok()) return s;
  // The links need large0 and d0/f0, so the shape must have at least one large and one small file.
  if (link((root + "/large0").c_str(), (root + "/large0.link").c_str()) != 0 ||
      link((root + "/d0/f0").c_str(), (root + "/d0/f0.link").c_str()) != 0) {
    return torq::Status::IOError("cannot make the hard links in " + root);
  }
  return torq::Status::OK();
}

torq::Status SameTrees(const std::string& a, const std::string& b) {
  const std::set<std::string> entries = Entries(a);
  if (entries != Entries(b)) return torq::Status::Corruption(a + " and " + b + " hold different names");
  // The roots are not among their own entries, so they are compared separately.
  if (Describe(a) != Describe(b)) return torq::Status::Corruption(a + " and " + b + " differ themselves");
  for (const std::string& entry : entries) {
    const std::filesystem::path in_a = std::filesystem::path(a) / entry, in_b = std::filesystem::path(b) / entry;
    if (Describe(in_a) != Describe(in_b)) {
      return torq::Status::Corruption(entry + " differs: " + Describe(in_a) + " against " + Describe(in_b));
    }
    // symlink_status keeps a link from being followed into its target. Looking at one side is
    // enough, because the equal descriptions above include the file type.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(in_a)) && !SameContents(in_a, in_b)) {
      return torq::Status::Corruption(entry + " has other contents");
    }
  }
  return torq::Status::OK();
}

}  // namespace torq_bench
