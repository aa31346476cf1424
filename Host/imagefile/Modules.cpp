#include "Modules.h"

#include <dlfcn.h>

#include <string>

#include <kiv/ProgramFolder.h>

namespace kiv {

namespace {

// By its path rather than through the run path, which a dlopen that a
// sanitizer runtime intercepts would take from the runtime instead.
void* OpenModule(const char* file) {
  const std::string folder = ProgramFolder();
  if (!folder.empty()) {
    const std::string beside = folder + "/" + file;
    const std::string installed = folder + "/" KIV_MODULEDIR_FROM_BINDIR "/" + file;
    for (const std::string& path : {beside, installed})
      if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  }
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

const void* LoadModuleTable(const char* file, const char* entry) {
  void* module = OpenModule(file);
  if (module == nullptr) return nullptr;
  typedef const void* Entry();
  Entry* function = reinterpret_cast<Entry*>(dlsym(module, entry));
  return function != nullptr ? function() : nullptr;
}

}  // namespace kiv
