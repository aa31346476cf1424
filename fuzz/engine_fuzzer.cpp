// Drives one colour engine through fuzzed Create / AddData / GetBestColor /
// SetColorValue / Apply sequences and checks every result against a plain
// model of the engine kept beside it. Bands and destinations are heap blocks
// of exactly the bytes they hold, so that AddressSanitizer sees any access
// outside them.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ImageColor.h"
#include "ReferenceModel.h"

namespace {

// Work buffers above this are not asked for, so runs stay fast and small.
const std::uint64_t kMaxBufferBytes = 2u << 20;

// Aborts the process, which libFuzzer reports as a crash and keeps the input that led there, so
// one broken check ends the run.
[[noreturn]] void Fail(const char* what, long long got, long long expected) {
  std::fprintf(stderr, "engine invariant broken: %s (got %lld, expected %lld)\n", what, got,
               expected);
  std::abort();
}

// A plain condition has no values to show, so a failure prints got 0, expected 1, and the text
// alone tells which rule broke.
void Check(bool holds, const char* what) {
  if (!holds) Fail(what, 0, 1);
}

// Both sides widen to long long, so signed and unsigned 32-bit values compare by their true value
// and not after a sign conversion.
void CheckEqual(long long got, long long expected, const char* what) {
  if (got != expected) Fail(what, got, expected);
}

// Bytes per pixel of an accepted format, else 0.
int BytesPerPixelOf(std::int32_t format) {
  kivref::Layout layout;
  return kivref::LayoutOf(format, &layout) ? static_cast<int>(layout.bytesPerPixel) : 0;
}

// Exactly-sized heap copy of `bytes`; null for an empty block.
unsigned char* Block(const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return nullptr;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(bytes.size()));
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

// Spends only a few input bytes on a pattern and spreads it over `size` bytes, so a short input
// can still fill a large band. Once the input runs out the draws give zero, which means mode 0 and
// a block of zeros.
std::vector<unsigned char> Bytes(FuzzedDataProvider& in, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  const int mode = in.ConsumeIntegralInRange(0, 3);
  const unsigned char a = in.ConsumeIntegral<unsigned char>();
  const unsigned char b = in.ConsumeIntegral<unsigned char>();
  // The lowest bit is forced on because the shift-and-xor steps in the default mode would stay at
  // zero for good if they started there.
  std::uint32_t state = in.ConsumeIntegral<std::uint32_t>() | 1u;
  for (std::size_t i = 0; i < size; ++i) {
    switch (mode) {
      case 0: bytes[i] = a; break;
      case 1: bytes[i] = (i & 1) ? a : b; break;
      // A ramp that wraps at 256: with a = 250 and b = 3 the bytes run 250, 253, 0, 3.
      case 2: bytes[i] = static_cast<unsigned char>(a + i * b); break;
      default:
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<unsigned char>(state >> 24);
        break;
    }
  }
  return bytes;
}

// What the engine must hold, from its documented behaviour.
struct Model {
  // -1 stands for no format, both before the first Create and after a rejected one.
  std::int32_t format = -1;
  std::uint32_t bytesPerPixel = 0;
  std::uint32_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t alignment = 0;
  // Stays true when a later Create is rejected, so `created` together with a negative `format` is
  // a real state; the sizes and buffer of the last accepted Create then still apply.
  bool created = false;
  bool hasBuffer = false;
  std::vector<unsigned char> data;  // the appended rows
  float mean = -1.0f;
  int offsets[3] = {0, 0, 0};  // red, green, blue
};

void CheckState(const CImageColor& engine, const Model& model) {
  CheckEqual(engine.Format(), model.format, "Format()");
  CheckEqual(engine.Filled(), static_cast<long long>(model.data.size()), "Filled()");
  // Before the first accepted Create these two getters are not compared at all.
  if (model.created) {
    CheckEqual(engine.Stride(), model.stride, "Stride()");
    CheckEqual(engine.BytesPerPixel(), model.bytesPerPixel, "BytesPerPixel()");
  }
  // A NaN differs from itself, so the second half accepts the case where engine and model both
  // hold NaN.
  Check(engine.Mean() == model.mean || (engine.Mean() != engine.Mean() && model.mean != model.mean),
        "Mean()");
  const tagColorInfo value = engine.ColorValue();
  CheckEqual(value.red, model.offsets[0], "ColorValue().red");
  CheckEqual(value.green, model.offsets[1], "ColorValue().green");
  CheckEqual(value.blue, model.offsets[2], "ColorValue().blue");
  if (!model.data.empty()) {
    Check(engine.Data() != nullptr, "Data() present after rows were appended");
    Check(std::memcmp(engine.Data(), model.data.data(), model.data.size()) == 0,
          "Data() holds the appended rows");
  }
}

void DoCreate(FuzzedDataProvider& in, CImageColor& engine, Model& model) {
  const std::int32_t format = in.ConsumeIntegralInRange<std::int32_t>(-2, 11);
  // Now and then an image whose sums pass 2^24, where single-precision
  // additions start to round.
  const bool large = in.ConsumeIntegralInRange(0, 31) == 0;
  // The large case reaches 1024 x 256 = 262144 pixels, whose sum at 255 each is about 66.8
  // million, well past 2^24 (about 16.8 million). The usual 40 x 24 stays under 245 thousand.
  const std::uint32_t width = in.ConsumeIntegralInRange<std::uint32_t>(0, large ? 1024 : 40);
  const std::uint32_t height = in.ConsumeIntegralInRange<std::uint32_t>(0, large ? 256 : 24);
  std::uint32_t alignment;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: alignment = in.ConsumeIntegralInRange<std::uint32_t>(0, 9); break;
    case 1: alignment = 1u << in.ConsumeIntegralInRange(0, 12); break;
    case 2: alignment = in.ConsumeIntegralInRange<std::uint32_t>(0, 300); break;
    default: alignment = in.ConsumeIntegral<std::uint32_t>(); break;
  }
  const int bpp = BytesPerPixelOf(format);
  if (bpp != 0) {
    const std::uint32_t stride = kivref::RowBytes(width, bpp * 8, alignment);
    // The product is taken in 64 bits so that it cannot wrap and slip under the limit. Returning
    // before Create leaves engine and model alike untouched.
    if (static_cast<std::uint64_t>(stride) * height > kMaxBufferBytes) return;
  }

  const std::int32_t result =
      engine.Create(static_cast<ImageFormat>(format), width, height, alignment);
  // Create drops the appended rows even when it rejects the format. The mean and the colour
  // offsets outlive it, which is why neither is reset here.
  model.data.clear();
  if (bpp == 0) {
    CheckEqual(result, 0, "Create of a rejected format");
    model.format = -1;
  } else {
    CheckEqual(result, 1, "Create of an accepted format");
    model.created = true;
    model.format = format;
    model.bytesPerPixel = bpp;
    model.width = width;
    model.height = height;
    model.stride = kivref::RowBytes(width, bpp * 8, alignment);
    model.alignment = alignment;
    // Taken from the engine and not predicted, since an image of zero bytes may come with or
    // without a buffer. The check below insists on one only when the size is not zero.
    model.hasBuffer = engine.Data() != nullptr;
    Check(model.hasBuffer || static_cast<std::uint64_t>(model.stride) * height == 0,
          "a small work buffer is allocated");
  }
  CheckState(engine, model);
}

void DoAddData(FuzzedDataProvider& in, CImageColor& engine, Model& model) {
  if (!model.created) return;
  // Up to two rows more than the image holds, so that bands which do not fit are tried as well.
  const std::uint32_t rows = in.ConsumeIntegralInRange<std::uint32_t>(0, model.height + 2);
  std::int32_t stage = in.ConsumeIntegralInRange<std::int32_t>(-1, 4);
  // Half of the time the stage is drawn again from the accepted values 0 to 2, otherwise too few
  // bands would be taken.
  if (in.ConsumeBool()) stage = in.ConsumeIntegralInRange<std::int32_t>(0, 2);
  const std::uint64_t bytes = static_cast<std::uint64_t>(rows) * model.stride;
  if (bytes > kMaxBufferBytes) return;
  const std::vector<unsigned char> band = Bytes(in, bytes);
  unsigned char* block = Block(band);

  const std::int32_t result = engine.AddData(rows, block, static_cast<FilterStage>(stage));

  long long expected = 0;
  if (model.hasBuffer && stage >= 0 && stage <= 2) {
    // The restart comes before the capacity test, so a first band that is too big still empties
    // the buffer and resets the mean, though the call returns 0.
    if (stage == 0) {
      model.mean = -1.0f;
      model.data.clear();
    }
    const std::uint64_t capacity = static_cast<std::uint64_t>(model.stride) * model.height;
    // A band is taken whole or not at all: with height 4 and three rows held, a next band of two
    // rows is refused and the three rows stay.
    if (model.data.size() + bytes <= capacity) {
      model.data.insert(model.data.end(), band.begin(), band.end());
      expected = 1;
    }
  }
  // Freed before CheckState reads the engine's rows, so an engine that kept the caller's pointer
  // and did not copy would be caught by AddressSanitizer.
  std::free(block);
  CheckEqual(result, expected, "AddData result");
  CheckState(engine, model);
}

struct Estimate {
  std::int32_t result;
  tagColorInfo info;
  float mean;
};

// The reference estimate of the appended rows; a failed one keeps the mean.
Estimate Reference(const Model& model, std::uint32_t left, std::uint32_t top, std::uint32_t right,
                   std::uint32_t bottom) {
  const kivref::Estimate plain = kivref::EstimatePlain(model.data.data(), model.stride,
                                                       model.format, left, top, right, bottom);
  if (!plain.valid) return {0, {0, 0, 0}, model.mean};
  return {1, {plain.red, plain.green, plain.blue}, plain.mean};
}

// Writes `fill` over every byte of the work buffer that belongs to no
// appended pixel's colour: row padding, spare bytes and unappended rows.
void PaintOutside(CImageColor& engine, const Model& model, unsigned char fill) {
  // Data() hands out a read-only view; the cast lets the harness write into the engine's own
  // buffer behind its back.
  unsigned char* data = const_cast<unsigned char*>(engine.Data());
  if (data == nullptr) return;
  const std::uint64_t capacity = static_cast<std::uint64_t>(model.stride) * model.height;
  const std::size_t filled = model.data.size();
  std::memset(data + filled, fill, capacity - filled);
  kivref::Layout layout;
  kivref::LayoutOf(model.format, &layout);
  const std::uint64_t r = layout.red, g = layout.green, b = layout.blue;
  const std::uint64_t pixels = static_cast<std::uint64_t>(model.width) * model.bytesPerPixel;
  // The stride test must come first, as it guards the division when rows are empty.
  for (std::size_t row = 0; model.stride != 0 && row < filled / model.stride; ++row) {
    unsigned char* line = data + row * model.stride;
    for (std::uint64_t i = 0; i < model.stride; ++i) {
      const std::uint64_t within = i % model.bytesPerPixel;
      // With three pixels of 3 bytes in a stride of 12, `pixels` is 9, so bytes 9 to 11 are
      // painted as padding. Within a pixel, a byte that is none of the three colours is painted
      // too.
      const bool colour = i < pixels && (within == r || within == g || within == b);
      if (!colour) line[i] = fill;
    }
  }
}

Estimate Measure(CImageColor& engine, bool withInfo, const tagIMAGE_RECT* rect) {
  // 1000 lies outside the valid -100..100, so a record that still holds it shows that the call
  // wrote nothing.
  Estimate estimate = {0, {1000, 1000, 1000}, 0.0f};
  estimate.result = engine.GetBestColor(withInfo ? &estimate.info : nullptr, rect);
  estimate.mean = engine.Mean();
  return estimate;
}

// Means are compared exactly, with no tolerance, and two NaN means count as equal.
bool Same(const Estimate& a, const Estimate& b) {
  return a.result == b.result && a.info.red == b.info.red && a.info.green == b.info.green &&
         a.info.blue == b.info.blue && (a.mean == b.mean || (a.mean != a.mean && b.mean != b.mean));
}

// Mixes edges inside the bound, exactly on it, up to three past it and anywhere in 32 bits, so
// rectangles may also come out reversed or empty.
std::uint32_t Edge(FuzzedDataProvider& in, std::uint32_t bound) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<std::uint32_t>(0, bound);
    case 1: return bound;
    case 2: return in.ConsumeIntegralInRange<std::uint32_t>(0, bound + 3);
    default: return in.ConsumeIntegral<std::uint32_t>();
  }
}

// The sums where the rows lie give what GetBestColor of all appended rows
// gave, in one band or in bands of a row.
void CheckSummed(const Model& model, const Estimate& buffered) {
  // Needs a nonzero stride, which the caller tests before calling.
  const std::uint32_t rows = static_cast<std::uint32_t>(model.data.size() / model.stride);
  for (bool byRow : {false, true}) {
    CImageColor summed;
    CheckEqual(summed.CreateUnbuffered(static_cast<ImageFormat>(model.format), model.width,
                                       model.height, model.alignment),
               1, "CreateUnbuffered of an accepted format");
    const std::uint32_t band = byRow ? 1 : rows;
    // Runs once even with no rows, so that an empty first band is tried. Five rows go in as one
    // band of five, then, with a new object, as five bands of one.
    for (std::uint32_t row = 0; row < rows || row == 0; row += band) {
      const std::vector<unsigned char> bytes(
          model.data.begin() + static_cast<std::ptrdiff_t>(row) * model.stride,
          model.data.begin() +
              static_cast<std::ptrdiff_t>(std::min(rows, row + band)) * model.stride);
      unsigned char* block = Block(bytes);
      const std::int32_t added =
          summed.SumData(std::min(band, rows - row), block, row == 0 ? STAGE_FIRST : STAGE_NEXT);
      // The band is gone before GetSummedColor runs, so the result must come from the sums alone.
      std::free(block);
      CheckEqual(added, 1, "SumData of appended rows");
      // With no rows the single-band pass has a step of 0 and would never end without this break.
      if (rows == 0) break;
    }
    Estimate estimate = {0, {1000, 1000, 1000}, 0.0f};
    estimate.result = summed.GetSummedColor(&estimate.info);
    estimate.mean = summed.Mean();
    CheckEqual(estimate.result, buffered.result, "GetSummedColor result");
    // Values are compared only on success: after a failure the buffered engine keeps its earlier
    // mean, which this new object never had.
    if (buffered.result == 1) Check(Same(estimate, buffered), "GetSummedColor equals GetBestColor");
  }
}

void DoGetBestColor(FuzzedDataProvider& in, CImageColor& engine, Model& model) {
  const bool withInfo = in.ConsumeIntegralInRange(0, 7) != 0;
  const bool withRect = in.ConsumeBool();
  // With a stride of 0 the byte count says nothing about rows, so the full height is used.
  const std::uint32_t appended = model.stride != 0
                                     ? static_cast<std::uint32_t>(model.data.size() / model.stride)
                                     : model.height;
  // This default also serves as the expected region when the engine gets a null rectangle, which
  // must mean all appended rows.
  tagIMAGE_RECT rect = {0, 0, model.width, appended};
  if (withRect) {
    rect.left = Edge(in, model.width);
    rect.right = Edge(in, model.width);
    rect.top = Edge(in, appended);
    rect.bottom = Edge(in, appended);
  }
  const tagIMAGE_RECT* region = withRect ? &rect : nullptr;
  // The reference is consulted only for an ordered rectangle within the appended rows and a stride
  // that holds all pixels of a row. Other rectangles still go through the painting, range and
  // nothing-written checks.
  const bool inside = rect.left <= rect.right && rect.right <= model.width &&
                      rect.top <= rect.bottom && rect.bottom <= appended &&
                      model.stride >= static_cast<std::uint64_t>(model.width) * model.bytesPerPixel;

  PaintOutside(engine, model, 0x00);
  const Estimate first = Measure(engine, withInfo, region);
  // The same measurement is repeated with the opposite fill; a result that moves has used a byte
  // outside the appended colours.
  PaintOutside(engine, model, 0xFF);
  const Estimate second = Measure(engine, withInfo, region);
  // Painting also changed the padding within the appended rows, so the model takes the bytes back
  // from the engine. Without this the comparison in CheckState would fail.
  if (!model.data.empty()) model.data.assign(engine.Data(), engine.Data() + model.data.size());
  Check(Same(first, second), "GetBestColor reads only the appended pixels' colours");
  if (!withInfo) {
    CheckEqual(first.result, 0, "GetBestColor without a record");
  } else if (!model.created || model.format < 0) {
    CheckEqual(first.result, 0, "GetBestColor without a format");
  } else if (inside) {
    const Estimate expected = Reference(model, rect.left, rect.top, rect.right, rect.bottom);
    CheckEqual(first.result, expected.result, "GetBestColor result");
    if (expected.result == 1) {
      CheckEqual(first.info.red, expected.info.red, "GetBestColor red");
      CheckEqual(first.info.green, expected.info.green, "GetBestColor green");
      CheckEqual(first.info.blue, expected.info.blue, "GetBestColor blue");
      Check(Same(first, expected), "GetBestColor mean");
    }
  }
  if (withInfo && !withRect && model.created && model.format >= 0 && model.stride != 0)
    CheckSummed(model, first);
  if (first.result == 1) {
    // The engine's mean is adopted after a success; after a failure the model keeps the old one
    // and CheckState confirms that the engine did too.
    model.mean = first.mean;
    Check(first.info.red >= -100 && first.info.red <= 100 && first.info.green >= -100 &&
              first.info.green <= 100 && first.info.blue >= -100 && first.info.blue <= 100,
          "offsets within -100..100");
  } else {
    Check(!withInfo ||
              (first.info.red == 1000 && first.info.green == 1000 && first.info.blue == 1000),
          "a failed GetBestColor writes nothing");
  }
  CheckState(engine, model);
}

void DoSetColorValue(FuzzedDataProvider& in, CImageColor& engine, Model& model) {
  std::int32_t values[3];
  for (std::int32_t& value : values) {
    value = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(-300, 300)
                             : in.ConsumeIntegral<std::int32_t>();
  }
  engine.SetColorValue({values[0], values[1], values[2]});
  // Only this step changes the modelled offsets. An estimate found by GetBestColor is not put to
  // use by itself, and CheckState would notice if it were.
  for (int c = 0; c < 3; ++c) model.offsets[c] = kivref::ClampOffset(values[c]);
  CheckState(engine, model);
}

void DoApply(FuzzedDataProvider& in, CImageColor& engine, Model& model) {
  // Apply works on the caller's blocks and is not bound by the image height, so up to three rows
  // more must succeed as well.
  const std::uint32_t rows = in.ConsumeIntegralInRange<std::uint32_t>(0, model.height + 3);
  const std::uint64_t bytes = static_cast<std::uint64_t>(rows) * model.stride;
  if (bytes > kMaxBufferBytes) return;
  const bool inPlace = in.ConsumeBool();
  const std::vector<unsigned char> source = Bytes(in, bytes);
  // Drawn even when working in place, where it goes unused, so the input is read the same way in
  // both cases.
  const std::vector<unsigned char> before = Bytes(in, bytes);
  unsigned char* src = Block(source);
  unsigned char* dst = inPlace ? src : Block(before);

  const std::int32_t result = engine.Apply(rows, src, dst);

  const std::vector<unsigned char> original = inPlace ? source : before;
  std::vector<unsigned char> out(dst, dst + bytes);
  std::free(src);
  // In place, `dst` is the same block as `src` and is already freed.
  if (!inPlace) std::free(dst);

  // Tested before the format because an empty call must return 0 even when no format is set, as
  // before the first Create, where the stride is 0.
  if (bytes == 0) {
    CheckEqual(result, 0, "Apply of nothing");
    return;
  }
  // Reached when an accepted Create is followed by a rejected one: the stride remains, so there
  // are bytes to process but no format.
  if (model.format < 0) {
    CheckEqual(result, -1, "Apply without a format");
    Check(out == original, "a failed Apply writes nothing");
    return;
  }
  // Success returns the number of bytes, not rows: two rows with a stride of 12 give 24.
  CheckEqual(result, static_cast<long long>(bytes), "Apply result");
  std::vector<unsigned char> expected(bytes);
  // Works from the saved `source`, since an in-place call has overwritten its input. The loop
  // below compares whole strides, padding included.
  kivref::ApplyPlain(source.data(), expected.data(), model.stride, rows, model.format,
                     model.offsets);
  for (std::size_t i = 0; i < bytes; ++i) CheckEqual(out[i], expected[i], "Apply byte");
}

}  // namespace

// Each input gets its own engine and model, so nothing carries over between runs. At most 24 steps
// are taken, with AddData twice as likely as the others because several bands are needed to fill
// an image.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  CImageColor engine;
  Model model;
  CheckState(engine, model);
  for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: DoCreate(in, engine, model); break;
      case 1:
      case 2: DoAddData(in, engine, model); break;
      case 3: DoGetBestColor(in, engine, model); break;
      case 4: DoSetColorValue(in, engine, model); break;
      default: DoApply(in, engine, model); break;
    }
  }
  return 0;
}
