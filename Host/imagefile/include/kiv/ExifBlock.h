// What loading and saving need to know of and do to an EXIF block (TIFF
// header first, as ImageMetadata keeps it), through exiv2.
#ifndef KIV_IMAGEFILE_EXIFBLOCK_H
#define KIV_IMAGEFILE_EXIFBLOCK_H

#include <string>
#include <utility>
#include <vector>

namespace kiv {

// The block without its thumbnail (IFD1 and the JPEG it points to), which
// would show a corrected photo's old colours; every other tag, the
// orientation among them, is kept, however large the block. Empty when the
// block cannot be read.
std::string ExifWithoutThumbnail(const std::string& exif);

// The block as one JPEG marker may hold it (65527 bytes): a larger one
// without its largest tags (previews, maker notes, unknown tags over 4 KB),
// which may still not be enough. Empty when the block cannot be read.
std::string ExifForJpeg(const std::string& exif);

// The text tags of IFD0 that TIFF files keep in their own IFD0 (make,
// model, software, date, artist, copyright, description, host computer), as
// tag number and text; none when the block cannot be read.
std::vector<std::pair<int, std::string>> ExifImageTexts(const std::string& exif);

// One tag of the EXIF sub-IFD (exposure, lens, dates...) as a TIFF file
// holds it: its number, its TIFF field type (2 text, 3 short, 5 rational,
// 7 undefined...) and its values, as numbers (a rational as its numerator
// and denominator, exactly) or as the text or bytes.
struct ExifTag {
  int m_tag = 0;
  int m_type = 0;
  std::vector<double> m_numbers;
  std::string m_bytes;
};

// The tags of the EXIF sub-IFD, less the maker note (whose offsets only
// hold where the camera put it) and the pointer to the interoperability
// IFD; none when the block cannot be read.
std::vector<ExifTag> ExifPhotoTags(const std::string& exif);

// The orientation tag, 1..8; 0 when there is none or the block cannot be
// read.
int ExifOrientation(const std::string& exif);

// A block (little-endian) of IFD0 with `orientation` (1..8, else none) and
// the ASCII tags of `texts`, and of the EXIF sub-IFD with `photo`, as a TIFF
// file states them in its own directories; empty when there is nothing to
// put in it.
std::string ExifFromImageTags(int orientation,
                              const std::vector<std::pair<int, std::string>>& texts,
                              const std::vector<ExifTag>& photo = {});

// The block with XResolution and YResolution of `ppi` pixels per inch, for
// a format that keeps the density nowhere else; a block of IFD0 alone when
// `exif` is empty, and `exif` as it is when it cannot be read.
std::string ExifWithResolution(const std::string& exif, unsigned int ppi);

// The picture's resolution in pixels per inch, rounded, from XResolution
// and ResolutionUnit; 0 when there is none or the block cannot be read.
unsigned int ExifPpi(const std::string& exif);

}  // namespace kiv

#endif
