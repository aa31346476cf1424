// The script's bitmap handle as the plug-in sees it: a full userdata holding
// one LBitmap record, whose metatable the host keeps in the registry under
// "LBitmap" (BitmapHandle.h).
#ifndef KIV_LBITMAP_H
#define KIV_LBITMAP_H

#include <cstddef>
#include <cstdint>
#include <lua.hpp>
#include <new>

#include "OutputStuff.h"
#include "PluginExport.h"
#include "PluginLog.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/BitmapHandle.h>

// The record is the host's kiv::BitmapHandle with accessors: the host reads
// m_buffer of handles that the plug-in makes. The record does not own the
// buffer: the host's metatable decides what becomes of it.
struct LBitmap {
  kiv::BitmapBuffer* m_buffer;
  std::intptr_t m_self;

  KIV_INLINE_API explicit LBitmap(kiv::BitmapBuffer* buffer) : m_buffer(buffer), m_self(0) {}

  KIV_INLINE_API int format() { return m_buffer != nullptr ? m_buffer->Format() : -1; }
  KIV_INLINE_API unsigned int width() const { return m_buffer != nullptr ? m_buffer->Width() : 0; }
  KIV_INLINE_API unsigned int height() const {
    return m_buffer != nullptr ? m_buffer->Height() : 0;
  }
  KIV_INLINE_API unsigned int padding() const {
    return m_buffer != nullptr ? m_buffer->Padding() : 0;
  }
  KIV_INLINE_API kiv::BitmapBuffer* GetBitmapBuffer() { return m_buffer; }
};

static_assert(sizeof(LBitmap) == sizeof(kiv::BitmapHandle), "handle record size");
static_assert(offsetof(LBitmap, m_buffer) == offsetof(kiv::BitmapHandle, m_buffer),
              "handle record: buffer");
static_assert(offsetof(LBitmap, m_self) == offsetof(kiv::BitmapHandle, m_self),
              "handle record: self");

// A new handle without a buffer on top of the stack (+1), with the host's
// metatable: making it may raise, attaching a buffer later does not. Made
// as the host makes its own handles, so that both stay alike.
[[maybe_unused]] static LBitmap* pushEmptyBitmap(lua_State* L) {
  void* block = kiv::PushEmptyHandle(L);  // +1 handle
  return new (block) LBitmap(nullptr);
}

// Hands `buffer` to a handle from pushEmptyBitmap.
[[maybe_unused]] static void attachBitmap(LBitmap* bitmap, kiv::BitmapBuffer* buffer) {
  bitmap->m_buffer = buffer;
  bitmap->m_self = reinterpret_cast<std::intptr_t>(bitmap);
  KIV_LOG(log4cplus::DEBUG_LOG_LEVEL, "pushBitmap : " << bitmap->m_self);
  KIV_LOG(log4cplus::DEBUG_LOG_LEVEL, "pushBitmap image : " << static_cast<const void*>(buffer));
  KIV_LOG(log4cplus::DEBUG_LOG_LEVEL,
          "pushBitmap image w,h: " << buffer->Width() << " " << buffer->Height());
}

// Wraps `buffer` in a new handle on top of the stack (+1), or pushes nothing
// and returns null when there is no buffer.
[[maybe_unused]] static LBitmap* pushBitmap(lua_State* L, kiv::BitmapBuffer* buffer) {
  if (buffer == nullptr) return nullptr;
  LBitmap* bitmap = pushEmptyBitmap(L);  // +1
  attachBitmap(bitmap, buffer);
  return bitmap;
}

// The record of the handle at `index`; raises the Lua argument error for
// anything but a userdata with the "LBitmap" metatable. A userdata with that
// metatable but too small for a record (one that a script gave the
// metatable) holds no record: reported, and null. Stack unchanged.
[[maybe_unused]] static LBitmap* checkBitmap(lua_State* L, int index) {
  luaL_checktype(L, index, LUA_TUSERDATA);
  LBitmap* bitmap = static_cast<LBitmap*>(luaL_checkudata(L, index, kiv::kBitmapMetatable));
  if (bitmap != nullptr && lua_objlen(L, index) < sizeof(LBitmap)) bitmap = nullptr;
  if (bitmap == nullptr) {
    kivError("##err_argumrnt_not_LBitmap##", nullptr);
    return nullptr;
  }
  return bitmap;
}

#endif
