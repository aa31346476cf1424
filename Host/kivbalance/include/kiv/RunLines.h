// The lines a person reads of a run: one per photo on standard output
// ("ok REL -> OUT (R, G, B)"), and the closing line after Ctrl-C.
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
std::string PhotoLine(const Photo& photo, const ReportRow& row, bool verbose);

// After Ctrl-C: how many of the run's `photos` were balanced, skipped,
// failed and cancelled (`rows`), how many did not start, where the report
// and the sheet are, and how to go on.
std::string StoppedLine(const BalanceOptions& options, const std::vector<ReportRow>& rows,
                        std::size_t photos);

}  // namespace kiv

#endif
