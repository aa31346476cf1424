// kivhost: runs a Lua script in a host set up the way the colour-correction
// plug-in expects, with real image files and a progress display.
//
//   kivhost [--plugin PATH] [--log FILE] [--log-level debug|error|off] SCRIPT.lua [ARG ...]
#include <dlfcn.h>
#include <limits.h>
#include <log4cplus/initializer.h>
#include <log4cplus/loglevel.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <string>

#include "Cancel.h"
#include "HostBitmap.h"
#include "HostLog.h"
#include "Progress.h"
#include "SignalWatcher.h"

namespace {

const char kProgram[] = "kivhost";
const char kPluginName[] = "libkiv_ColorCorrection.so";
const char kEntryPoint[] = "register_in_engine";
const char kUsage[] =
    "usage: kivhost [--plugin PATH] [--log FILE] [--log-level debug|error|off] "
    "SCRIPT.lua [ARG ...]\n";

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitUsage = 2;

struct Options {
  const char* plugin;
  const char* logFile;
  int logLevel;
  int script;  // index of the script in argv
};

// What the protected main needs and what it reports back.
struct Run {
  int argc;
  char** argv;
  const Options* options;
  std::string plugin;
  int status;
};

typedef int (*RegisterFunction)(lua_State*);

int UsageError(const char* message, const char* value) {
  std::fprintf(stderr, "%s: %s", kProgram, message);
  if (value != nullptr) std::fprintf(stderr, " '%s'", value);
  std::fprintf(stderr, "\n%s", kUsage);
  return kExitUsage;
}

// Parses the options before the script; returns -1 when they are usable,
// otherwise the exit status.
int ParseOptions(int argc, char** argv, Options* options) {
  options->plugin = nullptr;
  options->logFile = nullptr;
  options->logLevel = log4cplus::ERROR_LOG_LEVEL;
  options->script = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* option = argv[i];
    if (std::strcmp(option, "--") == 0) {
      ++i;
      break;
    }
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    const bool takesValue = std::strcmp(option, "--plugin") == 0 ||
                            std::strcmp(option, "--log") == 0 ||
                            std::strcmp(option, "--log-level") == 0;
    if (!takesValue) return UsageError("unknown option", option);
    if (i + 1 >= argc) return UsageError("missing value after", option);
    const char* value = argv[++i];
    if (std::strcmp(option, "--plugin") == 0) {
      options->plugin = value;
    } else if (std::strcmp(option, "--log") == 0) {
      options->logFile = value;
    } else if (!kiv::ParseLogLevel(value, &options->logLevel)) {
      return UsageError("unknown log level (debug, error or off)", value);
    }
  }
  if (i >= argc) return UsageError("no script given", nullptr);
  options->script = i;
  return -1;
}

// The plug-in beside the executable, or where an installation puts it.
std::string DefaultPluginPath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return kPluginName;
  self[length] = '\0';
  std::string directory(self);
  directory.erase(directory.rfind('/') + 1);
  const std::string beside = directory + kPluginName;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  const std::string installed = directory + KIV_INSTALL_LIBDIR_FROM_BINDIR "/" + kPluginName;
  if (access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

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

void LoadPlugin(lua_State* L, const char* path) {
  void* library = dlopen(path, RTLD_NOW);
  if (library == nullptr) luaL_error(L, "%s", dlerror());
  RegisterFunction entry = reinterpret_cast<RegisterFunction>(dlsym(library, kEntryPoint));
  if (entry == nullptr) luaL_error(L, "%s", dlerror());
  entry(L);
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

void OpenHost(lua_State* L) {
  luaL_openlibs(L);
  kiv::OpenBitmapLibrary(L);
  lua_pushcfunction(L, kiv::l_RaiseCancel);
  lua_setglobal(L, "RaiseCancel");
  lua_pushcfunction(L, kiv::l_DefaultCallBack);
  lua_setglobal(L, "CallBack");
}

int ReportError(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  if (message == nullptr) message = "(error object is not a string)";
  std::fprintf(stderr, "%s: %s\n", kProgram, message);
  std::fflush(stderr);
  lua_pop(L, 1);
  return kExitFailure;
}

int ProtectedMain(lua_State* L) {
  Run* run = static_cast<Run*>(lua_touserdata(L, 1));
  OpenHost(L);
  LoadPlugin(L, run->plugin.c_str());
  const int script = run->options->script;
  SetArgTable(L, run->argc, run->argv, script);
  lua_pushcfunction(L, Traceback);  // +1
  const int handler = lua_gettop(L);
  if (luaL_loadfile(L, run->argv[script]) != 0) {  // +1 chunk or message
    run->status = ReportError(L);
    return 0;
  }
  const int count = run->argc - script - 1;
  luaL_checkstack(L, count, "too many arguments to script");
  for (int i = script + 1; i < run->argc; ++i) lua_pushstring(L, run->argv[i]);
  if (lua_pcall(L, count, 0, handler) != 0) {
    run->status = ReportError(L);
    return 0;
  }
  run->status = kExitOk;
  return 0;
}

// Also on os.exit: no watcher thread outlives main, no semaphore set the
// run used outlives the run.
void CleanUpAtExit() {
  kiv::StopWatchingInterrupts();
  kiv::RemoveCancelSets();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

  log4cplus::Initializer logging;
  std::string error;
  if (!kiv::ConfigureHostLog(options.logFile, options.logLevel, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return kExitFailure;
  }
  std::atexit(CleanUpAtExit);
  if (!kiv::WatchInterrupts()) {
    std::fprintf(stderr, "%s: cannot watch for Ctrl-C: %s\n", kProgram, std::strerror(errno));
    return kExitFailure;
  }

  lua_State* L = luaL_newstate();
  if (L == nullptr) {
    std::fprintf(stderr, "%s: cannot create state: not enough memory\n", kProgram);
    return kExitFailure;
  }
  Run run = {argc, argv, &options,
             options.plugin != nullptr ? std::string(options.plugin) : DefaultPluginPath(),
             kExitFailure};
  if (lua_cpcall(L, ProtectedMain, &run) != 0) run.status = ReportError(L);
  lua_close(L);
  std::fflush(stdout);
  return run.status;
}
