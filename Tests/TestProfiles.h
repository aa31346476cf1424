// ICC profiles made with lcms2 for the tests of colour-managed balance, and
// lcms2's own conversions to check against.
#ifndef KIV_TESTPROFILES_H
#define KIV_TESTPROFILES_H

#include <string>
#include <vector>

namespace kivtest {

// The bytes of the RGB profiles of the common spaces, named as their
// descriptions say: "sRGB", "Display P3", "Adobe RGB", "ProPhoto RGB",
// "Rec. 2020".
std::string RgbProfile(const std::string& name);
const std::vector<std::string>& RgbProfileNames();

// sRGB as a LUT-based profile (curves and a matrix in A2B0 and B2A0), and the
// same with A2B0 only, which cannot be converted into.
std::string LutProfile(bool bothWays);
// A grey profile of gamma 2.2, a device link, and RGB profiles whose header
// says CMYK or Lab.
std::string GreyProfile();
std::string DeviceLink();
std::string RgbProfileCalled(const char* colorSpace);

// Pixels of 3 bytes (blue, green, red) converted by lcms2 from the space of
// profile `from` to that of `to` (empty: sRGB), relative colorimetric.
std::string ConvertPixels(const std::string& pixels, const std::string& from,
                          const std::string& to);
// The CIEDE2000 difference of each pixel of two sRGB pictures, and its mean.
std::vector<double> PixelDifferences(const std::string& a, const std::string& b);
double MeanDifference(const std::string& a, const std::string& b);

}  // namespace kivtest

#endif
