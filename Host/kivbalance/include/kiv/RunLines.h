// The lines a person reads of a run: one per photo on standard output
// ("ok REL -> OUT (R, G, B)"), and the closing line of a finished run or
// of one stopped by Ctrl-C.
#ifndef KIV_KIVBALANCE_RUNLINES_H
#define KIV_KIVBALANCE_RUNLINES_H

#include <cstddef>
#include <string>
#include <vector>

#include <kiv/Options.h>
#include <kiv/Photos.h>
#include <kiv/Report.h>

namespace kiv {

// The line of `photo`, whose row says what became of it: its correction,
// or the reason of a failure; `verbose` adds the estimate and the seconds.
// A photo marked by the sheet's rule says why at the end of its ok line.
std::string PhotoLine(const Photo& photo, const ReportRow& row, bool verbose);

// After Ctrl-C: how many of the run's `photos` were balanced, skipped,
// failed and cancelled (`rows`), how many did not start, where the report
// and the sheet are, and how to go on.
std::string StoppedLine(const BalanceOptions& options, const std::vector<ReportRow>& rows,
                        std::size_t photos);

// The closing line of a finished run: how many of its photos were balanced
// (estimated, with --estimate-only), skipped and failed.
std::string SummaryLine(const BalanceOptions& options, const std::vector<ReportRow>& rows);

// Why a run has nothing to do: the inputs looked in and the kinds looked for.
std::string NoPhotosLine(const BalanceOptions& options);

}  // namespace kiv

#endif
