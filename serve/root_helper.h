// The root side of `serve --login`: the only process of the server that
// stays root, and it reads nothing from the network. It answers the web
// front's table (helper_table.h) and nothing else: a password check in a
// torq-pam-check of its own per attempt, and, for a login it accepted, a
// worker of that user, whose socket goes to the front. The front never
// names a user for a worker, only a grant of an accepted login, so a front
// taken over gets workers only of the accounts whose passwords it knows,
// and never of root or an account of uid 0.
#ifndef TORQ_SERVE_ROOT_HELPER_H_
#define TORQ_SERVE_ROOT_HELPER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/status.h"
#include "common/user_db.h"
#include "login/authenticator.h"
#include "serve/helper_table.h"

namespace torq {
namespace host {

struct RootHelperOptions {
  // torq-pam-check, which runs each worker in a PAM session of its user,
  // and the PAM service of that session.
  std::string session_program;
  std::string pam_service = "torq-webapi";
  std::string worker_program;  // torq-webapi, which runs `run-worker`
  std::string module_dir;
  std::vector<std::string> denied_users;  // refused before PAM; root always is
  // Settings of the server that workers take too ("KEL_TASK_ROOT=..."),
  // besides the account's and the session's variables.
  std::vector<std::string> worker_settings;
  std::chrono::seconds grant_lifetime{12 * 3600};  // a session's longest life
  int max_checks = 16;              // password checks at once
  size_t max_waiting_checks = 256;  // more are answered busy
  size_t max_workers = 256;         // of all users
};

class RootHelper {
 public:
  // `channel` is the helper's end of the front's socket pair;
  // `authenticator` outlives the helper.
  RootHelper(int channel, torq::login::Authenticator* authenticator, RootHelperOptions options);
  // Ends the checks and every worker still running: each is asked to end
  // (so that its PAM session is closed), then killed.
  ~RootHelper();
  RootHelper(const RootHelper&) = delete;
  RootHelper& operator=(const RootHelper&) = delete;

  // Answers until the front closes the channel (OK) or breaks the table
  // (Corruption): the caller then ends the front.
  torq::Status Serve();

 private:
  struct Grant {
    std::string user;
    std::chrono::steady_clock::time_point expires;
  };

  void QueueCheck(HelperMessage login);
  void RunChecks();
  HelperMessage Check(const HelperMessage& login);
  void StartWorker(const HelperMessage& request);
  void EndWorker(uint64_t worker);
  void ReapEndedWorkers();
  void Reply(const HelperMessage& reply, int fd_to_pass = -1);
  void Refuse(uint32_t request, HelperRefusal reason);

  const int channel_;
  torq::login::Authenticator* const authenticator_;
  const RootHelperOptions options_;
  std::mutex send_mutex_;

  std::mutex mutex_;  // the checks' queue and the grants
  std::condition_variable queued_;
  std::deque<HelperMessage> waiting_checks_;
  bool stopping_ = false;
  std::map<uint64_t, Grant> grants_;  // one per user: her newest login
  std::vector<std::thread> checkers_;

  // The workers, touched by Serve's thread alone.
  std::map<uint64_t, torq::ChildProcess> workers_;
  uint64_t last_worker_ = 0;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_ROOT_HELPER_H_
