#include "serve/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "host/module_dir.h"
#include "serve/serve_args.h"
#include "serve/serve_child.h"
#include "serve/serve_http.h"
#include "serve/serve_user.h"
#include "serve/token.h"

namespace TORQ {

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;

int CannotStart(const std::string& why) {
  std::cerr << "torq-webapi serve: " << why << '\n';
  return kExitCannotStart;
}

sigset_t StopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// SIGINT and SIGTERM stop the server. They are blocked before any thread
// starts, so that every thread inherits the mask, and one thread of their
// own takes them and may then call into the server.
void BlockStopSignals() {
  const sigset_t signals = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

class StopOnSignal {
 public:
  explicit StopOnSignal(WebServer* server)
      : waiter_([server] {
          const sigset_t signals = StopSignalSet();
          int signal = 0;
          sigwait(&signals, &signal);
          server->Stop();
        }) {}
  ~StopOnSignal() {
    // Wakes the waiter when the server stopped on its own; a signal left
    // pending is harmless, since it stays blocked.
    kill(getpid(), SIGTERM);
    waiter_.join();
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  std::thread waiter_;
};

std::string ServedUrl(const ListenAddress& listen, int port, const std::string& token) {
  return "http://" + listen.UrlHost() + ":" + std::to_string(port) + "/?token=" + token;
}

// Every connection is a descriptor: the soft limit goes as high as the
// hard one allows, up to what the server may hold open.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

WebSettings SettingsFor(const ServeArgs& args, const TokenFile& token_file, const ServedUser& user) {
  WebSettings settings;
  settings.listen = args.listen;
  settings.server_names = args.server_names;
  settings.token = token_file.token();
  settings.user = user.name;
  settings.access_log = args.access_log;
  return settings;
}

int Serve(const ServeArgs& args) {
  ServedUser user;
  torq::Status s = SelectServedUser(getuid(), args.user, &user);
  if (!s.ok()) return CannotStart(s.message());
  std::unique_ptr<TokenFile> token_file;
  s = TokenFile::Open(user, args.new_token, &token_file);
  if (!s.ok()) return CannotStart("cannot keep the access token: " + s.message());

  // A child that dies before it has read its request must not take the
  // server with it.
  signal(SIGPIPE, SIG_IGN);
  BlockStopSignals();
  RunnerLimits limits;
  limits.time_limit = std::chrono::seconds(args.request_timeout_seconds);
  limits.workers_per_user = args.workers_per_user;
  limits.max_workers = std::max(limits.max_children, 2 * args.workers_per_user);
  const std::string module_dir =
      ResolveModuleDir(args.module_dir, std::getenv("TORQ_MODULE_DIR"), SelfExecutablePath());
  RequestRunner runner(SiblingProgramPath(kHostProgram), module_dir, limits);
  const WebSettings settings = SettingsFor(args, *token_file, user);
  RaiseDescriptorLimit(settings.max_connections + 256);
  WebServer server(settings, &runner);
  int port = 0;
  s = server.Bind(&port);
  if (!s.ok()) return CannotStart(s.message());

  // The one line of a start: where, for whom, and where the token is kept.
  std::cerr << "torq-webapi serve: serving " << user.name << " at http://" << args.listen.UrlHost() << ":" << port
            << "/" << (args.listen.IsLoopback() ? "" : " (not only on this machine)") << "; access token "
            << (token_file->reused() ? "kept" : "new") << " in " << token_file->path() << '\n';
  std::cout << ServedUrl(args.listen, port, token_file->token()) << '\n' << std::flush;
  StopOnSignal stop_on_signal(&server);
  s = server.Serve();
  if (!s.ok()) return CannotStart(s.message());
  return kExitStopped;
}

}  // namespace

int ServeCommand(const std::vector<std::string>& words) {
  ServeArgs args;
  torq::Status s = ParseServeArgs(words, &args);
  if (!s.ok()) {
    std::cerr << "torq-webapi serve: " << s.message() << '\n' << kServeUsage;
    return kExitUsage;
  }
  if (args.help) {
    std::cout << kServeUsage;
    return kExitStopped;
  }
  return Serve(args);
}

}  // namespace TORQ
