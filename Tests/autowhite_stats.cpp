// Prints the auto estimator's statistics of each photo named, in the form
// scripts/train-auto-white.py --stats prints its twin's, for
// autowhite_twin.py to compare: the nonzero bins (histogram:u:v:count),
// the three classic lights, the toned spread and the key; with --estimate
// first, the estimated light (green 1) and the confidence instead.
#include <cstdio>
#include <memory>
#include <string>

#include "AutoWhiteModel.h"
#include "LinearCopy.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/ImageFile.h>

int main(int argc, char** argv) {
  const unsigned offsets[3] = {2, 1, 0};  // bytes blue, green, red
  const kiv::PixelGuard guard = {true, 5, 250};
  const bool estimate = argc > 1 && std::string(argv[1]) == "--estimate";
  for (int i = estimate ? 2 : 1; i < argc; ++i) {
    std::string error;
    std::unique_ptr<kiv::BitmapBuffer> bitmap(kiv::LoadImageFile(argv[i], nullptr, &error));
    if (!bitmap || bitmap->Format() != IMAGE_FORMAT_RGB24) {
      std::fprintf(stderr, "cannot read '%s': %s\n", argv[i], error.c_str());
      return 1;
    }
    const unsigned char* rows = bitmap->Lock(0, bitmap->Height());
    const kiv::AutoWhiteStats stats(kiv::MakeLinearCopy(rows, bitmap->Stride(), bitmap->Width(),
                                                        bitmap->Height(), offsets,
                                                        kiv::SrgbDecodeTables(), nullptr, guard));
    bitmap->Unlock(rows);
    if (estimate) {
      double light[3], confidence;
      stats.Estimate(light, &confidence);
      std::printf("%s\t%.9g\t%.9g\t%.9g\t%.6f\n", argv[i], light[0] / light[1], 1.0,
                  light[2] / light[1], confidence);
      continue;
    }
    std::printf("%s", argv[i]);
    for (int h = 0; h < kiv::kAutoWhiteHistogramCount; ++h)
      for (int u = 0; u < kiv::kAutoWhiteBins; ++u)
        for (int v = 0; v < kiv::kAutoWhiteBins; ++v) {
          const unsigned long long n = stats.Count(static_cast<kiv::AutoWhiteHistogram>(h), u, v);
          if (n != 0) std::printf(" %d:%d:%d:%llu", h, u, v, n);
        }
    std::printf(" ");
    for (int l = 0; l < kiv::kAutoWhiteLightCount; ++l)
      for (int c = 0; c < 3; ++c)
        std::printf(" %.17g", stats.Light(static_cast<kiv::AutoWhiteLight>(l))[c]);
    std::printf(" %.17g %.17g\n", stats.TonedSpread(), stats.Key());
  }
  return 0;
}
