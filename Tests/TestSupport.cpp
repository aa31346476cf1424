/*
 * Builds the Lua state, log capture and lock probe that the tests share. A host's state gets the
 * libraries, the handle metatable and a recording CallBack; posts then collect in a Lua table that
 * Posted() copies out. Log records take a similar path through an appender hung on the common
 * logger for the life of a LogCapture. Static objects quiet the root logger and hold the process's
 * cancellation set from start to exit.
 */
#include "TestSupport.h"

#include <dlfcn.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <kiv/BitmapHandle.h>
#include <kiv/CancelChannel.h>
#include <kiv/CommonLogger.h>
#include <kiv/LuaLock.h>

namespace kivtest {

namespace {

const char kRecordingCallBack[] =
    "posted = {}\n"
    "function CallBack(text) posted[#posted + 1] = text end\n";

class RecordingAppender : public log4cplus::Appender {
 public:
  // destructorImpl calls the virtual close(), so it must run while this class's part still exists.
  ~RecordingAppender() override { destructorImpl(); }
  void close() override {}
  std::vector<LogRecord> Records() const {
    // Records() is called directly, outside the appender's own locking, so this mutex keeps the
    // copy apart from an append on another thread.
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_records;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_records.push_back(
        {event.getLogLevel(), event.getMessage(), event.getFile(), event.getLine()});
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<LogRecord> m_records;
};

// Records nobody captures go nowhere, silently.
const bool kQuietRoot = [] {
  log4cplus::Logger::getRoot().addAppender(
      log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
  return true;
}();

// A test process makes its cancellation set at start and removes it at
// exit, as a host does; sets would otherwise pile up with every run.
struct CancelSetOwner {
  CancelSetOwner() { kiv::ClaimCancelSet(); }
  ~CancelSetOwner() { kiv::RemoveOwnCancelSets(); }
} kCancelSetOwner;

}  // namespace

LuaHost::LuaHost() : m_L(luaL_newstate()) { SetUp(); }

LuaHost::LuaHost(lua_Alloc alloc, void* data) : m_L(lua_newstate(alloc, data)) { SetUp(); }

void LuaHost::SetUp() {
  luaL_openlibs(m_L);
  kiv::NewHandleMetatable(m_L, kiv::CollectHandle);
  lua_pop(m_L, 1);
  luaL_dostring(m_L, kRecordingCallBack);
}

LuaHost::~LuaHost() { lua_close(m_L); }

// Reads from index 1 to the first nil and leaves the stack as it was.
std::vector<std::string> LuaHost::Posted() const {
  std::vector<std::string> posted;
  lua_getglobal(m_L, "posted");
  for (int i = 1;; ++i) {
    lua_rawgeti(m_L, -1, i);
    if (lua_isnil(m_L, -1)) {
      lua_pop(m_L, 1);
      break;
    }
    // Copied before the pop, since Lua may collect the string afterwards.
    posted.push_back(lua_tostring(m_L, -1));
    lua_pop(m_L, 1);
  }
  lua_pop(m_L, 1);
  return posted;
}

void LuaHost::ClearPosted() { luaL_dostring(m_L, "posted = {}"); }

void LuaHost::PushHandle(kiv::BitmapBuffer* buffer) { PushHostHandle(m_L, buffer); }

void PushHostHandle(lua_State* L, kiv::BitmapBuffer* buffer) {
  // The handle is made first: if that raises a Lua error, the buffer has not been attached.
  kiv::AttachBuffer(kiv::PushEmptyHandle(L), buffer);
}

// The error message is popped, but values that `code` returns stay on the stack, so scripts run
// between height checks should return none.
std::string LuaHost::Run(const std::string& code) {
  if (luaL_dostring(m_L, code.c_str()) == 0) return "";
  std::string message = lua_tostring(m_L, -1);
  lua_pop(m_L, 1);
  return message;
}

kiv::BitmapBuffer* HandleBuffer(lua_State* L, int index) {
  void* block = lua_touserdata(L, index);
  return block != nullptr ? static_cast<kiv::BitmapHandle*>(block)->m_buffer : nullptr;
}

namespace {

int BitmapBytes(lua_State* L) {
  kiv::BitmapBuffer* bitmap = HandleBuffer(L, 1);
  const unsigned char* pixels = bitmap->Lock(0, bitmap->Height());
  // Copies by length, zero bytes included, so the rows can be unlocked right after.
  lua_pushlstring(L, reinterpret_cast<const char*>(pixels), bitmap->ByteSize());
  bitmap->Unlock(pixels);
  return 1;
}

int BitmapGeometry(lua_State* L) {
  kiv::BitmapBuffer* bitmap = HandleBuffer(L, 1);
  lua_pushinteger(L, bitmap->Width());
  lua_pushinteger(L, bitmap->Height());
  lua_pushinteger(L, bitmap->Stride());
  lua_pushinteger(L, bitmap->Format());
  lua_pushinteger(L, bitmap->Resolution());
  return 5;
}

int RaiseCancel(lua_State*) {
  kiv::RaiseCancelRequest(1);
  return 0;
}

}  // namespace

void RegisterBitmapProbes(lua_State* L) {
  lua_register(L, "bytes", BitmapBytes);
  lua_register(L, "geometry", BitmapGeometry);
  lua_register(L, "raise_cancel", RaiseCancel);
}

// The library is never closed, so functions it registered stay mapped while a state can call them.
// Null means that the library did not open or lacks the symbol.
kiv::EntryPoint LoadPluginEntry() {
  void* library = dlopen(KIV_PLUGIN_PATH, RTLD_NOW);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<kiv::EntryPoint>(dlsym(library, kiv::kEntryPointName));
}

// Saves the old level before changing it; nested captures must end in reverse order to bring the
// first level back.
LogCapture::LogCapture(int level) : m_appender(new RecordingAppender) {
  log4cplus::Logger logger = kiv::CommonLogger();
  m_oldLevel = logger.getLogLevel();
  logger.setLogLevel(level);
  logger.addAppender(m_appender);
}

LogCapture::~LogCapture() {
  log4cplus::Logger logger = kiv::CommonLogger();
  logger.removeAppender(m_appender);
  logger.setLogLevel(m_oldLevel);
}

std::vector<LogRecord> LogCapture::Records() const {
  return static_cast<RecordingAppender*>(m_appender.get())->Records();
}

// The thread is detached because one stuck on the lock could not be joined. It releases the lock
// before reporting, so true means the probe no longer holds it; false comes after five seconds.
bool LuaLockIsFree() {
  // The promise outlives a thread that never gets the lock.
  std::shared_ptr<std::promise<void>> taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  std::thread([taken] {
    kiv::lock_for_Lua();
    kiv::lock_for_Lua_release();
    taken->set_value();
  }).detach();
  return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

}  // namespace kivtest
