/*
 * Checks the lookups that sort image files into kinds, by file name, by leading bytes and by the
 * kind's own name, and the two lists shown to users. The lookups return a pointer to an ImageKind
 * or null, and NameOf turns this into text so that a table row can write a miss as "none". Saving
 * and reading by name have separate columns, since some suffixes can be read but not saved.
 */
#include <gtest/gtest.h>

#include <string>

#include <kiv/ImageKinds.h>

namespace kiv {
namespace {

std::string NameOf(const ImageKind* kind) { return kind != nullptr ? kind->m_name : "none"; }

TEST(ImageKinds, KindsOfFileNames) {
  // The last suffix alone decides, in any letter case: "dir.d/A.JPG" is jpg, while "a.jxl.tmp" and
  // "a.png." have no kind.
  const struct {
    const char* path;
    const char* saved;
    const char* read;
  } cases[] = {
      {"a.png", "png", "png"},      {"dir.d/A.JPG", "jpg", "jpg"}, {"a.jpeg", "jpg", "jpg"},
      {"a.Tif", "tif", "tif"},      {"a.tiff", "tif", "tif"},      {"a.webp", "webp", "webp"},
      {"a.ppm", "ppm", "ppm"},      {"a.PGM", "none", "ppm"},      {"a.pnm", "none", "ppm"},
      {"a.gif", "none", "none"},    {"a.png.", "none", "none"},    {"png", "none", "none"},
      {".png.txt", "none", "none"}, {"a.HEIC", "heic", "heic"},    {"a.heif", "heic", "heic"},
      {"a.avif", "avif", "avif"},   {"a.jxl", "jxl", "jxl"},       {"a.jxl.tmp", "none", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameOf(ImageKindToSave(c.path)), c.saved) << c.path;
    EXPECT_EQ(NameOf(ImageKindToRead(c.path)), c.read) << c.path;
  }
}

TEST(ImageKinds, KindsOfFirstBytes) {
  // Strings with zero bytes carry their length, as a plain literal would end at the first zero.
  // The literals before "ftyp" are split because "f" is a hex digit and would join the \x escape.
  const struct {
    const char* name;
    std::string bytes;
    const char* kind;
  } cases[] = {
      {"PNG", std::string("\x89PNG\r\n\x1a\n", 8), "png"},
      {"JPEG", "\xff\xd8\xff\xe0", "jpg"},
      {"PPM", "P6\n", "ppm"},
      {"PGM", "P5", "ppm"},
      {"plain PPM", "P3\n", "none"},
      {"TIFF little", std::string("II*\0", 4), "tif"},
      {"TIFF big", std::string("MM\0*", 4), "tif"},
      {"BigTIFF little", std::string("II+\0", 4), "tif"},
      {"BigTIFF big", std::string("MM\0+", 4), "tif"},
      {"WebP", std::string("RIFF\0\0\0\0WEBP", 12), "webp"},
      {"RIFF of another kind", std::string("RIFF\0\0\0\0WAVE", 12), "none"},
      {"HEIC",
       std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       "heic"},
      {"HEIF of another codec",
       std::string("\0\0\0\x18"
                   "ftypmif1",
                   12),
       "heic"},
      {"AVIF",
       std::string("\0\0\0\x1c"
                   "ftypavif",
                   12),
       "avif"},
      {"MP4 video",
       std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       "none"},
      {"JPEG XL codestream", "\xff\x0a\xfa", "jxl"},
      {"JPEG XL container", std::string("\0\0\0\x0cJXL \r\n\x87\n", 12), "jxl"},
      {"cut PNG", "\x89PN", "none"},
      {"nothing", "", "none"},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(NameOf(ImageKindOfBytes(data, c.bytes.size())), c.kind) << c.name;
  }
}

TEST(ImageKinds, NamesAndLists) {
  EXPECT_EQ(NameOf(ImageKindNamed("tif")), "tif");
  // "tiff" is a suffix, not a name, so this lookup does not take it.
  EXPECT_EQ(ImageKindNamed("tiff"), nullptr);
  EXPECT_EQ(ImageKindNamed(""), nullptr);
  EXPECT_EQ(KindNameList(), "png, jpg, tif, webp, ppm, heic, avif or jxl");
  EXPECT_EQ(SavedSuffixList(),
            ".png, .jpg, .jpeg, .tif, .tiff, .webp, .ppm, .heic, .heif, .avif or .jxl");
  // Outputs are named with the first suffix, which each kind's own saving accepts.
  for (const ImageKind* kind = ImageKindsBegin(); kind != ImageKindsEnd(); ++kind) {
    EXPECT_EQ(ImageKindToSave(kind->m_suffixes[0]), kind) << kind->m_name;
  }
}

}  // namespace
}  // namespace kiv
