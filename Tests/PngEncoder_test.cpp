// The PNG writer: every file read back through libpng and through Python's
// PIL, an independent reader, with one stream and with strips compressed on
// several threads; the metadata chunks; refusals and failed writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include <kiv/PngEncoder.h>

namespace {

typedef std::vector<unsigned char> Bytes;

// Rows lie top row first, `stride` bytes apart. The stride counts bytes, not pixels: 37 pixels
// with 3 bytes of padding make 37 * 3 + 3 = 114.
struct Picture {
  unsigned int width, height, stride;
  Bytes rows;  // blue, green, red
};

// Smooth gradients with noise and a few flat and sharp areas, so that every
// filter type wins somewhere; padding bytes are 0xEE and must not show.
Picture MakePicture(unsigned int width, unsigned int height, unsigned int padding, unsigned seed) {
  Picture p{width, height, width * 3 + padding, {}};
  // The cast to size_t comes first so that the product is not computed in 32 bits.
  p.rows.assign(std::size_t(p.stride) * height, 0xEE);
  // A fixed seed gives the same picture on every run, so a failing case can be repeated.
  std::mt19937 random(seed);
  for (unsigned int y = 0; y < height; ++y)
    for (unsigned int x = 0; x < width; ++x) {
      unsigned char* pixel = &p.rows[std::size_t(y) * p.stride + 3 * x];
      // Cuts the height into seven bands of kinds 0, 1, 2, 3, 0, 1, 2. A very low picture skips
      // some: with 4 rows, y * 7 / 5 is 0, 1, 2, 4, so the last row is kind 0 again and kind 3
      // does not occur. A single row is kind 0.
      const unsigned band = (y * 7 / (height + 1)) % 4;
      for (int c = 0; c < 3; ++c) {
        // The ramp across the row differs by channel (60, 100, 140) and the one down the picture
        // adds up to 89. The largest sum is 139 + 89 = 228, and 235 with the noise, so these bands
        // never wrap from 255 to 0.
        const unsigned smooth = (x * (60 + 40 * c) / (width + 1) + y * 90 / (height + 1)) & 255;
        // Kind 0 is the ramp with noise of 0 to 7, kind 1 flat grey, kind 2 pure noise, which
        // hardly compresses, and kind 3 a checkerboard of black and white cells 5 pixels wide and
        // 3 high. The cast keeps the low byte of the random number.
        pixel[c] = static_cast<unsigned char>(band == 0   ? smooth + random() % 8
                                              : band == 1 ? 128
                                              : band == 2 ? random()
                                                          : ((x / 5 + y / 3) % 2) * 255);
      }
    }
  return p;
}

// Red, green, blue rows without padding: what a reader gives back.
Bytes Rgb(const Picture& p) {
  Bytes rgb;
  rgb.reserve(std::size_t(p.width) * 3 * p.height);
  for (unsigned int y = 0; y < p.height; ++y)
    for (unsigned int x = 0; x < p.width; ++x) {
      const unsigned char* pixel = &p.rows[std::size_t(y) * p.stride + 3 * x];
      // Swaps blue and red, since PNG stores red first; the padding after the last pixel of a row
      // is never visited.
      rgb.insert(rgb.end(), {pixel[2], pixel[1], pixel[0]});
    }
  return rgb;
}

// The process id keeps test programs running side by side out of each other's files. Within one
// process the same name gives the same path, so a later write replaces the earlier file.
std::string TempPath(const char* name) {
  const char* directory = std::getenv("TMPDIR");
  return std::string(directory != nullptr ? directory : "/tmp") + "/kiv-pngencoder-" +
         std::to_string(getpid()) + "-" + name;
}

// A file that cannot be opened gives an empty result, just as an empty file does.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Write(const std::string& path, const Picture& p, const kiv::ImageMetadata* metadata,
           const kiv::PngEncodeOptions& options, std::string* error,
           kiv::PngEncodeReport* report = nullptr) {
  // O_TRUNC matters because tests write the same path several times: a shorter file over a longer
  // one would otherwise keep the old tail, and size and byte comparisons would be wrong.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open the output";
    return false;
  }
  const bool ok = kiv::WritePng(fd, p.rows.data(), p.width, p.height, p.stride, metadata, options,
                                error, report);
  ::close(fd);
  return ok;
}

// What libpng reads, with every check it makes (CRCs, Adler-32, lengths).
struct LibpngRead {
  // True only when the whole file was read and holds 8-bit RGB; a valid PNG of another kind leaves
  // it false.
  bool ok = false;
  unsigned int width = 0, height = 0;
  Bytes rgb;
  std::string icc, exif, xmp;
  unsigned int pixelsPerMetre = 0;
};

LibpngRead ReadWithLibpng(const std::string& path) {
  LibpngRead result;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return result;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error inside any libpng call below jumps back to here with a nonzero value, skipping the
  // normal end of the function, so the structures and the file have to be released in this branch
  // as well.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    result.ok = false;
    return result;
  }
  png_init_io(png, file);
  // Reads up to the end chunk, so metadata placed after the image data is found too. The identity
  // transform leaves samples as they are stored, which lets the depth and colour type be checked
  // below.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  result.width = png_get_image_width(png, info);
  result.height = png_get_image_height(png, info);
  const bool rgb8 =
      png_get_bit_depth(png, info) == 8 && png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB;
  // The rows, like the profile, Exif and text pointers fetched below, belong to libpng's
  // structures. They are copied into the result before png_destroy_read_struct frees them.
  png_bytepp rows = png_get_rows(png, info);
  // With any other format a row need not hold 3 * width bytes, so no pixels are copied then.
  for (unsigned int y = 0; rgb8 && y < result.height; ++y)
    result.rgb.insert(result.rgb.end(), rows[y], rows[y] + 3 * result.width);
  png_charp name;
  int compression;
  png_bytep profile;
  png_uint_32 length;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &length))
    result.icc.assign(reinterpret_cast<char*>(profile), length);
  png_bytep exif;
  if (png_get_eXIf_1(png, info, &length, &exif))
    result.exif.assign(reinterpret_cast<char*>(exif), length);
  png_textp texts;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  // For an iTXt chunk libpng gives the size in itxt_length and leaves text_length at 0.
  for (int t = 0; t < count; ++t)
    if (std::strcmp(texts[t].key, "XML:com.adobe.xmp") == 0)
      result.xmp.assign(texts[t].text, texts[t].itxt_length);
  png_uint_32 x, y;
  int unit;
  // Stays 0 when the chunk is absent, has no unit, or gives different densities across and down.
  if (png_get_pHYs(png, info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER && x == y)
    result.pixelsPerMetre = x;
  result.ok = rgb8;
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return result;
}

// PIL's reading: the pixels to `pixels`, and a line of what it found.
std::string ReadWithPil(const std::string& path, const std::string& pixels) {
  // Prints one line: mode, width, height, dots per inch, then profile, Exif and XMP, with "-" for
  // each that is absent. PIL may put an "Exif\0\0" prefix before the Exif data, which is cut so
  // that the bytes compare with those given to the writer.
  const std::string script =
      "import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "im.load()\n"
      "open(sys.argv[2], 'wb').write(im.tobytes())\n"
      "exif = im.info.get('exif', b'')\n"
      "if exif.startswith(b'Exif\\0\\0'): exif = exif[6:]\n"
      "print(im.mode, im.size[0], im.size[1], round(im.info.get('dpi', (0, 0))[0]),\n"
      "      im.info.get('icc_profile', b'').hex() or '-', exif.hex() or '-',\n"
      "      im.info.get('XML:com.adobe.xmp', '-'))\n";
  const std::string scriptPath = TempPath("read.py");
  // The unnamed stream is closed at the end of this statement, so the script is complete on disk
  // before Python opens it.
  std::ofstream(scriptPath) << script;
  const std::string command =
      std::string(KIV_PYTHON) + " " + scriptPath + " " + path + " " + pixels;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run python";
  std::string line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line += buffer;
  // Waits for Python to exit, so the pixel file is finished when this function returns. A failure
  // becomes part of the returned text, which then matches no expected line.
  const int status = pclose(pipe);
  std::remove(scriptPath.c_str());
  if (status != 0) return "python failed: " + line;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // The loop variable is unsigned so that bytes from 0x80 up do not give a negative index: 0xc3
  // becomes "c3". Lower-case digits match Python's hex().
  for (unsigned char c : bytes) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}

// An ICC profile libpng accepts: the header of an RGB display profile of
// version 2.1 with the D50 illuminant and no tags, then bytes that do not
// compress away (libpng distrusts a profile that shrinks to a few bytes).
std::string SmallProfile() {
  std::string icc(200, '\0');
  std::mt19937 random(11);
  // Starts after the 128-byte header and the 4-byte tag count, which stays zero.
  for (std::size_t i = 132; i < icc.size(); ++i) icc[i] = static_cast<char>(random());
  // Each entry is an offset followed by the four bytes to put there. The first is the profile's
  // size, big-endian, and must equal the string's length of 200. The last three are the illuminant
  // in 16.16 fixed point: 0xf6d6 / 65536 = 0.9642, then 1, then 0xd32d / 65536 = 0.8249.
  const unsigned char fields[][5] = {
      {0, 0, 0, 0, 200},        {8, 2, 0x10, 0, 0},       {12, 'm', 'n', 't', 'r'},
      {16, 'R', 'G', 'B', ' '}, {20, 'X', 'Y', 'Z', ' '}, {36, 'a', 'c', 's', 'p'},
      {68, 0, 0, 0xf6, 0xd6},   {72, 0, 1, 0, 0},         {76, 0, 0, 0xd3, 0x2d}};
  for (const auto& field : fields)
    for (int i = 0; i < 4; ++i) icc[field[0] + i] = static_cast<char>(field[1 + i]);
  return icc;
}

// Gives each test the two paths it writes to and removes them afterwards, also when an ASSERT
// ended the test early. Removing a file that was never made does no harm.
class PngEncoder : public testing::Test {
 protected:
  void TearDown() override {
    std::remove(m_file.c_str());
    std::remove(m_pixels.c_str());
  }
  // Writes `p`, then checks both readers give its pixels back.
  void RoundTrip(const Picture& p, const kiv::PngEncodeOptions& options, const char* label) {
    std::string error;
    // An ASSERT here leaves only RoundTrip, so the caller's loop goes on with its next case; the
    // label tells which one failed.
    ASSERT_TRUE(Write(m_file, p, nullptr, options, &error)) << label << ": " << error;
    const Bytes expected = Rgb(p);
    const LibpngRead read = ReadWithLibpng(m_file);
    ASSERT_TRUE(read.ok) << label;
    EXPECT_EQ(read.width, p.width) << label;
    EXPECT_EQ(read.height, p.height) << label;
    EXPECT_TRUE(read.rgb == expected) << label << ": libpng reads other pixels";
    const std::string pil = ReadWithPil(m_file, m_pixels);
    // No metadata was passed, hence density 0 and three dashes.
    EXPECT_EQ(pil, "RGB " + std::to_string(p.width) + " " + std::to_string(p.height) + " 0 - - -")
        << label;
    EXPECT_TRUE(ReadFile(m_pixels) == expected) << label << ": PIL reads other pixels";
  }
  std::string m_file = TempPath("out.png");
  std::string m_pixels = TempPath("pixels.rgb");
};

TEST_F(PngEncoder, ReadsBackEqualThroughLibpngAndPil) {
  struct Case {
    const char* label;
    unsigned int width, height, padding;
    int level;
    unsigned int threads;
  };
  // One stream for the smallest pictures whatever the threads; above them,
  // strips on several threads, also more threads than strips fit.
  const Case cases[] = {
      {"one pixel", 1, 1, 1, 6, 0},
      {"one row, padded", 37, 1, 3, 6, 4},
      {"one column", 1, 300, 1, 9, 0},
      {"small, stored", 101, 67, 2, 0, 0},
      {"small, level 1", 640, 480, 0, 1, 8},
      {"large, one stream", 1601, 1300, 1, 1, 1},
      {"large, 3 threads", 1601, 1300, 1, 1, 3},
      {"large, 16 threads, stored", 2000, 1001, 0, 0, 16},
      {"large, 5 threads, level 6", 1409, 1500, 3, 6, 5},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    kiv::PngEncodeOptions options;
    options.m_level = c.level;
    options.m_threads = c.threads;
    // The growing seed gives each case its own noise.
    RoundTrip(MakePicture(c.width, c.height, c.padding, seed++), options, c.label);
  }
}

TEST_F(PngEncoder, StripsStayCloseToOneStreamInSize) {
  const Picture p = MakePicture(2003, 1100, 1, 7);
  std::string error;
  kiv::PngEncodeOptions one;
  one.m_threads = 1;
  ASSERT_TRUE(Write(m_file, p, nullptr, one, &error)) << error;
  const std::size_t single = ReadFile(m_file).size();
  kiv::PngEncodeOptions many;
  many.m_threads = 8;
  ASSERT_TRUE(Write(m_file, p, nullptr, many, &error)) << error;
  const std::size_t strips = ReadFile(m_file).size();
  // Allows half a percent more: if one stream takes 4,000,000 bytes, the strips must stay under
  // 4,020,000.
  EXPECT_LT(strips, single + single / 200) << single << " in one stream";
}

// However many strips a picture makes, the finished ones waiting for their
// turn are bounded by the thread count, not by the picture.
TEST_F(PngEncoder, StripsInFlightAreBounded) {
  // 27,000,000 bytes of pixels, enough for many more strips than two threads may hold ready.
  const Picture p = MakePicture(1000, 9000, 0, 11);
  kiv::PngEncodeOptions options;
  options.m_level = 1;
  options.m_threads = 2;
  kiv::PngEncodeReport report;
  std::string error;
  ASSERT_TRUE(Write(m_file, p, nullptr, options, &error, &report)) << error;
  EXPECT_EQ(report.m_threads, 2u);
  // More strips than the limit of 4 checked below, or that limit would hold whatever the writer
  // did.
  EXPECT_GT(report.m_strips, 6u);
  EXPECT_GE(report.m_mostStripsAhead, 1u);
  EXPECT_LE(report.m_mostStripsAhead, 4u);
  // Strips that finish out of turn must still land in the file in order, which reading the pixels
  // back shows.
  const LibpngRead read = ReadWithLibpng(m_file);
  ASSERT_TRUE(read.ok);
  EXPECT_TRUE(read.rgb == Rgb(p));
}

// KIV_THREADS stands for the thread count when none is given: its files
// are byte for byte those of the same count given.
TEST_F(PngEncoder, ThreadsFromTheEnvironment) {
  const Picture p = MakePicture(1500, 1400, 0, 9);
  kiv::PngEncodeOptions options;
  options.m_level = 1;
  std::string error;
  const char* saved = std::getenv("KIV_THREADS");
  // Copied at once, because setenv may invalidate the text getenv returned. Afterwards `saved`
  // only tells whether the variable was set.
  const std::string before = saved != nullptr ? saved : "";
  for (unsigned int threads : {1u, 4u}) {
    // A given count has to win over the environment: in the second round KIV_THREADS is still "1"
    // from the first while 4 is asked for.
    options.m_threads = threads;
    ASSERT_TRUE(Write(m_file, p, nullptr, options, &error)) << error;
    const Bytes given = ReadFile(m_file);
    setenv("KIV_THREADS", std::to_string(threads).c_str(), 1);
    options.m_threads = 0;
    ASSERT_TRUE(Write(m_file, p, nullptr, options, &error)) << error;
    EXPECT_TRUE(ReadFile(m_file) == given) << "KIV_THREADS=" << threads;
  }
  // Anything but a positive integer: the CPU count.
  options.m_threads = std::thread::hardware_concurrency();
  ASSERT_TRUE(Write(m_file, p, nullptr, options, &error)) << error;
  const Bytes cpus = ReadFile(m_file);
  // "3x" must be refused as a whole, not read as 3, and the empty string is a variable that is set
  // but holds no number.
  for (const char* setting : {"0", "-2", "3x", "", "x"}) {
    setenv("KIV_THREADS", setting, 1);
    options.m_threads = 0;
    ASSERT_TRUE(Write(m_file, p, nullptr, options, &error)) << error;
    EXPECT_TRUE(ReadFile(m_file) == cpus) << "KIV_THREADS=" << setting;
  }
  // The environment is shared by all tests in this process, so a variable that was unset is
  // removed again, not left empty.
  if (saved != nullptr)
    setenv("KIV_THREADS", before.c_str(), 1);
  else
    unsetenv("KIV_THREADS");
}

TEST_F(PngEncoder, WritesTheMetadataThatIsSet) {
  const Picture p = MakePicture(20, 10, 0, 3);
  kiv::ImageMetadata metadata;
  metadata.m_icc = SmallProfile();
  // The length is given because the data contains zero bytes; without it the string would end
  // after "MM". It is a big-endian TIFF header, 42 ('*') and offset 8, followed by a directory of
  // no entries.
  metadata.m_exif = std::string("MM\0*\0\0\0\x08\0\0", 10);
  // The two bytes after "caf" are one UTF-8 character, so the text also shows that non-ASCII XMP
  // survives.
  metadata.m_xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">caf\xc3\xa9</x:xmpmeta>";
  metadata.m_density = 300;
  std::string error;
  ASSERT_TRUE(Write(m_file, p, &metadata, kiv::PngEncodeOptions(), &error)) << error;
  LibpngRead read = ReadWithLibpng(m_file);
  ASSERT_TRUE(read.ok);
  EXPECT_TRUE(read.rgb == Rgb(p));
  EXPECT_EQ(read.icc, metadata.m_icc);
  EXPECT_EQ(read.exif, metadata.m_exif);
  EXPECT_EQ(read.xmp, metadata.m_xmp);
  EXPECT_EQ(read.pixelsPerMetre, 11811u);  // 300 / 0.0254, rounded
  // PIL turns the density back into dots per inch: 11811 * 0.0254 = 299.9994, which the script
  // rounds to 300.
  EXPECT_EQ(ReadWithPil(m_file, m_pixels), "RGB 20 10 300 " + Hex(metadata.m_icc) + " " +
                                               Hex(metadata.m_exif) + " " + metadata.m_xmp);

  // Only the fields that are set; no metadata at all without the record.
  const kiv::ImageMetadata empty;
  // The cast gives both list elements one type; a bare nullptr next to &empty would not compile.
  for (const kiv::ImageMetadata* given :
       {&empty, static_cast<const kiv::ImageMetadata*>(nullptr)}) {
    ASSERT_TRUE(Write(m_file, p, given, kiv::PngEncodeOptions(), &error)) << error;
    read = ReadWithLibpng(m_file);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.icc + read.exif + read.xmp, "");
    EXPECT_EQ(read.pixelsPerMetre, 0u);
  }
}

TEST_F(PngEncoder, RefusesWhatItCannotWrite) {
  // The rows take 4 * 3 = 12 bytes each without padding. Each case below spoils one argument and
  // leaves the others valid, so the refusal can only be due to that one.
  const Picture p = MakePicture(4, 4, 0, 1);
  std::string error;
  struct Case {
    const char* label;
    unsigned int width, height, stride;
    int level;
  };
  const Case cases[] = {
      {"no columns", 0, 4, 12, 6},
      {"no rows", 4, 0, 12, 6},
      {"stride shorter than a row", 4, 4, 11, 6},
      {"level below 0", 4, 4, 12, -1},
      {"level above 9", 4, 4, 12, 10},
  };
  for (const Case& c : cases) {
    kiv::PngEncodeOptions options;
    options.m_level = c.level;
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Cleared so that the message checked below comes from this case and not the one before.
    error.clear();
    EXPECT_FALSE(
        kiv::WritePng(fd, p.rows.data(), c.width, c.height, c.stride, nullptr, options, &error))
        << c.label;
    EXPECT_NE(error, "") << c.label;
    ::close(fd);
    // The refusal has to come before the first byte, so not even the PNG signature may be in the
    // file.
    EXPECT_EQ(ReadFile(m_file).size(), 0u) << c.label << ": nothing written";
  }
}

TEST_F(PngEncoder, AFailedWriteIsReported) {
  const Picture p = MakePicture(1500, 1400, 0, 2);
  // One stream and several threads are both tried, since each must pass on the failure.
  for (unsigned int threads : {1u, 4u}) {
    kiv::PngEncodeOptions options;
    options.m_threads = threads;
    std::string error;
    // On Linux every write to this device fails with ENOSPC, as on a full disk.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_FALSE(
        kiv::WritePng(full, p.rows.data(), p.width, p.height, p.stride, nullptr, options, &error));
    // The exact text is compared, so the error number of the failed write must not be lost to a
    // later call before the message is made.
    EXPECT_EQ(error, std::string("write failed: ") + std::strerror(ENOSPC));
    ::close(full);
    // A descriptor open for reading only.
    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    error.clear();
    EXPECT_FALSE(kiv::WritePng(readOnly, p.rows.data(), p.width, p.height, p.stride, nullptr,
                               options, &error));
    EXPECT_EQ(error, std::string("write failed: ") + std::strerror(EBADF));
    ::close(readOnly);
  }
}

// A write that fails once the strips are being compressed stops the threads
// and reports it; the file-size limit stands for a full disk.
TEST_F(PngEncoder, AWriteFailingPartWayIsReported) {
  // Two of the seven bands are pure noise: about 400 rows of 4500 bytes, or 1,800,000 bytes that
  // hardly compress. The file therefore passes the limit of 300,000 by far, with one stream or
  // with strips.
  const Picture p = MakePicture(1500, 1400, 0, 4);
  const kivtest::FileSizeLimit limit(300000);
  ASSERT_TRUE(limit.Set());
  for (unsigned int threads : {1u, 4u}) {
    kiv::PngEncodeOptions options;
    options.m_threads = threads;
    std::string error;
    // Write truncates the file, so the second round starts from zero against the same limit.
    EXPECT_FALSE(Write(m_file, p, nullptr, options, &error)) << threads << " threads";
    // A write that crosses the limit can first come back short; EFBIG is then the answer to the
    // next one, for the bytes that were left.
    EXPECT_EQ(error, std::string("write failed: ") + std::strerror(EFBIG));
  }
}

}  // namespace
