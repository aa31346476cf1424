// An EXIF tag's values as a TIFF directory holds them, and back: for the
// TIFF writer, which writes the EXIF sub-IFD itself so that rationals stay
// exact, the TIFF reader, which reads it, and the EXIF module, which makes
// exiv2's values of them.
#ifndef KIV_IMAGEFILE_EXIFTAGBYTES_H
#define KIV_IMAGEFILE_EXIFTAGBYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <kiv/ExifBlock.h>

namespace kiv {

// `value`'s low `size` bytes appended in the byte order given.
void AppendTiffNumber(std::uint64_t value, std::size_t size, bool bigEndian, std::string* out);

// The bytes of one value of a TIFF field type (1 for bytes and text), 0
// for a type an EXIF tag here never has (floats, IFDs).
std::size_t ExifTypeBytes(int type);

// The tag's values in the byte order given, text with its NUL; *count is
// the number of values. Empty for a type of size 0.
std::string ExifTagBytes(const ExifTag& tag, bool bigEndian, std::uint32_t* count);

// The tag of `type` whose `count` values are `bytes` in that order; false
// when the type is not one of ExifTypeBytes' or a denominator is 0.
bool ExifTagFromBytes(int number, int type, std::uint32_t count, const std::string& bytes,
                      bool bigEndian, ExifTag* tag);

}  // namespace kiv

#endif
