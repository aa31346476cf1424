// The row filter choice: the kernel of every level this CPU runs against the rule worked
// out here from the filter definitions, on rows whose lengths reach the
// first pixel, whole vectors and the bytes after them, and on bytes that
// push Paeth's distances and the signed magnitudes to their ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <kiv/CpuFeatures.h>
#include <kiv/PngRowFilter.h>

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes Filtered(int type, const Bytes& x, const Bytes& b) {
  Bytes out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const int a = i >= 3 ? x[i - 3] : 0, up = b[i], c = i >= 3 ? b[i - 3] : 0;
    const int p = a + up - c;
    const int pa = std::abs(p - a), pb = std::abs(p - up), pc = std::abs(p - c);
    const int predictions[5] = {0, a, up, (a + up) / 2,
                                pa <= pb && pa <= pc ? a
                                : pb <= pc           ? up
                                                     : c};
    out[i] = static_cast<unsigned char>(x[i] - predictions[type]);
  }
  return out;
}

// Filter type and bytes by the rule: smallest sum of |signed byte|, lowest type on a tie.
Bytes Expected(const Bytes& x, const Bytes& b) {
  Bytes best;
  std::uint64_t bestSum = UINT64_MAX;
  for (int type = 0; type < 5; ++type) {
    const Bytes f = Filtered(type, x, b);
    std::uint64_t sum = 0;
    for (unsigned char v : f)
      sum += static_cast<std::uint64_t>(std::abs(static_cast<signed char>(v)));
    if (sum < bestSum) {
      bestSum = sum;
      best.assign(1, static_cast<unsigned char>(type));
      best.insert(best.end(), f.begin(), f.end());
    }
  }
  return best;
}

enum Kind { RANDOM, FLAT, RAMP, EXTREMES, NEAR_EDGES };

Bytes MakeRow(Kind kind, std::size_t bytes, std::mt19937* random) {
  Bytes row(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    switch (kind) {
      case RANDOM: row[i] = static_cast<unsigned char>((*random)()); break;
      case FLAT: row[i] = 77; break;
      case RAMP: row[i] = static_cast<unsigned char>(i * 5 + (*random)() % 3); break;
      case EXTREMES: row[i] = (*random)() % 2 ? 255 : 0; break;
      // Differences of about 128 either way, where a signed byte's magnitude turns.
      case NEAR_EDGES:
        row[i] = static_cast<unsigned char>(((*random)() % 2 ? 0 : 128) + (*random)() % 3);
        break;
    }
  }
  return row;
}

TEST(PngRowFilter, EveryLevelMakesTheRowsOfTheRule) {
  std::mt19937 random(7);
  std::vector<std::size_t> widths;
  for (std::size_t w = 1; w <= 40; ++w) widths.push_back(w);
  widths.push_back(683);
  const Kind kinds[] = {RANDOM, FLAT, RAMP, EXTREMES, NEAR_EDGES};
  for (std::uint32_t level : kiv::CpuLevels(kiv::CpuFeatures())) {
    const kiv::PngRowFilterFn kernel = kiv::PngRowFilterFor(level);
    for (std::size_t width : widths)
      for (Kind above : kinds)
        for (Kind current : kinds) {
          const std::size_t bytes = width * 3;
          // The first row of a picture has zeros above it.
          const Bytes b =
              above == FLAT && current == FLAT ? Bytes(bytes, 0) : MakeRow(above, bytes, &random);
          const Bytes x = MakeRow(current, bytes, &random);
          // A guard byte after the output must stay as it was.
          Bytes out(bytes + 2, 0xA5);
          const int type = kernel(x.data(), b.data(), bytes, out.data());
          const Bytes expected = Expected(x, b);
          SCOPED_TRACE("level " + std::to_string(level) + ", width " + std::to_string(width) +
                       ", kinds " + std::to_string(above) + "/" + std::to_string(current));
          EXPECT_EQ(type, expected[0]);
          EXPECT_EQ(Bytes(out.begin(), out.end() - 1), expected);
          EXPECT_EQ(out.back(), 0xA5);
        }
  }
  EXPECT_EQ(kiv::ChosenPngRowFilter(), kiv::PngRowFilterFor(kiv::CpuFeatures()));
}

TEST(PngRowFilter, EqualSumsGoToTheLowestType) {
  // Everything zero: all five sums are 0 and None wins; a row equal to the
  // one above but for its first pixel ties Up with Paeth (and Average
  // loses): Up wins.
  const Bytes zero(30, 0);
  Bytes x(30, 9), b(30, 9);
  for (std::uint32_t level : kiv::CpuLevels(kiv::CpuFeatures())) {
    const kiv::PngRowFilterFn kernel = kiv::PngRowFilterFor(level);
    Bytes out(31);
    EXPECT_EQ(kernel(zero.data(), zero.data(), 30, out.data()), 0);
    EXPECT_EQ(kernel(x.data(), b.data(), 30, out.data()), Expected(x, b)[0]);
    EXPECT_EQ(Expected(x, b)[0], 2);
  }
}

}  // namespace
