// The colour engine: row sizes, the work buffer, the estimation and the
// offsets, plus the fast kernels against their defining loops.
#include "ImageColor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ChannelSums.h"
#include "OffsetKernels.h"
#include "ReferenceModel.h"
#include <kiv/CpuFeatures.h>

namespace {

typedef std::vector<unsigned char> Bytes;

const ImageFormat kFormat0 = IMAGE_FORMAT_XRGB32;
const ImageFormat kFormat2 = IMAGE_FORMAT_XBRG32;
// A pixel of this format lies blue, green, red in memory, which is why RgbBand turns its triples
// round: pure red is stored as 0, 0, 255.
const ImageFormat kRgb = IMAGE_FORMAT_RGB24;

// Red, green, blue positions by format, from the reference model.
void Positions(int format, unsigned positions[3]) {
  // ASSERT_TRUE can only return from a void function, so the positions go out through the array.
  // For an unknown format it stays unset and the calling test runs on.
  kivref::Layout layout;
  ASSERT_TRUE(kivref::LayoutOf(format, &layout));
  positions[0] = layout.red;
  positions[1] = layout.green;
  positions[2] = layout.blue;
}

// A format-3 band of `height` rows of `width` pixels given as red, green,
// blue triples, rows padded as the engine's row size says; padding is 255 so
// that reading it shows in the sums.
Bytes RgbBand(const std::vector<int>& rgb, unsigned width, unsigned height, unsigned stride) {
  Bytes band(static_cast<std::size_t>(stride) * height, 255);
  for (unsigned p = 0; p < width * height; ++p) {
    // Pixel p lies in row p / width and column p % width. With a width of 2 and a stride of 8,
    // pixel 3 starts at byte 8 + 3 = 11.
    unsigned char* pixel = &band[(p / width) * stride + (p % width) * 3];
    pixel[0] = static_cast<unsigned char>(rgb[3 * p + 2]);
    pixel[1] = static_cast<unsigned char>(rgb[3 * p + 1]);
    pixel[2] = static_cast<unsigned char>(rgb[3 * p]);
  }
  return band;
}

// The expected sizes follow (bytes + a - 1) & ~(a - 1) for an alignment a, also where a is no
// power of two. One 24-bit pixel at alignment 3 gives 5 & ~2 = 5, which is no multiple of 3. At
// alignment 0 the mask is 0, and so is the size.
TEST(ImageWidthBytes, FollowsTheMaskRule) {
  struct Case {
    unsigned width, bits, alignment, bytes;
  };
  const Case cases[] = {
      {10, 24, 1, 30}, {10, 32, 1, 40}, {641, 24, 2, 1924}, {641, 24, 4, 1924}, {1, 24, 3, 5},
      {2, 24, 3, 8},   {3, 24, 3, 9},   {5, 24, 3, 17},     {1, 24, 2, 4},      {3, 24, 2, 10},
      {7, 24, 4, 24},  {5, 32, 3, 20},  {7, 32, 4, 28},     {1, 24, 0, 0},      {1000, 32, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ImageWidthBytes(c.width, c.bits, c.alignment), c.bytes)
        << c.width << " x " << c.bits << " / " << c.alignment;
  // The product wraps in 32 bits.
  EXPECT_EQ(ImageWidthBytes(0x80000000u, 32, 1), 0u);
}

TEST(Create, SizesTheBufferAndKeepsItOnARejectedFormat) {
  CImageColor engine;
  EXPECT_EQ(engine.Create(kRgb, 10, 5, 1), 1);
  EXPECT_EQ(engine.BytesPerPixel(), 3u);
  EXPECT_EQ(engine.Stride(), 30u);
  EXPECT_EQ(engine.Filled(), 0u);
  ASSERT_NE(engine.Data(), nullptr);
  const Bytes rows(150, 1);
  EXPECT_EQ(engine.AddData(5, rows.data(), STAGE_FIRST), 1);
  EXPECT_EQ(engine.Filled(), 150u);

  const unsigned char* data = engine.Data();
  // Both values lie outside the formats 0 to 4. The call fails after it has cleared the format and
  // the fill count, while the buffer and the row size of the earlier call stay, although other
  // dimensions were passed.
  for (int format : {5, -2}) {
    EXPECT_EQ(engine.Create(static_cast<ImageFormat>(format), 4, 4, 4), 0);
    EXPECT_EQ(engine.Format(), -1);
    EXPECT_EQ(engine.Filled(), 0u);
    EXPECT_EQ(engine.Data(), data);
    EXPECT_EQ(engine.Stride(), 30u);
  }
  // The old buffer still takes rows after a rejected format.
  EXPECT_EQ(engine.AddData(5, rows.data(), STAGE_NEXT), 1);

  EXPECT_EQ(engine.Create(kFormat0, 10, 5, 1), 1);
  EXPECT_EQ(engine.BytesPerPixel(), 4u);
  EXPECT_EQ(engine.Stride(), 40u);
  const Bytes rows0(200, 1);
  EXPECT_EQ(engine.AddData(5, rows0.data(), STAGE_FIRST), 1);
  // Five rows of 40 bytes have filled the 200 bytes, so not even one more row fits.
  EXPECT_EQ(engine.AddData(1, rows0.data(), STAGE_NEXT), 0);
}

TEST(Create, ABufferBeyond32BitsIsAnAllocationFailure) {
  CImageColor engine;
  ASSERT_EQ(engine.Create(kRgb, 1, 1, 1), 1);
  const Bytes pixel = {0, 0, 255};
  tagColorInfo info;
  ASSERT_EQ(engine.AddData(1, pixel.data(), STAGE_FIRST), 1);
  ASSERT_EQ(engine.GetBestColor(&info, nullptr), 1);
  // 70000 x 3 bytes x 70000 rows wraps in 32 bits.
  EXPECT_EQ(engine.Create(kRgb, 70000, 70000, 1), 1);
  EXPECT_EQ(engine.Data(), nullptr);
  for (FilterStage stage : {STAGE_FIRST, STAGE_NEXT, STAGE_LAST})
    EXPECT_EQ(engine.AddData(1, pixel.data(), stage), 0);
  // The mean of the earlier estimate, 255 / 3, outlives both the failed allocation and the refused
  // first band. With a buffer in place a refused first band does clear it, as
  // AppendsByStageWithinTheBuffer shows.
  EXPECT_EQ(engine.Mean(), 85.0f);
}

TEST(AddData, AppendsByStageWithinTheBuffer) {
  CImageColor engine;
  ASSERT_EQ(engine.Create(kRgb, 2, 5, 3), 1);  // rows of 8 bytes
  Bytes rows(6 * 8);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(engine.AddData(3, rows.data(), STAGE_FIRST), 1);
  // A band of no rows is accepted with a null pointer and leaves the fill count alone.
  EXPECT_EQ(engine.AddData(0, nullptr, STAGE_NEXT), 1);
  EXPECT_EQ(engine.AddData(2, rows.data() + 24, STAGE_NEXT), 1);
  EXPECT_EQ(engine.Filled(), 40u);
  EXPECT_EQ(std::memcmp(engine.Data(), rows.data(), 40), 0);
  // The five rows of 8 bytes are in, so a sixth is refused and the count stays at 40.
  EXPECT_EQ(engine.AddData(1, rows.data(), STAGE_LAST), 0);
  EXPECT_EQ(engine.Filled(), 40u);
  EXPECT_EQ(engine.AddData(1, rows.data(), static_cast<FilterStage>(3)), 0);
  EXPECT_EQ(engine.Filled(), 40u);

  tagColorInfo info;
  ASSERT_EQ(engine.GetBestColor(&info, nullptr), 1);
  // A first band resets the fill count and the mean before its size is checked. Six rows are too
  // many for the buffer, yet the earlier rows and estimate are gone afterwards.
  EXPECT_EQ(engine.AddData(6, rows.data(), STAGE_FIRST), 0);
  EXPECT_EQ(engine.Filled(), 0u);
  EXPECT_EQ(engine.Mean(), -1.0f);
  EXPECT_EQ(engine.AddData(5, rows.data() + 8, STAGE_FIRST), 1);
  EXPECT_EQ(std::memcmp(engine.Data(), rows.data() + 8, 40), 0);
}

// An offset is half the distance from the channel's mean to the grey mean, cut toward zero, and
// `mean` is that grey mean. In "two pixels" the channel means are 150, 100 and 50 and the grey
// mean is 100, which gives -25, 0 and 25.
struct EstimateCase {
  const char* name;
  std::vector<int> rgb;
  unsigned width, height;
  int red, green, blue;
  float mean;
};

const EstimateCase kEstimateCases[] = {
    {"one red pixel", {255, 0, 0}, 1, 1, -85, 42, 42, 85.0f},
    {"truncation toward zero", {0, 255, 255}, 1, 1, 85, -42, -42, 170.0f},
    {"two pixels", {200, 100, 50, 100, 100, 50}, 2, 1, -25, 0, 25, 100.0f},
    {"2 x 2", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}, 2, 2, 5, 0, -5, 65.0f},
};

TEST(GetBestColor, WorkedExamples) {
  for (const EstimateCase& c : kEstimateCases) {
    SCOPED_TRACE(c.name);
    CImageColor engine;
    ASSERT_EQ(engine.Create(kRgb, c.width, c.height, 4), 1);
    const Bytes band = RgbBand(c.rgb, c.width, c.height, engine.Stride());
    ASSERT_EQ(engine.AddData(c.height, band.data(), STAGE_FIRST), 1);
    // No case expects 99, so a field that was never written fails its comparison.
    tagColorInfo info = {99, 99, 99};
    ASSERT_EQ(engine.GetBestColor(&info, nullptr), 1);
    EXPECT_EQ(info.red, c.red);
    EXPECT_EQ(info.green, c.green);
    EXPECT_EQ(info.blue, c.blue);
    EXPECT_EQ(engine.Mean(), c.mean);
  }
}

TEST(GetBestColor, FormatTwoReadsBlueRedGreen) {
  CImageColor engine;
  ASSERT_EQ(engine.Create(kFormat2, 1, 1, 1), 1);
  // The spare byte comes first in this format. Going from 0 to 250 it must change neither the
  // offsets nor the mean: blue 10, red 40 and green 70 have the grey mean 40 both times.
  for (unsigned char spare : {0, 250}) {
    const Bytes pixel = {spare, 10, 40, 70};
    ASSERT_EQ(engine.AddData(1, pixel.data(), STAGE_FIRST), 1);
    tagColorInfo info;
    ASSERT_EQ(engine.GetBestColor(&info, nullptr), 1);
    EXPECT_EQ(info.red, 0);
    EXPECT_EQ(info.green, -15);
    EXPECT_EQ(info.blue, 15);
    EXPECT_EQ(engine.Mean(), 40.0f);
  }
}

class Region : public testing::Test {
 protected:
  // A 2 x 4 image, rows of 8 bytes: red 10 in column 0, 250 in column 1;
  // two rows appended.
  void SetUp() override {
    // Room is made for four rows but only two are appended, so the tests can tell the rows present
    // from the size of the buffer.
    ASSERT_EQ(m_engine.Create(kRgb, 2, 4, 3), 1);
    m_band = RgbBand({10, 0, 0, 250, 0, 0, 10, 0, 0, 250, 0, 0}, 2, 2, 8);
    ASSERT_EQ(m_engine.AddData(2, m_band.data(), STAGE_FIRST), 1);
  }
  // 999 stands for a refused estimate. It cannot be mistaken for an offset, since half the
  // distance between a channel's mean and the grey mean is at most 85.
  int Red(const tagIMAGE_RECT* rect) {
    tagColorInfo info = {99, 99, 99};
    if (m_engine.GetBestColor(&info, rect) == 0) return 999;
    return info.red;
  }
  CImageColor m_engine;
  Bytes m_band;
};

TEST_F(Region, CoversTheRowsAppendedOrTheRectangle) {
  // Whole image: red mean 130, grey 130/3.
  const int whole = Red(nullptr);
  // Grey is 43.33, and half of 43.33 - 130 is -43.33, cut to -43. Column 1 alone gives -83 below,
  // so the two regions cannot be confused.
  EXPECT_EQ(whole, static_cast<int>((130.0f / 3.0f - 130.0f) * 0.5f));
  // The rectangle is given as left, top, right, bottom, and the last two are exclusive: this one
  // covers the single pixel in column 1 of row 0.
  const tagIMAGE_RECT column1 = {1, 0, 2, 1};
  EXPECT_EQ(Red(&column1), static_cast<int>((250.0f / 3.0f - 250.0f) * 0.5f));
  // Reaching beyond the pixels of a row or the rows appended: clipped, so the
  // padding (255) and the rows not appended play no part.
  const tagIMAGE_RECT beyond = {0, 0, 9, 9};
  EXPECT_EQ(Red(&beyond), whole);
  const tagIMAGE_RECT wide = {1, 1, 5, 2};
  EXPECT_EQ(Red(&wide), Red(&column1));
}

TEST_F(Region, WithoutPixelsWritesNothing) {
  const tagIMAGE_RECT empty[] = {
      {0, 2, 2, 4},  // starts behind the rows appended
      {0, 5, 2, 9},  // beyond the buffer
      {1, 0, 1, 2},  // no columns
      {2, 0, 1, 2},  // reversed columns
      {0, 1, 2, 0},  // reversed rows
      {3, 0, 9, 2},  // right of the pixels
  };
  for (const tagIMAGE_RECT& rect : empty) EXPECT_EQ(Red(&rect), 999);
  // -1 is the mean before any estimate, so none of the refused rectangles has stored one.
  EXPECT_EQ(m_engine.Mean(), -1.0f);
}

TEST_F(Region, NullInfoOrNoFormatChangeNothing) {
  EXPECT_EQ(m_engine.GetBestColor(nullptr, nullptr), 0);
  EXPECT_EQ(m_engine.Mean(), -1.0f);
  EXPECT_EQ(m_engine.Create(static_cast<ImageFormat>(7), 2, 4, 3), 0);
  // The rejected format emptied the buffer but did not free it. With two rows back in, the refusal
  // that follows comes from the missing format and not from a lack of pixels.
  ASSERT_EQ(m_engine.AddData(2, m_band.data(), STAGE_NEXT), 1);
  EXPECT_EQ(Red(nullptr), 999);
  EXPECT_EQ(m_engine.Mean(), -1.0f);
}

TEST(GetBestColor, EstimatesTheRowsAppendedSoFar) {
  CImageColor engine;
  ASSERT_EQ(engine.Create(kRgb, 1, 4, 2), 1);
  const Bytes band = RgbBand({90, 0, 0, 30, 0, 0}, 1, 2, 4);
  ASSERT_EQ(engine.AddData(2, band.data(), STAGE_FIRST), 1);
  tagColorInfo info;
  ASSERT_EQ(engine.GetBestColor(&info, nullptr), 1);
  // Only the two appended rows count: red has the mean 60 and grey 20, so red gets (20 - 60) / 2 =
  // -20. Dividing by all four rows would give a mean of 10.
  EXPECT_EQ(engine.Mean(), 20.0f);
  EXPECT_EQ(info.red, -20);
}

TEST(SetColorValue, Clamps) {
  CImageColor engine;
  // Each channel is clamped to -100..100 by itself. The second call sets the limits themselves,
  // which must pass unchanged.
  engine.SetColorValue({150, -150, 7});
  EXPECT_EQ(engine.ColorValue().red, 100);
  EXPECT_EQ(engine.ColorValue().green, -100);
  EXPECT_EQ(engine.ColorValue().blue, 7);
  engine.SetColorValue({-100, 100, 0});
  EXPECT_EQ(engine.ColorValue().red, -100);
  EXPECT_EQ(engine.ColorValue().green, 100);
  EXPECT_EQ(engine.ColorValue().blue, 0);
}

// `source` and `expected` hold whole rows with their padding, since the padding bytes are part of
// what Apply has to get right.
struct ApplyCase {
  const char* name;
  int format;
  unsigned width, height, alignment;
  tagColorInfo offsets;
  Bytes source, expected;
};

TEST(Apply, WorkedExamples) {
  const ApplyCase cases[] = {
      {"format 3 saturates", 3, 1, 1, 1, {100, 0, -100}, {10, 128, 250}, {0, 128, 255}},
      {"format 0", 0, 1, 1, 1, {1, 2, 3}, {9, 20, 30, 40}, {9, 21, 32, 43}},
      {"format 1", 1, 1, 1, 1, {1, 2, 3}, {20, 30, 40, 9}, {23, 32, 41, 9}},
      {"format 2", 2, 1, 1, 1, {1, 2, 3}, {9, 20, 30, 40}, {9, 23, 31, 42}},
      {"format 4", 4, 1, 1, 1, {1, 2, 3}, {20, 30, 40}, {23, 32, 41}},
      {"zero offsets", 3, 2, 1, 1, {0, 0, 0}, {0, 255, 7, 1, 2, 3}, {0, 255, 7, 1, 2, 3}},
      // Three padding bytes form a group of their own and are converted.
      {"padding group",
       3,
       3,
       2,
       4,
       {1, 2, 3},
       {0, 0, 0, 1, 1, 1, 2, 2, 2, 9, 9, 9, 5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8},
       {3, 2, 1, 4, 3, 2, 5, 4, 3, 12, 11, 10, 8, 7, 6, 9, 8, 7, 10, 9, 8, 11, 10, 9}},
      // One padding byte is shorter than a group: it stays the source's.
      {"short padding",
       3,
       1,
       2,
       2,
       {1, 2, 3},
       {0, 0, 0, 77, 9, 9, 9, 88},
       {3, 2, 1, 77, 12, 11, 10, 88}},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    CImageColor engine;
    ASSERT_EQ(engine.Create(static_cast<ImageFormat>(c.format), c.width, c.height, c.alignment), 1);
    // The size is checked before Apply runs, because Apply gets only a row count and would read
    // past a source that is shorter than stride x height.
    ASSERT_EQ(engine.Stride() * c.height, c.source.size());
    engine.SetColorValue(c.offsets);
    Bytes out(c.source.size(), 0xEE);
    EXPECT_EQ(engine.Apply(c.height, c.source.data(), out.data()),
              static_cast<std::int32_t>(c.source.size()));
    EXPECT_EQ(out, c.expected);
    // Source and target may be the same buffer, so each case runs once more in place and must give
    // the same bytes and the same result.
    Bytes inPlace = c.source;
    EXPECT_EQ(engine.Apply(c.height, inPlace.data(), inPlace.data()),
              static_cast<std::int32_t>(c.source.size()));
    EXPECT_EQ(inPlace, c.expected);
  }
}

TEST(Apply, ResultsWithoutPixelsOrFormat) {
  CImageColor engine;
  EXPECT_EQ(engine.Apply(0, nullptr, nullptr), 0);
  ASSERT_EQ(engine.Create(kFormat0, 2, 3, 1), 1);
  const Bytes in(24, 1);
  Bytes out(24, 0);
  // The result is the number of bytes converted, here 3 rows of 2 x 4 bytes.
  EXPECT_EQ(engine.Apply(3, in.data(), out.data()), 24);
  ASSERT_EQ(engine.Create(static_cast<ImageFormat>(-1), 2, 3, 1), 0);
  out.assign(24, 0);
  EXPECT_EQ(engine.Apply(1, in.data(), out.data()), -1);
  EXPECT_EQ(out, Bytes(24, 0));
  // With no rows the result is 0 even though no format is set; the -1 above needs at least one
  // row.
  EXPECT_EQ(engine.Apply(0, nullptr, nullptr), 0);
}

TEST(Apply, EqualsTheGroupWalkOnRandomGeometry) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 400; ++trial) {
    const int format = static_cast<int>(random() % 5);
    const unsigned width = 1 + random() % 70;
    const unsigned alignment = 1 + random() % 8;
    const unsigned rows = 1 + random() % 5;
    // The offsets stay within -100..100, so SetColorValue does not clamp them and the reference
    // loop below can use the same numbers.
    const tagColorInfo offsets = {static_cast<int>(random() % 201) - 100,
                                  static_cast<int>(random() % 201) - 100,
                                  static_cast<int>(random() % 201) - 100};
    CImageColor engine;
    ASSERT_EQ(engine.Create(static_cast<ImageFormat>(format), width, rows, alignment), 1);
    engine.SetColorValue(offsets);
    const unsigned stride = engine.Stride();
    Bytes in(static_cast<std::size_t>(stride) * rows);
    for (unsigned char& byte : in) byte = static_cast<unsigned char>(random());
    Bytes expected(in.size());
    const int add[3] = {offsets.red, offsets.green, offsets.blue};
    // The reference gets the stride and not the width, so it converts whole groups of padding
    // bytes too, as the engine is expected to.
    kivref::ApplyPlain(in.data(), expected.data(), stride, rows, format, add);
    SCOPED_TRACE(testing::Message() << "format " << format << " width " << width << " stride "
                                    << stride << " rows " << rows);
    Bytes out(in.size());
    ASSERT_EQ(engine.Apply(rows, in.data(), out.data()), static_cast<std::int32_t>(in.size()));
    ASSERT_EQ(out, expected);
    // This run overwrites `in`, so it has to come after the run that still reads the source.
    ASSERT_EQ(engine.Apply(rows, in.data(), in.data()), static_cast<std::int32_t>(in.size()));
    ASSERT_EQ(in, expected);
  }
}

TEST(OffsetKernels, EveryLevelEqualsScalarOnAnyLength) {
  std::mt19937 random(11);
  const std::vector<std::uint32_t> levels = kiv::CpuLevels(kiv::CpuFeatures());
  for (int trial = 0; trial < 300 * static_cast<int>(levels.size()); ++trial) {
    // The trials take the levels in turn, so each one gets 300 of them whatever this CPU supports.
    const std::uint32_t level = levels[static_cast<std::size_t>(trial) % levels.size()];
    const kiv::OffsetsFn kernel = kiv::OffsetsFor(level);
    const unsigned b = 3 + random() % 2;
    unsigned positions[3];
    Positions(b == 3 ? 3 : static_cast<int>(random() % 3), positions);
    // The offsets go from -255 to 255, beyond what the engine lets through, so a byte can be
    // pushed from one end of its range to the other and must saturate.
    const std::int32_t offsets[3] = {static_cast<int>(random() % 511) - 255,
                                     static_cast<int>(random() % 511) - 255,
                                     static_cast<int>(random() % 511) - 255};
    kiv::OffsetPattern pattern;
    kiv::MakeOffsetPattern(b, positions, offsets, &pattern);
    // Buffers at every alignment, the vector stores aligning themselves.
    const std::size_t bytes = b * (random() % 200), from = random() % 16, to = random() % 16;
    Bytes in(from + bytes);
    for (unsigned char& byte : in) byte = static_cast<unsigned char>(random());
    Bytes scalar(to + bytes + 1, 0xEE), vector(to + bytes + 1, 0xEE);
    kiv::ApplyOffsetsScalar(pattern, in.data() + from, scalar.data() + to, bytes);
    kernel(pattern, in.data() + from, vector.data() + to, bytes);
    ASSERT_EQ(vector, scalar) << bytes << " bytes, level " << level;
    // The comparison above covers the bytes in front of the run and behind it, but would pass if
    // both kernels wrote the same byte past the end. This line rules that out.
    ASSERT_EQ(vector[to + bytes], 0xEE);
    // The in-place run destroys the input, so it comes last, and the scalar result kept from
    // before serves as its reference.
    kernel(pattern, in.data() + from, in.data() + from, bytes);
    ASSERT_TRUE(std::equal(in.begin() + from, in.end(), scalar.begin() + to))
        << bytes << " in place, level " << level;
  }
}

// The kernel of every level this CPU runs against the defining loop, from a chosen
// starting sum, so that runs of a few thousand bytes cross each range.
class ChannelSums : public testing::Test {
 protected:
  void Check(const Bytes& pixels, unsigned bytesPerPixel, const unsigned positions[3],
             const float start[3]) {
    // All pixels go in as one row, with a stride of 0, as there is no second row to reach.
    Check(pixels, pixels.size() / bytesPerPixel, 1, 0, bytesPerPixel, positions, start);
  }
  void Check(const Bytes& pixels, std::size_t width, std::size_t rows, std::size_t stride,
             unsigned bytesPerPixel, const unsigned positions[3], const float start[3]) {
    // The arrays are input and output at once: a kernel adds to the sums it finds. Each level
    // therefore needs a fresh copy of the starting values.
    float expected[3] = {start[0], start[1], start[2]};
    kiv::SumChannelsPlain(pixels.data(), width, rows, stride, bytesPerPixel, positions, expected);
    for (std::uint32_t level : kiv::CpuLevels(kiv::CpuFeatures())) {
      float sums[3] = {start[0], start[1], start[2]};
      kiv::SumChannelsFor(level)(pixels.data(), width, rows, stride, bytesPerPixel, positions,
                                 sums);
      // The sums must be equal to the last bit. From 2^24 on, a float cannot hold every whole
      // number and each addition rounds, so a kernel has to reproduce the rounding of the pixel by
      // pixel loop and not the exact sum.
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(sums[c], expected[c])
            << "level " << level << " channel " << c << " from " << start[c] << ", " << rows
            << " rows of " << width << " pixels of " << bytesPerPixel;
    }
  }
  std::mt19937 m_random{3};
};

// Whole-number starting sums: 0, just below 2^24, below the end of each
// range [2^(23+k), 2^(24+k)), just below and at 2^32.
std::vector<float> Starts() {
  // In the range for k, floats lie 2^k apart. At 2^31 the step is 256: adding 100 changes nothing
  // and adding 200 adds 256. From 2^32 on the step is 512, and no byte reaches half of it, so the
  // sum stands still.
  std::vector<float> starts = {0.0f, 16777216.0f - 3000.0f, 4294967296.0f - 20000.0f,
                               4294967296.0f};
  for (int k = 1; k <= 8; ++k) {
    const double end = std::ldexp(1.0, 24 + k);
    // These three starts lie 64 steps below the end of the range, 3000 steps below it, and 3 steps
    // above its beginning. For k = 1 they are 2^25 - 128, 2^25 - 6000 and 2^24 + 6.
    starts.push_back(static_cast<float>(end - 64.0 * std::ldexp(1.0, k)));
    starts.push_back(static_cast<float>(end - 3000.0 * std::ldexp(1.0, k)));
    starts.push_back(static_cast<float>(std::ldexp(1.0, 23 + k) + 3.0 * std::ldexp(1.0, k)));
  }
  return starts;
}

TEST_F(ChannelSums, MatchTheFloatLoopOnRandomBytes) {
  for (float start : Starts()) {
    for (unsigned b : {3u, 4u}) {
      unsigned positions[3];
      Positions(b == 3 ? 3 : static_cast<int>(m_random() % 3), positions);
      Bytes pixels(b * (1000 + m_random() % 3000));
      for (unsigned char& byte : pixels) byte = static_cast<unsigned char>(m_random());
      // The second channel starts at half the sum, so the channels of one run are in different
      // ranges and cross their limits at different pixels.
      const float starts[3] = {start, std::floor(start * 0.5f), start};
      Check(pixels, b, positions, starts);
    }
  }
}

TEST_F(ChannelSums, MatchTheFloatLoopOnTiesAndStructure) {
  for (float start : Starts()) {
    for (int k = 1; k <= 8; ++k) {
      // Remainders of exactly half a step, mixed with odd and even quotients
      // and a few values just above and below the half.
      Bytes pixels(3 * 2000);
      for (unsigned char& byte : pixels) {
        // A byte is q steps of 2^k plus half a step. For k = 3 and q = 5 that is 44, midway
        // between 40 and 48, where the rounding depends on whether the sum so far is an odd or
        // even number of steps.
        const unsigned half = 1u << (k - 1);
        const unsigned q = m_random() % (256u >> k);
        // A nudge of 1 keeps the exact half. About one byte in eight draws 0, 1 or 2 instead,
        // which gives one less, the half or one more.
        const unsigned nudge = m_random() % 8 == 0 ? (m_random() % 3) : 1;
        // For k = 1 the sum can reach 254 + 1 + 1 = 256, which the cast would turn into 0 without
        // the limit.
        byte = static_cast<unsigned char>(std::min(255u, (q << k) + half + nudge - 1));
      }
      const unsigned positions[3] = {2, 1, 0};
      const float starts[3] = {start, start, start};
      Check(pixels, 3, positions, starts);
    }
    const unsigned positions[3] = {0, 1, 2};
    const float starts[3] = {start, start, start};
    // The ramp gives all three channels the pixel's index modulo 256. The stripes change every 32
    // pixels between 128, half a step for k = 8, and a mix of 64 and 192, which are ties for k =
    // 7.
    Bytes ramp(3 * 1999), flat(3 * 2003, 255), stripes(3 * 2048);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<unsigned char>(i / 3);
    for (std::size_t i = 0; i < stripes.size(); ++i)
      stripes[i] = (i / 96) % 2 ? 128 : static_cast<unsigned char>(i % 7 == 0 ? 64 : 192);
    Check(ramp, 3, positions, starts);
    Check(flat, 3, positions, starts);
    Check(stripes, 3, positions, starts);
  }
}

TEST_F(ChannelSums, MatchTheFloatLoopAcrossPaddedRows) {
  // Rows shorter than a block, a block and a pixel either side of it, and
  // longer ones, with padding bytes (255) that must not count.
  for (float start : Starts()) {
    for (std::size_t width : {1, 5, 63, 64, 65, 130}) {
      const unsigned b = 3 + m_random() % 2;
      unsigned positions[3];
      Positions(b == 3 ? 3 : static_cast<int>(m_random() % 3), positions);
      // Each row gets 1 to 7 padding bytes, and the row count shrinks with the width to keep about
      // 4000 pixels: 4001 rows of 1, or 31 rows of 130.
      const std::size_t stride = width * b + 1 + m_random() % 7, rows = 1 + 4000 / width;
      Bytes pixels(stride * rows, 255);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < width * b; ++i)
          pixels[r * stride + i] = static_cast<unsigned char>(m_random() % 3 ? m_random() : 128);
      // A quarter of 2^24 + 6 is 4194305.5, so the floor is needed to keep the starting sum a
      // whole number.
      const float starts[3] = {start, start, std::floor(start * 0.25f)};
      Check(pixels, width, rows, stride, b, positions, starts);
    }
  }
}

// Images whose red sums pass 2^24 and 2^32 (more than 16.8 million pixels
// of 255), with padded rows.
struct Size {
  unsigned width, height;
};
// The red sums are 76.8 million for the first size and 4,297,005,000 for the second, just above
// 2^32 = 4,294,967,296. A slightly smaller second image would no longer reach that limit.
const Size kLargeSizes[] = {{1001, 301}, {4110, 4100}};

Bytes LargeImage(unsigned width, unsigned height, unsigned stride) {
  Bytes image(static_cast<std::size_t>(stride) * height, 255);
  std::mt19937 random(5);
  for (unsigned r = 0; r < height; ++r)
    for (unsigned c = 0; c < width; ++c) {
      unsigned char* pixel = &image[static_cast<std::size_t>(r) * stride + 3 * c];
      pixel[0] = static_cast<unsigned char>(random());           // blue: random
      pixel[1] = static_cast<unsigned char>(c % 2 ? 200 : 192);  // green: ties when k = 4
      pixel[2] = 255;                                            // red: saturates
    }
  return image;
}

// Through the engine, against the estimate computed from the defining loop.
TEST(GetBestColor, MatchesTheFloatLoopOnLargeImages) {
  for (Size size : kLargeSizes) {
    CImageColor engine;
    ASSERT_EQ(engine.Create(kRgb, size.width, size.height, 4), 1);
    const unsigned stride = engine.Stride();
    const Bytes image = LargeImage(size.width, size.height, stride);
    ASSERT_EQ(engine.AddData(size.height, image.data(), STAGE_FIRST), 1);
    tagColorInfo info;
    ASSERT_EQ(engine.GetBestColor(&info, nullptr), 1);

    const kivref::Estimate plain =
        kivref::EstimatePlain(image.data(), stride, 3, 0, 0, size.width, size.height);
    ASSERT_TRUE(plain.valid);
    // The red sum passes 2^24, or 2^32.
    EXPECT_GE(255.0 * size.width * size.height, size.height > 1000 ? 4294967296.0 : 16777216.0);
    EXPECT_EQ(engine.Mean(), plain.mean);
    EXPECT_EQ(info.red, plain.red);
    EXPECT_EQ(info.green, plain.green);
    EXPECT_EQ(info.blue, plain.blue);
  }
}

// The sums where the rows lie against the buffered estimate: the same
// offsets and mean bit for bit, with the kernel of every level this CPU runs, whatever
// the bands.
class SummedColor : public testing::Test {
 protected:
  // `bands` gives the rows of each band; the image is `height` rows of the
  // engine's stride.
  void Check(ImageFormat format, unsigned width, unsigned height, unsigned alignment,
             const Bytes& image, const std::vector<unsigned>& bands, const char* label) {
    CImageColor buffered;
    ASSERT_EQ(buffered.Create(format, width, height, alignment), 1) << label;
    const std::size_t stride = buffered.Stride();
    ASSERT_GE(image.size(), stride * height) << label;
    tagColorInfo expected = {99, 99, 99};
    unsigned row = 0;
    for (std::size_t b = 0; b < bands.size(); ++b) {
      // The same bands and stages go to both engines, so a difference in the result can only come
      // from how the rows are summed.
      ASSERT_EQ(buffered.AddData(bands[b], image.data() + row * stride, Stage(b, bands.size())), 1)
          << label;
      row += bands[b];
    }
    const std::int32_t found = buffered.GetBestColor(&expected, nullptr);
    for (std::uint32_t level : kiv::CpuLevels(kiv::CpuFeatures())) {
      // Each level gets an engine of its own, so no sum or mean of the level before can hide a
      // fault.
      CImageColor summed;
      ASSERT_EQ(summed.CreateUnbuffered(format, width, height, alignment), 1) << label;
      EXPECT_EQ(summed.Data(), nullptr) << label;
      // The kernel has to be set before the first band, as the sums are formed while the rows are
      // handed over and not in GetSummedColor.
      summed.UseSumKernel(kiv::SumChannelsFor(level));
      row = 0;
      for (std::size_t b = 0; b < bands.size(); ++b) {
        ASSERT_EQ(summed.SumData(bands[b], image.data() + row * stride, Stage(b, bands.size())), 1)
            << label;
        row += bands[b];
      }
      tagColorInfo info = {99, 99, 99};
      ASSERT_EQ(summed.GetSummedColor(&info), found) << label;
      EXPECT_EQ(info.red, expected.red) << label << ", level " << level;
      EXPECT_EQ(info.green, expected.green) << label;
      EXPECT_EQ(info.blue, expected.blue) << label;
      EXPECT_EQ(summed.Mean(), buffered.Mean()) << label;
    }
  }
  static FilterStage Stage(std::size_t band, std::size_t count) {
    // A lone band is a first band and never a last one, because the first stage is what starts the
    // sums afresh.
    return band == 0 ? STAGE_FIRST : band + 1 == count ? STAGE_LAST : STAGE_NEXT;
  }
  // Bands of the command's size: floor(height / 50) rows, one band under 400.
  static std::vector<unsigned> CommandBands(unsigned height) {
    // The division drops the remainder, so the last band can be shorter: 420 rows make 52 bands of
    // 8 and one of 4. A height of 4100 gives 50 bands of 82.
    const unsigned size = height / 50 <= 7 ? height : height / 50;
    std::vector<unsigned> bands;
    for (unsigned row = 0; row < height; row += size) bands.push_back(std::min(size, height - row));
    return bands;
  }
  std::mt19937 m_random{17};
};

TEST_F(SummedColor, WorkedExamples) {
  for (const EstimateCase& c : kEstimateCases) {
    // This engine only supplies the row size that RgbBand needs; Check creates its own.
    CImageColor engine;
    ASSERT_EQ(engine.Create(kRgb, c.width, c.height, 4), 1);
    Check(kRgb, c.width, c.height, 4, RgbBand(c.rgb, c.width, c.height, engine.Stride()),
          {c.height}, c.name);
  }
  // Format 2 reads blue, red, green; the spare byte plays no part.
  Check(kFormat2, 1, 1, 1, {250, 10, 40, 70}, {1}, "format 2");
}

TEST_F(SummedColor, RandomImagesBandsAndPadding) {
  for (int n = 0; n < 60; ++n) {
    const int format = static_cast<int>(m_random() % 5);
    const unsigned width = 1 + m_random() % 300, height = 1 + m_random() % 70;
    const unsigned alignment = 1 + m_random() % 4;
    CImageColor probe;
    ASSERT_EQ(probe.Create(static_cast<ImageFormat>(format), width, height, alignment), 1);
    Bytes image(static_cast<std::size_t>(probe.Stride()) * height);
    for (unsigned char& byte : image) byte = static_cast<unsigned char>(m_random());
    std::vector<unsigned> bands;
    for (unsigned row = 0; row < height;) {
      const unsigned count = std::min(height - row, 1 + static_cast<unsigned>(m_random() % 9));
      bands.push_back(count);
      row += count;
      // An empty band may land anywhere but in front, also at the very end, where it carries the
      // last stage and must not disturb the sums.
      if (m_random() % 5 == 0) bands.push_back(0);
    }
    const std::string label = "format " + std::to_string(format) + ", " + std::to_string(width) +
                              " x " + std::to_string(height) + ", alignment " +
                              std::to_string(alignment);
    Check(static_cast<ImageFormat>(format), width, height, alignment, image, bands, label.c_str());
  }
}

// Sums past 2^24 and past 2^32, in the command's bands.
TEST_F(SummedColor, LargeImages) {
  for (Size size : kLargeSizes) {
    CImageColor probe;
    ASSERT_EQ(probe.Create(kRgb, size.width, size.height, 4), 1);
    Check(kRgb, size.width, size.height, 4, LargeImage(size.width, size.height, probe.Stride()),
          CommandBands(size.height), "large");
  }
}

TEST_F(SummedColor, StagesAndLimitsAsAddData) {
  CImageColor engine;
  ASSERT_EQ(engine.CreateUnbuffered(kRgb, 2, 5, 3), 1);  // rows of 8 bytes
  const Bytes rows = RgbBand({90, 0, 0, 30, 0, 0, 60, 0, 0, 0, 0, 0, 30, 0, 0, 30, 0, 0,
                              0,  0, 0, 0,  0, 0, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0,  0, 0},
                             2, 6, 8);
  tagColorInfo info = {99, 99, 99};
  EXPECT_EQ(engine.GetSummedColor(&info), 0);                 // nothing summed yet
  EXPECT_EQ(engine.AddData(1, rows.data(), STAGE_FIRST), 0);  // no buffer
  EXPECT_EQ(engine.SumData(2, rows.data(), STAGE_FIRST), 1);
  EXPECT_EQ(engine.SumData(0, nullptr, STAGE_NEXT), 1);
  // Two rows are in, so four more would make six. The mean of 15 further down shows that neither
  // this band nor the one with the unknown stage was added.
  EXPECT_EQ(engine.SumData(4, rows.data(), STAGE_NEXT), 0);  // beyond the 5 rows
  EXPECT_EQ(engine.SumData(1, rows.data(), static_cast<FilterStage>(3)), 0);
  EXPECT_EQ(engine.GetSummedColor(nullptr), 0);
  EXPECT_EQ(info.red, 99);
  // The call with a null pointer has left the sums intact, so the estimate still succeeds.
  ASSERT_EQ(engine.GetSummedColor(&info), 1);
  EXPECT_EQ(engine.Mean(), 15.0f);  // red 180 over 4 pixels, grey a third of it
  EXPECT_EQ(info.red, -15);
  // A first band starts again.
  EXPECT_EQ(engine.SumData(1, rows.data() + 16, STAGE_FIRST), 1);
  ASSERT_EQ(engine.GetSummedColor(&info), 1);
  // Row 2 alone has red 30 in both pixels, a third of which is 10; the two rows summed earlier no
  // longer count.
  EXPECT_EQ(engine.Mean(), 10.0f);
  // No format: nothing summed.
  EXPECT_EQ(engine.CreateUnbuffered(static_cast<ImageFormat>(7), 2, 5, 3), 0);
  // After a rejected format SumData refuses rows, unlike AddData, which goes on filling the buffer
  // it kept.
  EXPECT_EQ(engine.SumData(1, rows.data(), STAGE_FIRST), 0);
  EXPECT_EQ(engine.GetSummedColor(&info), 0);
}

}  // namespace
