// The JPEG XL module's table: JxlReader.cpp and JxlWriter.cpp, built with it.
#include "CodecModule.h"
#include "ImageCodecs.h"
#include "ImageEncoders.h"
#include "Modules.h"

KIV_MODULE_ENTRY const void* kiv_codec_functions() {
  static const kiv::PhotoCodecFunctions table = {kiv::DecodeJxl, kiv::WriteJxl,
                                                 kiv::JxlKeepsProfile};
  return &table;
}
