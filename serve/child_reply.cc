/*
 * Collects a child's reply piece by piece, in memory while it is small and in an unnamed file once
 * it grows past kInMemoryBytes, then checks its form and reads it back. A valid `file_` marks the
 * second state, in which `text_` is empty. Appending writes at the file's offset while checking
 * and reading use pread, so they leave that offset at the end.
 */
#include "serve/child_reply.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <streambuf>

#include "common/fd_io.h"
#include "common/strict_json.h"
#include "host/reply.h"

namespace torq {
namespace host {

namespace {

constexpr char kSuccessPrefix[] = "{\"success\":true,\"data\":";

// An unnamed file that only this process can reach, on disk when the
// temporary directory allows it, else in memory.
torq::UniqueFd MakeSpoolFile() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') dir = "/tmp";
  // With O_TMPFILE, O_EXCL means the file can never be given a name later. Where the directory's
  // file system has no such files, the memory file below takes over.
  torq::UniqueFd file(open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) file.Reset(memfd_create("torq-reply", MFD_CLOEXEC));
  return file;
}

// Reads a file from its start without moving its offset.
class FileReadBuffer : public std::streambuf {
 public:
  explicit FileReadBuffer(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    ssize_t n;
    do {
      n = pread(fd_, buffer_, sizeof(buffer_), offset_);
    } while (n < 0 && errno == EINTR);
    // A failed read ends the text early, which no reply survives.
    if (n <= 0) return traits_type::eof();
    offset_ += n;
    setg(buffer_, buffer_, buffer_ + n);
    // Converted, so that a byte of 0xFF is not mistaken for the end of the file.
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  const int fd_;
  off_t offset_ = 0;
  char buffer_[65536];
};

bool IsErrorReplyText(const std::string& text) {
  Json::Value reply;
  // Exactly two members: {"success":false,"error":{"code":5}} passes, and one more member beside
  // them fails.
  return torq::ReadStrictJson(text, &reply) && reply.isObject() && reply.size() == 2 && reply["success"] == false &&
         reply["error"].isObject() && reply["error"]["code"].isInt();
}

}  // namespace

ChildReply ChildReply::Error(int code) {
  ChildReply reply;
  reply.text_ = WriteReply(ErrorReply(code));
  reply.size_ = reply.text_.size();
  return reply;
}

bool ChildReply::Append(const char* bytes, size_t size) {
  size_ += size;
  // A reply of exactly kInMemoryBytes stays in memory; the next byte moves all of it to the file,
  // and later pieces go straight there.
  if (!file_.valid() && text_.size() + size <= kInMemoryBytes) {
    text_.append(bytes, size);
    return true;
  }
  if (!file_.valid() && !MoveToFile()) return false;
  return torq::WriteAll(file_.get(), std::string_view(bytes, size)).ok();
}

bool ChildReply::MoveToFile() {
  file_ = MakeSpoolFile();
  if (!file_.valid() || !torq::WriteAll(file_.get(), text_).ok()) return false;
  // The swap gives the memory back, which clear() need not do.
  std::string().swap(text_);
  return true;
}

bool ChildReply::IsReply() const {
  const std::string_view success(kSuccessPrefix, sizeof(kSuccessPrefix) - 1);
  if (!file_.valid()) {
    if (text_.compare(0, success.size(), success) != 0) return IsErrorReplyText(text_);
    // The prefix settles only the start; a reply cut off after it fails here.
    return torq::IsStrictJsonText(text_.data(), text_.data() + text_.size());
  }
  // Only a success reply is ever this large.
  std::string head(success.size(), '\0');
  if (pread(file_.get(), &head[0], head.size(), 0) != static_cast<ssize_t>(head.size()) || head != success) {
    return false;
  }
  // Starts again at offset 0, so the prefix is checked as part of the whole, in blocks of at most
  // 65536 bytes.
  FileReadBuffer buffer(file_.get());
  std::istream in(&buffer);
  return torq::IsStrictJsonStream(in);
}

torq::Status ChildReply::ReadText(std::string* text) const {
  if (!file_.valid()) {
    *text = text_;
    return torq::Status::OK();
  }
  text->assign(size_, '\0');
  for (uint64_t done = 0; done < size_;) {
    const ssize_t n = pread(file_.get(), &(*text)[done], size_ - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // An end before `size_` bytes is an error too, so a shortened text is never returned as OK.
    if (n <= 0) return torq::Status::IOError("the reply could not be read back");
    done += static_cast<uint64_t>(n);
  }
  return torq::Status::OK();
}

}  // namespace host
}  // namespace torq
