// A photo's size in pixels from its header alone, to estimate what a
// worker needs before the photo is decoded.
#ifndef KIV_IMAGEFILE_IMAGESIZE_H
#define KIV_IMAGEFILE_IMAGESIZE_H

#include <cstdint>
#include <string>

namespace kiv {

// Width times height declared by the file's header, as the kind's header
// reader (ImageKinds.h) tells it; 0 when it cannot be told.
std::uint64_t PixelCount(const std::string& path);

// The same for a file's bytes in memory.
std::uint64_t PixelCountOfHeader(const unsigned char* bytes, std::size_t size);

}  // namespace kiv

#endif
