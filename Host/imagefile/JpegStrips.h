// Joining JPEG files that libjpeg made of horizontal strips of one picture,
// each a whole multiple of MCU rows with the same tables and restart
// interval, into the one baseline file of the picture: the first strip's
// header (with the picture's height), every strip's entropy-coded data with
// a restart marker between strips, its own restart markers renumbered in
// the picture's sequence, and the end marker. The coefficients are those
// one libjpeg run would have coded: restart intervals only reset the DC
// prediction, so every decoder reads the same pixels.
#ifndef KIV_IMAGEFILE_JPEGSTRIPS_H
#define KIV_IMAGEFILE_JPEGSTRIPS_H

#include <cstddef>
#include <string>

namespace kiv {

// Where a strip's entropy-coded data lies: after its start-of-scan header,
// before its end marker.
struct JpegStripData {
  std::size_t m_headerEnd = 0;  // the header is [0, m_headerEnd)
  std::size_t m_dataEnd = 0;    // the data is [m_headerEnd, m_dataEnd)
};

// False when `file` is not one baseline scan that ends with its end marker.
bool FindJpegStripData(const std::string& file, JpegStripData* where);

// Sets the height in the frame header of `header` (what FindJpegStripData
// puts before the data); false when it has none.
bool SetJpegHeight(std::string* header, unsigned int height);

// Renumbers the restart markers in the data [from, to) of `file` as the
// ones after `before` restart intervals of the picture (RST0 following the
// first interval), and returns the marker that goes before this data.
unsigned char RenumberJpegRestarts(std::string* file, std::size_t from, std::size_t to,
                                   std::size_t before);

}  // namespace kiv

#endif
