// Finding, opening and registering the plug-ins.
#ifndef KIV_KIVHOST_PLUGINLOADER_H
#define KIV_KIVHOST_PLUGINLOADER_H

#include <lua.hpp>
#include <string>
#include <vector>

namespace kiv {

// The folders kivhost may take its plug-ins from when no --plugin is
// given, in order: the installed plug-in folder, found from the program's
// own directory, and the folder a build puts its plug-ins in (`plugins`
// beside the program). The first of them that exists is the one.
std::vector<std::string> PluginFolders();

// The plug-ins of the first folder of `folders` that can be read: its files
// whose names end in ".so" or hold ".so." (not hidden ones), in name order.
// False, with `error` set, when no folder can be read or the one read
// holds none.
bool FindPlugins(const std::vector<std::string>& folders, std::vector<std::string>* paths,
                 std::string* error);

// dlopens each of `paths`, in order, and looks up its register_in_engine;
// a library reached again under another name (a link to it) is left out,
// so that each registers once. False, with dlerror's text in `error`, at
// the first that cannot be opened or has no entry point.
bool OpenPlugins(const std::vector<std::string>& paths, std::vector<lua_CFunction>* entries,
                 std::string* error);

// Runs `entry` (register_in_engine) in protected mode with standard output
// sent to standard error, or nowhere when `drop`: the plug-in prints its
// registration line there, and kivhost's standard output is left to what the
// script prints. Returns lua_pcall's status, the error message pushed when it
// is not 0.
int RegisterPlugin(lua_State* L, lua_CFunction entry, bool drop);

}  // namespace kiv

#endif
