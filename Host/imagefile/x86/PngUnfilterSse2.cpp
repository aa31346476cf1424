// The SSE2 path of PngUnfilter.h.
#include <emmintrin.h>

#include <cstddef>

#include "PngUnfilter.h"

namespace kiv {

namespace {

// Sub, Average and Paeth a pixel at a time, its bytes side by side in
// 16-bit lanes: each pixel needs the one on its left, but its bytes do not
// need each other. A pixel of nothing on the left (a and c zero) gives what
// the plain way gives the first pixel. Eight bytes are read and written at
// each pixel, whatever its size: the rows have kRowSlack bytes after them,
// and what lands past a pixel is written over by the next one or lies in
// the slack.
inline __m128i LoadPixel(const unsigned char* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

inline void StorePixel(__m128i pixel, unsigned char* p) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(pixel, pixel));
}

inline __m128i Absolute(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <unsigned int kType, std::size_t kStep>
void UnfilterPixels(const unsigned char* filtered, const unsigned char* previous, std::size_t bytes,
                    unsigned char* row) {
  const __m128i low = _mm_set1_epi16(0xff);
  __m128i a = _mm_setzero_si128(), c = a;
  for (std::size_t i = 0; i < bytes; i += kStep) {
    const __m128i d = LoadPixel(filtered + i);
    __m128i predicted = a;
    if (kType == 3) {
      predicted = _mm_srli_epi16(_mm_add_epi16(a, LoadPixel(previous + i)), 1);
    } else if (kType == 4) {
      const __m128i b = LoadPixel(previous + i);
      const __m128i towardB = _mm_sub_epi16(b, c), towardA = _mm_sub_epi16(a, c);
      const __m128i pa = Absolute(towardB), pb = Absolute(towardA);
      const __m128i pc = Absolute(_mm_add_epi16(towardB, towardA));
      const __m128i least = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
      predicted = Select(_mm_cmpeq_epi16(least, pa), a, Select(_mm_cmpeq_epi16(least, pb), b, c));
      c = b;
    }
    a = _mm_and_si128(_mm_add_epi16(d, predicted), low);
    StorePixel(a, row + i);
  }
}

template <std::size_t kStep>
bool UnfilterStep(unsigned int type, const unsigned char* filtered, const unsigned char* previous,
                  std::size_t bytes, unsigned char* row) {
  switch (type) {
    case 1: UnfilterPixels<1, kStep>(filtered, previous, bytes, row); return true;
    case 3: UnfilterPixels<3, kStep>(filtered, previous, bytes, row); return true;
    case 4: UnfilterPixels<4, kStep>(filtered, previous, bytes, row); return true;
    default: return UnfilterPlain(type, filtered, previous, bytes, kStep, row);
  }
}

}  // namespace

// Steps of other sizes go the plain way.
bool UnfilterSse2(unsigned int type, const unsigned char* filtered, const unsigned char* previous,
                  std::size_t bytes, std::size_t step, unsigned char* row) {
  switch (step) {
    case 1: return UnfilterStep<1>(type, filtered, previous, bytes, row);
    case 2: return UnfilterStep<2>(type, filtered, previous, bytes, row);
    case 3: return UnfilterStep<3>(type, filtered, previous, bytes, row);
    case 4: return UnfilterStep<4>(type, filtered, previous, bytes, row);
    case 6: return UnfilterStep<6>(type, filtered, previous, bytes, row);
    case 8: return UnfilterStep<8>(type, filtered, previous, bytes, row);
    default: return UnfilterPlain(type, filtered, previous, bytes, step, row);
  }
}

}  // namespace kiv
