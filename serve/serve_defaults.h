// The defaults of serve's settings that more than one place starts from.
#ifndef TORQ_SERVE_SERVE_DEFAULTS_H_
#define TORQ_SERVE_SERVE_DEFAULTS_H_

namespace torq {
namespace host {

// Worker processes of one user at most (--workers).
constexpr int kDefaultWorkersPerUser = 8;

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_SERVE_DEFAULTS_H_
