/*
 * Reads Lua tables into plain C++ records and raises a Lua argument error for a wrong value. The
 * two option readers walk their table with lua_next, check the key, choose a field by its name and
 * leave the value on top of the stack for the helpers. An absent key leaves its field as the
 * caller set it, while the gains are fetched by index instead. luaL_argerror does not return, so
 * nothing after a failed check runs, though fields stored earlier stay written.
 */
#include "WhiteBalanceOptions.h"

#include <cmath>
#include <cstring>

namespace kiv {

namespace {

// The option named `name`, on top of the stack, as a number in [low, high]
// (a whole one when `whole`).
double CheckNumber(lua_State* L, int arg, const char* name, double low, double high, bool whole) {
  // lua_type rather than lua_isnumber, which would also accept a string such as "5".
  if (lua_type(L, -1) != LUA_TNUMBER) {
    luaL_argerror(L, arg,
                  lua_pushfstring(L, "%s: number expected, got %s", name, luaL_typename(L, -1)));
  }
  const lua_Number value = lua_tonumber(L, -1);
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. A guard.low of 1.5 lies in range but differs from its floor, giving "guard.low 1.5 not an
  // integer in -1..255".
  if (!(value >= low && value <= high) || (whole && value != std::floor(value))) {
    lua_pushvalue(L, -1);  // +1, a copy to turn into text
    luaL_argerror(
        L, arg,
        lua_pushfstring(L, "%s %s not %sin %d..%d", name, lua_tostring(L, -1),
                        whole ? "an integer " : "", static_cast<int>(low), static_cast<int>(high)));
  }
  return value;
}

bool CheckBoolean(lua_State* L, int arg, const char* name) {
  if (!lua_isboolean(L, -1)) {
    luaL_argerror(L, arg,
                  lua_pushfstring(L, "%s: boolean expected, got %s", name, luaL_typename(L, -1)));
  }
  return lua_toboolean(L, -1) != 0;
}

// The name of the key below the value on top; raises for a key that is no
// string.
const char* CheckKey(lua_State* L, int arg, const char* what) {
  // The type is tested before lua_tostring, which would turn a numeric key into a string in place
  // and confuse the next lua_next.
  if (lua_type(L, -2) != LUA_TSTRING) {
    luaL_argerror(L, arg,
                  lua_pushfstring(L, "%s names are strings, got %s", what, luaL_typename(L, -2)));
  }
  return lua_tostring(L, -2);
}

// The guard, on top: false, true (the default) or {low = L, high = H}.
void CheckGuard(lua_State* L, int arg, PixelGuard* guard) {
  // A plain boolean switches the guard only; low and high keep their values.
  if (lua_isboolean(L, -1)) {
    guard->enabled = lua_toboolean(L, -1) != 0;
    return;
  }
  if (!lua_istable(L, -1)) {
    luaL_argerror(
        L, arg,
        lua_pushfstring(L, "guard: table or boolean expected, got %s", luaL_typename(L, -1)));
  }
  guard->enabled = true;
  // An absolute index, since the keys and values pushed below move what -1 refers to.
  const int table = lua_gettop(L);
  lua_pushnil(L);                    // +1 key
  while (lua_next(L, table) != 0) {  // +1 value
    const char* name = CheckKey(L, arg, "guard key");
    if (std::strcmp(name, "low") == 0) {
      // The bounds are exclusive, so -1 here and 256 for high are the values that shut out no
      // 8-bit code.
      guard->low = static_cast<int>(CheckNumber(L, arg, "guard.low", -1, 255, true));
    } else if (std::strcmp(name, "high") == 0) {
      guard->high = static_cast<int>(CheckNumber(L, arg, "guard.high", 0, 256, true));
    } else {
      luaL_argerror(L, arg, lua_pushfstring(L, "guard: unknown key '%s'", name));
    }
    lua_pop(L, 1);  // -1 value
  }
  // Compared after the loop because lua_next gives keys in no fixed order, and a bound left out is
  // checked at the value it already had.
  if (guard->low >= guard->high) {
    luaL_argerror(
        L, arg,
        lua_pushfstring(L, "guard.low %d not below guard.high %d", guard->low, guard->high));
  }
}

// The profile, on top: a string of any bytes.
void CheckProfile(lua_State* L, int arg, ProfileBytes* profile) {
  if (lua_type(L, -1) != LUA_TSTRING) {
    luaL_argerror(L, arg,
                  lua_pushfstring(L, "profile: string expected, got %s", luaL_typename(L, -1)));
  }
  // Takes the length from Lua, so zero bytes inside the profile do not end it. The pointer is
  // borrowed: it holds only while the Lua string is alive.
  profile->bytes = lua_tolstring(L, -1, &profile->size);
}

}  // namespace

void CheckWhiteOptions(lua_State* L, int arg, WhiteOptions* options, ProfileBytes* profile) {
  if (lua_isnoneornil(L, arg)) return;
  luaL_checktype(L, arg, LUA_TTABLE);
  lua_pushnil(L);                  // +1 key
  // arg has to be a positive index, as the key and value pushed here would shift a relative one.
  while (lua_next(L, arg) != 0) {  // +1 value
    const char* name = CheckKey(L, arg, "option");
    if (std::strcmp(name, "method") == 0) {
      const char* method = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
      if (method == nullptr) {
        luaL_argerror(L, arg,
                      lua_pushfstring(L, "method: string expected, got %s", luaL_typename(L, -1)));
      } else if (!FindWhiteMethod(method, &options->method)) {
        luaL_argerror(L, arg,
                      lua_pushfstring(L,
                                      "method '%s' unknown (auto, grey-world, shades-of-grey, "
                                      "grey-edge or white-patch)",
                                      method));
      }
    } else if (std::strcmp(name, "p") == 0) {
      options->p = CheckNumber(L, arg, name, 1, 20, false);
    } else if (std::strcmp(name, "sigma") == 0) {
      options->sigma = CheckNumber(L, arg, name, 0, 10, false);
    } else if (std::strcmp(name, "percentile") == 0) {
      options->percentile = CheckNumber(L, arg, name, 50, 100, false);
    } else if (std::strcmp(name, "guard") == 0) {
      CheckGuard(L, arg, &options->guard);
    } else if (std::strcmp(name, "profile") == 0) {
      CheckProfile(L, arg, profile);
    } else {
      luaL_argerror(L, arg, lua_pushfstring(L, "unknown option '%s'", name));
    }
    // Pops the value but keeps the key, from which lua_next finds the following entry.
    lua_pop(L, 1);  // -1 value
  }
}

void CheckGains(lua_State* L, int arg, double gains[3]) {
  luaL_checktype(L, arg, LUA_TTABLE);
  for (int i = 0; i < 3; ++i) {
    lua_rawgeti(L, arg, i + 1);  // +1
    // A value that is no number becomes 0 and so fails the same test as a gain that is not
    // positive.
    const lua_Number gain = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
    // The negated comparison catches NaN, and isfinite catches infinity. With {1.8, 1, "2"} the
    // third entry fails and the message ends in "[3] is string".
    if (!(gain > 0) || !std::isfinite(gain)) {
      luaL_argerror(L, arg,
                    lua_pushfstring(L, "gains: three positive numbers expected, [%d] is %s", i + 1,
                                    lua_type(L, -1) == LUA_TNUMBER ? lua_tostring(L, -1)
                                                                   : luaL_typename(L, -1)));
    }
    gains[i] = gain;
    lua_pop(L, 1);  // -1
  }
}

void CheckBalanceOptions(lua_State* L, int arg, BalanceOptions* options) {
  if (lua_isnoneornil(L, arg)) return;
  luaL_checktype(L, arg, LUA_TTABLE);
  lua_pushnil(L);                  // +1 key
  while (lua_next(L, arg) != 0) {  // +1 value
    const char* name = CheckKey(L, arg, "option");
    if (std::strcmp(name, "strength") == 0) {
      options->strength = CheckNumber(L, arg, name, 0, 1, false);
    } else if (std::strcmp(name, "keepClipped") == 0) {
      options->keepClipped = CheckBoolean(L, arg, name);
    } else if (std::strcmp(name, "toSrgb") == 0) {
      options->toSrgb = CheckBoolean(L, arg, name);
    } else if (std::strcmp(name, "profile") == 0) {
      CheckProfile(L, arg, &options->profile);
    } else {
      luaL_argerror(L, arg, lua_pushfstring(L, "unknown option '%s'", name));
    }
    lua_pop(L, 1);  // -1 value
  }
}

}  // namespace kiv
