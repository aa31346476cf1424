// The HEIF module's table: HeifReader.cpp and HeifWriter.cpp, built with it.
#include "CodecModule.h"
#include "ImageCodecs.h"
#include "ImageEncoders.h"
#include "Modules.h"

KIV_MODULE_ENTRY const void* kiv_codec_functions() {
  static const kiv::PhotoCodecFunctions table = {kiv::DecodeHeif, kiv::WriteHeif, nullptr};
  return &table;
}
