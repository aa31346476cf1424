// Runs the host's handle methods with finalizers that act inside them. The
// bytes make a script of up to 64 steps: new handles with metadata of some
// size, garbage proxies whose __gc releases a handle or clears or replaces
// its metadata, and calls of metadata, getRow, setRow and upright. The
// collector runs a whole cycle at every allocation, so a proxy's __gc runs
// in the first allocation a method makes. Whatever runs, no method touches
// freed memory (the sanitizers see to that) and metadata() gives every field
// whole, as it was before or after the finalizer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <string>

#include <kiv/HostBitmap.h>

namespace {

const char kPreamble[] =
    "local gc = debug.getmetatable(NewBitmap(1, 1)).__gc\n"
    "local h = {}\n"
    "local function whole(s, c) return s == nil or s == string.rep(c, #s) end\n"
    "local function later(f) local p = newproxy(true); getmetatable(p).__gc = f end\n"
    "collectgarbage('setpause', 0)\n"
    "collectgarbage('setstepmul', 0)\n";

// One step for a byte: the low three bits choose what, the rest a handle
// (0..3) and a size.
std::string Step(std::uint8_t byte) {
  const int what = byte & 7;
  const int k = ((byte >> 3) & 3) + 1;
  const int size = (byte >> 5) * 20000;
  char step[256];
  const char* format = nullptr;
  switch (what) {
    case 0:
      format =
          "h[%d] = NewBitmap(3, 2); h[%d]:setMetadata({icc = string.rep('i', %d), "
          "xmp = string.rep('x', %d)})\n";
      std::snprintf(step, sizeof step, format, k, k, size, size);
      return step;
    case 1: format = "later(function() if h[%d] then gc(h[%d]) end end)\n"; break;
    case 2:
      format = "later(function() if h[%d] then pcall(h[%d].setMetadata, h[%d]) end end)\n";
      break;
    case 3:
      format =
          "later(function() if h[%d] then pcall(h[%d].setMetadata, h[%d], "
          "{xmp = string.rep('y', 70000)}) end end)\n";
      break;
    case 4:
      format =
          "if h[%d] then local ok, t = pcall(h[%d].metadata, h[%d]); if ok and not "
          "(whole(t.icc, 'i') and (whole(t.xmp, 'x') or whole(t.xmp, 'y'))) then "
          "error('torn metadata') end end\n";
      break;
    case 5:
      format =
          "if h[%d] then local ok, r = pcall(h[%d].getRow, h[%d], 1); if ok and r ~= "
          "string.rep('\\0', 12) then error('torn row') end end\n";
      break;
    case 6: format = "if h[%d] then pcall(h[%d].upright, h[%d]) end\n"; break;
    default: format = "if h[%d] then pcall(h[%d].setRow, h[%d], 0, 123456789012) end\n"; break;
  }
  std::snprintf(step, sizeof step, format, k, k, k);
  return step;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64) return 0;
  std::string script = kPreamble;
  for (std::size_t i = 0; i < size; ++i) script += Step(data[i]);
  lua_State* L = luaL_newstate();
  if (L == nullptr) return 0;
  luaL_openlibs(L);
  kiv::OpenBitmapLibrary(L);
  if (luaL_loadbuffer(L, script.data(), script.size(), "steps") != 0) {
    std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
    std::abort();
  }
  if (lua_pcall(L, 0, 0, 0) != 0) {
    const char* message = lua_tostring(L, -1);
    if (message != nullptr && std::strstr(message, "torn") != nullptr) {
      std::fprintf(stderr, "%s\n%s", message, script.c_str());
      std::abort();
    }
  }
  lua_close(L);
  return 0;
}
