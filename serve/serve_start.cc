#include "serve/serve_start.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include "common/log_line.h"
#include "serve/systemd_socket.h"
#include "serve/tls_files.h"

namespace torq {
namespace host {

namespace {

sigset_t StopSignalSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

int CannotStart(const std::string& why) {
  torq::LogLine(torq::LogPriority::kError, "torq-webapi serve: " + why);
  return kExitCannotStart;
}

void BlockStopSignals() {
  const sigset_t signals = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopOnSignal::StopOnSignal(std::function<void()> stop)
    : waiter_([stop = std::move(stop)] {
        const sigset_t signals = StopSignalSet();
        int signal = 0;
        sigwait(&signals, &signal);
        NotifyStopping();
        stop();
      }) {}

StopOnSignal::~StopOnSignal() {
  // Wakes the waiter when the server stopped on its own; a signal left
  // pending is harmless, since it stays blocked.
  kill(getpid(), SIGTERM);
  waiter_.join();
}

void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

torq::Status CommonSettings(const ServeArgs& args, WebSettings* settings) {
  settings->listen = args.listen;
  settings->server_names = args.server_names;
  settings->access_log = args.access_log;
  if (!args.tls_cert.has_value()) return torq::Status::OK();
  return ReadTlsFiles(*args.tls_cert, *args.tls_key, &settings->tls_cert_pem, &settings->tls_key_pem);
}

std::string ServedAddress(const ServeArgs& args, const WebSettings& settings, int port) {
  return (settings.tls_key_pem.empty() ? "http://" : "https://") + args.listen.UrlHost() + ":" +
         std::to_string(port) + "/";
}

RunnerLimits LimitsOf(const ServeArgs& args) {
  RunnerLimits limits;
  limits.time_limit = std::chrono::seconds(args.request_timeout_seconds);
  limits.workers_per_user = args.workers_per_user;
  limits.max_workers = std::max(limits.max_children, 2 * args.workers_per_user);
  return limits;
}

}  // namespace host
}  // namespace torq
