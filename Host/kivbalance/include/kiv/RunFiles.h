// What a run leaves besides its photos, written once it ends (also after
// Ctrl-C): the report, the contact sheet and the record of the outputs.
#ifndef KIV_KIVBALANCE_RUNFILES_H
#define KIV_KIVBALANCE_RUNFILES_H

#include <string>
#include <vector>

#include <kiv/ContactSheet.h>
#include <kiv/Options.h>
#include <kiv/Photos.h>
#include <kiv/Report.h>

namespace kiv {

// The sheet's entries for the rows of `photos` (each row's input is one
// of them), with their thumbnails in `folder`.
std::vector<SheetPhoto> SheetPhotos(const std::vector<ReportRow>& rows,
                                    const std::vector<Photo>& photos, const std::string& folder);

// Writes the report (with --report), the sheet at `sheet` (absolute; empty:
// none) and the record of the outputs written; each file that cannot be
// written is a message in `errors`, the others are still written.
void WriteRunFiles(const BalanceOptions& options, const std::string& sheet,
                   const std::vector<Photo>& photos, const std::vector<ReportRow>& rows,
                   std::vector<std::string>* errors);

}  // namespace kiv

#endif
