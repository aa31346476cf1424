/*
 * Gives scripts a function that sets this process's cancel semaphore to a value, 1 by default, and
 * returns true, or nil and a message.
 */
#include <cerrno>
#include <cstring>

#include <kiv/Cancel.h>
#include <kiv/CancelChannel.h>

namespace kiv {

namespace {

// The largest value a System V semaphore holds (SEMVMX).
const int kMaxSemaphoreValue = 32767;

}  // namespace

const char* CancelFailure(int error) {
  if (error == EPERM) return "the set with this process's key is not this user's alone";
  return std::strerror(error);
}

int host_RaiseCancel(lua_State* L) {
  const lua_Integer value = luaL_optinteger(L, 1, 1);
  luaL_argcheck(L, value >= 0 && value <= kMaxSemaphoreValue, 1, "out of range");
  if (!RaiseCancelRequest(static_cast<int>(value))) {
    // Saved at once, because the Lua calls that follow may change errno before it is read.
    const int error = errno;
    lua_pushnil(L);
    lua_pushfstring(L, "cannot raise the cancel semaphore: %s", CancelFailure(error));
    return 2;
  }
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace kiv
