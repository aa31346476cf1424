// The EXIF functions of ExifBlock.h as a module loaded on first use
// (ExifLoader.cpp), so that exiv2 and what it needs cost a start-up only to
// the programs that handle an EXIF block. The module gives this table.
#ifndef KIV_IMAGEFILE_EXIFMODULE_H
#define KIV_IMAGEFILE_EXIFMODULE_H

#include <string>
#include <utility>
#include <vector>

#include <kiv/ExifBlock.h>

namespace kiv {

struct ExifFunctions {
  std::string (*m_withoutThumbnail)(const std::string& exif);
  std::string (*m_forJpeg)(const std::string& exif);
  std::vector<std::pair<int, std::string>> (*m_imageTexts)(const std::string& exif);
  std::vector<ExifTag> (*m_photoTags)(const std::string& exif);
  int (*m_orientation)(const std::string& exif);
  std::string (*m_fromImageTags)(int orientation,
                                 const std::vector<std::pair<int, std::string>>& texts,
                                 const std::vector<ExifTag>& photo);
  std::string (*m_withResolution)(const std::string& exif, unsigned int ppi);
  unsigned int (*m_ppi)(const std::string& exif);
};

}  // namespace kiv

// The module's entry point, which returns the table.
#define KIV_EXIF_FUNCTIONS "kiv_exif_functions"

#endif
