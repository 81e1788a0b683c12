/*
 * Runs a login server as a root process and an unprivileged front. ServeLogins checks the setup,
 * opens the socket, a channel and a log pipe, spawns the front with its ends of them, then answers
 * the channel until it closes, while a thread copies the front's log. ServeLoginFront is the other
 * side: it reads the settings, gives up root, and only then builds the web server, whose logins
 * and workers go through the channel. The front's end closes the channel and the pipe, which lets
 * the root side finish and return the front's exit code.
 */
#include "serve/login_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <memory>
#include <thread>

#include "common/account_drop.h"
#include "common/log_line.h"
#include "common/child_process.h"
#include "common/printable.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "common/user_db.h"
#include "host/module_dir.h"
#include "login/clock.h"
#include "login/login_gate.h"
#include "login/pam_authenticator.h"
#include "serve/helper_client.h"
#include "serve/listener.h"
#include "serve/root_helper.h"
#include "serve/serve_child.h"
#include "serve/serve_http.h"
#include "serve/serve_start.h"
#include "serve/systemd_socket.h"

namespace torq {
namespace host {

const char kLoginFrontWord[] = "login-front";

namespace {

constexpr int kFrontListenFd = 3;
constexpr int kFrontChannelFd = 4;
constexpr size_t kMaxLogLineBytes = 4096;
// The variables of the server's own setup that workers take too.
const char* const kWorkerSettings[] = {"KEL_TASK_ROOT"};

// Both processes call this: root to fail early with a clear message, the front to learn whom to
// become. Only a missing account gets its own advice; other lookup errors pass through.
torq::Status FrontAccount(const ServeArgs& args, torq::SystemUser* account) {
  torq::Status s = torq::LookUpUserByName(args.front_user, account);
  if (s.code() == torq::Status::Code::kNotFound) {
    return torq::Status::NotFound("no account " + args.front_user +
                                  " for the web front: scripts/install-pam.sh makes it, or name one with --front-user");
  }
  if (s.ok() && account->uid == 0) return torq::Status::PermissionDenied("the web front's account must not be root");
  return s;
}

// Only root can check every user's password and serve her as herself; a
// password must never cross a network in the clear.
torq::Status CheckLoginSetup(const ServeArgs& args, const WebSettings& settings) {
  if (geteuid() != 0) return torq::Status::PermissionDenied("--login needs root, to check passwords and switch users");
  // A non-empty key stands for TLS here, so CommonSettings must have filled the settings first.
  if (!args.listen.IsLoopback() && settings.tls_key_pem.empty()) {
    return torq::Status::PermissionDenied("--login on " + args.listen.host +
                                          ", which is not a loopback address, needs --tls-cert and --tls-key: "
                                          "passwords must not cross a network in the clear");
  }
  return torq::Status::OK();
}

std::vector<std::string> WorkerSettings() {
  std::vector<std::string> settings;
  for (const char* name : kWorkerSettings) {
    const char* value = std::getenv(name);
    // An unset variable is left out; one set to nothing is passed on as "NAME=".
    if (value != nullptr) settings.push_back(std::string(name) + "=" + value);
  }
  return settings;
}

// The front's log reaches root's terminal only as printable text: a line
// of plain ASCII as it is, any other escaped. The front writes each line's
// priority before it (its JOURNAL_STREAM names the pipe), and the line
// keeps it here; one without is news.
void ForwardLog(int pipe) {
  std::string pending;
  char buffer[4096];
  ssize_t n;
  const auto emit = [](const std::string& line) {
    torq::LogPriority priority = torq::LogPriority::kInfo;
    std::string text = line;
    torq::SplitPriority(line, &priority, &text);
    // Tabs and other control characters count as not plain, and so do bytes from 0x80 up, whether
    // char is signed or not.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    torq::LogLine(priority, plain ? text : torq::PrintableText(text));
  };
  while ((n = read(pipe, buffer, sizeof(buffer))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    // Bounds what a front that sends no newline can make root hold. "ab\ncd" emits "ab" and keeps
    // "cd"; 9000 bytes without a newline, read 4096 at a time, go out as 4096, 4096 and, at the
    // end of the pipe, 808.
    while ((end = pending.find('\n')) != std::string::npos || pending.size() > kMaxLogLineBytes) {
      const size_t cut = end == std::string::npos ? kMaxLogLineBytes : end;
      emit(pending.substr(0, cut));
      // The newline is dropped with its line; a forced cut has none to drop, and taking one byte
      // more would lose text.
      pending.erase(0, end == std::string::npos ? cut : cut + 1);
    }
  }
  if (!pending.empty()) emit(pending);
}

torq::Status StartFront(const std::vector<std::string>& words, const torq::UniqueFd& listening,
                        const torq::UniqueFd& channel, const torq::UniqueFd& log, torq::ChildProcess* front) {
  std::vector<std::string> argv = {SiblingProgramPath(kServeProgram), kLoginFrontWord};
  argv.insert(argv.end(), words.begin(), words.end());
  torq::SpawnOptions spawn;
  // Standard error is the log pipe, so what the front prints there reaches ForwardLog. The fixed
  // numbers are what ServeLoginFront expects, and CloseFrom(5) keeps every higher descriptor of
  // root's out of the front.
  spawn.Open(STDIN_FILENO, "/dev/null", O_RDONLY)
      .Open(STDOUT_FILENO, "/dev/null", O_WRONLY)
      .Dup(log.get(), STDERR_FILENO)
      .Dup(listening.get(), kFrontListenFd)
      .Dup(channel.get(), kFrontChannelFd)
      .CloseFrom(kFrontChannelFd + 1)
      .Environment({"PATH=/usr/bin:/bin", "JOURNAL_STREAM=" + torq::StreamIdOf(log.get())})
      .NewSession()
      .DefaultSignals();
  return torq::Spawn(argv, spawn, front);
}

// Above the descriptors the front's ends are placed at, so that placing
// one never meets another.
bool MoveAbove(int lowest, torq::UniqueFd* fd) {
  // The duplicate is made before Reset closes the old descriptor. If fcntl fails, fd ends up
  // invalid.
  fd->Reset(fcntl(fd->get(), F_DUPFD_CLOEXEC, lowest));
  return fd->valid();
}

}  // namespace

int ServeLogins(const ServeArgs& args, const std::vector<std::string>& words, torq::UniqueFd listening) {
  WebSettings settings;
  torq::SystemUser front_account;
  // Each step runs only while s is OK, so the first failure is the one reported, and nothing is
  // bound before the setup has passed.
  torq::Status s = CommonSettings(args, &settings);
  if (s.ok()) s = CheckLoginSetup(args, settings);
  if (s.ok()) s = FrontAccount(args, &front_account);
  torq::login::PamOptions pam;
  if (args.pam_service) pam.service = *args.pam_service;
  if (s.ok()) s = torq::login::PamHelperBesideSelf(&pam.helper);
  if (s.ok() && access(pam.helper.c_str(), X_OK) != 0) s = torq::Status::NotFound("no password check at " + pam.helper);
  int port = args.listen.port;
  if (s.ok() && !listening.valid()) s = BindListener(args.listen, settings.listen_backlog, &listening, &port);
  if (!s.ok()) return CannotStart(s.message());
  // Root needed the key only for the check above; the front reads its own. The same size fits the
  // buffer in place, and a later test for an empty key still gives the same answer.
  settings.tls_key_pem.assign(settings.tls_key_pem.size(), '\0');

  int ends[2], log_ends[2];
  // SOCK_SEQPACKET keeps message borders and still reports when the other end is closed.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0 || pipe2(log_ends, O_CLOEXEC) != 0) {
    return CannotStart(std::string("cannot make the front's channel: ") + std::strerror(errno));
  }
  torq::UniqueFd helper_end(ends[0]), front_end(ends[1]), log_read(log_ends[0]), log_write(log_ends[1]);
  if (!MoveAbove(kFrontChannelFd + 1, &listening) || !MoveAbove(kFrontChannelFd + 1, &front_end) ||
      !MoveAbove(kFrontChannelFd + 1, &log_write)) {
    return CannotStart(std::string("cannot place the front's descriptors: ") + std::strerror(errno));
  }
  signal(SIGPIPE, SIG_IGN);
  // Before the log thread starts, since a thread inherits the signal mask of its creator. A stop
  // signal that comes early stays pending until StopOnSignal is there.
  BlockStopSignals();
  torq::ChildProcess front;
  s = StartFront(words, listening, front_end, log_write, &front);
  if (!s.ok()) return CannotStart(s.message());
  // Root keeps no network socket, and no end of the front's own.
  listening.Reset();
  // With a copy left open here, the helper would not see the channel close when the front dies,
  // and the log thread would never read the end of its pipe, so the join below would hang.
  front_end.Reset();
  log_write.Reset();
  // The thread borrows log_read's number, and no return may come before the join: destroying a
  // thread that was not joined ends the process.
  std::thread log_forwarder([fd = log_read.get()] { ForwardLog(fd); });

  const std::string address = ServedAddress(args, settings, port);
  torq::LogLine(torq::LogPriority::kInfo,
                "torq-webapi serve: logins of the system's users at " + address +
                    (args.listen.IsLoopback() ? "" : " (not only on this machine)") + "; PAM service " + pam.service +
                    ", web front as " + front_account.name);
  std::cout << address << '\n' << std::flush;
  // Connections wait in the socket's queue until the front takes them.
  NotifyReady("logins on " + args.listen.host + " port " + std::to_string(port) + ", web front as " +
              front_account.name);

  torq::login::PamAuthenticator authenticator(pam);
  RootHelperOptions options;
  options.session_program = pam.helper;
  options.pam_service = pam.service;
  options.worker_program = SiblingProgramPath(kHostProgram);
  options.module_dir = ResolveModuleDir(args.module_dir, std::getenv("TORQ_MODULE_DIR"), SelfExecutablePath());
  options.denied_users = args.denied_users;
  options.worker_settings = WorkerSettings();
  // As many as the front may keep: its workers, and a watch for each user
  // with an open event stream (at most one a stream).
  options.max_workers = static_cast<size_t>(RunnerLimits().max_workers) + FeedLimits().max_streams;
  int code = kExitStopped;
  {
    StopOnSignal stop_on_signal([&front] { front.Signal(SIGTERM); });
    RootHelper helper(helper_end.get(), &authenticator, options);
    s = helper.Serve();
    if (!s.ok()) {
      torq::LogLine(torq::LogPriority::kError,
                    "torq-webapi serve: the web front broke the helper's table (" + s.message() + "): ended");
      // The front may still be running after a broken exchange, and the Wait below would then not
      // return.
      front.Kill();
    }
    int status = 0;
    // Wait stands first so that the front is reaped even when s has failed. Its own exit code
    // counts only if both went well.
    code = front.Wait(&status).ok() && s.ok() ? torq::ExitCodeOf(status) : kExitCannotStart;
  }
  log_forwarder.join();
  return code;
}

int ServeLoginFront(ServeArgs args) {
  WebSettings settings;
  torq::SystemUser account;
  // It serves the socket it was given, wherever that listens.
  torq::Status s = ListenAddressOf(kFrontListenFd, &args.listen);
  // The key is read while root; then nothing of root is left.
  if (s.ok()) s = CommonSettings(args, &settings);
  if (s.ok()) s = FrontAccount(args, &account);
  if (s.ok() && chdir("/") != 0) s = torq::Status::IOError("cannot leave the working directory");
  // The order matters: the key and the account lookup come before root is given up, and the
  // confinement after it, as the last step before any network traffic.
  if (s.ok()) s = torq::DropToAccount(account, torq::GroupsOfAccount::kOwnOnly);
  if (s.ok()) s = torq::ConfineProcess();
  if (!s.ok()) return CannotStart("web front: " + s.message());

  signal(SIGPIPE, SIG_IGN);
  BlockStopSignals();
  // Sessions begin from the defaults, and only the idle time can be changed by an option.
  settings.sessions = torq::login::SessionOptions();
  if (args.session_idle_seconds) settings.sessions.idle_timeout = std::chrono::seconds(*args.session_idle_seconds);
  const RunnerLimits limits = LimitsOf(args);
  settings.api_workers = limits.max_children;
  // After api_workers is set, because the number of descriptors is worked out from the settings.
  RaiseDescriptorLimit(DescriptorsWanted(settings, limits));
  // Without its helper the front can check nothing: it stops.
  HelperClient helper(torq::UniqueFd(kFrontChannelFd), [] { kill(getpid(), SIGTERM); });
  torq::login::SteadyClock clock;
  torq::login::LoginPolicy policy;
  policy.denied_users = args.denied_users;
  torq::login::LoginGate gate(&helper, clock, policy);
  RequestRunner runner(&helper, limits);
  // Built last of the objects it points to, and so destroyed before the runner, the gate and the
  // helper they share.
  WebServer server(settings, &runner, &gate);
  int port = 0;
  s = server.Adopt(torq::UniqueFd(kFrontListenFd), &port);
  if (!s.ok()) return CannotStart("web front: " + s.message());
  StopOnSignal stop_on_signal([&server] { server.Stop(); });
  s = server.Serve();
  if (!s.ok()) return CannotStart(s.message());
  return kExitStopped;
}

}  // namespace host
}  // namespace torq
