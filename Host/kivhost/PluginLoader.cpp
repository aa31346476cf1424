#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>

#include <kiv/PluginLoader.h>
#include <kiv/ProgramFolder.h>

namespace kiv {

namespace {

// Built beside kivhost under its SONAME; installed in the plug-in directory,
// given relative to the program directory so that the tree can move.
const char kPluginFileName[] = KIV_PLUGIN_FILE_NAME;
const char kPluginDirFromBindir[] = KIV_PLUGIN_DIR_FROM_BINDIR;

}  // namespace

std::vector<std::string> DefaultPluginPaths() {
  const std::string folder = ProgramFolder();
  if (folder.empty()) return {kPluginFileName};
  const std::string directory = folder + "/";
  return {directory + kPluginFileName, directory + kPluginDirFromBindir + "/" + kPluginFileName};
}

void* OpenFirstPlugin(const std::vector<std::string>& paths, std::string* error) {
  error->clear();
  for (const std::string& path : paths) {
    void* library = dlopen(path.c_str(), RTLD_NOW);
    if (library != nullptr) return library;
    if (!error->empty()) *error += '\n';
    *error += dlerror();
  }
  return nullptr;
}

int RegisterPlugin(lua_State* L, lua_CFunction entry, bool drop) {
  // Pushed first: a memory error raised here must not leave standard output
  // turned away, nor its saved descriptor open.
  lua_pushcfunction(L, entry);
  std::fflush(stdout);
  const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  const int detour =
      drop ? open("/dev/null", O_WRONLY | O_CLOEXEC) : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const bool routed = saved >= 0 && detour >= 0 && dup2(detour, STDOUT_FILENO) >= 0;
  if (detour >= 0) close(detour);
  const int status = lua_pcall(L, 0, 0, 0);  // -1, +1 message on error
  std::fflush(stdout);
  if (routed) dup2(saved, STDOUT_FILENO);
  if (saved >= 0) close(saved);
  return status;
}

}  // namespace kiv
