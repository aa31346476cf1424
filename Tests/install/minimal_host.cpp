// The smallest host a developer writes from the installed headers and the
// README's "For host developers" steps: it loads the installed plug-in and
// runs both commands on a painted bitmap.
//
//   minimal_host PLUGIN
#include <dlfcn.h>

#include <cstdio>
#include <lua.hpp>

#include <kiv/BitmapBuffer.h>
#include <kiv/BitmapHandle.h>

namespace {

int CallBack(lua_State* L) {
  std::printf("CallBack %s\n", luaL_checkstring(L, 1));
  return 0;
}

// A handle on a new 6 x 4 picture, a warm grey with one blue pixel: pushed
// empty with its metatable, then given the buffer (+1).
void PushPicture(lua_State* L) {
  kiv::BitmapHandle* handle = kiv::PushEmptyHandle(L);  // +1
  const unsigned int width = 6, height = 4, stride = 20;
  kiv::BitmapBuffer* buffer =
      new kiv::BitmapBuffer(width, height, stride, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true);
  unsigned char* rows = buffer->Lock(0, height);
  for (unsigned int y = 0; y < height; ++y) {
    for (unsigned int x = 0; x < width; ++x) {
      unsigned char* pixel = rows + y * stride + 3 * x;
      pixel[0] = 90;  // blue, green, red
      pixel[1] = 120;
      pixel[2] = 150;
    }
  }
  rows[0] = 255;
  buffer->Unlock(rows);
  kiv::AttachBuffer(handle, buffer);
}

const char kScript[] =
    "local picture = ...\n"
    "local offsets = assert(GetAutoColor(picture))\n"
    "print('offsets', offsets[1], offsets[2], offsets[3])\n"
    "local balanced = assert(ColorCorrection(picture, offsets))\n"
    "return balanced\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: minimal_host PLUGIN\n");
    return 2;
  }
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_register(L, "CallBack", CallBack);
  kiv::NewHandleMetatable(L, kiv::CollectHandle);  // +1
  lua_pop(L, 1);

  void* plugin = dlopen(argv[1], RTLD_NOW);
  if (plugin == nullptr) {
    std::fprintf(stderr, "minimal_host: %s\n", dlerror());
    return 1;
  }
  lua_CFunction entry = reinterpret_cast<lua_CFunction>(dlsym(plugin, "register_in_engine"));
  if (entry == nullptr) {
    std::fprintf(stderr, "minimal_host: %s\n", dlerror());
    return 1;
  }
  entry(L);

  if (luaL_loadstring(L, kScript) != 0) return 1;
  PushPicture(L);
  if (lua_pcall(L, 1, 1, 0) != 0) {
    std::fprintf(stderr, "minimal_host: %s\n", lua_tostring(L, -1));
    return 1;
  }
  const kiv::BitmapHandle* result =
      static_cast<const kiv::BitmapHandle*>(luaL_checkudata(L, -1, kiv::kBitmapMetatable));
  const unsigned char* rows = result->m_buffer->Lock(0, 1);
  std::printf("balanced pixel %u %u %u\n", rows[2 * 3 + 2], rows[2 * 3 + 1], rows[2 * 3]);
  result->m_buffer->Unlock(rows);
  lua_close(L);
  return 0;
}
