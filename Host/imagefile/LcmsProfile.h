// An lcms2 profile that closes itself, for the modules that make or join
// profiles (HEIF's colour descriptions, JPEG XL's colour spaces).
#ifndef KIV_IMAGEFILE_LCMSPROFILE_H
#define KIV_IMAGEFILE_LCMSPROFILE_H

#include <lcms2.h>

namespace kiv {

class LcmsProfile {
 public:
  explicit LcmsProfile(cmsHPROFILE profile) : m_profile(profile) {}
  ~LcmsProfile() {
    if (m_profile != nullptr) cmsCloseProfile(m_profile);
  }
  LcmsProfile(const LcmsProfile&) = delete;
  LcmsProfile& operator=(const LcmsProfile&) = delete;
  cmsHPROFILE Get() const { return m_profile; }

 private:
  cmsHPROFILE m_profile;
};

}  // namespace kiv

#endif
