/*
 * Reads, edits and builds EXIF blocks held as byte strings, with exiv2 doing the parsing and
 * encoding. The readers decode a block afresh on each call and pick tags out of it; the two
 * editing functions go through Reencoded, which decodes, applies a change and encodes again in the
 * same byte order. Damaged input is never an error for the caller: an exiv2 exception becomes an
 * empty result, a zero or the block unchanged, while std::bad_alloc passes through, so that lack
 * of memory is not taken for a bad block.
 */
#include <exiv2/exiv2.hpp>
#include <iterator>

#include "ExifTagBytes.h"
#include "ImageCodecs.h"
#include <kiv/ExifBlock.h>

namespace kiv {

namespace {

// exiv2 reports what it cannot read on standard error unless told not to;
// a damaged block is an ordinary thing to meet here.
bool Decode(const std::string& exif, Exiv2::ExifData* data, Exiv2::ByteOrder* order) {
  // The log level is a setting of the whole exiv2 library, not of this call.
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  // A TIFF header alone takes 8 bytes, so anything shorter, an empty string included, cannot be a
  // block. The upper bound keeps the cast to uint32_t below from cutting the size.
  if (exif.size() < 8 || exif.size() > 0xffffffffu) return false;
  *order = Exiv2::ExifParser::decode(*data, reinterpret_cast<const Exiv2::byte*>(exif.data()),
                                     static_cast<uint32_t>(exif.size()));
  return *order != Exiv2::invalidByteOrder;
}

// What exiv2's block encoder leaves out of any block, as it has no place
// outside a TIFF file: the tags of IFD0's own image data and the IFDs of
// other images.
void DropImageData(Exiv2::ExifData* data) {
  static const char* const kImageDataTags[] = {"Exif.Image.PhotometricInterpretation",
                                               "Exif.Image.StripOffsets",
                                               "Exif.Image.RowsPerStrip",
                                               "Exif.Image.StripByteCounts",
                                               "Exif.Image.JPEGInterchangeFormat",
                                               "Exif.Image.JPEGInterchangeFormatLength",
                                               "Exif.Image.SubIFDs"};
  for (const char* key : kImageDataTags) {
    // findKey returns the first match, so one entry for each key is erased.
    const Exiv2::ExifData::iterator tag = data->findKey(Exiv2::ExifKey(key));
    if (tag != data->end()) data->erase(tag);
  }
  for (Exiv2::ExifData::iterator tag = data->begin(); tag != data->end();) {
    const std::string group = tag->groupName();
    // The comparison covers the first 8 characters only, so every group whose name starts with
    // SubImage matches, whatever number follows.
    const bool other = group.compare(0, 8, "SubImage") == 0 || group == "SubThumb1" ||
                       group == "PanasonicRaw" || group == "Image2" || group == "Image3";
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns and steps
    // forward itself only when the tag stays.
    tag = other ? data->erase(tag) : std::next(tag);
  }
}

// The size over which exiv2's block encoder, made for a JPEG marker, drops
// a block's largest tags.
const std::size_t kExiv2MarkerBytes = 65527;

// The block encoded whole: by exiv2's block encoder, as always, while that
// keeps every tag.
std::string Encoded(Exiv2::ByteOrder order, const Exiv2::ExifData& data) {
  // The copy is for the first encoding only: DropImageData does there what the block encoder does
  // by itself, and that encoder is later given `data` untouched.
  Exiv2::ExifData kept = data;
  DropImageData(&kept);
  Exiv2::MemIo io;
  Exiv2::IptcData noIptc;
  Exiv2::XmpData noXmp;
  // With no original bytes to start from (null, 0), the block is built from the tags alone. This
  // encoder has no size limit of its own, so its output shows whether the other one would drop
  // tags.
  Exiv2::TiffParser::encode(io, nullptr, 0, order, kept, noIptc, noXmp);
  // An encoding of 70000 bytes is returned from here with its large tags; one of exactly 65527
  // still goes to the block encoder below.
  if (io.size() > kExiv2MarkerBytes) {
    const Exiv2::byte* bytes = io.mmap();
    // The mapped bytes belong to `io`, so they are copied before it goes out of scope.
    return std::string(bytes, bytes + io.size());
  }
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order, data);
  return std::string(blob.begin(), blob.end());
}

// The block decoded, changed by `edit` and encoded again in its own byte
// order, an empty one as a new little-endian block; `unreadable` when it
// cannot be read.
template <typename Edit>
std::string Reencoded(const std::string& exif, Edit edit, const std::string& unreadable) {
  try {
    Exiv2::ExifData data;
    Exiv2::ByteOrder order = Exiv2::littleEndian;
    // An empty string skips decoding, as Decode would refuse it, and `edit` then starts from no
    // tags at all.
    if (!exif.empty() && !Decode(exif, &data, &order)) return unreadable;
    edit(&data);
    return Encoded(order, data);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return unreadable;
  }
}

}  // namespace

std::string ExifWithoutThumbnail(const std::string& exif) {
  // Without this test Reencoded would treat the empty string as a new block. A block that cannot
  // be read comes back empty, not unchanged, as it might still hold its thumbnail.
  if (exif.empty()) return exif;
  return Reencoded(
      exif, [](Exiv2::ExifData* data) { Exiv2::ExifThumb(*data).erase(); }, std::string());
}

// Uses the block encoder directly, unlike Encoded: a JPEG marker has to hold the result, so here
// the loss of the largest tags from an oversized block is accepted.
std::string ExifForJpeg(const std::string& exif) {
  try {
    Exiv2::ExifData data;
    Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
    if (!Decode(exif, &data, &order)) return std::string();
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, order, data);
    return std::string(blob.begin(), blob.end());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return std::string();
  }
}

// The texts come in the order of the decoded tags, not of kTextTags, and a tag that occurs twice
// is listed twice. A wanted tag stored as something other than ASCII is passed over.
std::vector<std::pair<int, std::string>> ExifImageTexts(const std::string& exif) {
  static const int kTextTags[] = {270, 271, 272, 305, 306, 315, 316, 33432};
  std::vector<std::pair<int, std::string>> texts;
  try {
    Exiv2::ExifData data;
    Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
    if (!Decode(exif, &data, &order)) return texts;
    for (const Exiv2::Exifdatum& tag : data) {
      if (tag.groupName() != "Image" || tag.typeId() != Exiv2::asciiString) continue;
      for (int wanted : kTextTags) {
        if (tag.tag() == wanted) texts.emplace_back(wanted, tag.toString());
      }
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // Drops what was gathered before the failure, so the result is complete or empty.
    texts.clear();
  }
  return texts;
}

std::vector<ExifTag> ExifPhotoTags(const std::string& exif) {
  const int kMakerNote = 0x927c;
  const int kInteroperability = 0xa005;
  std::vector<ExifTag> tags;
  try {
    Exiv2::ExifData data;
    Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
    if (!Decode(exif, &data, &order)) return tags;
    for (const Exiv2::Exifdatum& datum : data) {
      // The interoperability tag is an offset to another directory, which means nothing outside
      // this block.
      if (datum.groupName() != "Photo" || datum.tag() == kMakerNote ||
          datum.tag() == kInteroperability) {
        continue;
      }
      ExifTag tag;
      const std::size_t size = ExifTypeBytes(datum.typeId());
      if (size == 0) continue;
      std::string bytes(datum.size(), '\0');
      // The bytes are written in the block's own order, and ExifTagFromBytes below must be told
      // the same one. Sixteen bytes of RATIONAL, at 8 a value, give a count of 2.
      datum.copy(reinterpret_cast<Exiv2::byte*>(&bytes[0]), order);
      if (!ExifTagFromBytes(datum.tag(), datum.typeId(),
                            static_cast<std::uint32_t>(bytes.size() / size), bytes,
                            order == Exiv2::bigEndian, &tag)) {
        continue;
      }
      tags.push_back(std::move(tag));
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    tags.clear();
  }
  return tags;
}

int ExifOrientation(const std::string& exif) {
  try {
    Exiv2::ExifData data;
    Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
    if (!Decode(exif, &data, &order)) return 0;
    const Exiv2::ExifData::const_iterator tag =
        data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    // Zero stands for no usable orientation: a missing tag, several values, or a number outside 1
    // to 8, such as 9.
    if (tag == data.end() || tag->count() != 1) return 0;
    const long value = tag->toLong();
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return 0;
  }
}

std::string ExifFromImageTags(int orientation,
                              const std::vector<std::pair<int, std::string>>& texts,
                              const std::vector<ExifTag>& photo) {
  try {
    Exiv2::ExifData data;
    if (orientation >= 1 && orientation <= 8) {
      data["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
    }
    for (const auto& text : texts) {
      // `add` appends without replacing, so repeated numbers in `texts` each get an entry.
      Exiv2::AsciiValue value(text.second);
      data.add(Exiv2::ExifKey(static_cast<uint16_t>(text.first), "Image"), &value);
    }
    for (const ExifTag& tag : photo) {
      std::uint32_t count = 0;
      const std::string bytes = ExifTagBytes(tag, false, &count);
      // Passes over tags of a type ExifTypeBytes does not know and number tags without values. An
      // empty text still counts 1, for its NUL.
      if (count == 0) continue;
      // The cast works because exiv2 numbers these types as TIFF does. The `false` given to
      // ExifTagBytes and the littleEndian given to read must agree, or each number would come out
      // with its bytes reversed.
      const auto value = Exiv2::Value::create(static_cast<Exiv2::TypeId>(tag.m_type));
      value->read(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                  static_cast<long>(bytes.size()), Exiv2::littleEndian);
      data.add(Exiv2::ExifKey(static_cast<uint16_t>(tag.m_tag), "Photo"), value.get());
    }
    if (data.empty()) return std::string();
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
    return std::string(blob.begin(), blob.end());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return std::string();
  }
}

// The density is stored as ppi/1 with unit 2, inches, so 300 becomes 300/1 on both axes. An empty
// `exif` yields a new block with just these tags, and an unreadable one is returned as it came.
std::string ExifWithResolution(const std::string& exif, unsigned int ppi) {
  const Exiv2::URational density(static_cast<uint32_t>(ppi), 1);
  return Reencoded(
      exif,
      [&density](Exiv2::ExifData* data) {
        (*data)["Exif.Image.XResolution"] = density;
        (*data)["Exif.Image.YResolution"] = density;
        (*data)["Exif.Image.ResolutionUnit"] = static_cast<uint16_t>(2);
      },
      exif);
}

unsigned int ExifPpi(const std::string& exif) {
  try {
    Exiv2::ExifData data;
    Exiv2::ByteOrder order = Exiv2::invalidByteOrder;
    if (!Decode(exif, &data, &order)) return 0;
    const Exiv2::ExifData::const_iterator resolution =
        data.findKey(Exiv2::ExifKey("Exif.Image.XResolution"));
    if (resolution == data.end() || resolution->count() != 1) return 0;
    const Exiv2::Rational value = resolution->toRational();
    // A zero denominator has no value to divide out, so it counts as no resolution.
    if (value.second == 0) return 0;
    // Inches unless the block says centimetres; 1 means no absolute unit.
    long unit = 2;
    const Exiv2::ExifData::const_iterator unitTag =
        data.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
    if (unitTag != data.end() && unitTag->count() == 1) unit = unitTag->toLong();
    const double density = static_cast<double>(value.first) / value.second;
    if (unit == 2) return RoundedPpi(density, 1.0);
    // The second argument is the unit's length in inches. A density of 118 per centimetre thus
    // means 118 × 2.54 = 299.72 per inch.
    if (unit == 3) return RoundedPpi(density, 1.0 / 2.54);
    return 0;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return 0;
  }
}

}  // namespace kiv
