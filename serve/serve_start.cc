#include "serve/serve_start.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include "common/log_line.h"
#include "serve/machine_size.h"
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
  // As a browser writes it: no port when it is the scheme's default.
  const bool tls = !settings.tls_key_pem.empty();
  const bool default_port = port == (tls ? 443 : 80);
  return (tls ? "https://" : "http://") + args.listen.UrlHost() + (default_port ? "" : ":" + std::to_string(port)) +
         "/";
}

RunnerLimits LimitsOf(const ServeArgs& args) {
  RunnerLimits limits;
  limits.time_limit = std::chrono::seconds(args.request_timeout_seconds);
  limits.workers_per_user = args.workers_per_user;
  // A request is work for a processor: as many run at once as there are,
  // and as many wait for a worker on the HTTP side.
  limits.max_children = std::max(2, UsableProcessors());
  limits.idle_worker_memory = args.worker_memory_mib > 0 ? args.worker_memory_mib << 20
                                                         : std::max<uint64_t>(64u << 20, PhysicalMemoryBytes() / 4);
  return limits;
}

rlim_t DescriptorsWanted(const WebSettings& settings, const RunnerLimits& limits) {
  // Each worker and each store watch holds two descriptors of the server.
  return settings.max_connections + 2 * limits.max_workers + 2 * settings.feed.max_streams + 256;
}

}  // namespace host
}  // namespace torq
