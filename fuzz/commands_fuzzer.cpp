// Decodes its input into script calls of ColorCorrection and GetAutoColor on
// bitmaps of fuzzed geometry, with fuzzed offset tables and argument lists,
// cancellations, allocations that fail, and a CallBack that errs, yields,
// collects garbage, calls __gc on foreign values or on the source, or runs
// commands nested to beyond their depth, and checks what must hold after
// every call: one outcome string (none on an argument error), the source
// unchanged and alive unless released, the output equal to a plain
// reference, no rows left locked, the Lua lock free and the stack as it was.
#include <fuzzer/FuzzedDataProvider.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <lua.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CommandNest.h"
#include "FuzzSupport.h"
#include "PluginEntry.h"
#include "ReferenceModel.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/BitmapHandle.h>
#include <kiv/CancelChannel.h>
#include <kiv/CommonLogger.h>
#include <kiv/LuaLock.h>

namespace {

const char kForeignMetatable[] = "fuzz.Other";
const std::size_t kMaxPool = 6;
// Nested commands that one call's CallBack may start, so that a nest of
// tall bitmaps (fifty posts each) stays small.
const int kMaxNestedCalls = 48;
const char kNestedTooDeeply[] = "commands nested too deeply";

using kivfuzz::BudgetedAllocation;
using kivfuzz::Check;
using kivfuzz::CheckLuaLockIsFree;
using kivfuzz::Fail;
using kivfuzz::g_budget;

// What one input's run knows between Lua and C.
struct RunState {
  std::vector<std::string> posted;
  // The strings of each nested level, innermost last.
  std::vector<std::vector<std::string>> nestedPosted;
  int depth = 0;
  int nestLimit = 1;
  int nestedCalls = 0;
  std::vector<unsigned char> actions;
  std::size_t nextAction = 0;
  bool cancelRaised = false;
  const kiv::BitmapBuffer* callSource = nullptr;
  bool releasing = false;
  bool released = false;
  bool releasedAtProgress = false;
  std::vector<const kiv::BitmapBuffer*> freed;
};
RunState* g_run = nullptr;

int HandleGc(lua_State* L) {
  kiv::BitmapHandle* handle = kiv::ToBitmapHandle(L, 1);
  if (handle == nullptr) return 0;
  if (handle->m_buffer != nullptr && handle->m_buffer == g_run->callSource && !g_run->releasing) {
    Fail("the source bitmap was collected while the command ran");
  }
  g_run->freed.push_back(handle->m_buffer);
  return kiv::CollectHandle(L);
}

// record(text) -> what CallBack does next. Nested levels start one more
// level below at each post, down to the nest limit.
int Record(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  if (g_run->depth > 0) {
    g_run->nestedPosted.back().push_back(text);
    if (g_run->depth >= g_run->nestLimit || g_run->nestedCalls >= kMaxNestedCalls) return 0;
    lua_pushinteger(L, 8);
    return 1;
  }
  g_run->posted.push_back(text);
  int action = 0;
  if (g_run->nextAction < g_run->actions.size()) action = g_run->actions[g_run->nextAction++];
  lua_pushinteger(L, action);
  return 1;
}

int g_poolRef = LUA_NOREF;
// A weak table whose first entry is the handle of the running call's source.
int g_sourceRef = LUA_NOREF;

// nested(): GetAutoColor on the first pooled bitmap from inside CallBack,
// while the command that posted is between bands. Each level is checked
// against its depth in the nest.
int Nested(lua_State* L) {
  const int top = lua_gettop(L);
  lua_getglobal(L, "GetAutoColor");              // +1
  lua_rawgeti(L, LUA_REGISTRYINDEX, g_poolRef);  // +1 pool
  lua_rawgeti(L, -1, 1);                         // +1 handle or nil
  lua_remove(L, -2);                             // -1 pool
  const bool handle = lua_isuserdata(L, -1) != 0;
  ++g_run->nestedCalls;
  g_run->nestedPosted.emplace_back();
  ++g_run->depth;
  const int level = g_run->depth + 1;        // the command's depth, the outer call's being 1
  const int status = lua_pcall(L, 1, 1, 0);  // -2 +1
  --g_run->depth;
  const std::vector<std::string> posted = g_run->nestedPosted.back();
  g_run->nestedPosted.pop_back();
  int outcomes = 0;
  for (const std::string& text : posted) {
    if (text.find(":%") == std::string::npos) ++outcomes;
  }
  if (handle && !g_budget.refused) {
    if (level <= kiv::kMaxCommandDepth) {
      Check(status == 0 && outcomes == 1, "a nested GetAutoColor did not end with one outcome");
    } else if (level == kiv::kMaxCommandDepth + 1) {
      Check(status == 0 && posted.size() == 1 &&
                posted[0] == std::string("GetAutoColor:FAIL - ") + kNestedTooDeeply,
            "a command nested too deeply was not refused");
    } else {
      const char* message = lua_tostring(L, -1);
      Check(status != 0 && message != nullptr && std::strstr(message, kNestedTooDeeply) &&
                posted.empty(),
            "a command called during a refusal did not raise");
    }
  }
  lua_settop(L, top);
  return 0;
}

// misuse(): __gc of the handles' metatable on values that are no live
// handles, one of them the size of a record and holding a pooled bitmap;
// none of them may be freed or written.
int Misuse(lua_State* L) {
  luaL_getmetatable(L, kiv::kBitmapMetatable);  // +1 metatable
  const int metatable = lua_gettop(L);
  lua_getfield(L, metatable, "__gc");  // +1
  const int gc = lua_gettop(L);
  lua_getglobal(L, "io");         // +1
  lua_getfield(L, -1, "stdout");  // +1 a userdata of another kind
  lua_newuserdata(L, 0);          // +1 an empty proxy
  lua_newuserdata(L, 0);          // +1 an empty proxy with the metatable
  lua_pushvalue(L, metatable);    // +1
  lua_setmetatable(L, -2);        // -1
  kiv::BitmapHandle* impostor =   // +1 a record that does not name itself
      static_cast<kiv::BitmapHandle*>(lua_newuserdata(L, sizeof(kiv::BitmapHandle)));
  lua_rawgeti(L, LUA_REGISTRYINDEX, g_poolRef);  // +1 pool
  lua_rawgeti(L, -1, 1);                         // +1 handle or nil
  kiv::BitmapHandle* pooled = kiv::ToBitmapHandle(L, -1);
  impostor->m_buffer = pooled != nullptr ? pooled->m_buffer : nullptr;
  impostor->m_self = 0;
  lua_pop(L, 2);                // -2 handle and pool
  lua_pushvalue(L, metatable);  // +1
  lua_setmetatable(L, -2);      // -1
  const int last = lua_gettop(L);
  for (int value = gc + 2; value <= last; ++value) {
    lua_pushvalue(L, gc);
    lua_pushvalue(L, value);
    Check(lua_pcall(L, 1, 0, 0) == 0 || g_budget.refused, "__gc raised on a foreign value");
    lua_settop(L, last);
  }
  lua_getglobal(L, "getmetatable");  // +1
  lua_pushvalue(L, -2);              // +1
  lua_call(L, 1, 1);                 // -2 +1
  const char* name = lua_tostring(L, -1);
  Check((name != nullptr && std::strcmp(name, kiv::kBitmapMetatable) == 0) || g_budget.refused,
        "getmetatable hands the handles' metatable to scripts");
  lua_settop(L, metatable - 1);
  return 0;
}

// release(text): __gc on the running call's source, as a script may call it
// through the debug library.
int Release(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  if (g_run->callSource == nullptr || g_run->released) return 0;
  const int top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, g_sourceRef);  // +1 weak table
  lua_rawgeti(L, -1, 1);                           // +1 source handle
  luaL_getmetatable(L, kiv::kBitmapMetatable);     // +1
  lua_getfield(L, -1, "__gc");                     // +1
  lua_pushvalue(L, -3);                            // +1
  g_run->releasing = true;
  const int status = lua_pcall(L, 1, 0, 0);  // -2
  g_run->releasing = false;
  lua_settop(L, top);
  if (status != 0) {
    // Only when the call itself could not be made.
    Check(g_budget.refused, "__gc raised on the source");
    return 0;
  }
  g_run->released = true;
  g_run->releasedAtProgress = std::strstr(text, ":%") != nullptr;
  return 0;
}

int RaiseCancel(lua_State*) {
  kiv::RaiseCancelRequest(1);
  g_run->cancelRaised = true;
  return 0;
}

const char kCallBack[] =
    "local record, raise, nested, misuse, release = ...\n"
    "function CallBack(text)\n"
    "  local action = record(text)\n"
    "  if action == 1 then error('callback failed')\n"
    "  elseif action == 2 then collectgarbage()\n"
    "  elseif action == 3 then coroutine.yield(text)\n"
    "  elseif action == 4 then\n"
    "    return function() collectgarbage(); coroutine.yield(); error('late') end\n"
    "  elseif action == 5 then raise()\n"
    "  elseif action == 6 then return 42\n"
    "  elseif action == 7 then collectgarbage('step', 1); return collectgarbage\n"
    "  elseif action == 8 then nested()\n"
    "  elseif action == 9 then misuse()\n"
    "  elseif action == 10 then release(text)\n"
    "  end\n"
    "end\n";

void PushHandle(lua_State* L, kiv::BitmapBuffer* buffer) {
  kiv::AttachBuffer(kiv::PushEmptyHandle(L), buffer);
}

lua_State* NewState() {
  lua_State* L = lua_newstate(BudgetedAllocation, nullptr);
  luaL_openlibs(L);
  kiv::NewHandleMetatable(L, HandleGc);
  lua_pop(L, 1);
  luaL_newmetatable(L, kForeignMetatable);
  lua_pop(L, 1);
  if (luaL_loadstring(L, kCallBack) != 0) Fail("the CallBack chunk does not load");
  lua_pushcfunction(L, Record);
  lua_pushcfunction(L, RaiseCancel);
  lua_pushcfunction(L, Nested);
  lua_pushcfunction(L, Misuse);
  lua_pushcfunction(L, Release);
  if (lua_pcall(L, 5, 0, 0) != 0) Fail("the CallBack chunk does not run");
  register_in_engine(L);
  return L;
}

// Pool of handles, kept in a table in the registry so that Lua holds them.
struct PoolEntry {
  kiv::BitmapBuffer* buffer;  // null for a handle without a buffer
  bool held;                  // still referenced from the pool table
};

void PushPoolHandle(lua_State* L, std::size_t index) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, g_poolRef);     // +1 pool
  lua_rawgeti(L, -1, static_cast<int>(index + 1));  // +1 handle
  lua_remove(L, -2);                                // -1 pool
}

void SetPoolSlot(lua_State* L, std::size_t index, bool clear) {
  // The value to store is on top when not clearing; popped.
  lua_rawgeti(L, LUA_REGISTRYINDEX, g_poolRef);  // +1 pool
  if (clear)
    lua_pushnil(L);
  else
    lua_pushvalue(L, -2);
  lua_rawseti(L, -2, static_cast<int>(index + 1));  // -1
  lua_pop(L, clear ? 1 : 2);
}

kiv::BitmapBuffer* NewBitmap(FuzzedDataProvider& in) {
  const kivfuzz::Geometry g = kivfuzz::ReadGeometry(in, 9, 24, 80);
  const int format = g.format;
  const unsigned width = g.width, height = g.height, stride = g.stride;
  const int resolution = in.ConsumeIntegral<int>();
  kiv::BitmapBuffer* bitmap =
      new kiv::BitmapBuffer(width, height, stride, static_cast<ImageFormat>(format), resolution,
                            in.ConsumeIntegral<int>(), nullptr, false);
  unsigned char* pixels = bitmap->Lock(0, height);
  Check(pixels != nullptr, "a new bitmap locks");
  std::uint32_t state = in.ConsumeIntegral<std::uint32_t>() | 1u;
  const bool extremes = in.ConsumeBool();
  for (std::uint64_t i = 0; i < bitmap->ByteSize(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    pixels[i] = extremes ? ((state >> 28) & 1 ? 255 : state >> 30) : state >> 24;
  }
  bitmap->Unlock(pixels);
  return bitmap;
}

// One value of an offsets table, with what the command should read from it.
struct TableValue {
  enum Kind { NUMBER, NUMERIC_STRING, TEXT, BOOLEAN, TABLE } kind;
  double number;
  std::string text;
};

TableValue MakeValue(FuzzedDataProvider& in) {
  TableValue value = {TableValue::NUMBER, 0.0, ""};
  const int choice = in.ConsumeIntegralInRange(0, 15);
  const int whole = in.ConsumeIntegralInRange(-300, 300);
  char buffer[64];
  if (choice < 8) {
    value.number = whole;
  } else if (choice == 8) {
    value.number = whole + in.ConsumeIntegralInRange(-99, 99) / 100.0;
  } else if (choice == 9) {
    const double specials[] = {1e12, -1e12,    2147483648.0, -2147483649.0,
                               4e9,  HUGE_VAL, -HUGE_VAL,    std::nan("")};
    value.number = specials[in.ConsumeIntegralInRange(0, 7)];
  } else if (choice <= 11) {
    value.kind = TableValue::NUMERIC_STRING;
    value.number = whole;
    if (choice == 10) {
      std::snprintf(buffer, sizeof buffer, " %d ", whole);
    } else {
      std::snprintf(buffer, sizeof buffer, "%d.5", whole);
      value.number = whole < 0 ? whole - 0.5 : whole + 0.5;
    }
    value.text = buffer;
  } else if (choice == 12) {
    value.kind = TableValue::TEXT;
    const char* texts[] = {"", "red", "12x", "0x", "--1", "1e"};
    value.text = texts[in.ConsumeIntegralInRange(0, 5)];
  } else if (choice == 13) {
    value.kind = TableValue::BOOLEAN;
  } else {
    value.kind = TableValue::TABLE;
  }
  return value;
}

void PushValue(lua_State* L, const TableValue& value) {
  switch (value.kind) {
    case TableValue::NUMBER: lua_pushnumber(L, value.number); break;
    case TableValue::NUMERIC_STRING:
    case TableValue::TEXT: lua_pushstring(L, value.text.c_str()); break;
    case TableValue::BOOLEAN: lua_pushboolean(L, 1); break;
    case TableValue::TABLE: lua_newtable(L); break;
  }
}

// The offset a number stands for: truncated, saturated, clamped.
int OffsetOf(double number) {
  if (number != number) return 0;
  if (number >= 100.0) return 100;
  if (number <= -100.0) return -100;
  return static_cast<int>(number);
}

enum Outcome { ARGUMENT_ERROR, OUTCOME_OK, OUTCOME_FAIL, OUTCOME_ONLY_RGB, OUTCOME_FALSE };

const char* OutcomeText(Outcome outcome) {
  switch (outcome) {
    case OUTCOME_OK: return ":OK";
    case OUTCOME_FAIL: return ":FAIL";
    case OUTCOME_ONLY_RGB: return ":FAIL - Only RGB images supported.";
    case OUTCOME_FALSE: return ":FALSE";
    default: return "";
  }
}

// What an argument slot holds.
enum ArgumentKind {
  ARG_POOL,
  ARG_NO_BUFFER,
  ARG_FOREIGN,
  ARG_LIGHT,
  ARG_NUMBER,
  ARG_NIL,
  ARG_TEXT,
  ARG_PROXY  // an empty userdata that a script gave the handles' metatable
};

struct Call {
  bool correction;  // ColorCorrection, else GetAutoColor
  ArgumentKind bitmapKind;
  std::size_t poolIndex;
  bool hasBitmapSlot;
  bool hasTable;     // an offsets table is passed
  bool swapped;      // table and bitmap in the wrong order
  bool tableIsAuto;  // the last GetAutoColor result is passed
  std::vector<TableValue> values;
  bool stringKeys;
  int junkBelow;
  int cancel;
  bool preLock;
  bool dropReference;
  bool onThread;
  long allocations;  // allowed during the call, or -1 for all
  int nestLimit;     // levels that nested commands reach below the call
};

struct Session {
  lua_State* L;
  std::vector<PoolEntry> pool;
  std::size_t nextReuse = 0;
  bool haveAuto = false;
  int autoOffsets[3] = {0, 0, 0};
};

void AddToPool(Session& s, lua_State* L, kiv::BitmapBuffer* buffer) {
  // The new handle is on top of L; popped.
  std::size_t slot = s.pool.size();
  if (slot == kMaxPool) {
    slot = s.nextReuse++ % kMaxPool;
  } else {
    s.pool.push_back(PoolEntry());
  }
  SetPoolSlot(L, slot, false);
  s.pool[slot] = {buffer, true};
}

Call ReadCall(FuzzedDataProvider& in, const Session& s) {
  Call call;
  call.correction = in.ConsumeBool();
  const int kind = in.ConsumeIntegralInRange(0, 16);
  call.bitmapKind = kind < 10 ? ARG_POOL : static_cast<ArgumentKind>(kind - 9);
  call.poolIndex = in.ConsumeIntegralInRange<std::size_t>(0, kMaxPool - 1);
  if (call.bitmapKind == ARG_POOL &&
      (call.poolIndex >= s.pool.size() || !s.pool[call.poolIndex].held)) {
    call.bitmapKind = ARG_NIL;
  }
  call.hasBitmapSlot = in.ConsumeIntegralInRange(0, 15) != 0;
  call.hasTable = call.correction ? in.ConsumeIntegralInRange(0, 15) != 0
                                  : in.ConsumeIntegralInRange(0, 15) == 0;
  call.swapped = in.ConsumeIntegralInRange(0, 15) == 0;
  call.tableIsAuto = s.haveAuto && in.ConsumeIntegralInRange(0, 3) == 0;
  const int count = in.ConsumeIntegralInRange(0, 7);
  const int entries = count < 4 ? 3 : count - 4 < 3 ? count - 4 : in.ConsumeIntegralInRange(4, 6);
  for (int i = 0; i < entries; ++i) call.values.push_back(MakeValue(in));
  call.stringKeys = in.ConsumeIntegralInRange(0, 7) == 0;
  call.junkBelow = in.ConsumeIntegralInRange(0, 2);
  const int cancel = in.ConsumeIntegralInRange(0, 11);
  call.cancel = cancel < 9 ? 0 : cancel - 8;
  call.preLock = in.ConsumeIntegralInRange(0, 15) == 0;
  call.dropReference = in.ConsumeIntegralInRange(0, 3) == 0;
  call.onThread = in.ConsumeIntegralInRange(0, 7) == 0;
  call.allocations =
      in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegralInRange<long>(0, 400) : -1;
  call.nestLimit = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(1, 10) : 1;
  return call;
}

void PushBitmapArgument(Session& s, lua_State* L, const Call& call) {
  switch (call.bitmapKind) {
    case ARG_POOL: PushPoolHandle(L, call.poolIndex); break;
    case ARG_NO_BUFFER: PushHandle(L, nullptr); break;
    case ARG_FOREIGN:
      lua_newuserdata(L, sizeof(kiv::BitmapHandle));
      luaL_getmetatable(L, kForeignMetatable);
      lua_setmetatable(L, -2);
      break;
    case ARG_LIGHT: lua_pushlightuserdata(L, &s); break;
    case ARG_NUMBER: lua_pushnumber(L, 7); break;
    case ARG_NIL: lua_pushnil(L); break;
    case ARG_TEXT: lua_pushstring(L, "bitmap.png"); break;
    case ARG_PROXY:
      lua_newuserdata(L, 0);
      luaL_getmetatable(L, kiv::kBitmapMetatable);
      lua_setmetatable(L, -2);
      break;
  }
}

// Pushes the offsets table and returns the three offsets it should yield
// (in traversal order), or false when the command must reject it.
bool PushTable(Session& s, lua_State* L, const Call& call, int offsets[3]) {
  if (call.tableIsAuto) {
    lua_createtable(L, 3, 0);
    for (int i = 0; i < 3; ++i) {
      lua_pushnumber(L, s.autoOffsets[i]);
      lua_rawseti(L, -2, i + 1);
    }
    for (int i = 0; i < 3; ++i) offsets[i] = s.autoOffsets[i];
    return true;
  }
  lua_newtable(L);
  const int table = lua_gettop(L);
  for (std::size_t i = 0; i < call.values.size(); ++i) {
    if (call.stringKeys) {
      const std::string key = "k" + std::to_string(i);
      lua_pushstring(L, key.c_str());
    } else {
      lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
    }
    PushValue(L, call.values[i]);
    lua_rawset(L, table);
  }
  // The order the command sees is the traversal's.
  int seen = 0;
  bool accepted = true;
  lua_pushnil(L);
  while (seen < 3 && lua_next(L, table) != 0) {
    bool number = false;
    double value = 0.0;
    if (lua_type(L, -1) == LUA_TNUMBER) {
      number = true;
      value = lua_tonumber(L, -1);
    } else if (lua_type(L, -1) == LUA_TSTRING) {
      const std::string text = lua_tostring(L, -1);
      for (const TableValue& candidate : call.values) {
        if (candidate.kind == TableValue::NUMERIC_STRING && candidate.text == text) {
          number = true;
          value = candidate.number;
        }
      }
    }
    lua_pop(L, 1);
    if (!number) accepted = false;
    offsets[seen++] = OffsetOf(value);
  }
  if (seen == 3) lua_pop(L, 1);
  return accepted && seen == 3;
}

void CheckLocks(const Session& s, const kiv::BitmapBuffer* lockedByUs) {
  for (const PoolEntry& entry : s.pool) {
    if (entry.held && entry.buffer != nullptr && entry.buffer != lockedByUs) {
      Check(!entry.buffer->IsLocked(), "a bitmap is left locked");
    }
  }
}

bool RowsMatch(const kiv::BitmapBuffer& bitmap) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(bitmap.Width()) * 3;
  return bitmap.Stride() >= pixels &&
         kivref::RowBytes(bitmap.Width(), 24, bitmap.Padding()) == bitmap.Stride();
}

void RunCall(Session& s, FuzzedDataProvider& in) {
  Call call = ReadCall(in, s);
  const std::string name = call.correction ? "ColorCorrection" : "GetAutoColor";
  lua_State* L = s.L;
  const int outerTop = lua_gettop(L);
  if (call.onThread) L = lua_newthread(s.L);  // +1 thread on the outer stack
  const int top = lua_gettop(L);

  lua_getglobal(L, name.c_str());
  for (int i = 0; i < call.junkBelow; ++i) {
    if (i == 0)
      lua_pushinteger(L, 11);
    else
      lua_pushstring(L, "below");
  }
  // Argument slots, bottom first: 'b' the bitmap, 't' the offsets table.
  std::vector<char> slots;
  if (call.hasBitmapSlot) slots.push_back('b');
  if (call.hasTable) slots.insert(call.correction ? slots.end() : slots.begin(), 't');
  if (call.swapped && slots.size() == 2) std::swap(slots[0], slots[1]);
  bool tableAccepted = false;
  int offsets[3] = {0, 0, 0};
  for (char slot : slots) {
    if (slot == 'b')
      PushBitmapArgument(s, L, call);
    else
      tableAccepted = PushTable(s, L, call, offsets);
  }
  const int nargs = lua_gettop(L) - top - 1;
  const char topSlot = slots.empty() ? 0 : slots.back();
  const char belowSlot = slots.size() == 2 ? slots[0] : 0;
  const bool handleKind = call.bitmapKind == ARG_POOL || call.bitmapKind == ARG_NO_BUFFER;
  const bool usesBitmap = call.correction ? topSlot == 't' && belowSlot == 'b' : topSlot == 'b';
  kiv::BitmapBuffer* source =
      usesBitmap && call.bitmapKind == ARG_POOL ? s.pool[call.poolIndex].buffer : nullptr;

  // What the command must answer.
  Outcome expected;
  if (call.correction && topSlot != 't') {
    expected = OUTCOME_FAIL;
  } else if (call.correction && !tableAccepted) {
    expected = ARGUMENT_ERROR;
  } else if (usesBitmap && call.bitmapKind == ARG_PROXY) {
    expected = OUTCOME_FAIL;
  } else if (!usesBitmap || !handleKind) {
    expected = ARGUMENT_ERROR;
  } else if (source == nullptr || source->Format() != 3) {
    expected = OUTCOME_ONLY_RGB;
  } else if (source->Width() == 0 || source->Height() == 0) {
    expected = call.correction ? OUTCOME_OK : OUTCOME_FALSE;
  } else if (!RowsMatch(*source)) {
    expected = OUTCOME_FAIL;
  } else if (call.cancel != 0) {
    expected = OUTCOME_FALSE;
  } else if (call.preLock) {
    expected = OUTCOME_FAIL;
  } else {
    expected = OUTCOME_OK;
  }
  const bool walks = expected != ARGUMENT_ERROR && source != nullptr && source->Format() == 3 &&
                     source->Width() != 0 && source->Height() != 0 && RowsMatch(*source);
  const bool poolBitmap = source != nullptr;

  std::vector<unsigned char> before;
  unsigned char* lockedRows = nullptr;
  if (source != nullptr) {
    const unsigned char* rows = source->Lock(0, source->Height());
    Check(rows != nullptr, "a pool bitmap is not locked between calls");
    before.assign(rows, rows + source->ByteSize());
    source->Unlock(rows);
    if (call.preLock) lockedRows = source->Lock(0, 0);
  }
  lua_rawgeti(s.L, LUA_REGISTRYINDEX, g_sourceRef);  // +1 weak table
  if (poolBitmap)
    PushPoolHandle(s.L, call.poolIndex);
  else
    lua_pushnil(s.L);
  lua_rawseti(s.L, -2, 1);  // -1
  lua_pop(s.L, 1);
  // What the checks after the call need of a source that CallBack may free.
  const unsigned sourceWidth = source != nullptr ? source->Width() : 0;
  const unsigned sourceHeight = source != nullptr ? source->Height() : 0;
  const unsigned sourceStride = source != nullptr ? source->Stride() : 0;
  const int sourceResolution = source != nullptr ? source->Resolution() : 0;
  if (call.dropReference && poolBitmap) {
    SetPoolSlot(s.L, call.poolIndex, true);
    s.pool[call.poolIndex].held = false;
  }

  g_run->posted.clear();
  g_run->cancelRaised = false;
  g_run->actions.clear();
  g_run->nextAction = 0;
  g_run->released = false;
  g_run->releasedAtProgress = false;
  g_run->nestLimit = call.nestLimit;
  g_run->nestedCalls = 0;
  const std::size_t actionCount = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < actionCount; ++i) {
    g_run->actions.push_back(in.ConsumeIntegralInRange<unsigned char>(0, 10));
  }
  kiv::RaiseCancelRequest(call.cancel);
  g_run->callSource = source;
  // Earlier calls' garbage is finalised while memory is there: Lua 5.1 drops
  // a finalizer whose own call finds no memory, and its bitmap would leak.
  if (call.allocations >= 0) lua_gc(L, LUA_GCCOLLECT, 0);
  g_budget.refused = false;
  g_budget.armed = call.allocations >= 0;
  g_budget.left = call.allocations;

  const int status = lua_pcall(L, nargs, LUA_MULTRET, 0);

  g_budget.armed = false;
  g_run->callSource = nullptr;
  const int results = lua_gettop(L) - top;
  if (g_run->released) {
    // The handle lives on without its bitmap.
    for (PoolEntry& entry : s.pool)
      if (entry.buffer == source) entry.buffer = nullptr;
    source = nullptr;
  }
  if (g_budget.refused) {
    // Memory ran out somewhere in the call: posts may be lost and the call
    // may raise that, but nothing may be held, locked or changed.
    CheckLuaLockIsFree();
    const char* message = status != 0 ? lua_tostring(L, -1) : nullptr;
    Check(status == 0 || (message != nullptr &&
                          (std::strstr(message, "not enough memory") ||
                           (expected == ARGUMENT_ERROR && std::strstr(message, "bad argument")))),
          std::string("a failed allocation raised ") + (message ? message : "(no message)"));
  }
  if (source != nullptr) {
    const unsigned char* rows = source->Lock(0, 0);
    if (lockedRows != nullptr) {
      Check(rows == nullptr, "our lock was kept");
      source->Unlock(lockedRows);
      rows = source->Lock(0, 0);
    }
    Check(rows != nullptr, "the source is left locked");
    source->Unlock(rows);
    rows = source->Lock(0, source->Height());
    Check(before.empty() || std::memcmp(rows, before.data(), before.size()) == 0,
          "the source changed");
    source->Unlock(rows);
  }
  CheckLocks(s, nullptr);

  std::vector<std::string> outcomes;
  int lastPercent = -1;
  for (const std::string& text : g_run->posted) {
    const std::string progress = name + ":%";
    if (text.compare(0, progress.size(), progress) == 0) {
      const int percent = std::atoi(text.c_str() + progress.size());
      Check(walks, "progress without a walk: " + text);
      Check(percent >= 0 && percent <= 99 && percent >= lastPercent, "progress " + text);
      Check(outcomes.empty(), "progress after the outcome: " + text);
      lastPercent = percent;
    } else {
      outcomes.push_back(text);
    }
  }

  if (g_budget.refused) {
    Check(outcomes.size() <= 1, name + " posted " + std::to_string(outcomes.size()) + " outcomes");
  } else if (expected == ARGUMENT_ERROR) {
    Check(status != 0, name + " accepted bad arguments");
    const char* message = lua_tostring(L, -1);
    Check(message != nullptr && std::strstr(message, "bad argument") != nullptr,
          std::string("not an argument error: ") + (message ? message : "(no message)"));
    Check(g_run->posted.empty(), "a string was posted on an argument error");
  } else {
    Check(status == 0, name + " raised: " + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?"));
    Check(outcomes.size() == 1, name + " posted " + std::to_string(outcomes.size()) + " outcomes");
    Outcome got = expected;
    if (g_run->releasedAtProgress) {
      // The walk stops at the next band, before it touches the bitmap.
      Check(outcomes[0] == name + ":FAIL", name + " went on with a released source");
      got = OUTCOME_FAIL;
    } else if (outcomes[0] != name + OutcomeText(expected)) {
      // A cancellation raised by CallBack during the walk stops it at the
      // next band, if there is one.
      const bool stoppedByCallBack =
          g_run->cancelRaised && expected == OUTCOME_OK && outcomes[0] == name + ":FALSE";
      Check(stoppedByCallBack, "expected " + name + OutcomeText(expected) + ", got " + outcomes[0]);
      got = OUTCOME_FALSE;
    }
    Check(g_run->posted.back() == outcomes[0], "the outcome is not the last string");
    if (walks && call.cancel != 0 && !g_run->cancelRaised) {
      Check(kiv::ReadCancelRequest() == 0, "the cancellation was not consumed");
    }
    Check(results == (got == OUTCOME_OK ? 1 : 0),
          name + " returned " + std::to_string(results) + " results");
    if (got == OUTCOME_OK && call.correction) {
      Check(lua_type(L, -1) == LUA_TUSERDATA, "the result is not a handle");
      lua_getmetatable(L, -1);
      luaL_getmetatable(L, kiv::kBitmapMetatable);
      Check(lua_rawequal(L, -1, -2) != 0, "the result lacks the LBitmap metatable");
      lua_pop(L, 2);
      kiv::BitmapBuffer* output = static_cast<kiv::BitmapHandle*>(lua_touserdata(L, -1))->m_buffer;
      Check(output != nullptr && output != source, "the result holds no new bitmap");
      Check(output->Width() == sourceWidth && output->Height() == sourceHeight &&
                output->Stride() == sourceStride && output->Format() == 3 &&
                output->Resolution() == sourceResolution,
            "the result's geometry differs from the source's");
      Check(!output->IsLocked(), "the result is left locked");
      const unsigned char* out = output->Lock(0, output->Height());
      Check(out != nullptr, "the result does not lock");
      const unsigned stride = sourceStride;
      // An empty bitmap's copy has only its geometry to compare.
      const unsigned rows = sourceWidth != 0 ? sourceHeight : 0;
      std::vector<unsigned char> want(before.size());
      kivref::ApplyPlain(before.data(), want.data(), stride, rows, 3, offsets);
      for (std::size_t i = 0; i < std::size_t(stride) * rows; ++i) {
        if (out[i] != want[i]) {
          Fail("output byte " + std::to_string(i % stride) + " of row " +
               std::to_string(i / stride) + " is " + std::to_string(out[i]) + ", expected " +
               std::to_string(want[i]));
        }
      }
      output->Unlock(out);
      AddToPool(s, L, output);
    } else if (got == OUTCOME_OK) {
      Check(lua_istable(L, -1), "the estimate is not a table");
      const kivref::Estimate plain =
          kivref::EstimatePlain(before.data(), sourceStride, 3, 0, 0, sourceWidth, sourceHeight);
      Check(plain.valid, "an estimate of no pixels");
      const int estimate[3] = {plain.red, plain.green, plain.blue};
      int keys = 0;
      lua_pushnil(L);
      while (lua_next(L, -2) != 0) {
        ++keys;
        lua_pop(L, 1);
      }
      Check(keys == 3, "the estimate has " + std::to_string(keys) + " entries");
      for (int c = 0; c < 3; ++c) {
        lua_rawgeti(L, -1, c + 1);
        Check(lua_type(L, -1) == LUA_TNUMBER && lua_tonumber(L, -1) == estimate[c],
              "estimate entry " + std::to_string(c + 1) + " differs from the plain loop");
        lua_pop(L, 1);
        s.autoOffsets[c] = estimate[c];
      }
      s.haveAuto = true;
    }
  }
  lua_settop(L, top);
  if (call.onThread) lua_pop(s.L, 1);
  Check(lua_gettop(s.L) == outerTop, "the stack is not balanced");
  kiv::RaiseCancelRequest(0);
}

void RunInput(FuzzedDataProvider& in) {
  RunState run;
  g_run = &run;
  Session s;
  s.L = NewState();
  lua_newtable(s.L);
  g_poolRef = luaL_ref(s.L, LUA_REGISTRYINDEX);
  lua_newtable(s.L);                               // +1
  lua_createtable(s.L, 0, 1);                      // +1
  lua_pushliteral(s.L, "v");                       // +1
  lua_setfield(s.L, -2, "__mode");                 // -1
  lua_setmetatable(s.L, -2);                       // -1
  g_sourceRef = luaL_ref(s.L, LUA_REGISTRYINDEX);  // -1
  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
      case 1: {
        kiv::BitmapBuffer* bitmap = NewBitmap(in);
        PushHandle(s.L, bitmap);
        AddToPool(s, s.L, bitmap);
        break;
      }
      case 2:
        if (!s.pool.empty()) {
          const std::size_t slot = in.ConsumeIntegralInRange<std::size_t>(0, s.pool.size() - 1);
          SetPoolSlot(s.L, slot, true);
          s.pool[slot].held = false;
          lua_gc(s.L, LUA_GCCOLLECT, 0);
        }
        break;
      default: RunCall(s, in); break;
    }
  }
  lua_close(s.L);
  g_run = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Error reports and the registration line would flood the fuzzer's
  // output; the sanitizers and the checks above write to the descriptor.
  std::cout.setstate(std::ios::badbit);
  std::cerr.setstate(std::ios::badbit);
  log4cplus::Logger::getRoot().addAppender(
      log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
  kiv::CommonLogger().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
  kiv::ClaimCancelSet();
  std::atexit(kiv::RemoveOwnCancelSets);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  RunInput(in);
  return 0;
}
