// DecodeTiff, WriteTiff, DecodeWebp and WriteWebp for the programs: each
// loads its codec's module on first use and forwards to it.
#include "CodecModule.h"
#include "ImageCodecs.h"
#include "ImageEncoders.h"
#include "Modules.h"

namespace kiv {

namespace {

// The static is set on the first call, with concurrent first callers made to wait, and keeps a
// null as well, so a module that could not be loaded is not tried again in this process. The table
// arrives untyped, so the module must have been built with the same CodecFunctions layout.
const CodecFunctions* Tiff() {
  static const CodecFunctions* const functions = static_cast<const CodecFunctions*>(
      LoadModuleTable(KIV_TIFF_MODULE_FILE, KIV_CODEC_FUNCTIONS));
  return functions;
}

// Its static is separate from the one in Tiff(), so handling a TIFF does not ask for the WebP
// module.
const CodecFunctions* Webp() {
  static const CodecFunctions* const functions = static_cast<const CodecFunctions*>(
      LoadModuleTable(KIV_WEBP_MODULE_FILE, KIV_CODEC_FUNCTIONS));
  return functions;
}

std::string Missing(const char* kind, const char* file) {
  return std::string(kind) + " support is not installed (" + file + ")";
}

// Turns a null table into an ordinary decoding failure before `source` is touched; `error` must
// not be null, as it is written without a test.
BitmapBuffer* Decode(const CodecFunctions* codec, const char* kind, const char* file,
                     ImageSource& source, ImageMetadata* metadata, std::string* error) {
  if (codec == nullptr) {
    *error = Missing(kind, file);
    return nullptr;
  }
  return codec->m_decode(source, metadata, error);
}

// A null table is reported before anything is written to `fd`. `setting` passes through
// uninterpreted: WriteTiff puts its level there and WriteWebp its quality.
bool Write(const CodecFunctions* codec, const char* kind, const char* file, int fd,
           const unsigned char* rows, unsigned int width, unsigned int height, unsigned int stride,
           const ImageMetadata* metadata, int setting, std::string* error) {
  if (codec == nullptr) {
    *error = Missing(kind, file);
    return false;
  }
  return codec->m_write(fd, rows, width, height, stride, metadata, setting, error);
}

}  // namespace

BitmapBuffer* DecodeTiff(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  return Decode(Tiff(), "TIFF", KIV_TIFF_MODULE_FILE, source, metadata, error);
}

BitmapBuffer* DecodeWebp(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  return Decode(Webp(), "WebP", KIV_WEBP_MODULE_FILE, source, metadata, error);
}

bool WriteTiff(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata, int level, std::string* error) {
  return Write(Tiff(), "TIFF", KIV_TIFF_MODULE_FILE, fd, rows, width, height, stride, metadata,
               level, error);
}

bool WriteWebp(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata, int quality,
               std::string* error) {
  return Write(Webp(), "WebP", KIV_WEBP_MODULE_FILE, fd, rows, width, height, stride, metadata,
               quality, error);
}

}  // namespace kiv
