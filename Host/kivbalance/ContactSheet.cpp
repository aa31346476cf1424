#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <kiv/ContactSheet.h>
#include <kiv/ShardHash.h>
#include <kiv/TextFile.h>

namespace kiv {

namespace {

const char kStyle[] = R"(
:root { color-scheme: light dark; --line: #d8d8d8; --dim: #666; --mark: #c2410c;
  --fail: #b91c1c; --ok: #15803d; --paper: #fff; --shade: #f4f4f2; }
@media (prefers-color-scheme: dark) { :root { --line: #3a3a3a; --dim: #aaa; --mark: #fb923c;
  --fail: #f87171; --ok: #4ade80; --paper: #1c1c1c; --shade: #262626; } }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; background: var(--shade); }
header { position: sticky; top: 0; z-index: 1; background: var(--paper);
  border-bottom: 1px solid var(--line); padding: 10px 16px; }
h1 { font-size: 18px; margin: 0 0 4px; }
header p { margin: 2px 0; color: var(--dim); }
.controls { margin-top: 6px; display: flex; gap: 16px; align-items: center; flex-wrap: wrap; }
select { font: inherit; }
#photos { margin: 12px 16px; background: var(--paper); width: max-content;
  min-width: min(100% - 32px, 60em); }
.head, .row { display: flex; gap: 12px; padding: 8px 12px; border-bottom: 1px solid var(--line); }
.head { font-weight: 600; color: var(--dim); padding-top: 6px; padding-bottom: 6px; }
.head span:nth-child(-n+2) { width: var(--box); flex: none; }
/* Rows out of view are not laid out nor painted: 10,000 of them stay quick. */
.row { content-visibility: auto; contain-intrinsic-size: auto calc(var(--box) + 17px); }
.row.marked { box-shadow: inset 4px 0 var(--mark); }
.row.failed { box-shadow: inset 4px 0 var(--fail); }
.pic { flex: none; width: var(--box); height: var(--box); display: flex; align-items: center;
  justify-content: center; background: var(--shade); }
.pic a { display: contents; }
.pic img { max-width: 100%; max-height: 100%; }
.none { color: var(--dim); font-size: 12px; }
.info { min-width: 18em; }
.name { font-weight: 600; word-break: break-all; }
.name a { color: inherit; }
dl { display: grid; grid-template-columns: 6.5em auto; justify-content: start; gap: 0 10px;
  margin: 6px 0; }
.c0 { color: #dc2626; } .c1 { color: #16a34a; } .c2 { color: #2563eb; }
dt { color: var(--dim); } dd { margin: 0; font-variant-numeric: tabular-nums; }
.badge { display: inline-block; padding: 0 8px; border-radius: 9px; font-size: 12px;
  font-weight: 400; margin-left: 6px;
  border: 1px solid currentColor; }
.badge.ok { color: var(--ok); } .badge.failed { color: var(--fail); }
.badge.skipped, .badge.cancelled { color: var(--dim); }
.why { color: var(--mark); font-weight: 600; }
.message { color: var(--fail); max-width: 40em; }
.show-failed .row:not(.failed), .show-marked .row:not(.marked),
.show-attention .row:not(.failed):not(.marked) { display: none; }
)";

const char kScript[] = R"(
(function () {
  var table = document.getElementById("photos");
  var rows = Array.prototype.slice.call(table.querySelectorAll(".row"));
  var sort = document.getElementById("sort"), filter = document.getElementById("filter");
  var shown = document.getElementById("shown");
  var rank = { failed: 0, cancelled: 1, skipped: 2, ok: 3 };
  function index(r) { return +r.getAttribute("data-index"); }
  var orders = {
    name: function (a, b) { return index(a) - index(b); },
    size: function (a, b) {
      return (+b.getAttribute("data-size")) - (+a.getAttribute("data-size")) || index(a) - index(b);
    },
    status: function (a, b) {
      return rank[a.getAttribute("data-status")] - rank[b.getAttribute("data-status")] ||
        index(a) - index(b);
    }
  };
  var keeps = {
    all: function () { return true; },
    failed: function (r) { return r.classList.contains("failed"); },
    marked: function (r) { return r.classList.contains("marked"); },
    attention: function (r) { return keeps.failed(r) || keeps.marked(r); }
  };
  function show() {
    var keep = keeps[filter.value], count = 0;
    for (var i = 0; i < rows.length; ++i) if (keep(rows[i])) ++count;
    table.className = "show-" + filter.value;
    shown.textContent = count + " of " + rows.length + " shown";
  }
  sort.onchange = function () {
    var sorted = rows.slice().sort(orders[sort.value]), part = document.createDocumentFragment();
    for (var i = 0; i < sorted.length; ++i) part.appendChild(sorted[i]);
    table.appendChild(part);
  };
  filter.onchange = show;
  // The rows come in name order; a browser may bring back another choice.
  if (sort.value !== "name") sort.onchange();
  show();
})();
)";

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

std::string Directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `target` (absolute) as seen from the folder `from` (absolute).
std::string RelativeTo(const std::string& from, const std::string& target) {
  const std::string base = from == "/" ? "/" : from + "/";
  std::size_t common = 0;
  for (std::size_t i = 0; i < base.size() && i < target.size() && base[i] == target[i]; ++i) {
    if (base[i] == '/') common = i + 1;
  }
  std::string up;
  for (std::size_t i = common; i < base.size(); ++i) {
    if (base[i] == '/') up += "../";
  }
  return up + target.substr(common);
}

bool Exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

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

std::string Picture(const std::string& source, const std::string& link, const char* label) {
  if (source.empty())
    return "<div class=\"pic\"><span class=\"none\">no " + std::string(label) + "</span></div>";
  std::string out = "<div class=\"pic\">";
  if (!link.empty()) out += "<a href=\"" + Escaped(link) + "\">";
  out += "<img loading=\"lazy\" decoding=\"async\" alt=\"" + std::string(label) + "\" src=\"" +
         Escaped(source) + "\">";
  if (!link.empty()) out += "</a>";
  return out + "</div>";
}

}  // namespace

double CorrectionSize(const Correction& correction) {
  double size = 0;
  for (const double value : correction.m_values) {
    double part = 0;
    if (!correction.m_gains) {
      part = std::fabs(value) / kLargeOffset;
    } else if (value > 0) {
      part =
          std::max(std::log(value) / std::log(kLargeGain), std::log(value) / std::log(kSmallGain));
    }
    size = std::max(size, part);
  }
  return size;
}

std::string MarkReason(const SheetPhoto& photo) {
  std::string reason;
  const std::optional<Correction>& correction =
      photo.m_applied ? photo.m_applied : photo.m_estimate;
  if (correction) {
    bool large = false;
    for (const double value : correction->m_values) {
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
  const std::string stem = dot != std::string::npos && dot > base ? page.substr(0, dot) : page;
  return stem + "_files";
}

std::string ThumbnailPrefix(const std::string& folder, const std::string& relative) {
  char name[24];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(Fnv1a64(relative)));
  return folder + "/" + name;
}

bool WriteContactSheet(const std::string& page, const std::vector<SheetPhoto>& photos,
                       unsigned int size, std::string* error) {
  const std::string here = Directory(page);
  std::map<PhotoStatus, std::size_t> counts;
  std::size_t marked = 0;
  std::string rows;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const SheetPhoto& photo = photos[i];
    ++counts[photo.m_status];
    const std::string why = MarkReason(photo);
    marked += why.empty() ? 0 : 1;
    const std::optional<Correction>& shown = photo.m_applied ? photo.m_applied : photo.m_estimate;
    char sizeText[32];
    std::snprintf(sizeText, sizeof sizeText, "%.4f", shown ? CorrectionSize(*shown) : 0.0);

    const std::string input = UrlPath(RelativeTo(here, photo.m_inputPath));
    const std::string output =
        photo.m_outputPath.empty() ? "" : UrlPath(RelativeTo(here, photo.m_outputPath));
    std::string before = photo.m_thumbnails + "-before.jpg";
    std::string after = photo.m_thumbnails + "-after.jpg";
    before = !photo.m_thumbnails.empty() && Exists(before) ? UrlPath(RelativeTo(here, before)) : "";
    const bool done = photo.m_status == PhotoStatus::kOk || photo.m_status == PhotoStatus::kSkipped;
    after = done && !photo.m_thumbnails.empty() && Exists(after) ? UrlPath(RelativeTo(here, after))
                                                                 : "";

    const std::string status = StatusName(photo.m_status);
    std::string classes = status;
    if (!why.empty()) classes += " marked";
    rows += "<div class=\"row " + classes + "\" data-index=\"" + std::to_string(i) +
            "\" data-status=\"" + status + "\" data-size=\"" + sizeText + "\" data-name=\"" +
            Escaped(photo.m_relative) + "\">";
    rows += Picture(before, input, "before") + Picture(after, output, "after");
    rows += "<div class=\"info\"><div class=\"name\"><a href=\"" + Escaped(input) + "\">" +
            Escaped(photo.m_relative) + "</a> <span class=\"badge " + status + "\">" + status +
            "</span></div>";
    if (!why.empty()) rows += "<div class=\"why\">&#9873; " + why + "</div>";
    rows += "<dl>";
    if (!photo.m_method.empty()) rows += "<dt>method</dt><dd>" + Escaped(photo.m_method) + "</dd>";
    if (photo.m_estimate)
      rows += "<dt>estimate</dt><dd>" + CorrectionHtml(*photo.m_estimate) + "</dd>";
    if (photo.m_applied)
      rows += "<dt>applied</dt><dd>" + CorrectionHtml(*photo.m_applied) + "</dd>";
    if (photo.m_confidence) {
      char confidence[32];
      std::snprintf(confidence, sizeof confidence, "%.2f", *photo.m_confidence);
      rows += std::string("<dt>confidence</dt><dd>") + confidence + "</dd>";
    }
    if (!output.empty()) {
      rows += "<dt>output</dt><dd><a href=\"" + Escaped(output) + "\">" +
              Escaped(RelativeTo(here, photo.m_outputPath)) + "</a></dd>";
    }
    rows += "</dl>";
    if (!photo.m_message.empty()) {
      rows += "<div class=\"message\">" + Escaped(photo.m_message) + "</div>";
    }
    rows += "</div></div>\n";
  }

  const unsigned int box = std::min(size, 240u);
  char limits[256];
  std::snprintf(limits, sizeof limits,
                "an offset beyond &plusmn;%d, a gain above %.2g or below %.2g, or a confidence "
                "below %.2g",
                kLargeOffset, kLargeGain, kSmallGain, kLowConfidence);
  std::string summary, statuses;
  for (const PhotoStatus status : kPhotoStatuses) {
    statuses += std::string(statuses.empty() ? "" : ",") + "\"" + StatusName(status) + "\"";
    if (counts[status] == 0) continue;
    summary += (summary.empty() ? "" : " &middot; ") + std::to_string(counts[status]) + " " +
               StatusName(status);
  }
  summary += " &middot; " + std::to_string(marked) + " marked";

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>kivbalance: " +
      std::to_string(photos.size()) +
      " photos</title>\n<style>:root { --box: " + std::to_string(box) + "px; }" + kStyle +
      "</style>\n</head>\n<body>\n<header>\n<h1>" + std::to_string(photos.size()) +
      " photos</h1>\n<p>" + summary + "</p>\n" + "<p>&#9873; Marked: " + limits +
      ". Look at these first: an estimate of the light goes wrong most often on a picture "
      "that one colour fills, whose own colour it takes for a cast.</p>\n"
      "<div class=\"controls\">\n"
      "<label>Sort by <select id=\"sort\"><option value=\"name\">file name</option>"
      "<option value=\"size\">size of correction</option>"
      "<option value=\"status\">status</option></select></label>\n"
      "<label>Show <select id=\"filter\"><option value=\"all\">all photos</option>"
      "<option value=\"failed\">failures</option><option value=\"marked\">marked</option>"
      "<option value=\"attention\">failures and marked</option></select></label>\n"
      "<span id=\"shown\"></span>\n</div>\n</header>\n"
      "<div id=\"photos\">\n<div class=\"head\"><span>before</span><span>after</span>"
      "<span>photo</span></div>\n" +
      rows + "</div>\n<script type=\"application/json\" id=\"statuses\">[" + statuses +
      "]</script>\n<script>" + kScript + "</script>\n</body>\n</html>\n";
  return WriteFileAtomically(page, html, error);
}

}  // namespace kiv
