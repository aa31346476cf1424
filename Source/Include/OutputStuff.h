// What the plug-in tells its host: status strings to the script's CallBack,
// error reports to standard error and the host's log, and the probe of the
// host's cancellation request.
#ifndef KIV_OUTPUTSTUFF_H
#define KIV_OUTPUTSTUFF_H

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <iostream>
#include <locale>
#include <lua.hpp>
#include <string>

#include "BoundedString.h"
#include "LuaLock.h"
#include "PluginExport.h"
#include "PluginLog.h"

namespace kiv {
// Status and chunk texts are composed in buffers of this size on the stack.
const unsigned long kStatusBufferSize = 2000;
// The status chunk as hosts have always had it composed; a text that does
// not fit into the buffer together with these is refused.
const char kStatusPrefix[] = "coroutine.resume(coroutine.create(CallBack('";
const char kStatusSuffix[] = "')))";
// What actually runs: the text goes in as a Lua string argument, never as
// source, so no text can run code of its own.
const char kStatusChunk[] = "coroutine.resume(coroutine.create(CallBack((...))))";

union SemaphoreArgument {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};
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
// the script are dropped; the stack is left as it was.
KIV_INLINE_API void LuaCallBack(lua_State* L, const char* text) {
  lock_for_Lua();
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
  if (fits && luaL_loadstring(L, kiv::kStatusChunk) == 0) {  // +1 chunk
    lua_pushstring(L, text);                                 // +1 argument
    lua_pcall(L, 1, LUA_MULTRET, 0);
  }
  lua_settop(L, top);
  lock_for_Lua_release();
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

// Whether the host has asked the running command to stop: semaphore 0 of
// the set keyed by the working directory and the process id. The request is
// consumed. The set is this user's alone (mode 0600).
KIV_INLINE_API bool Canceled() {
  const key_t key = ftok(".", getpid());
  const int id = semget(key, 1, IPC_CREAT | 0600);
  if (id == -1) return false;
  const int value = semctl(id, 0, GETVAL);
  kiv::SemaphoreArgument zero;
  zero.val = 0;
  semctl(id, 0, SETVAL, zero);
  return value != 0;
}

#endif
