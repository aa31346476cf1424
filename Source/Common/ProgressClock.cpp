/*
 * Returns Boost's current UTC time, which outProgress subtracts to measure elapsed seconds.
 */
#include "ProgressClock.h"

#include <boost/thread/thread_time.hpp>

namespace kiv {
boost::posix_time::ptime ProgressClock() { return boost::get_system_time(); }
}  // namespace kiv
