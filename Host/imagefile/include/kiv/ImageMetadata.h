// What a photo file carries besides its pixels, kept as the file had it so
// that a corrected photo can be saved with the same profile and camera data.
#ifndef KIV_IMAGEFILE_IMAGEMETADATA_H
#define KIV_IMAGEFILE_IMAGEMETADATA_H

#include <string>

namespace kiv {

struct ImageMetadata {
  std::string m_icc;           // ICC colour profile, the profile's own bytes
  std::string m_exif;          // EXIF block from its TIFF header on ("II*\0" or "MM\0*")
  std::string m_xmp;           // XMP packet, XML text
  unsigned int m_density = 0;  // pixels per inch, rounded; 0 when the file gives none
  // Not the file's own: what the reader overlooked to read it (a warning of
  // its library), for the log; empty when nothing. Writers ignore it.
  std::string m_note;
};

}  // namespace kiv

#endif
