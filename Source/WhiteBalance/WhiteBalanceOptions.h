// The arguments of GetAutoWhite and WhiteBalance, read from the Lua stack
// into plain records before any work: anything wrong raises the Lua
// argument error naming the argument, as lauxlib's checks do.
#ifndef KIV_WHITEBALANCEOPTIONS_H
#define KIV_WHITEBALANCEOPTIONS_H

#include <cstddef>
#include <lua.hpp>

#include "WhiteEstimator.h"

namespace kiv {

// The `profile` option: the bytes of an ICC profile, in a Lua string that
// the options table holds (null: none given).
struct ProfileBytes {
  const char* bytes = nullptr;
  std::size_t size = 0;
};

struct BalanceOptions {
  double strength = 1;  // 0..1: the gains applied are gain^strength
  bool keepClipped = true;
  bool toSrgb = false;  // the result encoded in sRGB rather than in the profile's space
  ProfileBytes profile;
};

// GetAutoWhite's options table at `arg` (nil: the defaults).
void CheckWhiteOptions(lua_State* L, int arg, WhiteOptions* options, ProfileBytes* profile);

// WhiteBalance's gains table at `arg`: three positive, finite numbers at 1,
// 2 and 3 (other keys, such as GetAutoWhite's method and confidence, are
// not looked at).
void CheckGains(lua_State* L, int arg, double gains[3]);

// WhiteBalance's options table at `arg` (nil: the defaults).
void CheckBalanceOptions(lua_State* L, int arg, BalanceOptions* options);

}  // namespace kiv

#endif
