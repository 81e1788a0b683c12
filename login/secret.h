// A password in memory: one allocation of a fixed size, never copied, and
// overwritten before it is given back, whatever path the code leaves by.
#ifndef TORQ_LOGIN_SECRET_H_
#define TORQ_LOGIN_SECRET_H_

#include <string.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace torq {
namespace login {

class Secret {
 public:
  Secret() = default;
  // Copies `text`; the caller wipes its own copy.
  explicit Secret(std::string_view text) : size_(text.size()), bytes_(new char[text.size() + 1]) {
    memcpy(bytes_.get(), text.data(), size_);
    bytes_[size_] = '\0';
  }
  ~Secret() { Wipe(); }
  Secret(Secret&& other) noexcept = default;
  Secret& operator=(Secret&& other) noexcept {
    Wipe();
    size_ = other.size_;
    bytes_ = std::move(other.bytes_);
    other.size_ = 0;
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view view() const { return bytes_ ? std::string_view(bytes_.get(), size_) : std::string_view(); }
  // Terminated by a NUL, for C interfaces; never null.
  const char* c_str() const { return bytes_ ? bytes_.get() : ""; }
  size_t size() const { return size_; }

 private:
  void Wipe() {
    if (bytes_) explicit_bzero(bytes_.get(), size_ + 1);
  }

  size_t size_ = 0;
  std::unique_ptr<char[]> bytes_;
};

}  // namespace login
}  // namespace torq

#endif  // TORQ_LOGIN_SECRET_H_
