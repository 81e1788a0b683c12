// Checks passwords with the system's PAM, each attempt in a helper process
// of its own (torq-pam-check), bounded in time and in number.
#ifndef TORQ_LOGIN_PAM_AUTHENTICATOR_H_
#define TORQ_LOGIN_PAM_AUTHENTICATOR_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "login/authenticator.h"

namespace torq {
namespace login {

struct PamOptions {
  std::string helper;                   // the path of torq-pam-check
  std::string service = "torq-webapi";  // /etc/pam.d/<service>
  std::chrono::milliseconds time_limit{10000};  // for one helper, start to exit
  int max_running = 8;                          // helpers at once; more wait
};

// torq-pam-check: beside the running program in a build tree, among the
// package's helpers once installed.
Status PamHelperBesideSelf(std::string* path);

// Runs pam_authenticate and pam_acct_mgmt for the user: an account that is
// locked, expired or must change its password is refused, and so is one
// with uid 0. Needs root to read the system's password hashes.
class PamAuthenticator : public Authenticator {
 public:
  explicit PamAuthenticator(const PamOptions& options) : options_(options) {}

  Status Check(const std::string& user, const Secret& password, const std::string& peer) override;

 private:
  // Gives back a place among the helpers running.
  class PlaceGuard {
   public:
    explicit PlaceGuard(PamAuthenticator* owner) : owner_(owner) {}
    ~PlaceGuard();
    PlaceGuard(const PlaceGuard&) = delete;
    PlaceGuard& operator=(const PlaceGuard&) = delete;

   private:
    PamAuthenticator* owner_;
  };

  Status RunHelper(const std::string& user, const Secret& password, const std::string& peer);

  const PamOptions options_;
  std::mutex mutex_;
  std::condition_variable place_free_;
  int running_ = 0;
};

}  // namespace login
}  // namespace torq

#endif  // TORQ_LOGIN_PAM_AUTHENTICATOR_H_
