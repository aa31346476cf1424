// What a balance method estimates and applies: offsets added to the file's
// values (the colour-correction plug-in) or gains in linear light (the
// white-balance plug-in), and the methods by name.
#ifndef KIV_KIVBALANCE_CORRECTION_H
#define KIV_KIVBALANCE_CORRECTION_H

#include <array>
#include <string>

namespace kiv {

// Offsets are whole numbers -255..255; gains positive, kept to four
// decimals (as reports write them, so that one read back is the one used).
struct Correction {
  bool m_gains = false;
  std::array<double, 3> m_values = {0, 0, 0};
};

bool operator==(const Correction& a, const Correction& b);
inline bool operator!=(const Correction& a, const Correction& b) { return !(a == b); }

// The method of the colour-correction plug-in; every other is a gain method.
constexpr char kOffsetsMethod[] = "offsets";
constexpr char kDefaultMethod[] = "auto";

// Whether `name` is a method kivbalance knows.
bool IsMethod(const std::string& name);

// The methods, for messages: "auto, grey-world, ..., offsets".
std::string MethodNames();

inline bool IsGainMethod(const std::string& name) { return name != kOffsetsMethod; }

// "R,G,B": integers for offsets, gains with four decimals.
std::string CorrectionText(const Correction& correction);

// "(R, G, B)", the same numbers, for the lines a person reads.
std::string CorrectionShown(const Correction& correction);

// Reads CorrectionText's form (of gains when `gains`): offsets are
// integers within `limit` either way, gains positive and finite.
bool ParseCorrection(const std::string& text, bool gains, int limit, Correction* correction);

}  // namespace kiv

#endif
