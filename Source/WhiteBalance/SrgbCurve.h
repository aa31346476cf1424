// The sRGB transfer curve of IEC 61966-2-1, between the file's 8-bit codes
// and linear light (0..1).
#ifndef KIV_SRGBCURVE_H
#define KIV_SRGBCURVE_H

namespace kiv {

// A code in 0..1 to linear light, and back.
double SrgbDecode(double code);
double SrgbEncode(double linear);

// Linear light of each 8-bit code, decoded once.
const double* SrgbLinearTable();

}  // namespace kiv

#endif
