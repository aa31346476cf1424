// Parts of the image files built as modules and loaded on first use, so
// that the libraries behind them (exiv2, libtiff, libwebp and theirs) cost a
// start-up only to the programs that need them.
#ifndef KIV_IMAGEFILE_MODULES_H
#define KIV_IMAGEFILE_MODULES_H

namespace kiv {

// What `entry`, a function without arguments, of the module `file` returns:
// its table of functions; null when the module cannot be loaded. Looked for
// beside the program (a build), in its library folder (installed), then
// where the system keeps libraries.
const void* LoadModuleTable(const char* file, const char* entry);

}  // namespace kiv

// A module's entry point is exported, the rest of it bound within.
#define KIV_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

#endif
