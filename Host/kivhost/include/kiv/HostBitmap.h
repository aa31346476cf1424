// Bitmap handles as kivhost makes them: the "LBitmap" metatable with its
// methods, and the globals NewBitmap, LoadBitmap and SaveBitmap.
#ifndef KIV_KIVHOST_HOSTBITMAP_H
#define KIV_KIVHOST_HOSTBITMAP_H

#include <lua.hpp>

namespace kiv {

// Registers the metatable in the registry and defines the three globals.
void OpenBitmapLibrary(lua_State* L);

}  // namespace kiv

#endif
