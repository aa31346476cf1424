/*
 * Counts the depth and holds the cancel mark per thread.
 */
#include "CommandNest.h"

namespace kiv {

namespace {
thread_local int t_depth = 0;
thread_local bool t_canceled = false;
}  // namespace

int EnterCommand() { return ++t_depth; }

void LeaveCommand() {
  if (--t_depth == 0) t_canceled = false;
}

void CancelNest() {
  // Set at depth 0, the mark would cancel the next nest.
  if (t_depth > 0) t_canceled = true;
}

bool NestCanceled() { return t_canceled; }

}  // namespace kiv
