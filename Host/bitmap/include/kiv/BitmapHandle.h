// The bitmap handle that scripts hold, as host and plug-ins share it: a full
// userdata holding one BitmapHandle record, whose metatable the host keeps in
// the registry under "LBitmap". The plug-in reads m_buffer of the handles it
// is given and makes handles of its own for the bitmaps it returns.
#ifndef KIV_HOST_BITMAPHANDLE_H
#define KIV_HOST_BITMAPHANDLE_H

#include <cstdint>
#include <lua.hpp>

#include <kiv/BitmapBuffer.h>

namespace kiv {

// Registry key of the handles' metatable.
constexpr char kBitmapMetatable[] = "LBitmap";

struct BitmapHandle {
  BitmapBuffer* m_buffer;  // null until attached and once released
  std::intptr_t m_self;    // the record's own address once a buffer is attached
};

// A new handle holding no bitmap yet, with the handles' metatable (+1):
// whatever fails after this leaks nothing, as __gc copes with the empty
// record.
inline BitmapHandle* PushEmptyHandle(lua_State* L) {
  BitmapHandle* handle = static_cast<BitmapHandle*>(lua_newuserdata(L, sizeof(BitmapHandle)));
  handle->m_buffer = nullptr;
  handle->m_self = 0;
  luaL_getmetatable(L, kBitmapMetatable);  // +1
  lua_setmetatable(L, -2);                 // -1
  return handle;
}

// Hands `buffer` (may be null) to the handle, which owns it from now on.
inline void AttachBuffer(BitmapHandle* handle, BitmapBuffer* buffer) {
  handle->m_buffer = buffer;
  handle->m_self = reinterpret_cast<std::intptr_t>(handle);
}

// The record of the value at `index` when that is a handle made with
// PushEmptyHandle and AttachBuffer (or by the plug-in): a userdata of the
// record's size with the registry's "LBitmap" metatable whose record names
// itself. Null for anything else, such as a userdata of another kind that
// a script gave this metatable. The bitmap may have been released
// (m_buffer null). Stack unchanged.
inline BitmapHandle* ToBitmapHandle(lua_State* L, int index) {
  void* block = lua_touserdata(L, index);
  if (block == nullptr || lua_islightuserdata(L, index) ||
      lua_objlen(L, index) != sizeof(BitmapHandle) || !lua_getmetatable(L, index)) {
    return nullptr;
  }
  luaL_getmetatable(L, kBitmapMetatable);  // +1
  const bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);  // -2 both metatables
  BitmapHandle* handle = static_cast<BitmapHandle*>(block);
  if (!ours || handle->m_self != reinterpret_cast<std::intptr_t>(handle)) return nullptr;
  return handle;
}

// The record of the handle at `index`; raises the Lua argument error
// ("LBitmap expected") for anything ToBitmapHandle refuses.
inline BitmapHandle* CheckBitmapHandle(lua_State* L, int index) {
  BitmapHandle* handle = ToBitmapHandle(L, index);
  if (handle == nullptr) luaL_typerror(L, index, kBitmapMetatable);
  return handle;
}

// The handles' __gc: deletes the bitmap of the handle and empties the
// record, so that a second call does nothing. Any other value, which only a
// script's own call can bring here, is left alone.
inline int CollectHandle(lua_State* L) {
  BitmapHandle* handle = ToBitmapHandle(L, 1);
  if (handle != nullptr) {
    delete handle->m_buffer;
    handle->m_buffer = nullptr;
  }
  return 0;
}

// Creates the handles' metatable in the registry with `gc` as its __gc
// (+1 metatable). getmetatable in scripts answers "LBitmap" instead of the
// table, so that scripts cannot reach __gc.
inline void NewHandleMetatable(lua_State* L, lua_CFunction gc) {
  luaL_newmetatable(L, kBitmapMetatable);  // +1
  lua_pushcfunction(L, gc);                // +1
  lua_setfield(L, -2, "__gc");             // -1
  lua_pushstring(L, kBitmapMetatable);     // +1
  lua_setfield(L, -2, "__metatable");      // -1
}

}  // namespace kiv

#endif
