/*
 * Gives Lua scripts bitmap objects: global functions make, load and save them, and methods on the
 * handle reach pixels, rows, resolution and metadata. A new bitmap starts as an empty handle on
 * the Lua stack, and its pixel buffer is attached once that exists. Metadata lives apart, in a
 * table keyed by the handle's address, so loading, saving, copying upright and collecting all go
 * through that key. Wrong arguments raise Lua errors, while a failed load, save or pixel
 * allocation returns nil and a message. Because a Lua allocation may run finalizers, code here
 * fetches the buffer and metadata again after one.
 */
#include <log4cplus/loggingmacros.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "HandleMetadata.h"
#include "UprightCopy.h"
#include <kiv/BitmapHandle.h>
#include <kiv/CommonLogger.h>
#include <kiv/ExifBlock.h>
#include <kiv/HostBitmap.h>
#include <kiv/ImageFile.h>
#include <kiv/ImageFormat.h>
#include <kiv/ImageKinds.h>
#include <kiv/ImageSave.h>
#include <kiv/SignalWatcher.h>

namespace kiv {

namespace {

// The largest 32-bit unsigned value. Sizes are compared with it while still Lua numbers, so the
// later casts to unsigned int cannot wrap.
const lua_Integer kMaxSide = 0xffffffffL;
// NewBitmap accepts formats 0 up to this one; a format numbered above it is refused until this
// changes.
const int kLastFormat = IMAGE_FORMAT_RGB16;
// Size of the stack buffers that carry messages from the C++ helpers to Lua; a longer text is cut
// to 1023 characters.
const std::size_t kMessageSize = 1024;

// Rounds up to whole bytes: 5 pixels of 24 bits are 120 bits, (120 + 7) / 8 = 15 bytes, and 10
// bits would take 17 / 8 = 2. The 64-bit width keeps the product from overflowing for sides near
// 2^32.
std::uint64_t RowBytes(std::uint64_t width, int format) {
  return (width * BitmapBuffer::BitsPerPixel(static_cast<ImageFormat>(format)) + 7) / 8;
}

// Raises when the handle has no buffer, so callers may use m_buffer without a null test. The check
// holds only until the next Lua allocation or script call, which may release the bitmap.
BitmapHandle* CheckHandle(lua_State* L, int index) {
  BitmapHandle* handle = CheckBitmapHandle(L, index);
  luaL_argcheck(L, handle->m_buffer != nullptr, index, "released bitmap");
  return handle;
}

BitmapBuffer* CheckBitmap(lua_State* L, int index) { return CheckHandle(L, index)->m_buffer; }

// Where red, green and blue sit in a pixel of the bitmap, and its size.
struct PixelLayout {
  // Byte offsets within one pixel, used to index it directly.
  ChannelPositions channels;
  unsigned int bytes;
};

// Raises for formats FormatChannels has no positions for, so the pixel methods never index with
// unset offsets.
PixelLayout CheckLayout(lua_State* L, const BitmapBuffer& bitmap) {
  PixelLayout layout;
  luaL_argcheck(L, FormatChannels(bitmap.Format(), &layout.channels), 1,
                "format without RGB pixels");
  layout.bytes = FormatBitsPerPixel(bitmap.Format()) / 8;
  return layout;
}

// Accepts 0 to limit - 1, so coordinates count from 0 and a bitmap with a side of 0 has no valid
// one.
unsigned int CheckCoordinate(lua_State* L, int index, unsigned int limit) {
  const lua_Integer value = luaL_checkinteger(L, index);
  luaL_argcheck(L, value >= 0 && value < static_cast<lua_Integer>(limit), index, "out of range");
  return static_cast<unsigned int>(value);
}

// Refuses values outside a byte before the cast, which would otherwise turn 256 into 0.
unsigned char CheckChannel(lua_State* L, int index) {
  const lua_Integer value = luaL_checkinteger(L, index);
  luaL_argcheck(L, value >= 0 && value <= 255, index, "out of range");
  return static_cast<unsigned char>(value);
}

// Returns a locked row that the caller must give back with Unlock. Nothing that can raise a Lua
// error belongs between the two, since the error would skip the Unlock.
unsigned char* LockRow(lua_State* L, BitmapBuffer* bitmap, unsigned int y) {
  unsigned char* row = bitmap->Lock(y, 1);
  if (row == nullptr) luaL_error(L, "bitmap rows not available");
  return row;
}

// `message` must have room for kMessageSize characters; snprintf cuts what does not fit and still
// ends it with a zero.
void CopyMessage(const std::string& text, char* message) {
  std::snprintf(message, kMessageSize, "%s", text.c_str());
}

// The C++ work of LoadBitmap and SaveBitmap, kept apart so that no string
// is alive when Lua raises an error. The file's metadata goes with the
// handle at `key`.
BitmapBuffer* LoadFile(const char* path, const void* key, char* message) {
  // No exception may leave this function, because its caller is a C function called by Lua.
  try {
    FileWorkScope fileWork;
    std::string error;
    ImageMetadata metadata;
    // Owned here until release(), so an exception from the logging or from KeepMetadata frees the
    // pixels.
    std::unique_ptr<BitmapBuffer> bitmap(LoadImageFile(path, &metadata, &error));
    if (!bitmap) {
      CopyMessage(error, message);
      return nullptr;
    }
    // The file's density fills in only for a bitmap that has no resolution yet; the upper bound
    // keeps the cast to int in range.
    if (bitmap->Resolution() == 0 && metadata.m_density > 0 && metadata.m_density <= INT_MAX) {
      bitmap->SetResolution(static_cast<int>(metadata.m_density));
    }
    // From here on the bitmap's resolution is the one record of density. SaveFile sets it again
    // from there, so a script's setResolution is not overruled by the file's old value.
    metadata.m_density = 0;
    if (!metadata.m_note.empty()) {
      LOG4CPLUS_WARN(CommonLogger(), "loaded '" << path << "' despite: " << metadata.m_note);
      metadata.m_note.clear();
    }
    // Comes last of the steps that may throw. A bitmap without ICC, EXIF or XMP gets no entry.
    KeepMetadata(key, std::move(metadata));
    return bitmap.release();
  } catch (...) {
    CopyMessage("out of memory", message);
    return nullptr;
  }
}

// What SaveBitmap's options table asks for.
struct SaveRequest {
  SaveOptions m_options;
  // Metadata is carried over unless the script passes metadata = false.
  bool m_metadata = true;
};

// `message` is the failure's, or on success what was left out (empty when
// nothing), which the log gets too.
bool SaveFile(const BitmapBuffer& bitmap, const char* path, const void* key,
              const SaveRequest& request, char* message) {
  // An empty message after success tells SaveBitmap that nothing was left out, so the buffer
  // cannot stay uninitialised.
  message[0] = '\0';
  try {
    FileWorkScope fileWork;
    std::string warning;
    std::string error;
    ImageMetadata metadata;
    if (request.m_metadata) {
      const ImageMetadata* kept = FindMetadata(key);
      // A copy, since the density is set on it below and the handle must keep its own metadata for
      // later saves.
      if (kept != nullptr) metadata = *kept;
      if (bitmap.Resolution() > 0) metadata.m_density = static_cast<unsigned>(bitmap.Resolution());
    }
    // Without metadata a null pointer is passed, which also leaves out the density set above.
    const bool saved = SaveImageFile(bitmap, path, request.m_metadata ? &metadata : nullptr,
                                     request.m_options, &warning, &error);
    if (!saved) CopyMessage(error, message);
    if (saved && !warning.empty()) {
      LOG4CPLUS_WARN(CommonLogger(), "saved '" << path << "' without: " << warning);
      CopyMessage(warning, message);
    }
    return saved;
  } catch (...) {
    CopyMessage("out of memory", message);
    return false;
  }
}

// SaveBitmap and upright take the format scripts exchange, and no other.
void CheckRgbFormat(lua_State* L, const BitmapBuffer& bitmap) {
  // luaL_argerror does not return, so code after this call can rely on RGB24. The message is built
  // in Lua's memory and leaves nothing to free.
  if (bitmap.Format() != IMAGE_FORMAT_RGB24) {
    luaL_argerror(
        L, 1,
        lua_pushfstring(L, "format 3 expected, got format %d", static_cast<int>(bitmap.Format())));
  }
}

// The caller returns these two results. An empty handle pushed earlier may lie below them; Lua
// drops it and collects it later.
int PushFailure(lua_State* L, const char* message) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

// The whole number at `index`: lauxlib's integer checks would truncate 2.5
// to 2 and turn an infinity into any integer at all.
lua_Number CheckWhole(lua_State* L, int index) {
  const lua_Number value = luaL_checknumber(L, index);
  // 2.5 fails because its floor is 2, and a NaN fails because it equals nothing, itself included.
  // Infinities pass on purpose: the callers' range checks then refuse them with a fitting message.
  luaL_argcheck(L, std::isinf(value) || value == std::floor(value), index, "not an integer");
  return value;
}

// The fallback is returned unchecked, so it must be a whole number already.
lua_Number OptWhole(lua_State* L, int index, lua_Number fallback) {
  return lua_isnoneornil(L, index) ? fallback : CheckWhole(L, index);
}

// Takes width, height and optionally format and stride. The arguments stay Lua numbers until their
// ranges are checked, because casting an infinite or oversized value to an integer is undefined.
int host_NewBitmap(lua_State* L) {
  const lua_Number width = CheckWhole(L, 1);
  const lua_Number height = CheckWhole(L, 2);
  const lua_Number format = OptWhole(L, 3, IMAGE_FORMAT_RGB24);
  luaL_argcheck(L, width >= 0, 1, "negative size");
  luaL_argcheck(L, width <= kMaxSide, 1, "size too large");
  luaL_argcheck(L, height >= 0, 2, "negative size");
  luaL_argcheck(L, height <= kMaxSide, 2, "size too large");
  luaL_argcheck(L, format >= 0 && format <= kLastFormat, 3, "unknown format");
  const std::uint64_t row = RowBytes(static_cast<std::uint64_t>(width), static_cast<int>(format));
  // The default stride rounds the row up to a multiple of 4: a row of 15 bytes gives 18 & ~3 = 16,
  // and one of 16 stays 16.
  const lua_Number stride = OptWhole(L, 4, static_cast<lua_Number>((row + 3) & ~3ULL));
  luaL_argcheck(L, stride >= 0 && stride >= static_cast<lua_Number>(row), 4,
                "stride smaller than row");
  // Also catches a default stride that is too long: 2,000,000,000 pixels of 24 bits need
  // 6,000,000,000 bytes. With stride and height both below 2^32, the product checked next fits in
  // 64 bits.
  luaL_argcheck(L, stride <= kMaxSide, 4, "size too large");
  // The rows asked for are what passes the cap: the height is the argument at fault.
  luaL_argcheck(
      L, static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height) <= kMaxBitmapBytes,
      2, "bitmap too large (more than 2^31 bytes)");
  // Pushed before the pixels are allocated: this call may raise for lack of memory, and a buffer
  // already made would then have no owner.
  BitmapHandle* handle = PushEmptyHandle(L);  // +1
  BitmapBuffer* bitmap = new (std::nothrow) BitmapBuffer(
      static_cast<unsigned int>(width), static_cast<unsigned int>(height),
      static_cast<unsigned int>(stride), static_cast<ImageFormat>(format), 0, 0, nullptr, true);
  // Two failures end here: no memory for the object itself, or an object that reports itself
  // unusable. Deleting a null pointer does nothing.
  if (bitmap == nullptr || !bitmap->IsValid()) {
    delete bitmap;
    return PushFailure(L, "not enough memory");
  }
  // From here the handle owns the buffer, and nothing between the allocation and this line can
  // raise.
  AttachBuffer(handle, bitmap);
  return 1;
}

int host_LoadBitmap(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  // The handle comes first because its address is the key LoadFile keeps the metadata under, and
  // because pushing it may raise while no buffer exists yet.
  BitmapHandle* handle = PushEmptyHandle(L);  // +1
  char message[kMessageSize];
  BitmapBuffer* bitmap = LoadFile(path, handle, message);
  // LoadFile fills `message` on each path that returns null, so the uninitialised buffer is never
  // read.
  if (bitmap == nullptr) return PushFailure(L, message);
  AttachBuffer(handle, bitmap);
  return 1;
}

// The stack position of the options table, which errors about an option name as the argument at
// fault.
const int kOptionsArg = 3;

// An options field that must be a whole number in [low, high] (-0 +0).
int CheckOptionInteger(lua_State* L, const char* name, int low, int high) {
  // Looks at the value on top of the stack. The exact type is tested, so the string "90" is
  // refused although Lua could convert it.
  if (lua_type(L, -1) != LUA_TNUMBER) {
    return luaL_argerror(
        L, kOptionsArg,
        lua_pushfstring(L, "%s: number expected, got %s", name, luaL_typename(L, -1)));
  }
  const lua_Number value = lua_tonumber(L, -1);
  // Written as a negated range test so that a NaN is refused too. The range comes first because
  // the cast to int is defined only for values that fit; then 2.5 is refused, as it becomes 2.
  if (!(value >= low && value <= high) ||
      value != static_cast<lua_Number>(static_cast<int>(value))) {
    return luaL_argerror(
        L, kOptionsArg,
        lua_pushfstring(L, "%s %s not an integer in %d..%d", name, lua_tostring(L, -1), low, high));
  }
  return static_cast<int>(value);
}

// Strict, because Lua counts 0 and "no" as true, which would turn an option on by mistake.
bool CheckOptionBoolean(lua_State* L, const char* name) {
  if (!lua_isboolean(L, -1)) {
    luaL_argerror(L, kOptionsArg,
                  lua_pushfstring(L, "%s: boolean expected, got %s", name, luaL_typename(L, -1)));
  }
  return lua_toboolean(L, -1) != 0;
}

// Reads SaveBitmap's optional third argument, raising on anything it does
// not know.
void CheckSaveOptions(lua_State* L, SaveRequest* request) {
  // Leaves the request at its defaults when the argument is absent or nil.
  if (lua_isnoneornil(L, kOptionsArg)) return;
  luaL_checktype(L, kOptionsArg, LUA_TTABLE);
  lua_pushnil(L);                          // +1 key
  while (lua_next(L, kOptionsArg) != 0) {  // +1 value
    // Only a key that is a string already is read as one: lua_tostring changes a number in place,
    // and a changed key would confuse lua_next.
    const char* name = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
    if (name == nullptr) {
      luaL_argerror(L, kOptionsArg,
                    lua_pushfstring(L, "option names are strings, got %s", luaL_typename(L, -2)));
    } else if (std::strcmp(name, "quality") == 0) {
      request->m_options.m_quality = CheckOptionInteger(L, name, 1, 100);
    } else if (std::strcmp(name, "compression") == 0) {
      request->m_options.m_compression = CheckOptionInteger(L, name, 0, 9);
    } else if (std::strcmp(name, "subsampling") == 0) {
      // The number 444 is refused; only the strings are taken.
      const char* value = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
      if (value == nullptr) {
        luaL_argerror(
            L, kOptionsArg,
            lua_pushfstring(L, "subsampling: string expected, got %s", luaL_typename(L, -1)));
      } else if (std::strcmp(value, "444") == 0 || std::strcmp(value, "420") == 0) {
        // The second character tells the two accepted values apart: '4' in "444", '2' in "420".
        request->m_options.m_subsample420 = value[1] == '2';
      } else {
        luaL_argerror(L, kOptionsArg,
                      lua_pushfstring(L, "subsampling '%s' unknown (\"444\" or \"420\")", value));
      }
    } else if (std::strcmp(name, "force") == 0) {
      request->m_options.m_replaceReadOnly = CheckOptionBoolean(L, name);
    } else if (std::strcmp(name, "metadata") == 0) {
      request->m_metadata = CheckOptionBoolean(L, name);
    } else if (std::strcmp(name, "lossless") == 0) {
      request->m_options.m_lossless = CheckOptionBoolean(L, name);
    } else if (std::strcmp(name, "durable") == 0) {
      request->m_options.m_durable = CheckOptionBoolean(L, name);
    } else {
      luaL_argerror(L, kOptionsArg, lua_pushfstring(L, "unknown option '%s'", name));
    }
    // The key stays on the stack, as lua_next needs it to find the next pair.
    lua_pop(L, 1);  // -1 value
  }
}

// Returns true, true and a note of what was left out, or nil and a message. A bitmap, path or
// option that cannot be used raises instead.
int host_SaveBitmap(lua_State* L) {
  CheckHandle(L, 1);
  // Before the bitmap is looked at: turning a number into a string allocates.
  const char* path = luaL_checkstring(L, 2);
  // Checked a second time because converting the path may have run a finalizer that released the
  // bitmap.
  BitmapHandle* handle = CheckHandle(L, 1);
  const BitmapBuffer* bitmap = handle->m_buffer;
  // Turns each refusal into an error on the argument at fault: 1 for the bitmap, 2 for the path.
  // Those calls do not return, so only kNone goes on to the save.
  switch (CheckSaveable(*bitmap, path)) {
    case SaveRefusal::kNone: break;
    case SaveRefusal::kNotRgb: CheckRgbFormat(L, *bitmap); break;
    case SaveRefusal::kEmpty:
      luaL_argerror(L, 1,
                    lua_pushfstring(L, "empty bitmap (width %f, height %f)",
                                    static_cast<lua_Number>(bitmap->Width()),
                                    static_cast<lua_Number>(bitmap->Height())));
      break;
    case SaveRefusal::kShortStride: luaL_argerror(L, 1, "stride smaller than row"); break;
    case SaveRefusal::kUnknownKind: {
      // Static, so that no string of ours is on the stack when Lua raises.
      static const std::string suffixes = SavedSuffixList();
      luaL_argerror(L, 2,
                    lua_pushfstring(L, "unknown file kind '%s' (%s)", path, suffixes.c_str()));
      break;
    }
  }
  SaveRequest request;
  CheckSaveOptions(L, &request);
  char message[kMessageSize];
  // The buffer is taken from the handle anew, now that the options have been read.
  if (!SaveFile(*CheckBitmap(L, 1), path, handle, request, message)) {
    return PushFailure(L, message);
  }
  lua_pushboolean(L, 1);
  if (message[0] == '\0') return 1;
  lua_pushstring(L, message);
  return 2;
}

// The EXIF orientation, without letting an exception meet Lua.
int OrientationOf(const ImageMetadata& metadata) {
  try {
    return ExifOrientation(metadata.m_exif);
  } catch (...) {
    // 0 stands for no orientation: metadata() then leaves the field out, and upright() passes it
    // on as it does for a bitmap without metadata.
    return 0;
  }
}

// The order is shared with the arrays in MetadataField and KeepMetadataBytes; changing it in one
// place alone would swap the blocks.
const char* const kMetadataFields[] = {"icc", "exif", "xmp"};
const int kMetadataFieldCount = 3;

// `field` must be below kMetadataFieldCount. The pointer leads into `metadata` and lives no longer
// than it.
const std::string* MetadataField(const ImageMetadata& metadata, int field) {
  const std::string* const fields[kMetadataFieldCount] = {&metadata.m_icc, &metadata.m_exif,
                                                          &metadata.m_xmp};
  return fields[field];
}

// Null, the answer for a handle without metadata, counts as 0 bytes.
std::size_t MetadataBytes(const ImageMetadata* metadata) {
  std::size_t total = 0;
  for (int field = 0; field < kMetadataFieldCount && metadata != nullptr; ++field) {
    total += MetadataField(*metadata, field)->size();
  }
  return total;
}

// Any allocation may run a script's finalizer, which may replace or forget
// a handle's metadata or release its bitmap. So the methods copy what they
// push into a block of Lua's own, allocated before they look at the
// handle, and push from there. The block is pushed (+1).
char* PushScratch(lua_State* L, std::size_t size) {
  // The block must stay on the stack while it is used, since that keeps it from being collected.
  return static_cast<char*>(lua_newuserdata(L, size == 0 ? 1 : size));
}

// Returns a table with the fields that are present, possibly an empty one. It works in two steps:
// copy the bytes to a scratch block while no Lua allocation can intervene, then build the table
// from that copy.
int bitmap_metadata(lua_State* L) {
  BitmapHandle* handle = CheckHandle(L, 1);
  std::size_t sizes[kMetadataFieldCount] = {};
  int orientation = 0;
  char* scratch = nullptr;
  // Looked up again after the allocation; tried anew when it has grown.
  for (std::size_t room = MetadataBytes(FindMetadata(handle));;) {
    // This allocation may itself change the metadata. If room was 100 and a finalizer left 250
    // bytes, the block is dropped and the next turn asks for 250; if fewer are left, they fit.
    scratch = PushScratch(L, room);  // +1
    const ImageMetadata* metadata = FindMetadata(handle);
    const std::size_t need = MetadataBytes(metadata);
    if (need <= room) {
      // The blocks are packed one after another without gaps, and `sizes` is what later tells them
      // apart.
      std::size_t at = 0;
      for (int field = 0; field < kMetadataFieldCount && metadata != nullptr; ++field) {
        const std::string* bytes = MetadataField(*metadata, field);
        sizes[field] = bytes->size();
        std::memcpy(scratch + at, bytes->data(), bytes->size());
        at += bytes->size();
      }
      // Read here, while the pointer is still good; after the loop `metadata` must not be used, as
      // building the table allocates.
      if (metadata != nullptr) orientation = OrientationOf(*metadata);
      break;
    }
    lua_pop(L, 1);  // -1
    room = need;
  }
  lua_createtable(L, 0, 4);  // +1
  std::size_t at = 0;
  for (int field = 0; field < kMetadataFieldCount; ++field) {
    if (sizes[field] == 0) continue;
    lua_pushlstring(L, scratch + at, sizes[field]);  // +1
    lua_setfield(L, -2, kMetadataFields[field]);     // -1
    at += sizes[field];
  }
  if (orientation != 0) {
    lua_pushinteger(L, orientation);     // +1
    lua_setfield(L, -2, "orientation");  // -1
  }
  // The scratch block goes only now, after the last string has been copied out of it.
  lua_remove(L, -2);  // -1 scratch
  return 1;
}

// The C++ side of setMetadata: false when memory runs out.
bool KeepMetadataBytes(const void* key, const char* const* bytes, const std::size_t* sizes) {
  try {
    ImageMetadata metadata;
    std::string* fields[kMetadataFieldCount] = {&metadata.m_icc, &metadata.m_exif, &metadata.m_xmp};
    for (int field = 0; field < kMetadataFieldCount; ++field) {
      // Assigned with its length, so zero bytes inside a block are kept. A null pointer leaves the
      // field empty.
      if (bytes[field] != nullptr) fields[field]->assign(bytes[field], sizes[field]);
    }
    // Replaces the entry as a whole: a table with only `icc` drops EXIF and XMP kept before, and
    // one with no fields removes the entry.
    KeepMetadata(key, std::move(metadata));
    return true;
  } catch (...) {
    return false;
  }
}

int bitmap_setMetadata(lua_State* L) {
  CheckHandle(L, 1);
  const bool clear = lua_isnoneornil(L, 2);
  if (!clear) luaL_checktype(L, 2, LUA_TTABLE);
  // Null marks a field as not given; with nil as the argument they all stay null and the metadata
  // is cleared.
  const char* bytes[kMetadataFieldCount] = {};
  std::size_t sizes[kMetadataFieldCount] = {};
  for (int field = 0; field < kMetadataFieldCount && !clear; ++field) {
    // The strings stay on the stack, and so stay valid, until the return.
    lua_getfield(L, 2, kMetadataFields[field]);  // +1
    // Numbers are refused rather than converted, as these fields hold raw bytes.
    if (lua_type(L, -1) == LUA_TSTRING) {
      bytes[field] = lua_tolstring(L, -1, &sizes[field]);
    } else if (!lua_isnil(L, -1)) {
      luaL_argerror(L, 2,
                    lua_pushfstring(L, "field '%s': string expected, got %s",
                                    kMetadataFields[field], luaL_typename(L, -1)));
    }
  }
  // Again: the table's __index may have run a script that released it.
  BitmapHandle* handle = CheckHandle(L, 1);
  // Raised here and not in the helper, whose strings are destroyed by the time it returns false.
  if (!KeepMetadataBytes(handle, bytes, sizes)) return luaL_error(L, "not enough memory");
  return 0;
}

// b:upright([size]): a new bitmap of the picture as it is meant to be seen,
// turned by its EXIF orientation and, with `size`, scaled down to at most
// that long side.
int bitmap_upright(lua_State* L) {
  BitmapHandle* handle = CheckHandle(L, 1);
  const lua_Number size = OptWhole(L, 2, 0);
  // 0 means no scaling and comes only from the fallback; a script that passes 0 itself gets an
  // error.
  luaL_argcheck(L, lua_isnoneornil(L, 2) || size >= 1, 2, "size below 1");
  luaL_argcheck(L, size <= kMaxSide, 2, "size too large");
  CheckRgbFormat(L, *handle->m_buffer);
  // Pushed before the copy is made, so that an error for lack of memory cannot strand the new
  // pixels.
  BitmapHandle* copy = PushEmptyHandle(L);  // +1
  // Looked up after the allocation, which may have run a finalizer.
  const BitmapBuffer* bitmap = CheckBitmap(L, 1);
  const ImageMetadata* metadata = FindMetadata(handle);
  const int orientation = metadata != nullptr ? OrientationOf(*metadata) : 0;
  // The copy gets no metadata: its pixels are already turned, and a kept orientation would turn
  // them again at the next upright().
  BitmapBuffer* pixels =
      UprightCopy(*bitmap, orientation, static_cast<unsigned int>(size)).release();
  if (pixels == nullptr) return PushFailure(L, "not enough memory");
  AttachBuffer(copy, pixels);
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
  // Keeps the cast to int in range. Zero and negative values are accepted, but SaveFile takes only
  // a positive resolution as the file's density.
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
  // The offset is computed as size_t so that a large x cannot wrap: with 3 bytes a pixel, x = 2
  // starts at byte 6.
  const unsigned char* pixel = row + static_cast<std::size_t>(x) * layout.bytes;
  const int red = pixel[layout.channels.red];
  const int green = pixel[layout.channels.green];
  const int blue = pixel[layout.channels.blue];
  // The channels are copied out first, since the row's memory must not be read after this.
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
  // The colours are checked before the row is locked, because a bad one raises and would leave it
  // locked.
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

// Returns the whole stride as a string, padding included, which is the length setRow asks for.
int bitmap_getRow(lua_State* L) {
  const unsigned int y = CheckCoordinate(L, 2, CheckBitmap(L, 1)->Height());
  char* scratch = PushScratch(L, CheckBitmap(L, 1)->Stride());  // +1
  // Fetched again, as allocating the scratch block may have run a finalizer that released the
  // bitmap.
  BitmapBuffer* bitmap = CheckBitmap(L, 1);
  const std::size_t stride = bitmap->Stride();
  unsigned char* row = LockRow(L, bitmap, y);
  std::memcpy(scratch, row, stride);
  bitmap->Unlock(row);
  // Making the string may raise for lack of memory, so it is made from the copy, with the row
  // already unlocked.
  lua_pushlstring(L, scratch, stride);  // +1
  lua_remove(L, -2);                    // -1 scratch
  return 1;
}

int bitmap_setRow(lua_State* L) {
  CheckBitmap(L, 1);
  std::size_t length = 0;
  // First: turning a number into a string allocates.
  const char* bytes = luaL_checklstring(L, 3, &length);
  BitmapBuffer* bitmap = CheckBitmap(L, 1);
  const unsigned int y = CheckCoordinate(L, 2, bitmap->Height());
  // The length must include the padding: with a row of 15 bytes and a stride of 16, a string of 15
  // is refused. This also keeps memcpy within the row.
  luaL_argcheck(L, length == bitmap->Stride(), 3, "length differs from stride");
  unsigned char* row = LockRow(L, bitmap, y);
  std::memcpy(row, bytes, length);
  bitmap->Unlock(row);
  return 0;
}

int bitmap_tostring(lua_State* L) {
  // Uses the check that lets a released handle pass, so that printing one does not raise.
  BitmapHandle* handle = CheckBitmapHandle(L, 1);
  const BitmapBuffer* bitmap = handle->m_buffer;
  if (bitmap == nullptr) {
    lua_pushliteral(L, "LBitmap(released)");
  } else {
    // Sides reach 2^32 - 1, past what %d shows.
    lua_pushfstring(L, "LBitmap(%fx%f, format %d)", static_cast<lua_Number>(bitmap->Width()),
                    static_cast<lua_Number>(bitmap->Height()), static_cast<int>(bitmap->Format()));
  }
  return 1;
}

// __gc: the handle's metadata goes with its bitmap.
int bitmap_gc(lua_State* L) {
  const int results = CollectHandle(L);
  // Must happen while the handle's memory still exists: Lua may give the address to a new handle
  // later, which would then find this one's metadata.
  ForgetMetadata(lua_touserdata(L, 1));
  return results;
}

// The null pair ends the list for luaL_register.
const luaL_Reg kMethods[] = {
    {"width", bitmap_width},           {"height", bitmap_height},
    {"stride", bitmap_stride},         {"format", bitmap_format},
    {"resolution", bitmap_resolution}, {"setResolution", bitmap_setResolution},
    {"getPixel", bitmap_getPixel},     {"setPixel", bitmap_setPixel},
    {"getRow", bitmap_getRow},         {"setRow", bitmap_setRow},
    {"metadata", bitmap_metadata},     {"setMetadata", bitmap_setMetadata},
    {"upright", bitmap_upright},       {nullptr, nullptr},
};

const luaL_Reg kGlobals[] = {
    {"NewBitmap", host_NewBitmap},
    {"LoadBitmap", host_LoadBitmap},
    {"SaveBitmap", host_SaveBitmap},
    {nullptr, nullptr},
};

}  // namespace

// Call it once the Lua state exists and before scripts use bitmaps. It leaves the stack as it
// found it.
void OpenBitmapLibrary(lua_State* L) {
  NewHandleMetatable(L, bitmap_gc);  // +1 metatable
  lua_pushcfunction(L, bitmap_tostring);
  lua_setfield(L, -2, "__tostring");
  lua_newtable(L);  // +1 methods
  // With a null name, luaL_register fills the table on top of the stack instead of creating a
  // global library.
  luaL_register(L, nullptr, kMethods);
  // Makes the methods table the fallback for lookups on a handle, so that b:width() finds
  // bitmap_width.
  lua_setfield(L, -2, "__index");  // -1
  lua_pop(L, 1);                   // -1 metatable
  for (const luaL_Reg* global = kGlobals; global->name != nullptr; ++global) {
    lua_pushcfunction(L, global->func);
    lua_setglobal(L, global->name);
  }
}

}  // namespace kiv
