// The boxes of ISO base media files (HEIF, the JPEG XL container), read
// from their header bytes: for the header readers and for the HEIF reader's
// look at the file before libheif reads it.
#ifndef KIV_IMAGEFILE_MEDIABOXES_H
#define KIV_IMAGEFILE_MEDIABOXES_H

#include <cstdint>

#include "HeaderBytes.h"

namespace kiv {

// No file has more boxes at one level than a reader walks.
const int kMaxBoxes = 4096;

// Where a box's payload starts and ends.
struct Box {
  char m_type[4];
  std::uint64_t m_start;
  std::uint64_t m_end;
};

// The box at `at`, within `end`; false when there is none.
bool ReadBox(const HeaderBytes& header, std::uint64_t at, std::uint64_t end, Box* box);

// The first box of `type` among the boxes from `start` to `end`.
bool FindBox(const HeaderBytes& header, std::uint64_t start, std::uint64_t end, const char* type,
             Box* found);

// The number of items a HEIF file's item information box (meta, iinf)
// declares; false when there is none.
bool HeifItemCount(const HeaderBytes& header, std::uint64_t* count);

}  // namespace kiv

#endif
