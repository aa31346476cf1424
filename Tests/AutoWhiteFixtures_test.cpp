// Pictures whose colour is meant, made here: auto must leave black and
// white as it is, and toned monochrome, a night scene with its lamps in
// view and snow in shade within a few degrees of as they are; a sunset it
// does correct, but marks for review. The angle measured is the one by
// which the correction turns a grey.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "LightEstimates.h"
#include "WhiteEstimator.h"
#include <kiv/ContactSheet.h>

namespace {

const unsigned kWidth = 96, kHeight = 64;

struct Rgb {
  double r, g, b;
};

uint8_t Encode(double linear) {
  linear = linear < 0 ? 0 : linear > 1 ? 1 : linear;
  const double code =
      linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::floor(code * 255 + 0.5));
}

// Smooth noise in 0..1: value noise at four scales, the same on every machine.
class Texture {
 public:
  explicit Texture(uint32_t seed) {
    std::mt19937 random(seed);
    for (int k = 0; k < 4; ++k) {
      const int n = 4 << k;
      m_grids[k].resize((n + 1) * (n + 1));
      for (double& v : m_grids[k]) v = static_cast<double>(random() >> 8) / (1 << 24);
    }
  }
  double At(double fx, double fy) const {
    double sum = 0, norm = 0;
    for (int k = 0; k < 4; ++k) {
      const int n = 4 << k;
      const double x = fx * n, y = fy * n;
      const int x0 = std::min(n - 1, static_cast<int>(x)),
                y0 = std::min(n - 1, static_cast<int>(y));
      const double ax = x - x0, ay = y - y0;
      const std::vector<double>& g = m_grids[k];
      auto at = [&](int i, int j) { return g[j * (n + 1) + i]; };
      const double v = (at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) +
                       (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay;
      const double weight = std::pow(n, -0.7);
      sum += weight * v;
      norm += weight;
    }
    return sum / norm;
  }

 private:
  std::vector<double> m_grids[4];
};

typedef std::vector<uint8_t> Picture;  // kWidth x kHeight, bytes blue, green, red

Picture Paint(const std::function<void(double, double, uint8_t rgb[3])>& pixel) {
  Picture p(3 * kWidth * kHeight);
  for (unsigned y = 0; y < kHeight; ++y)
    for (unsigned x = 0; x < kWidth; ++x) {
      uint8_t rgb[3];
      pixel((x + 0.5) / kWidth, (y + 0.5) / kHeight, rgb);
      uint8_t* out = &p[3 * (y * kWidth + x)];
      out[0] = rgb[2];
      out[1] = rgb[1];
      out[2] = rgb[0];
    }
  return p;
}

void Linear(const Rgb& c, uint8_t rgb[3]) {
  rgb[0] = Encode(c.r);
  rgb[1] = Encode(c.g);
  rgb[2] = Encode(c.b);
}

// A scene of many tones: texture, a disc, a darker panel.
double SceneTone(const Texture& t, double x, double y) {
  double tone = 0.02 + 0.6 * std::pow(t.At(x, y), 1.6);
  if ((x - 0.31) * (x - 0.31) * 2.25 + (y - 0.62) * (y - 0.62) < 0.04) tone = 0.5;
  if (y > 0.16 && y < 0.4 && x > 0.62 && x < 0.88) tone *= 0.3;
  return tone;
}

// A toned print: each code of the black and white picture turned by a
// curve per channel, as a darkroom toner or an editor's preset does.
Picture Toned(double red, double green, double blue, double lift) {
  const Texture t(1);
  return Paint([&](double x, double y, uint8_t rgb[3]) {
    const double code = Encode(SceneTone(t, x, y));
    const double c[3] = {code * red + lift, code * green + lift / 2, code * blue};
    for (int i = 0; i < 3; ++i)
      rgb[i] = static_cast<uint8_t>(c[i] < 0 ? 0 : c[i] > 255 ? 255 : std::floor(c[i] + 0.5));
  });
}

Picture Sunset() {
  const Texture t(3), land(4);
  return Paint([&](double x, double y, uint8_t rgb[3]) {
    const double h = std::min(1.0, y / 0.7), n = 0.9 + 0.2 * t.At(x, y);
    Rgb c = {(0.25 * (1 - h) + 1.0 * h) * n, (0.12 * (1 - h) + 0.45 * h) * n,
             (0.35 * (1 - h) + 0.08 * h) * n};
    if ((x - 0.6) * (x - 0.6) * 2.25 + (y - 0.62) * (y - 0.62) < 0.004) c = {1, 1, 1};
    if (y > 0.7 + 0.05 * std::sin(x * 9)) {
      const double d = 0.5 + land.At(x, y);
      c = {0.03 * d, 0.02 * d, 0.015 * d};
    }
    Linear(c, rgb);
  });
}

Picture Night() {
  const Texture sky(5), ground(6);
  return Paint([&](double x, double y, uint8_t rgb[3]) {
    const bool low = y > 0.6;
    const double d = 0.5 + (low ? ground : sky).At(x, y);
    Rgb c = low ? Rgb{0.02 * d, 0.018 * d, 0.015 * d} : Rgb{0.004 * d, 0.006 * d, 0.015 * d};
    bool lamp = false;
    for (double lx : {0.15, 0.45, 0.8}) {
      const double d2 = (x - lx) * (x - lx) * 2.25 + (y - 0.3) * (y - 0.3);
      const double halo = 0.8 * 0.04 / (d2 * 200 + 0.04);
      c = {c.r + halo, c.g + 0.55 * halo, c.b + 0.18 * halo};
      if (low) {
        const double pool =
            std::exp(-12 * ((x - lx) * (x - lx) * 2.25 + 4 * (y - 0.8) * (y - 0.8)));
        c = {c.r + 0.25 * pool, c.g + 0.14 * pool, c.b + 0.05 * pool};
      }
      lamp = lamp || d2 < 0.0015;
    }
    if (lamp) c = {1, 1, 1};
    Linear(c, rgb);
  });
}

Picture SnowInShade() {
  const Texture t(7);
  return Paint([&](double x, double y, uint8_t rgb[3]) {
    const double n = 0.8 + 0.3 * t.At(x, y);
    Rgb c = {0.45 * n, 0.52 * n, 0.75 * n};
    for (double tx : {0.2, 0.55, 0.7})
      if (std::fabs(x - tx) < 0.02 && y < 0.75) c = {0.03, 0.03, 0.035};
    if (y < 0.12) c = {0.35, 0.5, 0.85};
    Linear(c, rgb);
  });
}

struct Outcome {
  double moved;  // degrees
  double confidence;
};

Outcome Estimate(const Picture& picture) {
  kiv::WhiteEstimator estimator;
  const unsigned offsets[3] = {2, 1, 0};
  EXPECT_TRUE(estimator.Start(kiv::WhiteOptions(), kWidth, kHeight, offsets));
  estimator.AddRows(picture.data(), kHeight, 3 * kWidth);
  const kiv::WhiteResult result = estimator.Finish();
  const double light[3] = {1 / result.gains[0], 1 / result.gains[1], 1 / result.gains[2]};
  const double neutral[3] = {1, 1, 1};
  return {kiv::LightAngle(light, neutral), result.confidence};
}

}  // namespace

TEST(AutoWhiteFixtures, PicturesMeantAsTheyAreStayNearlySo) {
  const struct {
    const char* name;
    Picture picture;
    double degrees;
  } cases[] = {
      {"black and white", Toned(1, 1, 1, 0), 1},
      {"sepia", Toned(1.0, 0.86, 0.62, 12), 6},
      {"night with lamps in view", Night(), 6},
      {"snow in shade", SnowInShade(), 6},
  };
  for (const auto& c : cases) EXPECT_LE(Estimate(c.picture).moved, c.degrees) << c.name;
}

// The sun's orange is the colour of the light in view: nothing in the
// statistics tells it from a scene lit by a low sun, which the photos it
// learnt from want corrected. The confidence then falls below the sheet's
// mark, so the photo is put in front of the photographer.
TEST(AutoWhiteFixtures, ASunsetIsMarkedForReview) {
  EXPECT_LT(Estimate(Sunset()).confidence, kiv::kLowConfidence);
}
