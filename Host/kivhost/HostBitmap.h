// Bitmap handles as kivhost makes them: the "LBitmap" metatable with its
// methods, and the globals NewBitmap, LoadBitmap and SaveBitmap.
#ifndef KIV_KIVHOST_HOSTBITMAP_H
#define KIV_KIVHOST_HOSTBITMAP_H

#include <cstdint>
#include <lua.hpp>

#include "BitmapBuffer.h"

namespace kiv {

// Registry key of the handles' metatable, shared with the plug-in.
extern const char kBitmapMetatable[];

// The record inside a handle. Its layout is the plug-in's LBitmap record:
// the plug-in reads m_buffer of our handles and we read it of its handles.
struct BitmapHandle {
  BitmapBuffer* m_buffer;
  std::intptr_t m_self;
};

// Registers the metatable in the registry and defines the three globals.
void OpenBitmapLibrary(lua_State* L);

}  // namespace kiv

#endif
