// The access token of a `serve` process, kept in a file that only the
// served user (and root) can read, and asked of every script's request.
#ifndef TORQ_SERVE_TOKEN_H_
#define TORQ_SERVE_TOKEN_H_

#include <memory>
#include <string>

#include "common/status.h"
#include "serve/serve_user.h"

namespace torq {
namespace host {

// 128 random bits from the kernel, as 32 lower-case hex digits.
torq::Status NewToken(std::string* token);

// Where the token is kept: never in a task store, so serving a user
// creates nothing of his. A root server keeps "<user>.token" in a
// directory of root's own, /run/torq/tokens, so that it resolves no path
// that the user controls; a user's own server keeps "serve.token" in
// $XDG_RUNTIME_DIR/torq when that is set, else in ~/.local/state/torq, a
// directory of his own with mode 0700. $TORQ_TOKEN_DIR, when set to an
// absolute path, names the directory instead. The file has mode 0600 and
// belongs to the served user.
//
// The file outlives the server: a restarted server, or a second one for
// the same user, takes the token it holds when the file is still good (a
// regular file of the user's, closed to others, holding a token), so that
// scripts and bookmarked addresses go on working. Nothing ever removes a
// token that another server may be using; a new token replaces the file
// whole.
class TokenFile {
 public:
  // The kept token, or a new one written in its place when there is none
  // that is good or `fresh` asks for one.
  static torq::Status Open(const ServedUser& user, bool fresh, std::unique_ptr<TokenFile>* file);

  const std::string& token() const { return token_; }
  const std::string& path() const { return path_; }
  bool reused() const { return reused_; }

 private:
  TokenFile(std::string token, std::string path, bool reused)
      : token_(std::move(token)), path_(std::move(path)), reused_(reused) {}

  const std::string token_;
  const std::string path_;
  const bool reused_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_TOKEN_H_
