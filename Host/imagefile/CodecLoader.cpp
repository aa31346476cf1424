// The readers and writers of TIFF, WebP, HEIF and JPEG XL for the
// programs: each loads its codec's module on first use and forwards to it.
#include "CodecModule.h"
#include "ImageCodecs.h"
#include "ImageEncoders.h"
#include "Modules.h"

namespace kiv {

namespace {

// The static local is initialised once, on the first call, even when several threads arrive
// together. Its result is kept for the life of the process, null included, so a module that could
// not be loaded is not looked for again until the program restarts. The three functions below work
// the same way.
const CodecFunctions* Tiff() {
  static const CodecFunctions* const functions = static_cast<const CodecFunctions*>(
      LoadModuleTable(KIV_TIFF_MODULE_FILE, KIV_CODEC_FUNCTIONS));
  return functions;
}

const CodecFunctions* Webp() {
  static const CodecFunctions* const functions = static_cast<const CodecFunctions*>(
      LoadModuleTable(KIV_WEBP_MODULE_FILE, KIV_CODEC_FUNCTIONS));
  return functions;
}

const PhotoCodecFunctions* Heif() {
  // All four modules export the same entry name, so nothing here can check the cast: the file name
  // alone decides which table arrives. This one must be a PhotoCodecFunctions, whose m_write takes
  // PhotoEncodeOptions where CodecFunctions takes an int; pairing a file with the other type would
  // call through the wrong signature.
  static const PhotoCodecFunctions* const functions = static_cast<const PhotoCodecFunctions*>(
      LoadModuleTable(KIV_HEIF_MODULE_FILE, KIV_CODEC_FUNCTIONS));
  return functions;
}

const PhotoCodecFunctions* Jxl() {
  static const PhotoCodecFunctions* const functions = static_cast<const PhotoCodecFunctions*>(
      LoadModuleTable(KIV_JXL_MODULE_FILE, KIV_CODEC_FUNCTIONS));
  return functions;
}

// For kind "TIFF" the text reads "TIFF support is not installed (...)", with the module's file
// name in the brackets, so that the user can tell which file to look for.
std::string Missing(const char* kind, const char* file) {
  return std::string(kind) + " support is not installed (" + file + ")";
}

// A template because the two table types are unrelated structs that share only the form of
// m_decode. `error` must not be null, as a missing module is reported through it; `metadata` is
// passed on untouched.
template <class Functions>
BitmapBuffer* Decode(const Functions* codec, const char* kind, const char* file,
                     ImageSource& source, ImageMetadata* metadata, std::string* error) {
  if (codec == nullptr) {
    *error = Missing(kind, file);
    return nullptr;
  }
  return codec->m_decode(source, metadata, error);
}

// With no module this fails before anything is written to `fd`. `setting` goes through unread,
// since its meaning depends on the codec behind the table.
bool Write(const CodecFunctions* codec, const char* kind, const char* file, int fd,
           const unsigned char* rows, unsigned int width, unsigned int height, unsigned int stride,
           const ImageMetadata* metadata, int setting, std::string* error) {
  if (codec == nullptr) {
    *error = Missing(kind, file);
    return false;
  }
  return codec->m_write(fd, rows, width, height, stride, metadata, setting, error);
}

// Kept apart from Write because the last setting is a PhotoEncodeOptions here, not an int; a
// missing module is handled alike.
bool WritePhoto(const PhotoCodecFunctions* codec, const char* kind, const char* file, int fd,
                const unsigned char* rows, unsigned int width, unsigned int height,
                unsigned int stride, const ImageMetadata* metadata,
                const PhotoEncodeOptions& options, std::string* error) {
  if (codec == nullptr) {
    *error = Missing(kind, file);
    return false;
  }
  return codec->m_write(fd, rows, width, height, stride, metadata, options, error);
}

}  // namespace

BitmapBuffer* DecodeTiff(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  // The module is loaded while the arguments are evaluated, so Decode already has the final
  // pointer to test. The file name is passed again only for the message.
  return Decode(Tiff(), "TIFF", KIV_TIFF_MODULE_FILE, source, metadata, error);
}

BitmapBuffer* DecodeWebp(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  return Decode(Webp(), "WebP", KIV_WEBP_MODULE_FILE, source, metadata, error);
}

BitmapBuffer* DecodeHeif(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  return Decode(Heif(), "HEIF", KIV_HEIF_MODULE_FILE, source, metadata, error);
}

BitmapBuffer* DecodeJxl(ImageSource& source, ImageMetadata* metadata, std::string* error) {
  return Decode(Jxl(), "JPEG XL", KIV_JXL_MODULE_FILE, source, metadata, error);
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

bool WriteHeif(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, const ImageMetadata* metadata,
               const PhotoEncodeOptions& options, std::string* error) {
  return WritePhoto(Heif(), "HEIF", KIV_HEIF_MODULE_FILE, fd, rows, width, height, stride, metadata,
                    options, error);
}

bool WriteJxl(int fd, const unsigned char* rows, unsigned int width, unsigned int height,
              unsigned int stride, const ImageMetadata* metadata, const PhotoEncodeOptions& options,
              std::string* error) {
  return WritePhoto(Jxl(), "JPEG XL", KIV_JXL_MODULE_FILE, fd, rows, width, height, stride,
                    metadata, options, error);
}

// Without the module the answer is true, so a missing codec is not mistaken for a profile that
// would be lost; WriteJxl then reports the real reason. The pointer is called untested, so the
// JPEG XL table has to fill it in.
bool JxlKeepsProfile(const std::string& icc) {
  const PhotoCodecFunctions* codec = Jxl();
  return codec == nullptr || codec->m_keepsProfile(icc);
}

}  // namespace kiv
