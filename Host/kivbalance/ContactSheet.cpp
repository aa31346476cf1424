/*
 * Builds the contact sheet as one HTML string in memory, then hands it over to be written to the
 * page's path. WriteContactSheet makes a card for each photo in the order given, tallying statuses
 * and marks as it goes, and sets the style, summary and script around the cards. Links are
 * relative to the page's folder, so the page, input, output and thumbnail paths have to be
 * absolute. Card looks on disk for the pictures named by m_thumbnails, so the thumbnails have to
 * be there before the page is made.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "SheetFiles.h"
#include <kiv/ContactSheet.h>
#include <kiv/ShardHash.h>
#include <kiv/TextFile.h>

namespace kiv {

namespace {

// Both kinds of quote are replaced too, so the result can stand in an attribute value as well as
// in text. One pass over the input keeps the '&' of a new entity from being escaped again.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A path as a URL path: every byte but the unreserved ones and '/'
// percent-encoded, so that any file name links (and '#' or '?' in one
// do not end it).
std::string UrlPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    // Unsigned, because a plain char may be negative for bytes above 127 and would then index
    // before kHex. The two bytes C3 A9 of a UTF-8 e-acute come out as "%C3%A9".
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || std::string("-._~/").find(c) != std::string::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The folder of an absolute path, without a trailing slash: "/a/b.html" gives "/a". A file at the
// top, "/b.html", gives "/" rather than an empty string.
std::string Directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `target` (absolute) as seen from the folder `from` (absolute).
std::string RelativeTo(const std::string& from, const std::string& target) {
  // The closing slash makes the last folder name end like the others, so the second loop can count
  // one "../" for each slash left. From "/a/b" to "/a/c/x.jpg" the common part is "/a/", one slash
  // is left in "b/", and the result is "../c/x.jpg".
  const std::string base = from == "/" ? "/" : from + "/";
  std::size_t common = 0;
  for (std::size_t i = 0; i < base.size() && i < target.size() && base[i] == target[i]; ++i) {
    // Moves on at a slash, not at each equal byte, so that "/a/bc/" and "/a/bd/" share "/a/" and
    // not "/a/b".
    if (base[i] == '/') common = i + 1;
  }
  std::string up;
  for (std::size_t i = common; i < base.size(); ++i) {
    if (base[i] == '/') up += "../";
  }
  return up + target.substr(common);
}

// stat follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link does not.
bool Exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Gains get three decimals (1.25 is "1.250"); offsets are rounded to whole numbers and carry a
// sign even at zero (12.4 is "+12", 0 is "+0").
std::string Number(double value, bool gains) {
  char text[32];
  if (gains) {
    std::snprintf(text, sizeof text, "%.3f", value);
  } else {
    std::snprintf(text, sizeof text, "%+d", static_cast<int>(std::lround(value)));
  }
  return text;
}

std::string CorrectionHtml(const Correction& correction) {
  const char* const names[3] = {"R", "G", "B"};
  std::string out;
  for (int c = 0; c < 3; ++c) {
    if (c > 0) out += " ";
    out += "<span class=\"c" + std::to_string(c) + "\">" + names[c] + "</span>&nbsp;" +
           Number(correction.m_values[c], correction.m_gains);
  }
  return out;
}

// The photo as stored, from PREFIX-photo.txt beside its thumbnails:
// "WIDTH HEIGHT ORIENTATION", as the worker writes it.
struct StoredShape {
  unsigned long m_width = 0, m_height = 0;
  int m_orientation = 1;
};

// Fills `shape` after the whole line has passed, so a false return leaves it as it was. A line too
// long for the buffer is cut before its newline and so fails below.
bool ReadStoredShape(const std::string& prefix, StoredShape* shape) {
  std::FILE* file = std::fopen((prefix + "-photo.txt").c_str(), "r");
  if (file == nullptr) return false;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  // strtoul would take a sign or a tab, and turn "-1" into a huge number; this lets through
  // digits, spaces and newlines alone.
  if (!read || std::string(line).find_first_not_of("0123456789 \n") != std::string::npos) {
    return false;
  }
  unsigned long values[3] = {};
  const char* at = line;
  for (int k = 0; k < 3; ++k) {
    char* end = nullptr;
    errno = 0;
    values[k] = std::strtoul(at, &end, 10);
    // In "4000 3000 6\n" the first two numbers have to end at a space and the third at the
    // newline. `end == at` means no digits were found, and ERANGE a number too large for unsigned
    // long.
    if (end == at || errno == ERANGE || *end != (k < 2 ? ' ' : '\n')) return false;
    at = end + 1;
  }
  if (*at != '\0' || values[0] == 0 || values[1] == 0 || values[2] < 1 || values[2] > 8) {
    return false;
  }
  shape->m_width = values[0];
  shape->m_height = values[1];
  shape->m_orientation = static_cast<int>(values[2]);
  return true;
}

// A picture of a card: the thumbnail at `source` (none: a note), with the
// attributes the page's script acts on. The script gives it its source as
// the card comes near the view: 10,000 cards open about as fast as a few,
// where as many images, even lazy ones, cost seconds.
std::string Picture(const std::string& source, const char* label, const std::string& action,
                    const char* title) {
  // An empty source also drops the action, so callers may pass one without knowing whether the
  // picture exists. Label, action and title go in unescaped and have to be plain fixed text.
  if (source.empty())
    return "<div class=\"pic\"><span class=\"none\">no " + std::string(label) + "</span></div>";
  std::string out = "<div class=\"pic\"><img class=\"" + std::string(label) + "\"";
  if (!action.empty()) out += " data-action=\"" + action + "\" title=\"" + title + "\"";
  return out + " decoding=\"async\" alt=\"" + label + "\" data-src=\"" + Escaped(source) +
         "\"></div>";
}

// One photo's card: its pictures, what was found and done, and the
// controls of its decision at their defaults (keep, strength 1, no
// neutral).
std::string Card(const SheetPhoto& photo, std::size_t index, const std::string& here) {
  const std::string why = MarkReason(photo);
  // The same choice as in MarkReason, so that the size a card is sorted by and its mark come from
  // the same correction.
  const std::optional<Correction>& shown = photo.m_applied ? photo.m_applied : photo.m_estimate;
  char sizeText[32];
  std::snprintf(sizeText, sizeof sizeText, "%.4f", shown ? CorrectionSize(*shown) : 0.0);

  const std::string input = UrlPath(RelativeTo(here, photo.m_inputPath));
  const std::string output =
      photo.m_outputPath.empty() ? "" : UrlPath(RelativeTo(here, photo.m_outputPath));
  std::string before = photo.m_thumbnails + "-before.jpg";
  std::string after = photo.m_thumbnails + "-after.jpg";
  before = !photo.m_thumbnails.empty() && Exists(before) ? UrlPath(RelativeTo(here, before)) : "";
  // Thumbnail names do not depend on a photo's outcome, so a file may already lie there from
  // another run. The after picture is therefore shown for finished photos alone, and the before
  // picture for any status.
  const bool done = photo.m_status == PhotoStatus::kOk || photo.m_status == PhotoStatus::kSkipped;
  after =
      done && !photo.m_thumbnails.empty() && Exists(after) ? UrlPath(RelativeTo(here, after)) : "";
  // A neutral can be picked where the before picture can be traced back to
  // the photo's stored pixels.
  StoredShape shape;
  // `shape` is read from the file here and used below only when this is true; otherwise the card
  // gets neither the size attributes nor the "pick" action.
  const bool pickable = !before.empty() && ReadStoredShape(photo.m_thumbnails, &shape);

  const std::string status = StatusName(photo.m_status);
  std::string card = "<article class=\"card " + status + (why.empty() ? "" : " marked") +
                     "\" tabindex=\"0\" data-index=\"" + std::to_string(index) +
                     "\" data-input=\"" + Escaped(photo.m_relative) + "\" data-status=\"" + status +
                     "\" data-size=\"" + sizeText + "\"";
  if (pickable) {
    card += " data-width=\"" + std::to_string(shape.m_width) + "\" data-height=\"" +
            std::to_string(shape.m_height) + "\" data-orientation=\"" +
            std::to_string(shape.m_orientation) + "\"";
  }
  card += ">\n<div class=\"pics\">" +
          Picture(before, "before", pickable ? "pick" : "", "a click: this should be grey") +
          Picture(after, "after", "open", "a click: the large view") + "</div>\n";
  card += "<div class=\"name\"><a href=\"" + Escaped(input) + "\">" + Escaped(photo.m_relative) +
          "</a> <span class=\"badge " + status + "\">" + status + "</span></div>\n";
  if (!why.empty()) card += "<div class=\"why\">&#9873; " + why + "</div>\n";
  card += "<dl>";
  if (!photo.m_method.empty()) card += "<dt>method</dt><dd>" + Escaped(photo.m_method) + "</dd>";
  if (photo.m_estimate)
    card += "<dt>estimate</dt><dd>" + CorrectionHtml(*photo.m_estimate) + "</dd>";
  if (photo.m_applied) card += "<dt>applied</dt><dd>" + CorrectionHtml(*photo.m_applied) + "</dd>";
  if (photo.m_confidence) {
    char confidence[32];
    std::snprintf(confidence, sizeof confidence, "%.2f", *photo.m_confidence);
    card += std::string("<dt>confidence</dt><dd>") + confidence + "</dd>";
  }
  if (!output.empty()) {
    // The link target is percent-encoded, but its text is the plain relative path, which is easier
    // to read.
    card += "<dt>output</dt><dd><a href=\"" + Escaped(output) + "\">" +
            Escaped(RelativeTo(here, photo.m_outputPath)) + "</a></dd>";
  }
  card += "</dl>\n";
  if (!photo.m_message.empty()) {
    card += "<div class=\"message\">" + Escaped(photo.m_message) + "</div>\n";
  }
  // The slider's upper end is written out here, while ParseStrength checks against kMostStrength.
  // Change the two together, or the page may offer strengths that ReadDecisions turns down.
  card +=
      "<div class=\"decide\"><label><input type=\"checkbox\" data-action=\"reject\"> "
      "reject</label> <label>strength <input type=\"range\" data-action=\"strength\" min=\"0\" "
      "max=\"1.5\" step=\"0.05\" value=\"1\"><output>1.00</output></label> "
      "<span class=\"picked\"></span></div>\n</article>\n";
  return card;
}

}  // namespace

// The size of the channel furthest from no change, in units of the limits MarkReason uses: 1 is at
// a limit, and an offset of half kLargeOffset gives 0.5.
double CorrectionSize(const Correction& correction) {
  double size = 0;
  for (const double value : correction.m_values) {
    double part = 0;
    if (!correction.m_gains) {
      part = std::fabs(value) / kLargeOffset;
    } else if (value > 0) {
      // Logarithms treat gains as ratios: a gain of 1 gives 0, and kLargeGain and kSmallGain each
      // give 1. With one limit above 1 and the other below it, the quotient for the wrong side is
      // negative, so max picks the right one. A gain of zero or less has no logarithm and keeps
      // the part at 0.
      part =
          std::max(std::log(value) / std::log(kLargeGain), std::log(value) / std::log(kSmallGain));
    }
    size = std::max(size, part);
  }
  return size;
}

// Empty means not marked, which the card and the count of marked photos both go by. Both reasons
// together read "large correction, low confidence".
std::string MarkReason(const SheetPhoto& photo) {
  std::string reason;
  const std::optional<Correction>& correction =
      photo.m_applied ? photo.m_applied : photo.m_estimate;
  if (correction) {
    bool large = false;
    for (const double value : correction->m_values) {
      // Strict comparisons: a value exactly at a limit is not marked, and one channel beyond it is
      // enough.
      large = large || (correction->m_gains ? value > kLargeGain || value < kSmallGain
                                            : std::fabs(value) > kLargeOffset);
    }
    if (large) reason = "large correction";
  }
  if (photo.m_confidence && *photo.m_confidence < kLowConfidence) {
    reason += reason.empty() ? "low confidence" : ", low confidence";
  }
  return reason;
}

std::string ThumbnailFolder(const std::string& page) {
  const std::size_t slash = page.rfind('/');
  const std::size_t dot = page.rfind('.');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // The dot has to come after the first character of the file name. "/out/sheet.html" gives
  // "/out/sheet_files", but the dot in "/a.b/sheet" belongs to a folder and the one in
  // "/out/.sheet" starts a hidden name, so both keep their full path.
  const std::string stem = dot != std::string::npos && dot > base ? page.substr(0, dot) : page;
  return stem + "_files";
}

std::string ThumbnailPrefix(const std::string& folder, const std::string& relative) {
  char name[24];
  // Hashing the whole relative path gives a flat name of 16 hex digits, so photos in subfolders
  // need no subfolders here. The same path gives the same prefix each time.
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(Fnv1a64(relative)));
  return folder + "/" + name;
}

bool WriteContactSheet(const std::string& page, const std::vector<SheetPhoto>& photos,
                       unsigned int size, std::string* error) {
  const std::string here = Directory(page);
  std::map<PhotoStatus, std::size_t> counts;
  std::size_t marked = 0;
  std::string cards;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    ++counts[photos[i].m_status];
    marked += MarkReason(photos[i]).empty() ? 0 : 1;
    cards += Card(photos[i], i, here);
  }

  // Each card shows the before and after picture side by side, each in a
  // square of half the thumbnails' long side: sharp on a screen of two
  // device pixels a pixel, and several photos a row on any.
  const unsigned int box = (size + 1) / 2;
  // Printed from the constants MarkReason compares with, so the explanation on the page follows
  // when they change.
  char limits[256];
  std::snprintf(limits, sizeof limits,
                "an offset beyond &plusmn;%d, a gain above %.2g or below %.2g, or a confidence "
                "below %.2g",
                kLargeOffset, kLargeGain, kSmallGain, kLowConfidence);
  std::string summary, statuses;
  for (const PhotoStatus status : kPhotoStatuses) {
    statuses += std::string(statuses.empty() ? "" : ",") + "\"" + StatusName(status) + "\"";
    // Comes after the name was added to `statuses`: the script gets the full list in the order of
    // kPhotoStatuses, while the summary leaves out statuses without photos.
    if (counts[status] == 0) continue;
    summary += (summary.empty() ? "" : " &middot; ") + std::to_string(counts[status]) + " " +
               StatusName(status);
  }
  summary += " &middot; " + std::to_string(marked) + " marked";

  // The script stands last in the body, so the cards, the controls and the list of statuses are
  // already in the document when it runs.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>kivbalance: " +
      std::to_string(photos.size()) +
      " photos</title>\n<style>:root { --box: " + std::to_string(box) + "px; }\n" + kSheetStyle +
      "</style>\n</head>\n<body>\n<header>\n<h1>" + std::to_string(photos.size()) +
      " photos</h1>\n<p>" + summary + "</p>\n" + "<p>&#9873; Marked: " + limits +
      ". Look at these first: an estimate of the light goes wrong most often on a picture "
      "that one colour fills, whose own colour it takes for a cast.</p>\n"
      "<p>Keep each photo (the default), reject it (its output is then the input, unchanged), "
      "weaken or strengthen its correction, or click its before picture where it should be "
      "grey; a click on the after picture, or Enter, shows it large. Save the decisions and run "
      "kivbalance again with <code>--decisions FILE</code>.</p>\n"
      "<div class=\"controls\">\n"
      "<label>Sort by <select id=\"sort\"><option value=\"name\">file name</option>"
      "<option value=\"size\">size of correction</option>"
      "<option value=\"status\">status</option></select></label>\n"
      "<label>Show <select id=\"filter\"><option value=\"all\">all photos</option>"
      "<option value=\"marked\">marked</option>"
      "<option value=\"attention\">failures and marked</option></select></label>\n"
      "<span id=\"shown\"></span>\n<span id=\"decided\"></span>\n"
      "<button type=\"button\" data-action=\"save\">Save decisions</button>\n</div>\n"
      "</header>\n<main id=\"photos\">\n" +
      cards + "</main>\n<script type=\"application/json\" id=\"statuses\">[" + statuses +
      "]</script>\n<script>\n" + kSheetScript + "</script>\n</body>\n</html>\n";
  return WriteFileAtomically(page, html, error);
}

}  // namespace kiv
