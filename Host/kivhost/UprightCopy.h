// A picture as a person should see it: turned by its EXIF orientation and,
// for previews and contact sheets, made smaller.
#ifndef KIV_KIVHOST_UPRIGHTCOPY_H
#define KIV_KIVHOST_UPRIGHTCOPY_H

#include <memory>

#include <kiv/BitmapBuffer.h>

namespace kiv {

// The sides of the copy of a `width` x `height` picture scaled so that its
// longer side is at most `longSide` (0: no limit), never enlarged and, unless
// empty, never below one pixel; in the picture's stored orientation.
void ScaledSize(unsigned int width, unsigned int height, unsigned int longSide,
                unsigned int* scaledWidth, unsigned int* scaledHeight);

// A new format-3 bitmap of `source` (format 3) scaled down as ScaledSize
// says, each pixel the mean of the source pixels it covers, then turned
// upright by the EXIF `orientation` (1..8; anything else leaves it as
// stored). No resolution. Null when memory runs out.
std::unique_ptr<BitmapBuffer> UprightCopy(const BitmapBuffer& source, int orientation,
                                          unsigned int longSide);

}  // namespace kiv

#endif
