// The white-balance plug-in's entry point (PluginEntry.h: register_in_engine,
// which here defines GetAutoWhite and WhiteBalance and prints
// "registered - WhiteBalance plug-in") and its two script commands.
#ifndef KIV_WHITEBALANCEENTRY_H
#define KIV_WHITEBALANCEENTRY_H

#include <lua.hpp>

#include "PluginEntry.h"
#include "PluginExport.h"

// GetAutoWhite(bitmap [, options]) and WhiteBalance(bitmap, gains [, options]).
KIV_API int l_GetAutoWhite(lua_State* L);
KIV_API int l_WhiteBalance(lua_State* L);

#endif
