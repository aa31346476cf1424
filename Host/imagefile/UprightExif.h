// For readers whose library turns the picture as the file says (HEIF's
// rotation and mirror, JPEG XL's orientation): the EXIF block they keep must
// not have it turned once more by whatever reads its orientation later.
#ifndef KIV_IMAGEFILE_UPRIGHTEXIF_H
#define KIV_IMAGEFILE_UPRIGHTEXIF_H

#include <string>

namespace kiv {

// Sets the orientation tag of IFD0, where there is one, to 1 (as stored),
// in place: every other byte of the block stays as it was. A block that
// cannot be read is left alone.
void MarkExifUpright(std::string* exif);

// The EXIF block of a box that starts with the offset of its TIFF header
// (4 bytes, big-endian, from the end of the offset on), as HEIF and JPEG
// XL keep it; empty when the offset points outside the box.
std::string ExifFromOffsetBox(const unsigned char* data, std::size_t size);

}  // namespace kiv

#endif
