// The WebP module's table: WebpReader.cpp and WebpWriter.cpp, built with it.
#include "CodecModule.h"
#include "ImageCodecs.h"
#include "ImageEncoders.h"
#include "Modules.h"

KIV_MODULE_ENTRY const void* kiv_codec_functions() {
  static const kiv::CodecFunctions table = {kiv::DecodeWebp, kiv::WriteWebp};
  return &table;
}
