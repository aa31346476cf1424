// RaiseCancel, the script's way to do what Ctrl-C does (SignalWatcher.h):
// raise the cancellation request of CancelChannel.h.
#ifndef KIV_KIVHOST_CANCEL_H
#define KIV_KIVHOST_CANCEL_H

#include <lua.hpp>

namespace kiv {

// Why raising the request failed, from the errno it left.
const char* CancelFailure(int error);

// RaiseCancel([value]) -> true, or nil and a message.
int host_RaiseCancel(lua_State* L);

}  // namespace kiv

#endif
