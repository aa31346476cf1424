// ExifBlock.h for the programs: each function loads the EXIF module on its
// first call and forwards to it. Without the module a block reads as one
// that cannot be read.
#include "ExifModule.h"
#include "Modules.h"

namespace kiv {

namespace {

const ExifFunctions* Module() {
  static const ExifFunctions* const functions =
      static_cast<const ExifFunctions*>(LoadModuleTable(KIV_EXIF_MODULE_FILE, KIV_EXIF_FUNCTIONS));
  return functions;
}

}  // namespace

std::string ExifWithoutThumbnail(const std::string& exif) {
  const ExifFunctions* module = Module();
  return module != nullptr ? module->m_withoutThumbnail(exif) : std::string();
}

std::string ExifForJpeg(const std::string& exif) {
  const ExifFunctions* module = Module();
  return module != nullptr ? module->m_forJpeg(exif) : std::string();
}

std::vector<std::pair<int, std::string>> ExifImageTexts(const std::string& exif) {
  const ExifFunctions* module = Module();
  return module != nullptr ? module->m_imageTexts(exif)
                           : std::vector<std::pair<int, std::string>>();
}

std::vector<ExifTag> ExifPhotoTags(const std::string& exif) {
  const ExifFunctions* module = Module();
  return module != nullptr ? module->m_photoTags(exif) : std::vector<ExifTag>();
}

int ExifOrientation(const std::string& exif) {
  // No block, no orientation: nothing to load for it.
  if (exif.empty()) return 0;
  const ExifFunctions* module = Module();
  return module != nullptr ? module->m_orientation(exif) : 0;
}

std::string ExifFromImageTags(int orientation,
                              const std::vector<std::pair<int, std::string>>& texts,
                              const std::vector<ExifTag>& photo) {
  const ExifFunctions* module = Module();
  return module != nullptr ? module->m_fromImageTags(orientation, texts, photo) : std::string();
}

std::string ExifWithResolution(const std::string& exif, unsigned int ppi) {
  const ExifFunctions* module = Module();
  return module != nullptr ? module->m_withResolution(exif, ppi) : exif;
}

unsigned int ExifPpi(const std::string& exif) {
  if (exif.empty()) return 0;
  const ExifFunctions* module = Module();
  return module != nullptr ? module->m_ppi(exif) : 0;
}

}  // namespace kiv
