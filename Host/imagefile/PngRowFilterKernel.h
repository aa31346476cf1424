// The row filter written once over a vector type, for the kernels of
// PngRowFilter.cpp; each file that includes it compiles it for its own
// instruction set, so everything here has internal linkage.
#ifndef KIV_IMAGEFILE_PNGROWFILTERKERNEL_H
#define KIV_IMAGEFILE_PNGROWFILTERKERNEL_H

#include <cstddef>
#include <cstdint>

namespace kiv {
namespace {

const std::size_t kPixelBytes = 3;
const int kFilterTypes = 5;

inline unsigned Magnitude(unsigned char v) { return v < 128 ? v : 256u - v; }

inline int PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Byte `i` of the row under filter `type`.
inline unsigned char FilteredByte(int type, const unsigned char* x, const unsigned char* b,
                                  std::size_t i) {
  const int a = i >= kPixelBytes ? x[i - kPixelBytes] : 0;
  const int c = i >= kPixelBytes ? b[i - kPixelBytes] : 0;
  int predicted = 0;
  switch (type) {
    case 1: predicted = a; break;
    case 2: predicted = b[i]; break;
    case 3: predicted = (a + b[i]) >> 1; break;
    case 4: predicted = PaethPredictor(a, b[i], c); break;
    default: break;
  }
  return static_cast<unsigned char>(x[i] - predicted);
}

void AddSumsPlain(const unsigned char* x, const unsigned char* b, std::size_t from, std::size_t to,
                  std::uint64_t sums[kFilterTypes]) {
  for (std::size_t i = from; i < to; ++i)
    for (int type = 0; type < kFilterTypes; ++type)
      sums[type] += Magnitude(FilteredByte(type, x, b, i));
}

void WritePlain(int type, const unsigned char* x, const unsigned char* b, std::size_t from,
                std::size_t to, unsigned char* out) {
  for (std::size_t i = from; i < to; ++i) out[i] = FilteredByte(type, x, b, i);
}

int Smallest(const std::uint64_t sums[kFilterTypes]) {
  int best = 0;
  for (int type = 1; type < kFilterTypes; ++type)
    if (sums[type] < sums[best]) best = type;
  return best;
}

// The five filtered vectors of the bytes `x` with their left neighbours
// `a`, the bytes above `b` and above-left `c`. V is one of the vector kinds
// of the including file.
template <class V>
inline void FilterVectors(typename V::T x, typename V::T a, typename V::T b, typename V::T c,
                          typename V::T f[kFilterTypes]) {
  typedef typename V::T T;
  // floor((a + b) / 2): the rounding-up average less the odd bit.
  const T average = V::Sub(V::Avg(a, b), V::And(V::Xor(a, b), V::Ones()));
  // Paeth's distances: pa = |b - c|, pb = |a - c|, and pc = |(b - c) + (a - c)|,
  // which is pa + pb when both differences have one sign, else |pa - pb|. A
  // saturated pc still exceeds pa and pb, so the comparisons hold.
  const T pa = V::Sub(V::Max(b, c), V::Min(b, c));
  const T pb = V::Sub(V::Max(a, c), V::Min(a, c));
  const T bBelow = V::Eq(V::Min(b, c), b);  // b <= c
  const T aBelow = V::Eq(V::Min(a, c), a);  // a <= c
  const T sameSign = V::Eq(bBelow, aBelow);
  const T pc = V::Or(V::And(sameSign, V::AddSaturated(pa, pb)),
                     V::AndNot(sameSign, V::Sub(V::Max(pa, pb), V::Min(pa, pb))));
  const T useA = V::And(V::Eq(V::Min(pa, pb), pa), V::Eq(V::Min(pa, pc), pa));
  const T useB = V::Eq(V::Min(pb, pc), pb);
  const T bOrC = V::Or(V::And(useB, b), V::AndNot(useB, c));
  const T paeth = V::Or(V::And(useA, a), V::AndNot(useA, bOrC));
  f[0] = x;
  f[1] = V::Sub(x, a);
  f[2] = V::Sub(x, b);
  f[3] = V::Sub(x, average);
  f[4] = V::Sub(x, paeth);
}

// Sums every filter first, then writes the winner: the first pixel and the
// bytes after the last whole vector a byte at a time.
template <class V>
int FilterRowVectors(const unsigned char* x, const unsigned char* b, std::size_t n,
                     unsigned char* out) {
  typedef typename V::T T;
  std::uint64_t sums[kFilterTypes] = {0, 0, 0, 0, 0};
  const std::size_t head = n < kPixelBytes ? n : kPixelBytes;
  AddSumsPlain(x, b, 0, head, sums);
  T totals[kFilterTypes];
  for (T& total : totals) total = V::Zero();
  std::size_t i = head;
  for (; i + V::kBytes <= n; i += V::kBytes) {
    T f[kFilterTypes];
    FilterVectors<V>(V::Load(x + i), V::Load(x + i - kPixelBytes), V::Load(b + i),
                     V::Load(b + i - kPixelBytes), f);
    for (int type = 0; type < kFilterTypes; ++type)
      totals[type] = V::AddMagnitudes(totals[type], f[type]);
  }
  for (int type = 0; type < kFilterTypes; ++type) sums[type] += V::Total(totals[type]);
  AddSumsPlain(x, b, i, n, sums);
  const int best = Smallest(sums);
  out[0] = static_cast<unsigned char>(best);
  unsigned char* filtered = out + 1;
  WritePlain(best, x, b, 0, head, filtered);
  std::size_t j = head;
  for (; j + V::kBytes <= n; j += V::kBytes) {
    T f[kFilterTypes];
    FilterVectors<V>(V::Load(x + j), V::Load(x + j - kPixelBytes), V::Load(b + j),
                     V::Load(b + j - kPixelBytes), f);
    V::Store(filtered + j, f[best]);
  }
  WritePlain(best, x, b, j, n, filtered);
  return best;
}

}  // namespace
}  // namespace kiv

#endif
