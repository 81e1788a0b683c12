#include "serve/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "common/installed_paths.h"
#include "common/log_line.h"
#include "common/options.h"
#include "host/module_dir.h"
#include "login/clock.h"
#include "login/login_gate.h"
#include "login/pam_authenticator.h"
#include "serve/config_file.h"
#include "serve/machine_size.h"
#include "serve/serve_args.h"
#include "serve/serve_child.h"
#include "serve/serve_http.h"
#include "serve/serve_user.h"
#include "serve/systemd_socket.h"
#include "serve/tls_files.h"
#include "serve/token.h"

namespace torq {
namespace host {

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;

int CannotStart(const std::string& why) {
  torq::LogLine(torq::LogPriority::kError, "torq-webapi serve: " + why);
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
          NotifyStopping();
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

// Every connection is a descriptor: the soft limit goes as high as the
// hard one allows, up to what the server may hold open.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The settings that do not depend on who is served.
torq::Status CommonSettings(const ServeArgs& args, WebSettings* settings) {
  settings->listen = args.listen;
  settings->server_names = args.server_names;
  settings->access_log = args.access_log;
  if (!args.tls_cert.has_value()) return torq::Status::OK();
  return ReadTlsFiles(*args.tls_cert, *args.tls_key, &settings->tls_cert_pem, &settings->tls_key_pem);
}

std::string Scheme(const WebSettings& settings) { return settings.tls_key_pem.empty() ? "http://" : "https://"; }

// Everything a server needs besides its settings, for as long as it runs.
struct Served {
  WebSettings settings;
  std::unique_ptr<TokenFile> token_file;  // a token server's
  torq::login::SteadyClock clock;
  std::unique_ptr<torq::login::PamAuthenticator> pam;  // a login server's
  std::unique_ptr<torq::login::LoginGate> gate;
};

torq::Status PrepareTokenServer(const ServeArgs& args, Served* served) {
  ServedUser user;
  torq::Status s = SelectServedUser(getuid(), args.user, &user);
  if (!s.ok()) return s;
  s = TokenFile::Open(user, args.new_token, &served->token_file);
  if (!s.ok()) return torq::Status::IOError("cannot keep the access token: " + s.message());
  served->settings.token = served->token_file->token();
  served->settings.user = user.name;
  return torq::Status::OK();
}

// Only root can check every user's password and serve her as herself; a
// password must never cross a network in the clear.
torq::Status PrepareLoginServer(const ServeArgs& args, Served* served) {
  if (geteuid() != 0) return torq::Status::PermissionDenied("--login needs root, to check passwords and switch users");
  if (!args.listen.IsLoopback() && served->settings.tls_key_pem.empty()) {
    return torq::Status::PermissionDenied("--login on " + args.listen.host +
                                          ", which is not a loopback address, needs --tls-cert and --tls-key: "
                                          "passwords must not cross a network in the clear");
  }
  torq::login::PamOptions pam;
  if (args.pam_service) pam.service = *args.pam_service;
  torq::Status s = torq::login::PamHelperBesideSelf(&pam.helper);
  if (!s.ok()) return s;
  if (access(pam.helper.c_str(), X_OK) != 0) return torq::Status::NotFound("no password check at " + pam.helper);
  torq::login::LoginPolicy policy;
  policy.denied_users = args.denied_users;
  served->pam = std::make_unique<torq::login::PamAuthenticator>(pam);
  served->gate = std::make_unique<torq::login::LoginGate>(served->pam.get(), served->clock, policy);
  torq::login::SessionOptions& sessions = served->settings.sessions;
  sessions = torq::login::SessionOptions();
  if (args.session_idle_seconds) sessions.idle_timeout = std::chrono::seconds(*args.session_idle_seconds);
  return torq::Status::OK();
}

void PrintStart(const ServeArgs& args, const Served& served, int port) {
  // As a browser writes it: no port when it is the scheme's default.
  const bool tls = !served.settings.tls_key_pem.empty();
  const bool default_port = port == (tls ? 443 : 80);
  const std::string address =
      Scheme(served.settings) + args.listen.UrlHost() + (default_port ? "" : ":" + std::to_string(port)) + "/";
  const char* reach = args.listen.IsLoopback() ? "" : " (not only on this machine)";
  if (served.gate != nullptr) {
    torq::LogLine(torq::LogPriority::kInfo,
                  "torq-webapi serve: logins of the system's users at " + address + reach + "; PAM service " +
                      args.pam_service.value_or(torq::login::PamOptions().service) + ", sessions idle " +
                      std::to_string(served.settings.sessions.idle_timeout.count()) + " s at most");
    std::cout << address << '\n' << std::flush;
    return;
  }
  // The one line of a start: where, for whom, and where the token is kept.
  torq::LogLine(torq::LogPriority::kInfo, "torq-webapi serve: serving " + served.settings.user + " at " + address +
                                              reach + "; access token " +
                                              (served.token_file->reused() ? "kept" : "new") + " in " +
                                              served.token_file->path());
  std::cout << address << "?token=" << served.token_file->token() << '\n' << std::flush;
}

// Under socket activation the socket of torq-webapi.socket is served, and
// its address stands in for --listen.
torq::Status TakeSocket(ServeArgs* args, std::optional<HandedSocket>* handed) {
  torq::Status s = TakeHandedSocket(handed);
  if (!s.ok() || !handed->has_value()) return s;
  const ListenAddress& socket = (*handed)->address;
  if (args->listen.host != socket.host || args->listen.port != socket.port) {
    torq::LogLine(torq::LogPriority::kWarning,
                  "torq-webapi serve: listening on " + socket.host + " port " + std::to_string(socket.port) +
                      ", the socket systemd handed over, not on " + args->listen.host + " port " +
                      std::to_string(args->listen.port) + " (ListenStream= of torq-webapi.socket decides)");
  }
  args->listen = socket;
  return torq::Status::OK();
}

int Serve(ServeArgs args) {
  std::optional<HandedSocket> handed;
  torq::Status s = TakeSocket(&args, &handed);
  if (!s.ok()) return CannotStart(s.message());
  Served served;
  s = CommonSettings(args, &served.settings);
  if (s.ok()) s = args.login ? PrepareLoginServer(args, &served) : PrepareTokenServer(args, &served);
  if (!s.ok()) return CannotStart(s.message());

  // A child that dies before it has read its request must not take the
  // server with it.
  signal(SIGPIPE, SIG_IGN);
  BlockStopSignals();
  RunnerLimits limits;
  limits.time_limit = std::chrono::seconds(args.request_timeout_seconds);
  limits.workers_per_user = args.workers_per_user;
  // A request is work for a processor: as many run at once as there are,
  // and as many wait for a worker on the HTTP side.
  limits.max_children = std::max(2, UsableProcessors());
  served.settings.api_workers = limits.max_children;
  limits.idle_worker_memory =
      args.worker_memory_mib > 0 ? args.worker_memory_mib << 20 : std::max<uint64_t>(64u << 20, PhysicalMemoryBytes() / 4);
  const std::string module_dir =
      ResolveModuleDir(args.module_dir, std::getenv("TORQ_MODULE_DIR"), SelfExecutablePath());
  RequestRunner runner(SiblingProgramPath(kHostProgram), module_dir, limits);
  served.settings.store_watch_program = SiblingProgramPath(kStoreWatchProgram);
  // Each worker and each store watch holds two descriptors of the server.
  RaiseDescriptorLimit(served.settings.max_connections + 2 * limits.max_workers + 2 * served.settings.feed.max_streams +
                       256);
  WebServer server(served.settings, &runner, served.gate.get());
  int port = 0;
  s = handed.has_value() ? server.Adopt(std::move(handed->fd), &port) : server.Bind(&port);
  if (!s.ok()) return CannotStart(s.message());
  PrintStart(args, served, port);
  StopOnSignal stop_on_signal(&server);
  const std::string whom = args.login ? "logins" : "user " + served.settings.user;
  s = server.Serve([&] { NotifyReady("serving " + whom + " on " + args.listen.host + " port " + std::to_string(port)); });
  if (!s.ok()) return CannotStart(s.message());
  return kExitStopped;
}

// The named settings file, or an installed login server's own; a default
// file that is not there holds no settings.
torq::Status ApplySettingsFile(const std::set<std::string>& named, ServeArgs* args) {
  std::string path;
  if (args->config_file.has_value()) {
    path = *args->config_file;
  } else if (args->login && torq::IsInstalled(torq::InstallLayout::Built(), torq::SelfExecutablePath())) {
    path = torq::InstallLayout::Built().config_file;
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return torq::Status::OK();
  } else {
    return torq::Status::OK();
  }
  std::vector<ConfigSetting> settings;
  torq::Status s = ReadConfigFile(path, &settings);
  if (!s.ok()) return s;
  return ApplyConfigSettings(path, settings, named, args);
}

int UsageError(const std::string& why) {
  torq::LogLine(torq::LogPriority::kError, torq::UsageLine("torq-webapi serve", why));
  return kExitUsage;
}

}  // namespace

int ServeCommand(const std::vector<std::string>& words) {
  ServeArgs args;
  std::set<std::string> named;
  torq::Status s = ReadServeOptions(words, &args, &named);
  if (!s.ok()) return UsageError(s.message());
  if (args.help) {
    std::cout << kServeUsage;
    return kExitStopped;
  }
  // A wrong setting is a usage error too: starting again mends nothing.
  s = ApplySettingsFile(named, &args);
  if (!s.ok()) {
    torq::LogLine(torq::LogPriority::kError, "torq-webapi serve: " + s.message());
    return kExitUsage;
  }
  s = CheckServeArgs(args, named);
  if (!s.ok()) return UsageError(s.message());
  return Serve(std::move(args));
}

}  // namespace host
}  // namespace torq
