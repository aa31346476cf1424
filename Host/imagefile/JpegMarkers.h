// The metadata markers of a JPEG being read, kept as libjpeg meets them:
// the first EXIF block, the XMP packet and its extension (split over APP1
// markers by the extended XMP form), and the ICC profile's APP2 chunks.
// Everything else is skipped unread, so that a flood of markers costs time
// in proportion to the file and no memory. Kept bytes count against the
// memory cap beside what the picture needs; a block that would pass it is
// dropped. Plain data throughout: libjpeg may jump out of any call.
#ifndef KIV_IMAGEFILE_JPEGMARKERS_H
#define KIV_IMAGEFILE_JPEGMARKERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "JpegLibrary.h"
#include <kiv/ImageMetadata.h>

namespace kiv {

struct MarkerBlock {
  unsigned char* m_data;  // malloc'd, null when absent
  std::size_t m_size;
};

// ICC chunks are numbered 1..count in one byte.
const int kMaxIccChunks = 255;
const std::size_t kXmpGuidLength = 32;

// The decoder's client_data must point at this (or at a struct that
// starts with it).
struct JpegMarkers {
  const bool* m_ended;       // the file's data has ended: what follows is not its own
  std::uint64_t m_bytes;     // kept so far
  std::uint64_t m_reserved;  // what the picture needs, once known
  MarkerBlock m_exif;
  MarkerBlock m_xmp;
  MarkerBlock m_icc[kMaxIccChunks + 1];  // by sequence number
  int m_iccCount;                        // 0 before the first chunk
  bool m_iccDamaged;
  MarkerBlock m_extension;  // the extended XMP, its full length allocated
  char m_guid[kXmpGuidLength];
  std::uint64_t m_extensionFilled;
  bool m_extensionDamaged;
};

// Installs the processors for APP1 and APP2 on `decoder`, whose markers
// must be zero-filled but for m_ended and outlive the decoding.
void WatchMetadataMarkers(j_decompress_ptr decoder);

// Frees every kept block.
void DropMarkers(JpegMarkers* markers);

// Moves what was kept into `metadata`: the ICC profile only when its chunks
// are whole, the XMP joined with its extension when that is whole. May
// throw std::bad_alloc.
void TakeMarkerMetadata(JpegMarkers* markers, ImageMetadata* metadata);

// What a JPEG holds at most: an EXIF block in one APP1 marker, an ICC
// profile in 255 APP2 chunks.
const std::size_t kMaxJpegExifBytes = 65533 - 6;
const std::size_t kMaxJpegIccBytes = std::size_t(255) * (65533 - 14);

// The APP1 markers, prefixes included, that hold the XMP `packet`: one
// when it fits, else in the extended XMP form a main packet that names the
// whole one by its GUID, and the whole one in chunks.
std::vector<std::string> XmpMarkers(const std::string& packet);

// The extended XMP form: the GUID of an extension (the MD5 of `packet`, in
// hexadecimal capitals), and the main packet that stands for it.
std::string ExtendedXmpGuid(const std::string& packet);
std::string MainXmpFor(const std::string& guid);

}  // namespace kiv

#endif
