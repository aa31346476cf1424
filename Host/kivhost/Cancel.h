// The host's side of cancellation: the System V semaphore that the plug-in
// probes between bands, raised by RaiseCancel and by Ctrl-C (SignalWatcher.h).
#ifndef KIV_KIVHOST_CANCEL_H
#define KIV_KIVHOST_CANCEL_H

#include <lua.hpp>

namespace kiv {

// Sets semaphore 0 of this process's set (key ftok(".", getpid()), created
// with mode 0600 when missing). False with errno set when that fails.
bool SetCancelRequest(int value);

// Removes the semaphore sets this process used; for the end of the run.
void RemoveCancelSets();

// RaiseCancel([value]): the script's way to do what Ctrl-C does.
int l_RaiseCancel(lua_State* L);

}  // namespace kiv

#endif
