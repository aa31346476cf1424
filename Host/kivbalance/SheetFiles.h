// The contact sheet's style sheet and script, the files sheet/review.css and
// sheet/review.js built into the program (embed.cmake): the page needs no
// file but its own and its thumbnails.
#ifndef KIV_KIVBALANCE_SHEETFILES_H
#define KIV_KIVBALANCE_SHEETFILES_H

namespace kiv {

extern const char kSheetStyle[];
extern const char kSheetScript[];

}  // namespace kiv

#endif
