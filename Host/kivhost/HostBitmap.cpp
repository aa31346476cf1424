#include "HostBitmap.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "BitmapHandle.h"
#include "ImageFile.h"
#include "ImageFormat.h"
#include "ImageSave.h"

namespace kiv {

namespace {

// Rows and bytes are counted in 32 bits by the bitmap library and the
// plug-in; a bitmap may hold 2^31 bytes at most.
const std::uint64_t kMaxBytes = std::uint64_t(1) << 31;
const lua_Integer kMaxSide = 0xffffffffL;
const int kRgbFormat = IMAGE_FORMAT_RGB24;
const int kLastFormat = IMAGE_FORMAT_RGB16;
const std::size_t kMessageSize = 1024;

std::uint64_t RowBytes(std::uint64_t width, int format) {
  return (width * BitmapBuffer::BitsPerPixel(static_cast<ImageFormat>(format)) + 7) / 8;
}

BitmapBuffer* CheckBitmap(lua_State* L, int index) {
  BitmapHandle* handle = static_cast<BitmapHandle*>(luaL_checkudata(L, index, kBitmapMetatable));
  luaL_argcheck(L, handle->m_buffer != nullptr, index, "released bitmap");
  return handle->m_buffer;
}

// Where red, green and blue sit in a pixel of the bitmap, and its size.
struct PixelLayout {
  ChannelPositions channels;
  unsigned int bytes;
};

PixelLayout CheckLayout(lua_State* L, const BitmapBuffer& bitmap) {
  PixelLayout layout;
  luaL_argcheck(L, FormatChannels(bitmap.Format(), &layout.channels), 1,
                "format without RGB pixels");
  layout.bytes = FormatBitsPerPixel(bitmap.Format()) / 8;
  return layout;
}

unsigned int CheckCoordinate(lua_State* L, int index, unsigned int limit) {
  const lua_Integer value = luaL_checkinteger(L, index);
  luaL_argcheck(L, value >= 0 && value < static_cast<lua_Integer>(limit), index, "out of range");
  return static_cast<unsigned int>(value);
}

unsigned char CheckChannel(lua_State* L, int index) {
  const lua_Integer value = luaL_checkinteger(L, index);
  luaL_argcheck(L, value >= 0 && value <= 255, index, "out of range");
  return static_cast<unsigned char>(value);
}

unsigned char* LockRow(lua_State* L, BitmapBuffer* bitmap, unsigned int y) {
  unsigned char* row = bitmap->Lock(y, 1);
  if (row == nullptr) luaL_error(L, "bitmap rows not available");
  return row;
}

void CopyMessage(const std::string& text, char* message) {
  std::snprintf(message, kMessageSize, "%s", text.c_str());
}

// The C++ work of LoadBitmap and SaveBitmap, kept apart so that no string
// is alive when Lua raises an error.
BitmapBuffer* LoadFile(const char* path, char* message) {
  try {
    std::string error;
    BitmapBuffer* bitmap = LoadImageFile(path, nullptr, &error);
    if (bitmap == nullptr) CopyMessage(error, message);
    return bitmap;
  } catch (...) {
    CopyMessage("out of memory", message);
    return nullptr;
  }
}

bool SaveFile(const BitmapBuffer& bitmap, const char* path, char* message) {
  try {
    std::string error;
    const bool saved = SaveImageFile(bitmap, path, nullptr, &error);
    if (!saved) CopyMessage(error, message);
    return saved;
  } catch (...) {
    CopyMessage("out of memory", message);
    return false;
  }
}

int PushFailure(lua_State* L, const char* message) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

int host_NewBitmap(lua_State* L) {
  const lua_Integer width = luaL_checkinteger(L, 1);
  const lua_Integer height = luaL_checkinteger(L, 2);
  const lua_Integer format = luaL_optinteger(L, 3, kRgbFormat);
  luaL_argcheck(L, width >= 0, 1, "negative size");
  luaL_argcheck(L, width <= kMaxSide, 1, "size too large");
  luaL_argcheck(L, height >= 0, 2, "negative size");
  luaL_argcheck(L, height <= kMaxSide, 2, "size too large");
  luaL_argcheck(L, format >= 0 && format <= kLastFormat, 3, "unknown format");
  const std::uint64_t row = RowBytes(static_cast<std::uint64_t>(width), static_cast<int>(format));
  const lua_Integer stride = luaL_optinteger(L, 4, static_cast<lua_Integer>((row + 3) & ~3ULL));
  luaL_argcheck(L, stride >= 0 && static_cast<std::uint64_t>(stride) >= row, 4,
                "stride smaller than row");
  luaL_argcheck(L, stride <= kMaxSide, 4, "size too large");
  if (static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height) > kMaxBytes) {
    return luaL_error(L, "bitmap too large (more than 2^31 bytes)");
  }
  BitmapHandle* handle = PushEmptyHandle(L);  // +1
  BitmapBuffer* bitmap = new (std::nothrow) BitmapBuffer(
      static_cast<unsigned int>(width), static_cast<unsigned int>(height),
      static_cast<unsigned int>(stride), static_cast<ImageFormat>(format), 0, 0, nullptr, true);
  if (bitmap == nullptr || !bitmap->IsValid()) {
    delete bitmap;
    return PushFailure(L, "not enough memory");
  }
  AttachBuffer(handle, bitmap);
  return 1;
}

int host_LoadBitmap(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  BitmapHandle* handle = PushEmptyHandle(L);  // +1
  char message[kMessageSize];
  BitmapBuffer* bitmap = LoadFile(path, message);
  if (bitmap == nullptr) return PushFailure(L, message);
  AttachBuffer(handle, bitmap);
  return 1;
}

int host_SaveBitmap(lua_State* L) {
  const BitmapBuffer* bitmap = CheckBitmap(L, 1);
  const char* path = luaL_checkstring(L, 2);
  luaL_argcheck(L, bitmap->Format() == kRgbFormat, 1, "format 3 expected");
  luaL_argcheck(L, bitmap->Width() > 0 && bitmap->Height() > 0, 1, "empty bitmap");
  luaL_argcheck(L, IsImageFileName(path), 2, "unknown file kind (.png, .jpg, .jpeg or .ppm)");
  char message[kMessageSize];
  if (!SaveFile(*bitmap, path, message)) return PushFailure(L, message);
  lua_pushboolean(L, 1);
  return 1;
}

int bitmap_width(lua_State* L) {
  lua_pushinteger(L, CheckBitmap(L, 1)->Width());
  return 1;
}

int bitmap_height(lua_State* L) {
  lua_pushinteger(L, CheckBitmap(L, 1)->Height());
  return 1;
}

int bitmap_stride(lua_State* L) {
  lua_pushinteger(L, CheckBitmap(L, 1)->Stride());
  return 1;
}

int bitmap_format(lua_State* L) {
  lua_pushinteger(L, CheckBitmap(L, 1)->Format());
  return 1;
}

int bitmap_resolution(lua_State* L) {
  lua_pushinteger(L, CheckBitmap(L, 1)->Resolution());
  return 1;
}

int bitmap_setResolution(lua_State* L) {
  BitmapBuffer* bitmap = CheckBitmap(L, 1);
  const lua_Integer resolution = luaL_checkinteger(L, 2);
  luaL_argcheck(L, resolution >= INT_MIN && resolution <= INT_MAX, 2, "out of range");
  bitmap->SetResolution(static_cast<int>(resolution));
  return 0;
}

int bitmap_getPixel(lua_State* L) {
  BitmapBuffer* bitmap = CheckBitmap(L, 1);
  const PixelLayout layout = CheckLayout(L, *bitmap);
  const unsigned int x = CheckCoordinate(L, 2, bitmap->Width());
  const unsigned int y = CheckCoordinate(L, 3, bitmap->Height());
  unsigned char* row = LockRow(L, bitmap, y);
  const unsigned char* pixel = row + static_cast<std::size_t>(x) * layout.bytes;
  const int red = pixel[layout.channels.red];
  const int green = pixel[layout.channels.green];
  const int blue = pixel[layout.channels.blue];
  bitmap->Unlock(row);
  lua_pushinteger(L, red);
  lua_pushinteger(L, green);
  lua_pushinteger(L, blue);
  return 3;
}

int bitmap_setPixel(lua_State* L) {
  BitmapBuffer* bitmap = CheckBitmap(L, 1);
  const PixelLayout layout = CheckLayout(L, *bitmap);
  const unsigned int x = CheckCoordinate(L, 2, bitmap->Width());
  const unsigned int y = CheckCoordinate(L, 3, bitmap->Height());
  const unsigned char red = CheckChannel(L, 4);
  const unsigned char green = CheckChannel(L, 5);
  const unsigned char blue = CheckChannel(L, 6);
  unsigned char* row = LockRow(L, bitmap, y);
  unsigned char* pixel = row + static_cast<std::size_t>(x) * layout.bytes;
  pixel[layout.channels.red] = red;
  pixel[layout.channels.green] = green;
  pixel[layout.channels.blue] = blue;
  bitmap->Unlock(row);
  return 0;
}

int bitmap_getRow(lua_State* L) {
  BitmapBuffer* bitmap = CheckBitmap(L, 1);
  const unsigned int y = CheckCoordinate(L, 2, bitmap->Height());
  unsigned char* row = LockRow(L, bitmap, y);
  bitmap->Unlock(row);
  // The pointer stays valid after the unlock; pushing may raise, and must
  // not leave the bitmap locked when it does.
  lua_pushlstring(L, reinterpret_cast<const char*>(row), bitmap->Stride());
  return 1;
}

int bitmap_setRow(lua_State* L) {
  BitmapBuffer* bitmap = CheckBitmap(L, 1);
  const unsigned int y = CheckCoordinate(L, 2, bitmap->Height());
  std::size_t length = 0;
  const char* bytes = luaL_checklstring(L, 3, &length);
  luaL_argcheck(L, length == bitmap->Stride(), 3, "length differs from stride");
  unsigned char* row = LockRow(L, bitmap, y);
  std::memcpy(row, bytes, length);
  bitmap->Unlock(row);
  return 0;
}

int bitmap_tostring(lua_State* L) {
  BitmapHandle* handle = static_cast<BitmapHandle*>(luaL_checkudata(L, 1, kBitmapMetatable));
  const BitmapBuffer* bitmap = handle->m_buffer;
  if (bitmap == nullptr) {
    lua_pushliteral(L, "LBitmap(released)");
  } else {
    lua_pushfstring(L, "LBitmap(%dx%d, format %d)", static_cast<int>(bitmap->Width()),
                    static_cast<int>(bitmap->Height()), static_cast<int>(bitmap->Format()));
  }
  return 1;
}

const luaL_Reg kMethods[] = {
    {"width", bitmap_width},
    {"height", bitmap_height},
    {"stride", bitmap_stride},
    {"format", bitmap_format},
    {"resolution", bitmap_resolution},
    {"setResolution", bitmap_setResolution},
    {"getPixel", bitmap_getPixel},
    {"setPixel", bitmap_setPixel},
    {"getRow", bitmap_getRow},
    {"setRow", bitmap_setRow},
    {nullptr, nullptr},
};

const luaL_Reg kGlobals[] = {
    {"NewBitmap", host_NewBitmap},
    {"LoadBitmap", host_LoadBitmap},
    {"SaveBitmap", host_SaveBitmap},
    {nullptr, nullptr},
};

}  // namespace

void OpenBitmapLibrary(lua_State* L) {
  NewHandleMetatable(L, CollectHandle);  // +1 metatable
  lua_pushcfunction(L, bitmap_tostring);
  lua_setfield(L, -2, "__tostring");
  lua_newtable(L);  // +1 methods
  luaL_register(L, nullptr, kMethods);
  lua_setfield(L, -2, "__index");  // -1
  lua_pop(L, 1);                   // -1 metatable
  for (const luaL_Reg* global = kGlobals; global->name != nullptr; ++global) {
    lua_pushcfunction(L, global->func);
    lua_setglobal(L, global->name);
  }
}

}  // namespace kiv
