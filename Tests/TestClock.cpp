/*
 * Keeps one settable time, starting at 1 January 2026: ProgressClock returns it and AdvanceClock
 * moves it on.
 */
#include "TestClock.h"

#include "ProgressClock.h"

namespace {
boost::posix_time::ptime now(boost::gregorian::date(2026, 1, 1));
}

namespace kiv {
boost::posix_time::ptime ProgressClock() { return now; }
}  // namespace kiv

namespace kivtest {
void AdvanceClock(boost::posix_time::time_duration step) { now += step; }
}  // namespace kivtest
