// The decisions a person took on the review page (the contact sheet), read
// back for --decisions: a CSV file with the header
// input,decision,strength,x,y,r, a row per photo decided.
#ifndef KIV_KIVBALANCE_DECISIONS_H
#define KIV_KIVBALANCE_DECISIONS_H

#include <map>
#include <optional>
#include <string>

#include <kiv/Options.h>

namespace kiv {

struct Decision {
  bool m_reject = false;                  // the output is the input, unchanged
  double m_strength = 1;                  // the gains to this power, 0..1.5
  std::optional<NeutralPoint> m_neutral;  // where the photo should be grey
};

// The highest strength a decision gives.
constexpr double kMostStrength = 1.5;

// The decisions of the file, by relative path (a later row of a photo
// wins). `decision` is "keep" (or empty) or "reject"; strength, x, y and r
// may be empty (1, and no neutral); x and y go together. False with a
// message naming the file and the row otherwise.
bool ReadDecisions(const std::string& path, std::map<std::string, Decision>* decisions,
                   std::string* error);

}  // namespace kiv

#endif
