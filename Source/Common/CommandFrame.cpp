/*
 * Brackets each command between EnterCommand and LeaveCommand; the depth counted there decides
 * whether it runs, posts a failure or raises.
 */
#include "CommandFrame.h"

#include "CommandNest.h"
#include "OutputStuff.h"

namespace kiv {

const char kOnlyRgb[] = "Only RGB images supported.";

namespace {
const char kNestedTooDeeply[] = "commands nested too deeply";
}

int TopArgument(lua_State* L) { return lua_gettop(L) > 0 ? lua_gettop(L) : 1; }

int RunNestedWith(lua_State* L, const char* name, int (*command)(void* context), void* context) {
  const int depth = EnterCommand();
  int results = -1;
  // With a limit of 8, depth 9 posts the failure; a command run from that post enters at 10 and
  // keeps -1.
  if (depth == kMaxCommandDepth + 1) {
    outFAIL(L, name, kNestedTooDeeply);
    results = 0;
  } else if (depth <= kMaxCommandDepth) {
    results = command(context);
  }
  LeaveCommand();
  // luaL_error does not return, so leaving first keeps the depth balanced.
  if (results < 0) return luaL_error(L, "%s: %s", name, kNestedTooDeeply);
  return results;
}

BitmapBuffer* RgbSource(lua_State* L, const char* name, LBitmap* handle) {
  if (handle == nullptr) {
    outFAIL(L, name);
    return nullptr;
  }
  if (handle->format() != IMAGE_FORMAT_RGB24) {
    outFAIL(L, name, kOnlyRgb);
    return nullptr;
  }
  return handle->GetBitmapBuffer();
}

}  // namespace kiv
