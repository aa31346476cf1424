#include <pthread.h>

#include <cstring>

#include <kiv/SignalWatcher.h>
#include <kiv/WatchedCalls.h>

namespace kiv {

namespace {

// The upvalue of a wrapper: the function it wraps.
const int kFunction = 1;

// Calls the wrapped function with the wrapper's arguments, protected, so
// that what `after` undoes is undone whatever happens; then passes on its
// results or its error.
int CallWrapped(lua_State* L, void (*before)(), void (*after)()) {
  const int count = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(kFunction));  // +1
  lua_insert(L, 1);
  before();
  const int status = lua_pcall(L, count, LUA_MULTRET, 0);  // -(count+1) +results
  after();
  if (status == 0) return lua_gettop(L);
  // Called from C, the function has neither a name nor a caller with a line
  // for its argument errors: they get the wrapper's, as if it had been
  // called directly.
  const char* message = lua_tostring(L, -1);
  if (message != nullptr && std::strncmp(message, "bad argument #", 14) == 0) {
    const char* unnamed = std::strstr(message, " to '?'");
    lua_Debug call;
    const bool named = unnamed != nullptr && lua_getstack(L, 0, &call) != 0 &&
                       lua_getinfo(L, "n", &call) != 0 && call.name != nullptr;
    luaL_where(L, 1);  // +1
    if (named) {
      lua_pushlstring(L, message, unnamed - message);       // +1
      lua_pushfstring(L, " to '%s'", call.name);            // +1
      lua_pushstring(L, unnamed + std::strlen(" to '?'"));  // +1
    } else {
      lua_pushvalue(L, -2);  // +1
    }
    lua_concat(L, named ? 4 : 2);  // -n +1
  }
  return lua_error(L);
}

int watched_command(lua_State* L) { return CallWrapped(L, NoteCommandStart, NoteCommandEnd); }

sigset_t g_spawnMask;

void UnblockForChild() {
  const sigset_t ending = EndingSignals();
  pthread_sigmask(SIG_UNBLOCK, &ending, &g_spawnMask);
}

void BlockAfterChild() { pthread_sigmask(SIG_SETMASK, &g_spawnMask, nullptr); }

int watched_program(lua_State* L) { return CallWrapped(L, UnblockForChild, BlockAfterChild); }

// Replaces the function at key -1 of the table at `table` with a wrapper
// around it; the key is popped (-1).
void Wrap(lua_State* L, int table, lua_CFunction wrapper) {
  lua_pushvalue(L, -1);             // +1 key
  lua_rawget(L, table);             // -1 +1 function
  lua_pushcclosure(L, wrapper, 1);  // -1 +1
  lua_rawset(L, table);             // -2
}

}  // namespace

void RememberGlobals(lua_State* L) {
  lua_newtable(L);  // +1
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, -4);
  }
}

void WatchNewCommands(lua_State* L) {
  const int copy = lua_gettop(L);
  lua_newtable(L);  // +1 the new commands' names
  const int names = copy + 1;
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
    const bool command = lua_type(L, -2) == LUA_TSTRING && lua_iscfunction(L, -1);
    lua_pushvalue(L, -2);  // +1 key
    lua_rawget(L, copy);   // -1 +1 what it was
    const bool isNew = command && !lua_rawequal(L, -1, -2);
    lua_pop(L, 1);
    if (isNew) {
      lua_pushvalue(L, -2);
      lua_rawseti(L, names, static_cast<int>(lua_objlen(L, names)) + 1);
    }
    lua_pop(L, 1);
  }
  // Not while traversing: setting fields during lua_next is undefined.
  for (int i = 1; i <= static_cast<int>(lua_objlen(L, names)); ++i) {
    lua_rawgeti(L, names, i);  // +1
    Wrap(L, LUA_GLOBALSINDEX, watched_command);
  }
  lua_pop(L, 2);
}

void WatchProgramStarts(lua_State* L) {
  const struct {
    const char* library;
    const char* function;
  } starters[] = {{"os", "execute"}, {"io", "popen"}};
  for (const auto& starter : starters) {
    lua_getglobal(L, starter.library);  // +1
    if (lua_istable(L, -1)) {
      lua_pushstring(L, starter.function);  // +1
      lua_pushvalue(L, -1);
      lua_rawget(L, -3);
      const bool present = lua_isfunction(L, -1);
      lua_pop(L, 1);
      if (present) {
        Wrap(L, lua_gettop(L) - 1, watched_program);
      } else {
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }
}

}  // namespace kiv
