/*
 * Carries EXIF, XMP and ICC data between JPEG markers and ImageMetadata. For reading,
 * WatchMetadataMarkers has libjpeg call ReadApp1 and ReadApp2, which gather blocks in the
 * JpegMarkers that client_data points to; TakeMarkerMetadata then joins them into the metadata and
 * frees them. For writing, XmpMarkers splits a packet too long for one marker into a short main
 * packet and extension chunks tied to it by an MD5 GUID. Blocks are from malloc and recorded in
 * JpegMarkers before more input is read, so DropMarkers can free them if libjpeg leaves by a jump.
 */
#include "JpegMarkers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ImageCodecs.h"

namespace kiv {

namespace {

const char kExifPrefix[] = "Exif\0";                                   // 6 bytes with its NUL
const char kXmpPrefix[] = "http://ns.adobe.com/xap/1.0/";              // 29 with its NUL
const char kExtensionPrefix[] = "http://ns.adobe.com/xmp/extension/";  // 35 with its NUL
const char kIccPrefix[] = "ICC_PROFILE";                               // 12 with its NUL
// An extension chunk: its prefix, the GUID, the full length and the
// chunk's offset (4 bytes each, big-endian), then its data.
const std::size_t kExtensionHeader = sizeof kExtensionPrefix + kXmpGuidLength + 8;
// The prefix is followed by one byte for the chunk's number and one for the count of chunks: 14
// bytes in all.
const std::size_t kIccHeader = sizeof kIccPrefix + 2;
const char kGuidNote[] = "xmpNote:HasExtendedXMP=\"";
// The data a marker holds, and the part of an extension in each chunk.
const std::size_t kMaxMarkerData = 65533;
// With 35 bytes of prefix, 32 of GUID and 8 of numbers, a full chunk makes 65475 bytes, within
// what a marker holds.
const std::size_t kExtensionChunk = 65400;

JpegMarkers* MarkersOf(j_decompress_ptr decoder) {
  return static_cast<JpegMarkers*>(decoder->client_data);
}

// The source never suspends: it gives an end marker where the file ends.
unsigned char NextByte(j_decompress_ptr decoder) {
  jpeg_source_mgr* source = decoder->src;
  // The refill must give at least one byte, or the count below would wrap around from 0.
  if (source->bytes_in_buffer == 0) source->fill_input_buffer(decoder);
  --source->bytes_in_buffer;
  return *source->next_input_byte++;
}

// Copies `count` bytes of the marker to `out`, or skips them when null.
void ReadBody(j_decompress_ptr decoder, unsigned char* out, std::size_t count) {
  jpeg_source_mgr* source = decoder->src;
  if (out == nullptr) {
    if (count > 0) source->skip_input_data(decoder, static_cast<long>(count));
    return;
  }
  while (count > 0) {
    if (source->bytes_in_buffer == 0) source->fill_input_buffer(decoder);
    // A body may span several input buffers, so each turn takes no more than the current one
    // holds.
    const std::size_t take = std::min(count, source->bytes_in_buffer);
    std::memcpy(out, source->next_input_byte, take);
    source->next_input_byte += take;
    source->bytes_in_buffer -= take;
    out += take;
    count -= take;
  }
}

// The length field counts its own two bytes: 16 means a body of 14. Values below 2 are taken as an
// empty body.
std::size_t BodyLength(j_decompress_ptr decoder) {
  // Read in a statement of its own: within one expression the two calls could run in either order
  // and swap the bytes.
  const unsigned int high = NextByte(decoder);
  const unsigned int length = (high << 8) | NextByte(decoder);
  return length > 2 ? length - 2 : 0;
}

bool Starts(const unsigned char* head, std::size_t size, const char* prefix, std::size_t length) {
  return size >= length && std::memcmp(head, prefix, length) == 0;
}

std::uint32_t BigEndian32(const unsigned char* bytes) {
  return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
         (std::uint32_t(bytes[2]) << 8) | bytes[3];
}

// Room for `size` more bytes within the cap; the block is counted when so.
bool Claim(JpegMarkers* markers, std::uint64_t size) {
  // The cap is shared by what m_reserved already accounts for and the marker blocks, so markers
  // cannot push the total past the limit for bitmaps.
  if (markers->m_reserved + markers->m_bytes + size > kMaxBitmapBytes) return false;
  markers->m_bytes += size;
  return true;
}

// Leaves the block empty, so freeing it again does nothing.
void Free(MarkerBlock* block) {
  std::free(block->m_data);
  block->m_data = nullptr;
  block->m_size = 0;
}

// The rest of a marker whose first `have` bytes are in `head`, as a block of
// its own; false (and the rest skipped) when the cap or memory refuse it.
bool KeepBody(j_decompress_ptr decoder, const unsigned char* head, std::size_t have,
              std::size_t body, MarkerBlock* block) {
  JpegMarkers* markers = MarkersOf(decoder);
  unsigned char* data =
      Claim(markers, body) ? static_cast<unsigned char*>(std::malloc(body + 1)) : nullptr;
  if (data == nullptr) {
    // Even a refused marker must be read to its end, or libjpeg would look for the next marker in
    // the middle of this one. The same holds for each path through the two marker readers.
    ReadBody(decoder, nullptr, body - have);
    return false;
  }
  // Kept before the rest is read: the end of the file may jump out of it.
  block->m_data = data;
  block->m_size = body;
  std::memcpy(data, head, have);
  ReadBody(decoder, data + have, body - have);
  return true;
}

// Stores a chunk under its own number, so chunks may come in any order. ReadApp2 has made sure
// that the head holds both number bytes. The blocks keep their 14-byte header, which
// TakeMarkerMetadata skips.
void KeepIccChunk(j_decompress_ptr decoder, const unsigned char* head, std::size_t have,
                  std::size_t body) {
  JpegMarkers* markers = MarkersOf(decoder);
  const int sequence = head[sizeof kIccPrefix];
  const int count = head[sizeof kIccPrefix + 1];
  // Numbers run from 1 to the count, all chunks must state the same count, and none may come
  // twice. One breach spoils the whole profile, since a profile with a wrong or absent part is
  // worth nothing; later chunks are then skipped.
  const bool fits = sequence >= 1 && count >= 1 && sequence <= count &&
                    (markers->m_iccCount == 0 || markers->m_iccCount == count) &&
                    markers->m_icc[sequence].m_data == nullptr;
  if (!fits || markers->m_iccDamaged) {
    markers->m_iccDamaged = true;
    ReadBody(decoder, nullptr, body - have);
    return;
  }
  markers->m_iccCount = count;
  if (!KeepBody(decoder, head, have, body, &markers->m_icc[sequence])) markers->m_iccDamaged = true;
}

// Copies a chunk straight to its offset in one block of the full length, which the first chunk has
// allocated. The caller must have read at least the whole chunk header, or the size below would
// wrap.
void KeepExtensionChunk(j_decompress_ptr decoder, const unsigned char* head, std::size_t have,
                        std::size_t body) {
  JpegMarkers* markers = MarkersOf(decoder);
  const char* guid = reinterpret_cast<const char*>(head + sizeof kExtensionPrefix);
  const std::uint32_t full = BigEndian32(head + sizeof kExtensionPrefix + kXmpGuidLength);
  const std::uint32_t offset = BigEndian32(head + sizeof kExtensionPrefix + kXmpGuidLength + 4);
  const std::size_t size = body - kExtensionHeader;
  MarkerBlock* extension = &markers->m_extension;
  if (extension->m_data == nullptr && !markers->m_extensionDamaged) {
    // The first chunk names the extension and its length; later chunks of
    // another are not ours to join.
    extension->m_data =
        Claim(markers, full) && full > 0 ? static_cast<unsigned char*>(std::malloc(full)) : nullptr;
    if (extension->m_data == nullptr) markers->m_extensionDamaged = true;
    extension->m_size = full;
    std::memcpy(markers->m_guid, guid, kXmpGuidLength);
  }
  // The offset is tested before it is subtracted, so the subtraction cannot wrap. For a full
  // length of 100000, a chunk at 65400 may hold up to 34600 bytes. The sum filled so far may not
  // pass the full length either.
  const bool fits = extension->m_data != nullptr && full == extension->m_size &&
                    std::memcmp(markers->m_guid, guid, kXmpGuidLength) == 0 && offset <= full &&
                    size <= full - offset && markers->m_extensionFilled + size <= full;
  if (!fits) {
    // A bad chunk of the extension being gathered spoils it; one with another GUID is just passed
    // over.
    if (extension->m_data != nullptr && std::memcmp(markers->m_guid, guid, kXmpGuidLength) == 0) {
      markers->m_extensionDamaged = true;
    }
    ReadBody(decoder, nullptr, body - have);
    return;
  }
  // Data bytes that the head already took in; the rest goes from the input right behind them.
  const std::size_t inHead = have - kExtensionHeader;
  std::memcpy(extension->m_data + offset, head + kExtensionHeader, inHead);
  ReadBody(decoder, extension->m_data + offset + inHead, size - inHead);
  markers->m_extensionFilled += size;
  // The file ended within this chunk, so part of what was copied is filler and not the extension's
  // data.
  if (*markers->m_ended) markers->m_extensionDamaged = true;
}

// Enough of a marker's start to tell what it holds.
const std::size_t kHeadBytes = kExtensionHeader;

// A kept block holds the data after its prefix; one that the file's end
// cut short is dropped.
void Settle(JpegMarkers* markers, MarkerBlock* block, std::size_t prefix) {
  if (block->m_data == nullptr) return;
  if (*markers->m_ended) {
    Free(block);
    return;
  }
  // Source and target overlap, hence memmove. The prefix was matched within the body, so the size
  // is at least the prefix and cannot wrap.
  std::memmove(block->m_data, block->m_data + prefix, block->m_size - prefix);
  block->m_size -= prefix;
}

// Tells the three uses of APP1 apart by their prefixes. The first EXIF block and the first XMP
// packet that are kept win; later ones fall through and are skipped. An extension chunk needs its
// header complete, as its fields are read without further checks.
boolean ReadApp1(j_decompress_ptr decoder) {
  JpegMarkers* markers = MarkersOf(decoder);
  const std::size_t body = BodyLength(decoder);
  unsigned char head[kHeadBytes];
  const std::size_t have = std::min(body, sizeof head);
  ReadBody(decoder, head, have);
  if (markers->m_exif.m_data == nullptr && Starts(head, have, kExifPrefix, sizeof kExifPrefix)) {
    KeepBody(decoder, head, have, body, &markers->m_exif);
    Settle(markers, &markers->m_exif, sizeof kExifPrefix);
  } else if (markers->m_xmp.m_data == nullptr &&
             Starts(head, have, kXmpPrefix, sizeof kXmpPrefix)) {
    KeepBody(decoder, head, have, body, &markers->m_xmp);
    Settle(markers, &markers->m_xmp, sizeof kXmpPrefix);
  } else if (have == kExtensionHeader &&
             Starts(head, have, kExtensionPrefix, sizeof kExtensionPrefix)) {
    KeepExtensionChunk(decoder, head, have, body);
  } else {
    ReadBody(decoder, nullptr, body - have);
  }
  // FALSE would tell libjpeg that the input is suspended and the marker must be read again.
  return TRUE;
}

boolean ReadApp2(j_decompress_ptr decoder) {
  const std::size_t body = BodyLength(decoder);
  unsigned char head[kHeadBytes];
  // Only the ICC header is taken here, less than the array has room for.
  const std::size_t have = std::min(body, kIccHeader);
  ReadBody(decoder, head, have);
  if (have == kIccHeader && Starts(head, have, kIccPrefix, sizeof kIccPrefix)) {
    KeepIccChunk(decoder, head, have, body);
    JpegMarkers* markers = MarkersOf(decoder);
    if (*markers->m_ended) markers->m_iccDamaged = true;
  } else {
    ReadBody(decoder, nullptr, body - have);
  }
  return TRUE;
}

std::string Copy(const MarkerBlock& block) {
  return std::string(reinterpret_cast<const char*>(block.m_data), block.m_size);
}

// The packet with the extension's descriptions added to its own (several
// rdf:Description elements in one rdf:RDF are one packet); the packet as
// it was when either has no RDF element.
std::string Joined(const std::string& packet, const std::string& extension) {
  const std::string guid = ExtendedXmpGuid(extension);
  // A main packet just like the one XmpMarkers writes holds nothing but the note, so the extension
  // is the complete original packet, and a split packet comes back byte for byte.
  if (packet == MainXmpFor(guid)) return extension;
  const std::size_t open = extension.find("<rdf:RDF");
  const std::size_t openEnd = open == std::string::npos ? open : extension.find('>', open);
  const std::size_t close = extension.rfind("</rdf:RDF>");
  const std::size_t into = packet.rfind("</rdf:RDF>");
  // The order of the tags is tested too, as the length taken from between them would otherwise
  // wrap.
  if (openEnd == std::string::npos || close == std::string::npos || close < openEnd ||
      into == std::string::npos) {
    return packet;
  }
  // What stands inside the extension's RDF element goes in just before the packet's closing tag:
  // with A in the packet and B in the extension, the result holds A, then B, in the packet's own
  // wrapping.
  std::string joined = packet.substr(0, into);
  joined += extension.substr(openEnd + 1, close - openEnd - 1);
  joined += packet.substr(into);
  return joined;
}

// The GUID that the packet's note names, empty when none.
std::string NotedGuid(const std::string& packet) {
  const std::size_t at = packet.find(kGuidNote);
  // A note cut off before its full GUID counts as none. The minus 1 leaves out the NUL that sizeof
  // counts.
  if (at == std::string::npos || packet.size() < at + sizeof kGuidNote - 1 + kXmpGuidLength) {
    return std::string();
  }
  return packet.substr(at + sizeof kGuidNote - 1, kXmpGuidLength);
}

// MD5 (RFC 1321), for the extension's GUID.
class Md5 {
 public:
  std::string HexDigest(const std::string& data) {
    std::string message = data;
    const std::uint64_t bits = std::uint64_t(data.size()) * 8;
    // Padding fills whole blocks of 64 bytes: a one bit, zeros up to 56, then the length in bits,
    // lowest byte first. A message of 3 bytes gets 52 zeros and ends at 64; one of 56 no longer
    // has room for the length and grows to 128.
    message += '\x80';
    while (message.size() % 64 != 56) message += '\0';
    for (int i = 0; i < 8; ++i) message += static_cast<char>((bits >> (8 * i)) & 0xff);
    for (std::size_t block = 0; block < message.size(); block += 64) {
      Round(reinterpret_cast<const unsigned char*>(message.data()) + block);
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint32_t word : m_state) {
      // The digest gives each word lowest byte first.
      for (int i = 0; i < 4; ++i) {
        const unsigned byte = (word >> (8 * i)) & 0xff;
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
      }
    }
    return hex;
  }

 private:
  // The shifts in the table lie between 4 and 23, so neither shift here reaches 32, which would be
  // undefined.
  static std::uint32_t Rotate(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

  void Round(const unsigned char* block) {
    static const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
      words[i] = std::uint32_t(block[4 * i]) | (std::uint32_t(block[4 * i + 1]) << 8) |
                 (std::uint32_t(block[4 * i + 2]) << 16) | (std::uint32_t(block[4 * i + 3]) << 24);
    }
    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      // The standard defines its constants as the whole part of 2^32 times |sin(i + 1)|, in
      // radians; they are computed here in place of a table.
      const std::uint32_t sine = static_cast<std::uint32_t>(
          std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
      // The four words change places each step. The old d is saved first because it becomes the
      // new a, and b is renewed while a still has its old value.
      const std::uint32_t next = d;
      d = c;
      c = b;
      b = b + Rotate(a + f + sine + words[g], kShift[i]);
      a = next;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
  }

  std::uint32_t m_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
};

}  // namespace

// To be called before the header is read, with client_data already pointing to the JpegMarkers,
// since both readers use it unchecked.
void WatchMetadataMarkers(j_decompress_ptr decoder) {
  jpeg_set_marker_processor(decoder, JPEG_APP0 + 1, ReadApp1);
  jpeg_set_marker_processor(decoder, JPEG_APP0 + 2, ReadApp2);
}

// May be called more than once, as freed blocks are left null. The damage flags and
// m_extensionFilled are not reset.
void DropMarkers(JpegMarkers* markers) {
  Free(&markers->m_exif);
  Free(&markers->m_xmp);
  for (MarkerBlock& chunk : markers->m_icc) Free(&chunk);
  Free(&markers->m_extension);
  markers->m_bytes = 0;
  markers->m_iccCount = 0;
}

void TakeMarkerMetadata(JpegMarkers* markers, ImageMetadata* metadata) {
  if (markers->m_exif.m_data != nullptr) metadata->m_exif = Copy(markers->m_exif);
  if (markers->m_xmp.m_data != nullptr) metadata->m_xmp = Copy(markers->m_xmp);
  const MarkerBlock& extension = markers->m_extension;
  // The extension is used only when nothing spoiled it, its chunks add up to the stated length and
  // the main packet names its GUID. Otherwise the main packet is kept alone.
  if (!metadata->m_xmp.empty() && extension.m_data != nullptr && !markers->m_extensionDamaged &&
      markers->m_extensionFilled == extension.m_size &&
      NotedGuid(metadata->m_xmp) == std::string(markers->m_guid, kXmpGuidLength)) {
    metadata->m_xmp = Joined(metadata->m_xmp, Copy(extension));
  }
  bool whole = markers->m_iccCount > 0 && !markers->m_iccDamaged;
  // All chunks are checked before the first is appended, so the profile is taken whole or not at
  // all. Number 0 is not used.
  for (int sequence = 1; whole && sequence <= markers->m_iccCount; ++sequence) {
    whole = markers->m_icc[sequence].m_data != nullptr;
  }
  for (int sequence = 1; whole && sequence <= markers->m_iccCount; ++sequence) {
    const MarkerBlock& chunk = markers->m_icc[sequence];
    // Appends to what is there, so the caller must pass metadata with an empty profile, as the
    // loading functions do.
    metadata->m_icc.append(reinterpret_cast<const char*>(chunk.m_data) + kIccHeader,
                           chunk.m_size - kIccHeader);
  }
  DropMarkers(markers);
}

// Returns marker bodies in the order to write them, without marker codes or lengths. An empty
// packet gives none.
std::vector<std::string> XmpMarkers(const std::string& packet) {
  std::vector<std::string> markers;
  if (packet.empty()) return markers;
  const std::string standard(kXmpPrefix, sizeof kXmpPrefix);
  // With 29 bytes of prefix, a packet of up to 65504 bytes fits one marker. One of 65505 gives
  // three: the main packet, a chunk of 65400 bytes at offset 0 and one of 105 at offset 65400.
  if (packet.size() <= kMaxMarkerData - standard.size()) {
    markers.push_back(standard + packet);
    return markers;
  }
  const std::string guid = ExtendedXmpGuid(packet);
  markers.push_back(standard + MainXmpFor(guid));
  const std::uint32_t full = static_cast<std::uint32_t>(packet.size());
  for (std::size_t offset = 0; offset < packet.size(); offset += kExtensionChunk) {
    std::string chunk(kExtensionPrefix, sizeof kExtensionPrefix);
    chunk += guid;
    for (std::uint32_t value : {full, static_cast<std::uint32_t>(offset)}) {
      for (int shift = 24; shift >= 0; shift -= 8)
        chunk += static_cast<char>((value >> shift) & 0xff);
    }
    // For the last chunk, append stops at the packet's end by itself.
    chunk.append(packet, offset, kExtensionChunk);
    markers.push_back(chunk);
  }
  return markers;
}

std::string ExtendedXmpGuid(const std::string& packet) { return Md5().HexDigest(packet); }

// Joined compares a packet with this text byte by byte, so after any change here, files written
// before it would be merged rather than restored. It must keep the note in the form NotedGuid
// looks for.
std::string MainXmpFor(const std::string& guid) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "rdf:about=\"\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" " +
         std::string(kGuidNote) + guid + "\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

}  // namespace kiv
