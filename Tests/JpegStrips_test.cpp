// The JPEG writer in strips against the writer on one thread: the same
// coefficients and the same pixels through libjpeg, without a warning (a
// restart marker out of sequence would be one), the same metadata, a size
// within a few bytes a strip, and a failed write reported.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "TestFiles.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/ImageSave.h>

namespace {

// Smooth areas, noise and sharp edges, so that DC values differ between
// neighbouring blocks (the restart markers reset their prediction).
std::unique_ptr<kiv::BitmapBuffer> MakePicture(unsigned int width, unsigned int height,
                                               unsigned seed) {
  const unsigned int stride = (width * 3 + 3) & ~3u;
  std::unique_ptr<kiv::BitmapBuffer> bitmap(
      new kiv::BitmapBuffer(width, height, stride, IMAGE_FORMAT_RGB24, 0, 0, nullptr, true));
  unsigned char* rows = bitmap->Lock(0, height);
  std::mt19937 random(seed);
  for (unsigned int y = 0; y < height; ++y)
    for (unsigned int x = 0; x < width; ++x)
      for (unsigned int c = 0; c < 3; ++c) {
        const unsigned smooth = (x * (50 + 30 * c) / (width + 1) + y * 200 / (height + 1)) & 255;
        const bool edge = ((x / 13 + y / 7) % 5) == 0;
        rows[std::size_t(y) * stride + 3 * x + c] =
            static_cast<unsigned char>(edge ? 255 - smooth : smooth + random() % 12);
      }
  bitmap->Unlock(rows);
  return bitmap;
}

struct ErrorJump {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void Jump(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1); }

// What libjpeg makes of a file: pixels, quantised coefficients, markers.
struct Decoded {
  bool ok = false;
  long warnings = 0;
  unsigned int width = 0, height = 0, restartInterval = 0;
  std::vector<unsigned char> pixels;
  std::vector<short> coefficients;
  std::vector<std::string> markers;  // APPn type byte, then the data
};

bool DecodeSteps(jpeg_decompress_struct* cinfo, ErrorJump* errors, const std::string& file,
                 bool pixels, Decoded* out) {
  if (setjmp(errors->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  for (int m = 0; m < 16; ++m) jpeg_save_markers(cinfo, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(cinfo, TRUE);
  out->width = cinfo->image_width;
  out->height = cinfo->image_height;
  out->restartInterval = cinfo->restart_interval;
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next)
    out->markers.push_back(std::string(1, static_cast<char>(m->marker)) +
                           std::string(reinterpret_cast<const char*>(m->data), m->data_length));
  if (pixels) {
    jpeg_start_decompress(cinfo);
    const std::size_t rowBytes = std::size_t(cinfo->output_width) * cinfo->output_components;
    out->pixels.resize(rowBytes * cinfo->output_height);
    while (cinfo->output_scanline < cinfo->output_height) {
      JSAMPROW row = &out->pixels[rowBytes * cinfo->output_scanline];
      jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
  } else {
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(cinfo);
    for (int c = 0; c < cinfo->num_components; ++c) {
      const jpeg_component_info& component = cinfo->comp_info[c];
      for (JDIMENSION y = 0; y < component.height_in_blocks; ++y) {
        JBLOCKARRAY blocks = (*cinfo->mem->access_virt_barray)(
            reinterpret_cast<j_common_ptr>(cinfo), arrays[c], y, 1, FALSE);
        for (JDIMENSION x = 0; x < component.width_in_blocks; ++x)
          out->coefficients.insert(out->coefficients.end(), blocks[0][x], blocks[0][x] + DCTSIZE2);
      }
    }
    jpeg_finish_decompress(cinfo);
  }
  out->warnings += cinfo->err->num_warnings;
  return true;
}

Decoded Decode(const std::string& file) {
  Decoded out;
  for (bool pixels : {false, true}) {
    jpeg_decompress_struct cinfo;
    ErrorJump errors;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = Jump;
    errors.base.emit_message = [](j_common_ptr info, int level) {
      if (level < 0) ++info->err->num_warnings;
    };
    Decoded step;
    out.ok = DecodeSteps(&cinfo, &errors, file, pixels, &step);
    jpeg_destroy_decompress(&cinfo);
    if (!out.ok) return out;
    out.warnings += step.warnings;
    out.width = step.width;
    out.height = step.height;
    out.restartInterval = step.restartInterval;
    out.markers = step.markers;
    if (pixels)
      out.pixels.swap(step.pixels);
    else
      out.coefficients.swap(step.coefficients);
  }
  return out;
}

// The restart markers of the entropy-coded data, in order.
std::vector<int> Restarts(const std::string& file) {
  std::vector<int> found;
  const std::size_t scan = file.find("\xFF\xDA");
  for (std::size_t i = scan + 2; i + 1 < file.size(); ++i) {
    const unsigned char next = static_cast<unsigned char>(file[i + 1]);
    if (static_cast<unsigned char>(file[i]) == 0xFF && next >= 0xD0 && next <= 0xD7)
      found.push_back(next - 0xD0);
  }
  return found;
}

class JpegStrips : public ::testing::Test {
 protected:
  std::string Save(const kiv::BitmapBuffer& bitmap, const kiv::ImageMetadata* metadata,
                   bool subsample, unsigned int threads, const char* name) {
    kiv::SaveOptions options;
    options.m_subsample420 = subsample;
    options.m_threads = threads;
    std::string error;
    EXPECT_TRUE(kiv::SaveImageFile(bitmap, (m_directory / name).c_str(), metadata, options, &error))
        << error;
    return kivtest::Read(m_directory / name);
  }
  kivtest::Directory m_directory;
};

TEST_F(JpegStrips, DecodeToTheCoefficientsAndPixelsOfOneThread) {
  struct Case {
    const char* label;
    unsigned int width, height;
    bool subsample;
    unsigned int threads;
  };
  // Heights that end inside an MCU row; more threads than strips; the
  // widest strip cut into several restart intervals (2000 MCUs a row:
  // at most 32 rows of them in an interval).
  const Case cases[] = {
      {"one pixel", 1, 1, false, 8},
      {"too small for strips", 300, 200, true, 8},
      {"4:4:4, 3 threads", 1001, 999, false, 3},
      {"4:2:0, 16 threads", 777, 1603, true, 16},
      {"4:2:0, 64 threads", 640, 4097, true, 64},
      {"intervals within strips", 16000, 1100, false, 2},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<kiv::BitmapBuffer> bitmap = MakePicture(c.width, c.height, seed++);
    const std::string one = Save(*bitmap, nullptr, c.subsample, 1, "one.jpg");
    const std::string strips = Save(*bitmap, nullptr, c.subsample, c.threads, "strips.jpg");
    const Decoded a = Decode(one), b = Decode(strips);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.warnings, 0);
    EXPECT_EQ(b.warnings, 0);
    EXPECT_EQ(b.width, c.width);
    EXPECT_EQ(b.height, c.height);
    EXPECT_EQ(a.restartInterval, 0u);
    EXPECT_TRUE(a.coefficients == b.coefficients);
    EXPECT_TRUE(a.pixels == b.pixels);
    // RST0, RST1, ... in turn, one between each two intervals.
    const std::vector<int> restarts = Restarts(strips);
    for (std::size_t i = 0; i < restarts.size(); ++i) ASSERT_EQ(restarts[i], int(i % 8)) << i;
    if (b.restartInterval > 0) {
      const unsigned int side = c.subsample ? 16 : 8;
      const std::size_t mcus =
          std::size_t((c.width + side - 1) / side) * ((c.height + side - 1) / side);
      EXPECT_EQ(restarts.size(), (mcus + b.restartInterval - 1) / b.restartInterval - 1);
    } else {
      EXPECT_TRUE(one == strips);
    }
    // The interval marker, then for each restart its marker, the byte it
    // ends and the DC values it resets.
    EXPECT_LE(strips.size(), one.size() + 6 + 16 * restarts.size());
  }
}

TEST_F(JpegStrips, KeepTheMetadataOfOneThread) {
  std::unique_ptr<kiv::BitmapBuffer> bitmap = MakePicture(900, 1200, 5);
  kiv::ImageMetadata metadata;
  metadata.m_xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  metadata.m_icc = std::string(70000, '\x11');  // two APP2 chunks
  metadata.m_density = 300;
  const Decoded a = Decode(Save(*bitmap, &metadata, true, 1, "one.jpg"));
  const Decoded b = Decode(Save(*bitmap, &metadata, true, 6, "strips.jpg"));
  EXPECT_GT(b.restartInterval, 0u);
  EXPECT_EQ(a.markers.size(), 4u);  // JFIF, XMP, two ICC chunks
  EXPECT_TRUE(a.markers == b.markers);
  EXPECT_TRUE(a.pixels == b.pixels);
}

// The file-size limit stands for a full disk: the strips are stopped and
// the reason given.
TEST_F(JpegStrips, AWriteFailingPartWayIsReported) {
  std::unique_ptr<kiv::BitmapBuffer> bitmap = MakePicture(1500, 1400, 6);
  {
    const kivtest::FileSizeLimit limit(100000);
    ASSERT_TRUE(limit.Set());
    for (unsigned int threads : {1u, 4u}) {
      kiv::SaveOptions options;
      options.m_threads = threads;
      std::string error;
      EXPECT_FALSE(
          kiv::SaveImageFile(*bitmap, (m_directory / "x.jpg").c_str(), nullptr, options, &error));
      EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << threads << ": " << error;
    }
  }
  EXPECT_EQ(m_directory.Names().size(), 0u);
}

}  // namespace
