// What the plug-in tells its host: status strings to the script's CallBack,
// error reports to standard error and the host's log, and the probe of the
// host's cancellation request.
#ifndef KIV_OUTPUTSTUFF_H
#define KIV_OUTPUTSTUFF_H

#include <boost/algorithm/string/trim.hpp>
#include <iostream>
#include <locale>
#include <lua.hpp>
#include <string>

#include "BoundedString.h"
#include "CancelProbe.h"
#include "PluginExport.h"
#include "PluginLog.h"
#include <kiv/LuaLock.h>

namespace kiv {
// Status and chunk texts are composed in buffers of this size on the stack.
const unsigned long kStatusBufferSize = 2000;
// The status chunk as hosts have always had it composed; a text that does
// not fit into the buffer together with these is refused.
const char kStatusPrefix[] = "coroutine.resume(coroutine.create(CallBack('";
const char kStatusSuffix[] = "')))";
// What actually runs: the text goes in as a Lua string argument, never as
// source, so no text can run code of its own. The names are looked up in the
// composed chunk's order; a CallBack that returns nothing (the usual case)
// skips coroutine.create, which would only raise an error to be dropped.
const char kStatusChunk[] =
    "local resume, create = coroutine.resume, coroutine.create "
    "local f = CallBack((...)) "
    "if f ~= nil then resume(create(f)) end";

// Registry key of the status chunk, compiled once for each Lua state.
inline void* StatusChunkKey() {
  static const char key = 0;
  return const_cast<char*>(&key);
}

// The protected part of a status post: the state's status chunk (compiled
// on first use) run with the text, light userdata at 1, as its argument.
// Whatever fails here raises, and the caller drops the error.
inline int RunStatusChunk(lua_State* L) {
  const char* text = static_cast<const char*>(lua_touserdata(L, 1));
  lua_pushlightuserdata(L, StatusChunkKey());  // +1
  lua_rawget(L, LUA_REGISTRYINDEX);            // -1 +1 chunk or nil
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    if (luaL_loadstring(L, kStatusChunk) != 0) return lua_error(L);  // +1 chunk
    lua_pushlightuserdata(L, StatusChunkKey());                      // +1
    lua_pushvalue(L, -2);                                            // +1
    lua_rawset(L, LUA_REGISTRYINDEX);                                // -2
  }
  // The globals of the calling thread, as for a chunk compiled there.
  lua_getfenv(L, -1);  // +1
  if (!lua_rawequal(L, -1, LUA_GLOBALSINDEX)) {
    lua_pushvalue(L, LUA_GLOBALSINDEX);  // +1
    lua_setfenv(L, -3);                  // -1
  }
  lua_pop(L, 1);            // -1 environment
  lua_pushstring(L, text);  // +1
  lua_call(L, 1, 0);        // -2
  return 0;
}
}  // namespace kiv

// "Error:" and the message (and a trimmed detail in double quotes) on
// standard error, and as an error record on the host's log.
KIV_INLINE_API std::ostream& kivError(const char* message, const char* detail) {
  if (detail == nullptr) {
    std::cerr << "Error:" << message << std::endl;
    KIV_LOG(log4cplus::ERROR_LOG_LEVEL, "Error:" << message);
  } else {
    std::string trimmed(detail);
    boost::algorithm::trim(trimmed, std::locale());
    std::cerr << "Error:" << message << " \"" << trimmed << '"' << std::endl;
    KIV_LOG(log4cplus::ERROR_LOG_LEVEL, "Error:" << message << " \"" << trimmed << '"');
  }
  std::cerr.flush();
  return std::cerr;
}

// Hands `text` to the script's global CallBack under the host's Lua lock. A
// Lua function that CallBack returns runs at once as a coroutine. Errors of
// the script, and of Lua itself (no memory), are dropped: nothing raises
// while the lock is held. The stack is left as it was.
KIV_INLINE_API void LuaCallBack(lua_State* L, const char* text) {
  kiv::lock_for_Lua();
  char chunk[kiv::kStatusBufferSize] = {};
  bool fits = true;
  kiv::strlcpy(chunk, kiv::kStatusPrefix, sizeof chunk);
  if (kiv::strlcat(chunk, text, sizeof chunk) >= sizeof chunk) {
    kivError("String too long", nullptr);
    fits = false;
  }
  if (kiv::strlcat(chunk, kiv::kStatusSuffix, sizeof chunk) >= sizeof chunk) {
    kivError("String too long", nullptr);
    fits = false;
  }
  const int top = lua_gettop(L);
  if (fits) lua_cpcall(L, kiv::RunStatusChunk, const_cast<char*>(text));  // +1 message on error
  lua_settop(L, top);
  kiv::lock_for_Lua_release();
}

namespace kiv {
inline void PostOutcome(lua_State* L, const char* name, const char* suffix, const char* reason) {
  char text[kStatusBufferSize];
  strlcpy(text, name, sizeof text);
  strlcat(text, suffix, sizeof text);
  if (reason != nullptr) {
    strlcat(text, " - ", sizeof text);
    strlcat(text, reason, sizeof text);
  }
  LuaCallBack(L, text);
}
}  // namespace kiv

KIV_INLINE_API void outOK(lua_State* L, const char* name) {
  kiv::PostOutcome(L, name, ":OK", nullptr);
}

KIV_INLINE_API void outFAIL(lua_State* L, const char* name) {
  kiv::PostOutcome(L, name, ":FAIL", nullptr);
}

KIV_INLINE_API void outFAIL(lua_State* L, const char* name, const char* reason) {
  kiv::PostOutcome(L, name, ":FAIL", reason);
}

KIV_INLINE_API void outFALSE(lua_State* L, const char* name) {
  kiv::PostOutcome(L, name, ":FALSE", nullptr);
}

// Whether the host has asked the running command to stop, the set looked up
// afresh (see CancelProbe). The request is consumed.
KIV_INLINE_API bool Canceled() { return kiv::CancelProbe().Canceled(); }

#endif
