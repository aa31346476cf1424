// What every script command of the project's plug-ins does around its own
// work: where its arguments start, running as one level of a nest of
// commands, and the checks of the bitmap it is given.
#ifndef KIV_COMMANDFRAME_H
#define KIV_COMMANDFRAME_H

#include <lua.hpp>

#include "LBitmap.h"
#include <kiv/BitmapBuffer.h>

namespace kiv {

extern const char kOnlyRgb[];

// The stack position of the argument on top, so that error messages name it
// by its number; on an empty stack a check then finds "no value".
int TopArgument(lua_State* L);

// Runs `command(context)`, which posts the outcome and returns the results,
// as one more level of the nest on this thread. Too deep a call posts
// "<name>:FAIL" with the reason instead; a call made while that is being
// posted raises the Lua error, since posting again would nest without end.
// Only this raises, once the level is left.
int RunNestedWith(lua_State* L, const char* name, int (*command)(void* context), void* context);

// The same with any callable command().
template <typename Command>
int RunNested(lua_State* L, const char* name, Command command) {
  return RunNestedWith(
      L, name, [](void* context) { return (*static_cast<Command*>(context))(); }, &command);
}

// The bitmap of a handle that a command can work on: an RGB bitmap. Posts
// "<name>:FAIL" (with the reason for any other format, or a handle without
// a bitmap) and returns null otherwise.
BitmapBuffer* RgbSource(lua_State* L, const char* name, LBitmap* handle);

}  // namespace kiv

#endif
