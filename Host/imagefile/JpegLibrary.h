// libjpeg's headers in the one order that works: jpeglib.h needs size_t and
// FILE declared first, and jerror.h must follow it, as its message codes
// depend on the library version that jpeglib.h defines (read before it,
// every code past the first few is off by two).
#ifndef KIV_IMAGEFILE_JPEGLIBRARY_H
#define KIV_IMAGEFILE_JPEGLIBRARY_H

#include <cstddef>
#include <cstdio>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#endif
