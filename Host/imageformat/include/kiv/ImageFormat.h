// Pixel formats as the host, its plug-ins and the colour engine number them,
// with what each holds: bits per pixel and where red, green and blue sit.
// Nothing here knows of bitmaps or of Lua.
#ifndef KIV_HOST_IMAGEFORMAT_H
#define KIV_HOST_IMAGEFORMAT_H

// Used by number across the plug-in interface; any int may travel in one
// (-1 stands for "no format"), hence the fixed type.
enum ImageFormat : int {
  IMAGE_FORMAT_XRGB32 = 0,  // spare, red, green, blue
  IMAGE_FORMAT_BGRX32 = 1,  // blue, green, red, spare
  IMAGE_FORMAT_XBRG32 = 2,  // spare, blue, red, green
  IMAGE_FORMAT_RGB24 = 3,   // blue, green, red: the format scripts exchange
  IMAGE_FORMAT_BGR24 = 4,   // blue, green, red
  IMAGE_FORMAT_GRAY8 = 5,
  IMAGE_FORMAT_MONO1 = 6,
  IMAGE_FORMAT_NONE = 7,
  IMAGE_FORMAT_INDEX8 = 8,
  IMAGE_FORMAT_ARGB32 = 9,
  IMAGE_FORMAT_RGB16 = 10
};

namespace kiv {

// Bits per pixel of a format; the format is compared as an unsigned number,
// so negative values give 0 like every unknown one.
inline unsigned int FormatBitsPerPixel(ImageFormat format) {
  switch (static_cast<unsigned int>(format)) {
    case 0:
    case 1:
    case 2:
    case 9: return 32;
    case 3:
    case 4: return 24;
    case 5:
    case 8: return 8;
    case 6: return 1;
    case 10: return 16;
    default: return 0;
  }
}

// Byte positions of red, green and blue inside one pixel.
struct ChannelPositions {
  unsigned int red;
  unsigned int green;
  unsigned int blue;
};

// Formats 0 to 4 are the ones with a byte for each of red, green and blue;
// false for every other format.
inline bool FormatChannels(ImageFormat format, ChannelPositions* positions) {
  switch (static_cast<int>(format)) {
    case 0: *positions = {1, 2, 3}; return true;
    case 1:
    case 3:
    case 4: *positions = {2, 1, 0}; return true;
    case 2: *positions = {2, 3, 1}; return true;
    default: return false;
  }
}

}  // namespace kiv

#endif
