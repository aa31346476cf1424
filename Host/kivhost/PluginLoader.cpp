/*
 * Finds plug-in libraries, opens them and runs their Lua entry points. PluginFolders gives the
 * candidate folders, FindPlugins the library paths in one of them, OpenPlugins their entry points,
 * and RegisterPlugin runs one entry with standard output diverted. Opened libraries stay open,
 * since the entry points lie inside them.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PluginEntry.h"
#include <kiv/Messages.h>
#include <kiv/PluginLoader.h>
#include <kiv/ProgramFolder.h>

namespace kiv {

namespace {

// Installed, the plug-ins live in the plug-in directory, given relative to
// the program directory so that the tree can move; a build puts its own in
// a folder beside the program.
const char kPluginDirFromBindir[] = KIV_PLUGIN_DIR_FROM_BINDIR;
const char kBuildPluginDirFromBindir[] = KIV_BUILD_PLUGIN_DIR_FROM_BINDIR;

bool IsPluginName(const char* name) {
  const std::size_t length = std::strlen(name);
  // Accepts "a.so" and "a.so.1". The length test keeps the pointer from starting before the name.
  return name[0] != '.' && (std::strstr(name, ".so.") != nullptr ||
                            (length > 3 && std::strcmp(name + length - 3, ".so") == 0));
}

}  // namespace

std::vector<std::string> PluginFolders() {
  const std::string directory = ProgramFolder() + "/";
  return {directory + kPluginDirFromBindir, directory + kBuildPluginDirFromBindir};
}

bool FindPlugins(const std::vector<std::string>& folders, std::vector<std::string>* paths,
                 std::string* error) {
  error->clear();
  // The first folder that opens decides, even when it holds no plug-in. After success *error may
  // still describe folders passed over, so go by the return value.
  for (const std::string& folder : folders) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
      if (!error->empty()) *error += '\n';
      *error += Cannot("open plug-in folder", folder, std::strerror(errno));
      continue;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing))
      if (IsPluginName(entry->d_name)) names.push_back(entry->d_name);
    closedir(listing);
    // readdir promises no order; sorting makes the load order repeatable.
    std::sort(names.begin(), names.end());
    paths->clear();
    for (const std::string& name : names) paths->push_back(folder + "/" + name);
    if (paths->empty()) {
      *error = "no plug-in in " + Quoted(folder);
      return false;
    }
    return true;
  }
  return false;
}

bool OpenPlugins(const std::vector<std::string>& paths, std::vector<lua_CFunction>* entries,
                 std::string* error) {
  std::vector<void*> opened;
  for (const std::string& path : paths) {
    void* library = dlopen(path.c_str(), RTLD_NOW);
    if (library == nullptr) {
      *error = dlerror();
      return false;
    }
    // dlopen returns the same handle for a library already open, so a link "a.so" to "a.so.1"
    // yields one entry, not two.
    if (std::find(opened.begin(), opened.end(), library) != opened.end()) continue;
    opened.push_back(library);
    void* entry = dlsym(library, kEntryPointName);
    if (entry == nullptr) {
      *error = dlerror();
      return false;
    }
    entries->push_back(reinterpret_cast<EntryPoint>(entry));
  }
  return true;
}

int RegisterPlugin(lua_State* L, lua_CFunction entry, bool drop) {
  // Pushed first: a memory error raised here must not leave standard output
  // turned away, nor its saved descriptor open.
  lua_pushcfunction(L, entry);
  // Text already buffered must leave before the descriptor changes, or it would follow the
  // plug-in's output into the detour.
  std::fflush(stdout);
  const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  const int detour =
      drop ? open("/dev/null", O_WRONLY | O_CLOEXEC) : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const bool routed = saved >= 0 && detour >= 0 && dup2(detour, STDOUT_FILENO) >= 0;
  if (detour >= 0) close(detour);
  const int status = lua_pcall(L, 0, 0, 0);  // -1, +1 message on error
  // Must come before the restore, so that what the plug-in printed still goes to the detour.
  std::fflush(stdout);
  if (routed) dup2(saved, STDOUT_FILENO);
  if (saved >= 0) close(saved);
  return status;
}

}  // namespace kiv
