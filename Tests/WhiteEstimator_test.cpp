// The white-balance estimators on small synthetic pictures of known
// surfaces under a known light, the guard, the gains' normalisation, and
// the estimate's independence of how the rows arrive.
#include "WhiteEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "LightEstimates.h"
#include "RowPool.h"

namespace {

using kiv::WhiteMethod;
using kiv::WhiteOptions;
using kiv::WhiteResult;

// The sRGB curve of IEC 61966-2-1, for making pictures.
unsigned char Encode(double linear) {
  const double code =
      linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  const double byte = std::floor(code * 255 + 0.5);
  return static_cast<unsigned char>(byte < 0 ? 0 : byte > 255 ? 255 : byte);
}

struct Light {
  const char* name;
  double rgb[3];
};

const Light kLights[] = {
    {"warm", {1.0, 0.75, 0.45}}, {"daylight", {0.8, 0.9, 1.0}}, {"green", {0.7, 1.0, 0.6}}};

// Format-3 rows (bytes blue, green, red), 17 pixels wide so that rows need
// padding, made of 4 x 4 patches of the reflectances `surfaces` (red,
// green, blue) in turn, each lit by `light`.
struct Picture {
  unsigned width = 0, height = 0;
  std::size_t stride = 0;
  std::vector<unsigned char> bytes;

  void Set(unsigned x, unsigned y, const unsigned char rgb[3]) {
    unsigned char* pixel = &bytes[y * stride + 3 * x];
    pixel[0] = rgb[2];
    pixel[1] = rgb[1];
    pixel[2] = rgb[0];
  }
};

Picture Patches(const std::vector<std::vector<double>>& surfaces, const double light[3],
                unsigned width = 17, unsigned height = 24) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.stride = (width * 3 + 3) & ~std::size_t(3);
  picture.bytes.assign(picture.stride * height, 0xee);
  const unsigned across = (width + 3) / 4;
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const std::vector<double>& s = surfaces[(y / 4 * across + x / 4) % surfaces.size()];
      const unsigned char rgb[3] = {Encode(s[0] * light[0]), Encode(s[1] * light[1]),
                                    Encode(s[2] * light[2])};
      picture.Set(x, y, rgb);
    }
  return picture;
}

// Grey surfaces of many albedos: every estimator's assumption holds.
std::vector<std::vector<double>> GreySurfaces() {
  std::vector<std::vector<double>> surfaces;
  for (int i = 0; i < 23; ++i) {
    const double albedo = 0.06 + 0.8 * ((i * 7) % 23) / 22.0;
    surfaces.push_back({albedo, albedo, albedo});
  }
  return surfaces;
}

const unsigned kOffsets[3] = {2, 1, 0};

// The estimate of `picture`, its rows handed over `chunk` at a time, each
// band shared among the threads of `pool` when there is one.
WhiteResult Estimate(const Picture& picture, const WhiteOptions& options, unsigned chunk = 0,
                     kiv::RowPool* pool = nullptr) {
  kiv::WhiteEstimator estimator;
  EXPECT_TRUE(estimator.Start(options, picture.width, picture.height, kOffsets, pool));
  if (chunk == 0) chunk = picture.height;
  for (unsigned y = 0; y < picture.height; y += chunk) {
    const unsigned count = picture.height - y < chunk ? picture.height - y : chunk;
    estimator.AddRows(picture.bytes.data() + y * picture.stride, count, picture.stride);
  }
  return estimator.Finish();
}

// The light that `gains` neutralise, as a direction.
double AngleToLight(const WhiteResult& result, const double light[3]) {
  const double seen[3] = {1 / result.gains[0], 1 / result.gains[1], 1 / result.gains[2]};
  return kiv::LightAngle(seen, light);
}

WhiteOptions Method(WhiteMethod method) {
  WhiteOptions options;
  options.method = method;
  return options;
}

const WhiteMethod kMethods[] = {kiv::WHITE_AUTO, kiv::WHITE_GREY_WORLD, kiv::WHITE_SHADES_OF_GREY,
                                kiv::WHITE_GREY_EDGE, kiv::WHITE_WHITE_PATCH};

}  // namespace

// Grey surfaces under one light are, to auto, a toned black and white
// picture, which it leaves as it is (AutoWhiteFixtures_test.cpp).
TEST(WhiteEstimator, EveryClassicMethodFindsTheLightOnGreySurfaces) {
  for (const Light& light : kLights) {
    const Picture picture = Patches(GreySurfaces(), light.rgb);
    for (WhiteMethod method : kMethods) {
      if (method == kiv::WHITE_AUTO) continue;
      SCOPED_TRACE(std::string(light.name) + " " + kiv::WhiteMethodName(method));
      const WhiteResult result = Estimate(picture, Method(method));
      // Within what rounding to 8 bits leaves.
      EXPECT_LT(AngleToLight(result, light.rgb), 1.0);
      EXPECT_GT(result.confidence, 0.9);
    }
  }
}

TEST(WhiteEstimator, MethodsDifferWhereTheirAssumptionsDo) {
  // Reddish surfaces and one white one, brighter than all of them in every
  // channel: grey world takes the red for the light, white patch (at the
  // top of the range) finds the light on the white.
  const std::vector<std::vector<double>> surfaces = {
      {0.6, 0.2, 0.1}, {0.5, 0.3, 0.2}, {0.7, 0.4, 0.2}, {0.4, 0.1, 0.1}, {0.9, 0.9, 0.9}};
  for (const Light& light : kLights) {
    SCOPED_TRACE(light.name);
    const Picture picture = Patches(surfaces, light.rgb);
    WhiteOptions patch = Method(kiv::WHITE_WHITE_PATCH);
    patch.percentile = 100;
    EXPECT_LT(AngleToLight(Estimate(picture, patch), light.rgb), 1.0);
    const WhiteResult grey = Estimate(picture, Method(kiv::WHITE_GREY_WORLD));
    EXPECT_GT(AngleToLight(grey, light.rgb), 10.0);
    // The two brackets of the family disagree: the estimate is ambiguous.
    EXPECT_LT(grey.confidence, 0.5);
  }
}

TEST(WhiteEstimator, TheGuardLeavesClippedAndBlackPixelsOut) {
  // A warm scene with a burnt-out lamp (255 in every channel) and a black
  // corner: counted, they pull every estimate towards neutral.
  const Light& warm = kLights[0];
  Picture picture = Patches(GreySurfaces(), warm.rgb, 17, 24);
  const unsigned char white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
  for (unsigned y = 0; y < 10; ++y)
    for (unsigned x = 0; x < 9; ++x) picture.Set(x, y, white);
  for (unsigned y = 18; y < 24; ++y)
    for (unsigned x = 12; x < 17; ++x) picture.Set(x, y, black);
  const double share = 1 - (90.0 + 30.0) / (17 * 24);
  for (WhiteMethod method : kMethods) {
    if (method == kiv::WHITE_AUTO) continue;
    SCOPED_TRACE(kiv::WhiteMethodName(method));
    const WhiteResult guarded = Estimate(picture, Method(method));
    if (method != kiv::WHITE_GREY_EDGE) {
      EXPECT_LT(AngleToLight(guarded, warm.rgb), 1.0);
      EXPECT_LE(guarded.confidence, share + 1e-12);
      EXPECT_GT(guarded.confidence, share - 0.05);
    }
    WhiteOptions open = Method(method);
    open.guard.enabled = false;
    EXPECT_GT(AngleToLight(Estimate(picture, open), warm.rgb), 3.0);
  }
  // Grey edge leaves out every gradient the guarded pixels reach, the
  // lamp's edge among them; a far narrower guard lets that edge in.
  WhiteOptions edge = Method(kiv::WHITE_GREY_EDGE);
  edge.sigma = 1;
  EXPECT_LT(AngleToLight(Estimate(picture, edge), warm.rgb), 1.5);
  edge.guard = {true, -1, 256};
  EXPECT_GT(AngleToLight(Estimate(picture, edge), warm.rgb), 3.0);
}

TEST(WhiteEstimator, NothingToMeasureGivesUnitGainsAndNoConfidence) {
  const double none[3] = {0, 0, 0};
  struct Case {
    const char* name;
    Picture picture;
    bool guard;
  } cases[] = {
      {"all clipped", Patches({{1, 1, 1}}, kLights[0].rgb), true},
      {"all black, unguarded", Patches({{0, 0, 0}}, none), false},
      {"one channel black", Patches({{0.5, 0.5, 0.0}}, kLights[0].rgb), false},
      {"no rows", Patches({{0.5, 0.5, 0.5}}, kLights[0].rgb, 17, 0), true},
  };
  for (const Case& c : cases) {
    for (WhiteMethod method : kMethods) {
      SCOPED_TRACE(std::string(c.name) + " " + kiv::WhiteMethodName(method));
      WhiteOptions options = Method(method);
      options.guard.enabled = c.guard;
      const WhiteResult result = Estimate(c.picture, options);
      EXPECT_EQ(result.gains[0], 1.0);
      EXPECT_EQ(result.gains[1], 1.0);
      EXPECT_EQ(result.gains[2], 1.0);
      EXPECT_EQ(result.confidence, 0.0);
    }
  }
}

TEST(WhiteEstimator, TheEstimateDoesNotDependOnHowRowsArriveNorOnThreads) {
  const Picture picture = Patches(GreySurfaces(), kLights[1].rgb, 23, 41);
  kiv::RowPool two(2), three(3);
  for (WhiteMethod method : kMethods) {
    SCOPED_TRACE(kiv::WhiteMethodName(method));
    WhiteOptions options = Method(method);
    options.sigma = 1.5;
    const WhiteResult whole = Estimate(picture, options);
    for (unsigned chunk : {1u, 2u, 7u, 40u}) {
      for (kiv::RowPool* pool : {static_cast<kiv::RowPool*>(nullptr), &two, &three}) {
        const WhiteResult split = Estimate(picture, options, chunk, pool);
        const unsigned threads = pool != nullptr ? pool->Threads() : 1;
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(split.gains[c], whole.gains[c]) << chunk << " rows, " << threads << " threads";
        EXPECT_EQ(split.confidence, whole.confidence);
      }
    }
  }
}

TEST(RowPool, EveryRowOnceInRunsOfConsecutiveRows) {
  for (unsigned threads : {1u, 2u, 4u}) {
    kiv::RowPool pool(threads);
    for (unsigned rows : {0u, 1u, 3u, 17u}) {
      std::vector<int> seen(rows, 0);
      std::vector<unsigned> parts(rows, 99);
      struct Context {
        std::vector<int>* seen;
        std::vector<unsigned>* parts;
      } context = {&seen, &parts};
      pool.Run(
          rows,
          [](void* c, unsigned part, unsigned first, unsigned count) {
            Context* run = static_cast<Context*>(c);
            for (unsigned y = first; y < first + count; ++y) {
              ++(*run->seen)[y];
              (*run->parts)[y] = part;
            }
          },
          &context);
      for (unsigned y = 0; y < rows; ++y) {
        EXPECT_EQ(seen[y], 1) << threads << " threads, row " << y << " of " << rows;
        if (y > 0) {
          EXPECT_LE(parts[y - 1], parts[y]);
        }
      }
    }
  }
}

TEST(WhiteEstimator, OptionsChangeWhatIsMeasured) {
  // Half the picture grey, half a strong blue: the higher the norm or the
  // percentile, the more the brightest (the grey) decides.
  const double white[3] = {1, 1, 1};
  const Picture picture = Patches({{0.5, 0.5, 0.5}, {0.05, 0.1, 0.4}}, white);
  auto blue = [&](const WhiteOptions& options) {
    const WhiteResult result = Estimate(picture, options);
    return result.gains[0] / result.gains[2];  // above 1: a blue light seen
  };
  WhiteOptions sog = Method(kiv::WHITE_SHADES_OF_GREY);
  sog.p = 1;
  const double p1 = blue(sog);
  sog.p = 12;
  EXPECT_GT(p1, blue(sog));
  EXPECT_EQ(p1, blue(Method(kiv::WHITE_GREY_WORLD)));
  WhiteOptions patch = Method(kiv::WHITE_WHITE_PATCH);
  patch.percentile = 50;
  const double median = blue(patch);
  patch.percentile = 100;
  EXPECT_GT(median, blue(patch));
  EXPECT_NEAR(blue(patch), 1.0, 1e-12);
}

TEST(NeutralGains, KeepTheLuminanceAndMakeTheLightGrey) {
  const double lights[][3] = {
      {1, 0.75, 0.45}, {0.2, 0.2, 0.2}, {0.01, 0.5, 0.9}, {3, 1, 2}, {1e-6, 1e-6, 2e-6}};
  for (const auto& light : lights) {
    double gains[3];
    ASSERT_TRUE(kiv::NeutralGains(light, gains));
    const double y = 0.2126 * light[0] + 0.7152 * light[1] + 0.0722 * light[2];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(light[c] * gains[c], y, 1e-12 * y);
  }
  const double dark[] = {0.5, 0, 0.5}, broken[] = {0.5, NAN, 0.5};
  for (const double* light : {dark, broken}) {
    double gains[3];
    EXPECT_FALSE(kiv::NeutralGains(light, gains));
    EXPECT_EQ(gains[0], 1.0);
    EXPECT_EQ(gains[1], 1.0);
    EXPECT_EQ(gains[2], 1.0);
  }
}
