// A HEIF colour description (nclx: primaries, transfer and white point) as
// the equivalent ICC profile, so that it is kept like any file's profile.
#ifndef KIV_IMAGEFILE_NCLXPROFILE_H
#define KIV_IMAGEFILE_NCLXPROFILE_H

#include <libheif/heif.h>

#include <string>

namespace kiv {

// The profile's bytes; empty when lcms2 cannot make one. Unspecified
// primaries and transfer are taken as sRGB's, as viewers take them.
std::string NclxProfile(const heif_color_profile_nclx& nclx);

}  // namespace kiv

#endif
