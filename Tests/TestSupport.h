// Fixtures shared by the tests: a real Lua state set up as a host sets it
// up, the plug-in loaded the way a host loads it, and captured log records.
#ifndef KIV_TESTS_TESTSUPPORT_H
#define KIV_TESTS_TESTSUPPORT_H

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

#include "PluginEntry.h"
#include <kiv/BitmapBuffer.h>

namespace kivtest {

// A Lua state with the standard libraries, the host's "LBitmap" metatable
// (whose __gc deletes the buffer) and a CallBack that records every string
// it receives in the global table `posted`.
class LuaHost {
 public:
  LuaHost();
  // The same with a state that allocates through `alloc`.
  LuaHost(lua_Alloc alloc, void* data);
  ~LuaHost();
  LuaHost(const LuaHost&) = delete;
  LuaHost& operator=(const LuaHost&) = delete;

  lua_State* L() const { return m_L; }
  // Strings CallBack received since the last Clear().
  std::vector<std::string> Posted() const;
  void ClearPosted();
  // Pushes a host-made handle that owns `buffer` (may be null).
  void PushHandle(kiv::BitmapBuffer* buffer);
  // Runs `code`; returns the error message, or "" when it ran.
  std::string Run(const std::string& code);

 private:
  void SetUp();

  lua_State* m_L;
};

// Pushes a host-made handle that owns `buffer` (may be null): pushed empty,
// given the metatable, then the buffer attached (+1).
void PushHostHandle(lua_State* L, kiv::BitmapBuffer* buffer);

// The buffer inside the handle at `index`, or null.
kiv::BitmapBuffer* HandleBuffer(lua_State* L, int index);

// Globals the command tests share: bytes(handle), every stored byte,
// padding included; geometry(handle), width, height, stride, format and
// resolution; raise_cancel(), the host's cancellation request raised.
void RegisterBitmapProbes(lua_State* L);

// The plug-in's entry point, from the library opened with dlopen.
kiv::EntryPoint LoadPluginEntry();

struct LogRecord {
  int level;
  std::string message;
  std::string file;
  int line;
};

// Keeps the records written to the host's common logger while it lives,
// with the logger's level set to `level`.
class LogCapture {
 public:
  explicit LogCapture(int level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<LogRecord> Records() const;

 private:
  log4cplus::SharedAppenderPtr m_appender;
  int m_oldLevel;
};

// Whether another thread can take the host's Lua lock now (within seconds).
bool LuaLockIsFree();

}  // namespace kivtest

#endif
