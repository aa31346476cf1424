// How commands nest: a CallBack may run a command while the command that
// posted to it waits, down to a fixed depth, and a cancellation that any of
// them sees stops all of them. Counted per thread, where nesting happens.
#ifndef KIV_COMMANDNEST_H
#define KIV_COMMANDNEST_H

namespace kiv {

// The deepest nest that runs: a script's command and seven below it.
const int kMaxCommandDepth = 8;

// Counts a command in and returns its depth, itself included: 1 for a
// command that no other command is waiting for. Every call is matched by
// one LeaveCommand, whatever the depth.
int EnterCommand();
void LeaveCommand();

// Marks the nest that is running as cancelled; the mark goes when its
// outermost command leaves.
void CancelNest();
bool NestCanceled();

}  // namespace kiv

#endif
