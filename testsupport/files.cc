/*
 * Moves whole files through standard streams in binary mode, so that the bytes are not translated
 * on the way.
 */
#include "testsupport/files.h"

#include <fstream>
#include <iterator>

namespace torq {
namespace test {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so an error that shows only then, such as a full disk, is still
  // seen by the test below.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace test
}  // namespace torq
