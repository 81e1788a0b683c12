// Whether a worker process still runs.
#ifndef TORQ_LIVENESS_ZORVA_PROC_H_
#define TORQ_LIVENESS_ZORVA_PROC_H_

// Non-zero when a process with that id exists and is not a zombie (a process
// of another user counts as alive); zero when none does. An id of zero or
// below names no single process: it answers non-zero, so that no task is ever
// removed on a guess, and nothing is signalled.
int ZORVAProcAlive(int pid);

#endif  // TORQ_LIVENESS_ZORVA_PROC_H_
