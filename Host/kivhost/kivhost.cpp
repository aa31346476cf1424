// kivhost: runs a Lua script in a host set up the way the colour-correction
// plug-in expects, with real image files and a progress display.
//
//   kivhost [OPTION ...] SCRIPT.lua [ARG ...]   (see HostOptions.cpp)
#include <log4cplus/initializer.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <string>
#include <vector>

#include <kiv/Cancel.h>
#include <kiv/CancelChannel.h>
#include <kiv/DefaultCallBack.h>
#include <kiv/ExitCodes.h>
#include <kiv/HostBitmap.h>
#include <kiv/HostLog.h>
#include <kiv/HostOptions.h>
#include <kiv/PluginLoader.h>
#include <kiv/SignalWatcher.h>
#include <kiv/WatchedCalls.h>

namespace {

const char kProgram[] = "kivhost";

// What the protected main needs and what it reports back.
struct Run {
  int argc;
  char** argv;
  const kiv::HostOptions* options;
  std::vector<lua_CFunction>* entries;  // the plug-ins' register_in_engine
  int status;
};

// The message of a failed call, with a traceback where Lua gives one.
int Traceback(lua_State* L) {
  if (!lua_isstring(L, 1)) return 1;
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");  // +1
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_getfield(L, -1, "traceback");  // +1
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return 1;
  }
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);  // -2 +1 (function and arguments replaced by the text)
  return 1;
}

// dlopen searches the library path for a name without a slash; --plugin
// names a file, so such a name is one in the working directory.
std::string GivenPluginPath(const char* given) {
  return std::strchr(given, '/') != nullptr ? std::string(given) : std::string("./") + given;
}

// The plug-ins named by --plugin, in the order given, else every one of
// the plug-in folder; false, with the reason reported, when one cannot be
// opened.
bool LoadPlugins(const kiv::HostOptions& options, std::vector<lua_CFunction>* entries) {
  std::vector<std::string> paths;
  for (const char* given : options.m_plugins) paths.push_back(GivenPluginPath(given));
  std::string error;
  if ((paths.empty() && !kiv::FindPlugins(kiv::PluginFolders(), &paths, &error)) ||
      !kiv::OpenPlugins(paths, entries, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return false;
  }
  return true;
}

// arg as the stand-alone interpreter sets it: the script at 0, its
// arguments from 1, the program and its options below 0.
void SetArgTable(lua_State* L, int argc, char** argv, int script) {
  lua_createtable(L, argc - script - 1, script + 1);  // +1
  for (int i = 0; i < argc; ++i) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - script);
  }
  lua_setglobal(L, "arg");  // -1
}

// A quiet run's CallBack: the strings go nowhere.
int host_QuietCallBack(lua_State*) { return 0; }

void OpenHost(lua_State* L, bool quiet) {
  luaL_openlibs(L);
  kiv::OpenBitmapLibrary(L);
  lua_pushcfunction(L, kiv::host_RaiseCancel);
  lua_setglobal(L, "RaiseCancel");
  lua_pushcfunction(L, quiet ? host_QuietCallBack : kiv::host_CallBack);
  lua_setglobal(L, "CallBack");
}

int ReportError(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  if (message == nullptr) message = "(error object is not a string)";
  std::fprintf(stderr, "%s: %s\n", kProgram, message);
  std::fflush(stderr);
  lua_pop(L, 1);
  return kiv::kExitFailure;
}

// The script is compiled first: one that cannot be read or compiled is
// reported before any plug-in is loaded or announced.
int ProtectedMain(lua_State* L) {
  Run* run = static_cast<Run*>(lua_touserdata(L, 1));
  const int script = run->options->m_script;
  const char* path = kiv::IsStandardInput(run->argv[script]) ? nullptr : run->argv[script];
  if (luaL_loadfile(L, path) != 0) {  // +1 chunk or message
    run->status = ReportError(L);
    return 0;
  }
  if (!LoadPlugins(*run->options, run->entries)) return 0;
  OpenHost(L, run->options->m_quiet);
  kiv::WatchProgramStarts(L);
  kiv::RememberGlobals(L);  // +1
  for (lua_CFunction entry : *run->entries)
    if (kiv::RegisterPlugin(L, entry, run->options->m_quiet) != 0) lua_error(L);
  kiv::WatchNewCommands(L);  // -1
  SetArgTable(L, run->argc, run->argv, script);
  lua_pushcfunction(L, Traceback);  // +1
  lua_insert(L, -2);                // below the chunk
  const int handler = lua_gettop(L) - 1;
  const int count = run->argc - script - 1;
  luaL_checkstack(L, count, "too many arguments to script");
  for (int i = script + 1; i < run->argc; ++i) lua_pushstring(L, run->argv[i]);
  kiv::SetInterruptibleState(L);
  const int status = lua_pcall(L, count, 0, handler);
  kiv::SetInterruptibleState(nullptr);
  if (status != 0) {
    run->status = ReportError(L);
    return 0;
  }
  run->status = kiv::kExitOk;
  return 0;
}

// Also on os.exit: no watcher thread outlives main, no semaphore set the
// run used outlives the run.
void CleanUpAtExit() {
  kiv::StopWatchingInterrupts();
  kiv::RemoveOwnCancelSets();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: all of them inherit the mask but the watcher.
  kiv::BlockEndingSignals();
  kiv::HostOptions options;
  const int parsed = kiv::ParseHostOptions(argc, argv, &options);
  if (parsed != kiv::kOptionsUsable) return parsed;

  log4cplus::Initializer logging;
  std::string error;
  if (!kiv::ConfigureHostLog(options.m_logFile, options.m_logLevel, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return kiv::kExitFailure;
  }
  std::atexit(CleanUpAtExit);
  if (!kiv::WatchInterrupts()) {
    std::fprintf(stderr, "%s: cannot watch for Ctrl-C: %s\n", kProgram, std::strerror(errno));
    return kiv::kExitFailure;
  }
  // A set left by a process that is gone would cancel the first command.
  kiv::ClaimCancelSet();

  std::vector<lua_CFunction> entries;
  lua_State* L = luaL_newstate();
  if (L == nullptr) {
    std::fprintf(stderr, "%s: cannot create state: not enough memory\n", kProgram);
    return kiv::kExitFailure;
  }
  Run run = {argc, argv, &options, &entries, kiv::kExitFailure};
  if (lua_cpcall(L, ProtectedMain, &run) != 0) run.status = ReportError(L);
  lua_close(L);
  std::fflush(stdout);
  return run.status;
}
