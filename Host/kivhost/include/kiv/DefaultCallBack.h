// The CallBack that kivhost defines before a script runs.
#ifndef KIV_KIVHOST_DEFAULTCALLBACK_H
#define KIV_KIVHOST_DEFAULTCALLBACK_H

#include <lua.hpp>

namespace kiv {

// CallBack(text): on a terminal, progress strings ("<name>:%<n>") draw a
// one-line bar that the command's outcome string closes; elsewhere progress
// strings are dropped and every other string is one line on standard error.
int host_CallBack(lua_State* L);

}  // namespace kiv

#endif
