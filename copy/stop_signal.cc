/*
 * Keeps the number of the first stop signal in a flag that the copy polls through StopSignal().
 */
#include "copy/stop_signal.h"

#include <signal.h>

#include <initializer_list>

namespace torq {
namespace copy {

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void NoteStopSignal(int signal_number) {
  // Zero means none yet; a later signal does not replace the first, so the exit status stays
  // stable.
  if (g_stop_signal == 0) g_stop_signal = signal_number;
}

}  // namespace

void CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

int StopSignal() { return g_stop_signal; }

}  // namespace copy
}  // namespace torq
