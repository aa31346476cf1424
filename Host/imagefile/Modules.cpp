#include "Modules.h"

#include <dlfcn.h>

namespace kiv {

const void* LoadModuleTable(const char* file, const char* entry) {
  void* module = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return nullptr;
  typedef const void* Entry();
  Entry* function = reinterpret_cast<Entry*>(dlsym(module, entry));
  return function != nullptr ? function() : nullptr;
}

}  // namespace kiv
