// Ctrl-C, SIGTERM and SIGHUP for kivbalance: the handler only counts them
// and wakes the worker loop, which decides what the workers get.
#ifndef KIV_KIVBALANCE_INTERRUPTS_H
#define KIV_KIVBALANCE_INTERRUPTS_H

namespace kiv {

// Installs the handlers; false with errno set when that fails.
bool CatchInterrupts();

// As if signal `number` had come: standard output found closed ends the
// run as SIGPIPE ends any filter, its workers stopped first.
void Interrupt(int number);

// How many of those signals came, and the first of them (0 when none).
int InterruptCount();
int FirstInterrupt();

// Readable after each signal, for poll; DrainInterrupts empties it.
int InterruptFd();
void DrainInterrupts();

}  // namespace kiv

#endif
