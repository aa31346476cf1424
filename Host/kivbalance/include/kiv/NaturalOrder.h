// The order of photos for series and the sheet: names compared as a person
// reads them, runs of digits by their value ("frame_2" before "frame_10"),
// everything else byte by byte.
#ifndef KIV_KIVBALANCE_NATURALORDER_H
#define KIV_KIVBALANCE_NATURALORDER_H

#include <string>

namespace kiv {

// Whether `a` comes before `b`: at the first place they differ, two runs of
// digits by their value, anything else by its byte. Names that differ only
// in leading zeros ("7" and "07") go in byte order, so that no two
// different names are ever equal.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace kiv

#endif
