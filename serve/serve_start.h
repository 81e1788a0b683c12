// What every kind of `serve` does as it starts: its settings, its stop
// signals and its limits. Private to serve/.
#ifndef TORQ_SERVE_SERVE_START_H_
#define TORQ_SERVE_SERVE_START_H_

#include <sys/resource.h>

#include <functional>
#include <string>
#include <thread>

#include "common/status.h"
#include "serve/serve_args.h"
#include "serve/serve_http.h"

namespace torq {
namespace host {

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;

int CannotStart(const std::string& why);

// SIGINT and SIGTERM stop the server. They are blocked before any thread
// starts, so that every thread inherits the mask, and one thread of their
// own takes them (StopOnSignal).
void BlockStopSignals();

// Runs `stop` on the first SIGINT or SIGTERM, on a thread of its own.
class StopOnSignal {
 public:
  explicit StopOnSignal(std::function<void()> stop);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  std::thread waiter_;
};

// Every connection is a descriptor: the soft limit goes as high as the
// hard one allows, up to what the server may hold open.
void RaiseDescriptorLimit(rlim_t wanted);

// The settings that do not depend on who is served; the key is read here.
torq::Status CommonSettings(const ServeArgs& args, WebSettings* settings);

// http(s)://HOST:PORT/
std::string ServedAddress(const ServeArgs& args, const WebSettings& settings, int port);

// The request limits of the options and of this machine.
RunnerLimits LimitsOf(const ServeArgs& args);

// Descriptors the server may hold open: connections, workers, watches.
rlim_t DescriptorsWanted(const WebSettings& settings, const RunnerLimits& limits);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SERVE_START_H_
