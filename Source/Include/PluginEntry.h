// The plug-in's entry point and its two script commands, as hosts and tests
// reach them. A host opens the library with dlopen, looks up
// kiv::kEntryPointName and calls it with its Lua state.
#ifndef KIV_PLUGINENTRY_H
#define KIV_PLUGINENTRY_H

#include <lua.hpp>

#include "PluginExport.h"

// Defines the globals GetAutoColor and ColorCorrection and prints
// "registered - ColorCorrection plug-in". Returns 0.
extern "C" KIV_API int register_in_engine(lua_State* L);

// The commands themselves: ColorCorrection(bitmap, offsets) and
// GetAutoColor(bitmap).
KIV_API int l_ColorCorrection(lua_State* L);
KIV_API int l_GetAutoColor(lua_State* L);

namespace kiv {
const char kEntryPointName[] = "register_in_engine";
typedef int (*EntryPoint)(lua_State* L);
}  // namespace kiv

#endif
