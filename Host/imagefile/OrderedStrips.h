// Strips of a picture made on several threads and handed on in order, for
// the encoders that compress strips on every core. A strip is taken for
// making only while it is at most `ahead` past the one being handed on, so
// that finished strips waiting for their turn hold a bounded amount.
#ifndef KIV_IMAGEFILE_ORDEREDSTRIPS_H
#define KIV_IMAGEFILE_ORDEREDSTRIPS_H

#include <cstddef>
#include <functional>

namespace kiv {

// The threads an encoder uses when asked for `asked` (0: the environment
// variable KIV_THREADS when it is a positive integer, else the CPU count),
// 1 to 64.
unsigned int EncoderThreads(unsigned int asked);

struct OrderedStripsReport {
  unsigned int m_threads = 0;  // threads that made strips (0: the caller alone)
  // The most strips taken and not yet handed on at one time.
  std::size_t m_mostAhead = 0;
};

// make(s) for each strip s of `count` on up to `threads` threads, and
// take(s) on the calling thread in the order of s, each after its make(s).
// Either returning false stops the run: no strip is made after it, and
// Run returns false. When no thread can be started the caller makes each
// strip itself before taking it.
bool RunOrderedStrips(std::size_t count, unsigned int threads, std::size_t ahead,
                      const std::function<bool(std::size_t)>& make,
                      const std::function<bool(std::size_t)>& take, OrderedStripsReport* report);

}  // namespace kiv

#endif
