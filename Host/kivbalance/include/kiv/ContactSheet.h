// The contact sheet: one HTML page (with its own CSS and script, no
// network) showing each photo of a run before and after, what was
// estimated and applied, and marks on the photos a person should look at
// first; beside it a folder FILE_files/ of the thumbnails the workers made.
// It is a review page too: per photo keep or reject, a strength and a
// neutral picked on the before picture, saved as a decisions file (CSV
// input,decision,strength,x,y,r) that a later run applies.
#ifndef KIV_KIVBALANCE_CONTACTSHEET_H
#define KIV_KIVBALANCE_CONTACTSHEET_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kiv/Correction.h>
#include <kiv/PhotoStatus.h>

namespace kiv {

struct SheetPhoto {
  std::string m_relative;    // the name shown, the sort by name
  std::string m_inputPath;   // absolute
  std::string m_outputPath;  // absolute; empty when nothing was written
  PhotoStatus m_status = PhotoStatus::kFailed;
  std::string m_method;
  std::optional<Correction> m_estimate;
  std::optional<Correction> m_applied;
  std::optional<double> m_confidence;  // 0..1, from the methods that give one
  std::string m_message;
  std::string m_thumbnails;  // the photo's thumbnail prefix, from ThumbnailPrefix
};

// The page's limits: an offset beyond kLargeOffset, a gain above kLargeGain
// or below kSmallGain, or a confidence below kLowConfidence marks a photo.
constexpr int kLargeOffset = 20;
constexpr double kLargeGain = 1.5;
constexpr double kSmallGain = 0.67;
constexpr double kLowConfidence = 0.3;

// How large a correction is, as a multiple of the limit that marks it
// (above 1: marked). Zero for no correction.
double CorrectionSize(const Correction& correction);

// Why a photo is marked ("large correction", "low confidence", both joined
// by ", "), empty when it is not: by what was applied, else by the estimate.
std::string MarkReason(const SheetPhoto& photo);

// The folder of the thumbnails of the sheet at `page`: "DIR/NAME_files"
// for "DIR/NAME.html" (any extension).
std::string ThumbnailFolder(const std::string& page);

// Where the worker writes a photo's thumbnails, "PREFIX-before.jpg" and
// "PREFIX-after.jpg", and "PREFIX-photo.txt", the photo's stored width,
// height and EXIF orientation ("W H O"), by which the page traces a click
// on the upright thumbnail back to a stored pixel: in the folder, named for
// the hash of the relative path, so that a later run (--skip-existing)
// finds those of the photos it skips.
std::string ThumbnailPrefix(const std::string& folder, const std::string& relative);

// Writes the page at `page` (absolute), whose thumbnails lie in its
// ThumbnailFolder; `size` is their long side. Atomic, as the report. Its
// hooks, kept for tests and scripts: a card per photo with
// data-input="RELATIVE PATH", in it the controls data-action="reject" (a
// check box), "strength" (a range input) and "pick" (the before picture,
// when its stored shape is known), and one page control
// data-action="save". Its data holds the statuses, in kPhotoStatuses'
// order, as a JSON list in the element of id "statuses".
bool WriteContactSheet(const std::string& page, const std::vector<SheetPhoto>& photos,
                       unsigned int size, std::string* error);

}  // namespace kiv

#endif
