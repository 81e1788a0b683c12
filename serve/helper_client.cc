/*
 * Turns messages on one channel into blocking calls that several threads can make at once. Check
 * and Launch hand a request to Ask, which numbers it, parks a pointer to the caller's Answer in
 * waiting_, sends and sleeps; ReadReplies, on its own thread, matches a reply by number, fills
 * that Answer and wakes the sleepers. Launch presents the grant that Check stored, so a login has
 * to come first. mutex_ guards the shared state and send_mutex_ the sending; no thread holds both.
 */
#include "serve/helper_client.h"

#include <sys/socket.h>

namespace torq {
namespace host {

namespace {

// The helper's own limit on a password check, with room to answer.
constexpr std::chrono::milliseconds kCheckPatience{15000};
constexpr std::chrono::milliseconds kStartPatience{10000};

class HelperWorker : public WorkerHandle {
 public:
  HelperWorker(HelperClient* client, uint64_t worker, pid_t session)
      : client_(client), worker_(worker), session_(session) {}
  // A sound worker ends at the end of its input; the helper reaps it.
  void Kill() override { client_->EndWorker(worker_); }
  // The helper started it in a PAM session of its own, whose process is
  // its parent: their memory is seen together.
  pid_t pid() const override { return session_; }

 private:
  HelperClient* client_;
  uint64_t worker_;
  pid_t session_;
};

}  // namespace

HelperClient::HelperClient(torq::UniqueFd channel, std::function<void()> on_end)
    : channel_(std::move(channel)), on_end_(std::move(on_end)) {
  reader_ = std::thread([this] { ReadReplies(); });
}

HelperClient::~HelperClient() {
  // Wakes the reader; the helper sees the end of the channel.
  shutdown(channel_.get(), SHUT_RDWR);
  // ReadReplies calls on_end_ before it returns, so the callback can run during destruction. It
  // must not destroy this client itself: join would then wait for its own thread.
  reader_.join();
}

torq::Status HelperClient::Check(const std::string& user, const torq::login::Secret& password,
                                 const std::string& peer) {
  // DecodeFields enforces the same bounds; a longer field would make the packet malformed and cost
  // the front its helper, not just this login.
  if (user.size() > kMaxHelperUserBytes || peer.size() > kMaxHelperPeerBytes ||
      password.size() > kMaxHelperPasswordBytes) {
    return torq::Status::PermissionDenied("user name or password that no account can have");
  }
  HelperMessage request;
  request.type = HelperMessageType::kLogin;
  request.user = user;
  request.peer = peer;
  request.password = torq::login::Secret(password.view());
  Answer answer;
  torq::Status s = Ask(std::move(request), kCheckPatience, &answer);
  if (!s.ok()) return s;
  if (answer.reply.type == HelperMessageType::kLoggedIn) {
    std::lock_guard<std::mutex> lock(mutex_);
    grants_[user] = answer.reply.grant;
    return torq::Status::OK();
  }
  if (answer.reply.type != HelperMessageType::kRefused) return torq::Status::IOError("the helper answered amiss");
  switch (answer.reply.reason) {
    case HelperRefusal::kDenied:
      return torq::Status::PermissionDenied("refused by the login helper");
    case HelperRefusal::kBusy:
      return torq::Status::Busy("the login helper is busy");
    case HelperRefusal::kFailed:
      break;
  }
  return torq::Status::IOError("the login helper could not check the password");
}

torq::Status HelperClient::Launch(const std::string& user, torq::UniqueFd* channel,
                                  std::unique_ptr<WorkerHandle>* handle) {
  HelperMessage request;
  request.type = HelperMessageType::kStartWorker;
  {
    // The lock ends with this block because Ask takes mutex_ itself, and one thread must not lock
    // a std::mutex twice.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto grant = grants_.find(user);
    if (grant == grants_.end()) return torq::Status::PermissionDenied("no login of " + user);
    request.grant = grant->second;
  }
  Answer answer;
  torq::Status s = Ask(std::move(request), kStartPatience, &answer);
  if (!s.ok()) return s;
  // Whatever the reason for a refusal, it becomes Busy here, with `channel` and `handle` left
  // untouched. A worker reply with pid 0 gives a handle whose pid() is -1.
  if (answer.reply.type != HelperMessageType::kWorker) return torq::Status::Busy("the helper started no worker");
  *channel = std::move(answer.passed);
  *handle = std::make_unique<HelperWorker>(this, answer.reply.worker,
                                           answer.reply.pid > 0 ? static_cast<pid_t>(answer.reply.pid) : -1);
  return torq::Status::OK();
}

void HelperClient::EndWorker(uint64_t worker) {
  HelperMessage request;
  request.type = HelperMessageType::kEndWorker;
  request.worker = worker;
  std::lock_guard<std::mutex> lock(send_mutex_);
  SendHelperMessage(channel_.get(), request);
}

torq::Status HelperClient::Ask(HelperMessage request, std::chrono::milliseconds patience, Answer* answer) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ended_) return torq::Status::IOError("the login helper is gone");
  request.request = ++last_request_;
  const uint32_t number = request.request;
  // Registered before the send: a quick reply would otherwise find no entry and be dropped, and
  // the caller would wait out its patience.
  waiting_[number] = answer;
  // Sending may block, and ReadReplies needs mutex_ to deliver answers to other callers meanwhile.
  lock.unlock();
  torq::Status s;
  {
    std::lock_guard<std::mutex> send(send_mutex_);
    s = SendHelperMessage(channel_.get(), request);
  }
  lock.lock();
  if (s.ok() && !answered_.wait_for(lock, patience, [&] { return answer->done || ended_; })) {
    s = torq::Status::Busy("the login helper did not answer in time");
  }
  // `answer` points into the caller's stack, so it has to leave waiting_ under the lock before
  // this returns, after a timeout or failed send too; otherwise a late reply would be written to a
  // dead object.
  waiting_.erase(number);
  if (s.ok() && !answer->done) s = torq::Status::IOError("the login helper is gone");
  return s;
}

void HelperClient::ReadReplies() {
  for (;;) {
    HelperMessage reply;
    torq::UniqueFd passed;
    // A malformed packet ends the loop for good, just as the end of the channel does.
    if (!ReceiveHelperMessage(channel_.get(), HelperReader::kFront, &reply, &passed).ok()) break;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto waiting = waiting_.find(reply.request);
    // A reply that came after its asker gave up is dropped, its socket too.
    if (waiting == waiting_.end()) continue;
    waiting->second->reply = std::move(reply);
    waiting->second->passed = std::move(passed);
    waiting->second->done = true;
    answered_.notify_all();
  }
  {
    // Set under the lock so that an asker cannot test ended_, miss the notify and then sleep its
    // whole patience.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  answered_.notify_all();
  on_end_();
}

}  // namespace host
}  // namespace torq
