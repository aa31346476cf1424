#include "Cancel.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

// The largest value a System V semaphore holds (SEMVMX).
const int kMaxSemaphoreValue = 32767;

union SemaphoreArgument {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// The set the host last raised, which may be keyed by an earlier working
// directory than the one at exit.
std::atomic<int> g_usedSet(-1);

int CancelKey() { return ftok(".", getpid()); }

void RemoveSet(int id) {
  SemaphoreArgument unused;
  unused.val = 0;
  semctl(id, 0, IPC_RMID, unused);
}

}  // namespace

bool SetCancelRequest(int value) {
  const int id = semget(CancelKey(), 1, IPC_CREAT | 0600);
  if (id == -1) return false;
  g_usedSet.store(id);
  SemaphoreArgument argument;
  argument.val = value;
  return semctl(id, 0, SETVAL, argument) != -1;
}

void RemoveCancelSets() {
  const int current = semget(CancelKey(), 1, 0);
  if (current != -1) RemoveSet(current);
  const int used = g_usedSet.exchange(-1);
  if (used != -1 && used != current) RemoveSet(used);
}

int l_RaiseCancel(lua_State* L) {
  const lua_Integer value = luaL_optinteger(L, 1, 1);
  luaL_argcheck(L, value >= 0 && value <= kMaxSemaphoreValue, 1, "out of range");
  if (!SetCancelRequest(static_cast<int>(value))) {
    lua_pushnil(L);
    lua_pushfstring(L, "cannot raise the cancel semaphore: %s", std::strerror(errno));
    return 2;
  }
  lua_pushboolean(L, 1);
  return 1;
}

}  // namespace kiv
