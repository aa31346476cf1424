/*
 * Wraps one function-local recursive mutex; each take needs its own release on the same thread.
 */
#include <mutex>

#include <kiv/LuaLock.h>

namespace kiv {

namespace {
std::recursive_mutex& LuaMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
}  // namespace

int lock_for_Lua() {
  LuaMutex().lock();
  return 0;
}

int lock_for_Lua_release() {
  LuaMutex().unlock();
  return 0;
}

}  // namespace kiv
