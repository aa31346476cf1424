// Globals whose calls the signal watcher must know about, wrapped: the
// plug-in's commands (so that a SIGINT knows a command runs) and the
// standard functions that start programs (which must start them with the
// signals the watcher takes unblocked).
#ifndef KIV_KIVHOST_WATCHEDCALLS_H
#define KIV_KIVHOST_WATCHEDCALLS_H

#include <lua.hpp>

namespace kiv {

// Pushes a copy of the globals, for WatchNewCommands (+1).
void RememberGlobals(lua_State* L);

// Wraps every C function global that is new since RememberGlobals, the
// plug-in's commands, and pops the copy (-1).
void WatchNewCommands(lua_State* L);

// Wraps os.execute and io.popen.
void WatchProgramStarts(lua_State* L);

}  // namespace kiv

#endif
