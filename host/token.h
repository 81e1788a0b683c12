// The access token of a `serve` process: made at start, kept in a file that
// only the served user can read, and asked of every request.
#ifndef TORQ_HOST_TOKEN_H_
#define TORQ_HOST_TOKEN_H_

#include <memory>
#include <string>
#include <utility>

#include "common/status.h"
#include "common/unique_fd.h"
#include "host/serve_user.h"

namespace TORQ {

using torq::UniqueFd;

// 128 random bits from the kernel, as 32 lower-case hex digits.
torq::Status NewToken(std::string* token);

// Compares in time that depends on the lengths alone, never on where the
// texts differ.
bool TokensEqual(const std::string& expected, const std::string& given);

// The token's file, "serve.token". A root server keeps it beside the
// served user's tasks, in his task store directory; anyone else in
// $XDG_RUNTIME_DIR/torq when that is set, else in ~/.local/state/torq. The
// directory has mode 0700 and belongs to the served user, as does the file
// (0600). The file is removed again when the object goes.
class TokenFile {
 public:
  // Creates the missing directories and writes the file atomically: a
  // reader finds the old token or the new one, never a part. A directory
  // that is a link, belongs to someone else or is open to others is not
  // used.
  static torq::Status Write(const ServedUser& user, const std::string& token, std::unique_ptr<TokenFile>* file);
  ~TokenFile();
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  TokenFile(UniqueFd dir_fd, std::string path) : dir_fd_(std::move(dir_fd)), path_(std::move(path)) {}

  UniqueFd dir_fd_;
  std::string path_;
};

}  // namespace TORQ

#endif  // TORQ_HOST_TOKEN_H_
