// The web front's end of the root helper's table: password checks and
// workers of the users who logged in, asked of the helper and never done
// here, since the front runs as an account of its own without privileges.
#ifndef TORQ_SERVE_HELPER_CLIENT_H_
#define TORQ_SERVE_HELPER_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/status.h"
#include "common/unique_fd.h"
#include "login/authenticator.h"
#include "serve/helper_table.h"
#include "serve/worker_launcher.h"

namespace torq {
namespace host {

class HelperClient : public torq::login::Authenticator, public WorkerLauncher {
 public:
  // `on_end` runs once, on the reading thread, when the helper is gone:
  // the front can do nothing more then.
  HelperClient(torq::UniqueFd channel, std::function<void()> on_end);
  // Every worker handle it gave is gone before it.
  ~HelperClient() override;
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // The helper's password check; an accepted login's grant is kept for
  // the user's workers.
  torq::Status Check(const std::string& user, const torq::login::Secret& password,
                     const std::string& peer) override;
  // A worker of a user whose login the helper accepted.
  torq::Status Launch(const std::string& user, torq::UniqueFd* channel,
                      std::unique_ptr<WorkerHandle>* handle) override;
  // Asks the helper to kill one of the workers it started.
  void EndWorker(uint64_t worker);

 private:
  struct Answer {
    bool done = false;
    HelperMessage reply;
    torq::UniqueFd passed;
  };

  torq::Status Ask(HelperMessage request, std::chrono::milliseconds patience, Answer* answer);
  void ReadReplies();

  torq::UniqueFd channel_;
  std::function<void()> on_end_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<uint32_t, Answer*> waiting_;
  uint32_t last_request_ = 0;
  bool ended_ = false;
  std::map<std::string, uint64_t> grants_;  // each user's newest login
  std::mutex send_mutex_;
  std::thread reader_;
};

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_HELPER_CLIENT_H_
