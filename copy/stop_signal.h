// SIGTERM, SIGINT and SIGHUP ask a copy to stop cleanly: the handler only
// notes the signal, and the copy looks at it between pieces of work.
#ifndef TORQ_COPY_STOP_SIGNAL_H_
#define TORQ_COPY_STOP_SIGNAL_H_

namespace torq {
namespace copy {

// Installs the handlers (without SA_RESTART, so a wait returns early).
void CatchStopSignals();
// The first stop signal received, 0 while none was.
int StopSignal();

}  // namespace copy
}  // namespace torq

#endif  // TORQ_COPY_STOP_SIGNAL_H_
