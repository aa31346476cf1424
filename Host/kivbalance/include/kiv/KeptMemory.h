// Long-lived workers keep the memory of one photo for the next: the C
// library is told to take large blocks from the heap rather than map them
// afresh (mapped blocks go back to the system when freed, and the next
// photo faults its pages in again) and to keep up to a photo's peak when
// the blocks are freed, no more: the job count already counts that much
// for each worker.
#ifndef KIV_KIVBALANCE_KEPTMEMORY_H
#define KIV_KIVBALANCE_KEPTMEMORY_H

#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

// The NAME=VALUE entries a worker gets for that, given the peak of the
// largest photo; a GLIBC_TUNABLES of the user's own still has the last
// word.
std::vector<std::string> KeptMemoryEnvironment(std::uint64_t peak, const char* userTunables);

}  // namespace kiv

#endif
