// The module's table: ExifBlock.cpp's functions, built with it into the
// module and bound within it.
#include "ExifModule.h"

#include "Modules.h"

KIV_MODULE_ENTRY const void* kiv_exif_functions() {
  static const kiv::ExifFunctions table = {kiv::ExifWithoutThumbnail, kiv::ExifForJpeg,
                                           kiv::ExifImageTexts,       kiv::ExifPhotoTags,
                                           kiv::ExifOrientation,      kiv::ExifFromImageTags,
                                           kiv::ExifWithResolution,   kiv::ExifPpi};
  return &table;
}
