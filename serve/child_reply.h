// A request process's reply as it arrives: held in memory while it is
// small, then in an unnamed temporary file, so that a reply of any size
// passes through the server in memory that does not grow with it.
#ifndef TORQ_SERVE_CHILD_REPLY_H_
#define TORQ_SERVE_CHILD_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/status.h"
#include "common/unique_fd.h"

namespace torq {
namespace host {

class ChildReply {
 public:
  // Past this many bytes the reply moves to a file.
  static constexpr size_t kInMemoryBytes = 1u << 20;

  ChildReply() = default;
  // The reply of error `code`, in memory.
  static ChildReply Error(int code);

  // False when the file for a large reply cannot be made or written.
  bool Append(const char* bytes, size_t size);
  // Strict JSON that begins as the host writes a reply:
  // {"success":true,"data":…} or {"success":false,"error":{"code":N}}.
  bool IsReply() const;

  uint64_t size() const { return size_; }
  bool in_file() const { return file_.valid(); }
  // The text, while the reply is in memory.
  const std::string& text() const { return text_; }
  // The file that holds the reply (its first byte at offset 0), for the
  // HTTP library to send; invalid while the reply is in memory.
  torq::UniqueFd TakeFile() { return std::move(file_); }
  // The whole text, read back from the file if need be.
  torq::Status ReadText(std::string* text) const;

 private:
  bool MoveToFile();

  std::string text_;
  torq::UniqueFd file_;
  uint64_t size_ = 0;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_CHILD_REPLY_H_
