// The wall clock that throttles progress messages. The plug-in reads
// Boost's system time; tests link a clock of their own in its place.
#ifndef KIV_PROGRESSCLOCK_H
#define KIV_PROGRESSCLOCK_H

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kiv {
boost::posix_time::ptime ProgressClock();
}

#endif
