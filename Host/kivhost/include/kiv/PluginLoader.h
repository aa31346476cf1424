// Finding, opening and registering the plug-in.
#ifndef KIV_KIVHOST_PLUGINLOADER_H
#define KIV_KIVHOST_PLUGINLOADER_H

#include <lua.hpp>
#include <string>
#include <vector>

namespace kiv {

// Where kivhost looks when no --plugin is given, in order: beside its own
// executable (a build tree), then the installed plug-in directory.
std::vector<std::string> DefaultPluginPaths();

// dlopens the first of `paths` that loads. Null when none does; `error` then
// holds dlerror's text for every path tried, one a line.
void* OpenFirstPlugin(const std::vector<std::string>& paths, std::string* error);

// Runs `entry` (register_in_engine) in protected mode with standard output
// sent to standard error, or nowhere when `drop`: the plug-in prints its
// registration line there, and kivhost's standard output is left to what the
// script prints. Returns lua_pcall's status, the error message pushed when it
// is not 0.
int RegisterPlugin(lua_State* L, lua_CFunction entry, bool drop);

}  // namespace kiv

#endif
