#include "serve/serve_worker.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "common/log_line.h"
#include "common/user_db.h"
#include "host/dispatch.h"
#include "host/host_errors.h"
#include "host/login_user.h"
#include "host/module_dir.h"
#include "host/module_loader.h"
#include "host/reply.h"
#include "serve/frame.h"
#include "serve/request_process.h"
#include "serve/serve_child.h"
#include "taskstore/kel_task.h"
#include "wfm/wfm.h"

namespace torq {
namespace host {

namespace {

constexpr size_t kTrimAfterReplyBytes = 1u << 20;

class Worker {
 public:
  Worker(std::string module_dir, std::string user) : module_dir_(std::move(module_dir)), user_(std::move(user)) {}

  // Loads the modules, then becomes the user. A worker that cannot become
  // the user serves one request only, as a child of its own would: the
  // module's own switch then fails and answers why.
  void Start() {
    registry_.LoadDirectoryLogging(module_dir_);
    const torq::Status selected = SelectLoginUser(getuid() == 0, CallerName(), user_, &login_user_);
    refused_ = selected.ok() ? 0 : LoginRefusalCode(selected);
    switched_ = refused_ == 0 && WfmLibUGIDSet(0, login_user_.c_str()) == 0;
  }

  // The reply text; true while it may serve another request.
  bool ServeOne(const std::string& text, std::string* reply) {
    ChildRequest request;
    bool go_on = switched_;
    Json::Value answer;
    if (!DecodeChildRequest(text, &request).ok()) {
      answer = ErrorReply(kHostMalformedRequest);
    } else if (request.api == kWatchStoreApi && request.user == user_ && switched_) {
      BecomeStoreWatch();
      answer = ErrorReply(kHostModuleFailed);  // it could not
      go_on = false;
    } else if (request.user != user_ || (switched_ && !StillTheAccount())) {
      // The server keeps users apart; a request of another user is a fault.
      // So is one for the name once it names another account (removed and
      // made again): this process is the old one's.
      answer = ErrorReply(kHostNotPermitted);
      go_on = false;
    } else if (refused_ != 0) {
      answer = ErrorReply(refused_);
    } else {
      answer = DispatchKeepingMask(request);
    }
    *reply = WriteReply(answer);
    return go_on;
  }

 private:
  bool StillTheAccount() const {
    torq::SystemUser account;
    return torq::LookUpUserByName(user_, &account).ok() && account.uid == getuid();
  }

  // Modules restore the mask they change; the worker does too, since the
  // next request of this process must find it as the first one did.
  Json::Value DispatchKeepingMask(const ChildRequest& request) {
    const mode_t mask = umask(0);
    umask(mask);
    Json::Value reply = Dispatch(registry_, request.api, request.version, request.method, login_user_, request.params);
    umask(mask);
    return reply;
  }

  // The server asks this worker to watch its user's store for her event
  // streams: the same process, switched already, runs torq-store-watch on
  // the same channel (its input and its output). Returns only if the
  // program could not be run.
  void BecomeStoreWatch() {
    const std::string program = SiblingProgramPath(kStoreWatchProgram);
    if (program.empty() || dup2(kChildReplyFd, STDIN_FILENO) < 0 || fcntl(kChildReplyFd, F_SETFD, 0) != 0) return;
    const char* argv[] = {program.c_str(), "--user", login_user_.c_str(), nullptr};
    execv(program.c_str(), const_cast<char* const*>(argv));
    torq::LogLine(torq::LogPriority::kError, "torq-webapi: cannot run " + program);
  }

  const std::string module_dir_;
  const std::string user_;
  ModuleRegistry registry_;
  std::string login_user_;
  int refused_ = 0;
  bool switched_ = false;
};

}  // namespace

int RunWorkerCommand(const std::vector<std::string>& words) {
  if (words.size() != 4 || words[0] != "--module-dir" || words[2] != "--user") {
    torq::LogLine(torq::LogPriority::kError,
                  "torq-webapi: run-worker is started by serve: run-worker --module-dir DIR --user NAME");
    return 2;
  }
  if (!PrepareRequestProcess("run-worker")) return 2;
  // The user's store stays open from one request to the next.
  setenv(KEL::kKeepStoreOpenVariable, "1", 1);
  Worker worker(words[1], words[3]);
  worker.Start();
  for (;;) {
    std::string text, reply;
    const torq::Status s = ReadFrame(kChildReplyFd, kMaxRequestFrameBytes, &text);
    if (s.code() == torq::Status::Code::kNotFound) return 0;
    if (!s.ok()) return 1;
    const bool go_on = worker.ServeOne(text, &reply);
    if (!WriteReplyFrame(kChildReplyFd, go_on ? kWorkerGoesOn : kWorkerEnds, reply).ok()) return 1;
    // A large reply leaves a large heap behind; an idle worker gives it back.
    if (reply.size() > kTrimAfterReplyBytes) malloc_trim(0);
    if (!go_on) return 0;
  }
}

}  // namespace host
}  // namespace torq
