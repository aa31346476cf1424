// A progress clock that tests set by hand, linked in place of the wall clock.
#ifndef KIV_TESTS_TESTCLOCK_H
#define KIV_TESTS_TESTCLOCK_H

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kivtest {
void AdvanceClock(boost::posix_time::time_duration step);
}

#endif
