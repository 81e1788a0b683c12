#include "serve/root_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/random_token.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "login/login_gate.h"
#include "serve/request_process.h"
#include "serve/worker_launcher.h"

namespace torq {
namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// How often ended workers are reaped while the front is quiet.
constexpr int kReapEveryMs = 500;
// How long the workers have to end once asked, when the front is gone.
constexpr std::chrono::seconds kWorkersEndWait{1};

uint64_t NewGrant() {
  std::string hex;
  if (!torq::RandomHex(8, &hex).ok()) return 0;
  return std::strtoull(hex.c_str(), nullptr, 16);
}

// Where a name the front gave is judged: a login name, not denied, and not
// of an account of uid 0. A name no account has goes to PAM all the same,
// which refuses it as it refuses a wrong password.
bool MayTry(const std::string& user, const std::vector<std::string>& denied) {
  if (!torq::login::IsLoginName(user) || user == "root") return false;
  if (std::find(denied.begin(), denied.end(), user) != denied.end()) return false;
  torq::SystemUser account;
  return !torq::LookUpUserByName(user, &account).ok() || account.uid != 0;
}

// A worker's user: one that may try, with an account.
bool MayHaveWorker(const std::string& user, const std::vector<std::string>& denied) {
  torq::SystemUser account;
  return MayTry(user, denied) && torq::LookUpUserByName(user, &account).ok();
}

}  // namespace

RootHelper::RootHelper(int channel, torq::login::Authenticator* authenticator, RootHelperOptions options)
    : channel_(channel), authenticator_(authenticator), options_(std::move(options)) {
  for (int i = 0; i < options_.max_checks; ++i) checkers_.emplace_back([this] { RunChecks(); });
}

RootHelper::~RootHelper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_checks_.clear();
  }
  queued_.notify_all();
  for (std::thread& checker : checkers_) checker.join();
  for (auto& worker : workers_) worker.second.Signal(SIGTERM);
  const Clock::time_point deadline = Clock::now() + kWorkersEndWait;
  int status = 0;
  for (auto& worker : workers_) worker.second.WaitUntil(deadline, &status);
  // Each worker still there is killed with its session as it goes.
}

torq::Status RootHelper::Serve() {
  for (;;) {
    pollfd fd = {channel_, POLLIN, 0};
    const int rc = poll(&fd, 1, kReapEveryMs);
    ReapEndedWorkers();
    if (rc <= 0) continue;
    HelperMessage message;
    torq::UniqueFd passed;
    const torq::Status s = ReceiveHelperMessage(channel_, HelperReader::kHelper, &message, &passed);
    if (s.code() == torq::Status::Code::kNotFound) return torq::Status::OK();
    if (!s.ok()) return s;
    switch (message.type) {
      case HelperMessageType::kLogin:
        QueueCheck(std::move(message));
        break;
      case HelperMessageType::kStartWorker:
        StartWorker(message);
        break;
      case HelperMessageType::kEndWorker:
        EndWorker(message.worker);
        break;
      default:
        return torq::Status::Corruption("a message the helper does not take");
    }
  }
}

void RootHelper::QueueCheck(HelperMessage login) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_checks_.size() < options_.max_waiting_checks) {
      waiting_checks_.push_back(std::move(login));
      queued_.notify_one();
      return;
    }
  }
  Refuse(login.request, HelperRefusal::kBusy);
}

void RootHelper::RunChecks() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    queued_.wait(lock, [this] { return stopping_ || !waiting_checks_.empty(); });
    if (stopping_) return;
    HelperMessage login = std::move(waiting_checks_.front());
    waiting_checks_.pop_front();
    lock.unlock();
    Reply(Check(login));
  }
}

HelperMessage RootHelper::Check(const HelperMessage& login) {
  HelperMessage reply;
  reply.type = HelperMessageType::kRefused;
  reply.request = login.request;
  if (!MayTry(login.user, options_.denied_users)) return reply;
  const torq::Status s = authenticator_->Check(login.user, login.password, login.peer);
  if (!s.ok()) {
    reply.reason = s.code() == torq::Status::Code::kPermissionDenied ? HelperRefusal::kDenied
                   : s.code() == torq::Status::Code::kBusy           ? HelperRefusal::kBusy
                                                                     : HelperRefusal::kFailed;
    return reply;
  }
  const uint64_t grant = NewGrant();
  if (grant == 0) {
    reply.reason = HelperRefusal::kFailed;
    return reply;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Her newest login replaces the one before: one grant per account.
  for (auto it = grants_.begin(); it != grants_.end();) {
    it = it->second.user == login.user || it->second.expires < Clock::now() ? grants_.erase(it) : std::next(it);
  }
  grants_[grant] = Grant{login.user, Clock::now() + options_.grant_lifetime};
  reply.type = HelperMessageType::kLoggedIn;
  reply.grant = grant;
  return reply;
}

void RootHelper::StartWorker(const HelperMessage& request) {
  std::string user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto grant = grants_.find(request.grant);
    if (grant != grants_.end() && grant->second.expires >= Clock::now()) user = grant->second.user;
  }
  // The account is looked at again: it may have changed since the login.
  if (user.empty() || !MayHaveWorker(user, options_.denied_users)) {
    return Refuse(request.request, HelperRefusal::kDenied);
  }
  if (workers_.size() >= options_.max_workers) return Refuse(request.request, HelperRefusal::kBusy);
  torq::UniqueFd ours, theirs;
  if (!MakeWorkerSocketPair(&ours, &theirs).ok()) return Refuse(request.request, HelperRefusal::kFailed);
  // A session of its own and no descriptor of ours: nothing reaches the
  // terminal or the files of the root that started the server. The PAM
  // session gives it the account's variables and limits.
  torq::SpawnOptions spawn;
  spawn.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
      .Open(STDOUT_FILENO, "/dev/null", O_WRONLY)
      .Open(STDERR_FILENO, "/dev/null", O_WRONLY)
      .Dup(theirs.get(), kChildReplyFd)
      .CloseFrom(kChildReplyFd + 1)
      .Environment(options_.worker_settings)
      .NewSession()
      .DefaultSignals();
  torq::ChildProcess worker;
  if (!torq::Spawn({options_.session_program, "--session", options_.pam_service, user, options_.worker_program,
                    "run-worker", "--module-dir", options_.module_dir, "--user", user},
                   spawn, &worker)
           .ok()) {
    return Refuse(request.request, HelperRefusal::kFailed);
  }
  theirs.Reset();
  HelperMessage reply;
  reply.type = HelperMessageType::kWorker;
  reply.request = request.request;
  reply.worker = ++last_worker_;
  reply.pid = static_cast<uint32_t>(worker.pid());
  workers_.emplace(reply.worker, std::move(worker));
  Reply(reply, ours.get());
}

void RootHelper::EndWorker(uint64_t worker) {
  const auto found = workers_.find(worker);
  if (found != workers_.end()) workers_.erase(found);  // killed with its session
}

void RootHelper::ReapEndedWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    it = HasEnded(&it->second) ? workers_.erase(it) : std::next(it);
  }
}

void RootHelper::Reply(const HelperMessage& reply, int fd_to_pass) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  // A front that stopped reading is ending: Serve sees the end of the channel.
  SendHelperMessage(channel_, reply, fd_to_pass);
}

void RootHelper::Refuse(uint32_t request, HelperRefusal reason) {
  HelperMessage reply;
  reply.type = HelperMessageType::kRefused;
  reply.request = request;
  reply.reason = reason;
  Reply(reply);
}

}  // namespace host
}  // namespace torq
