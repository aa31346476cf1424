// The AVX2 kernels of ChannelSums.h, integer sums that give the float
// sums' bits.
// A running float sum of bytes is always a whole number, which makes its
// rounding predictable:
// - below 2^24 every sum is exact, so an integer sum gives the same value;
// - in [2^(23+k), 2^(24+k)), k = 1..8, sums are multiples of 2^k. Write the
//   sum as m 2^k and a byte as q 2^k + r: the addition gives m + q, plus 1
//   when r is more than half a step (2^(k-1)); on a tie it rounds to the even
//   one of m + q and m + q + 1, so a tie adds 1 exactly when m + q is odd;
// - from 2^32 on half a step exceeds 255 and a byte changes nothing.
// Only the ties depend on the order. After a tie m is even; between ties its
// parity flips with every odd increment. With X the running XOR of those
// parities (seeded with the parity of m), a tie rounds up exactly when X at
// the tie differs from X at the tie before it (or is 1 for the first tie),
// which a block of 64 bytes settles with a few mask operations. Blocks that
// could leave the range they start in are added one float at a time.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "ChannelSums.h"

namespace kiv {

namespace {

const std::uint32_t kExactLimit = 1u << 24;
const float kNoChangeFrom = 4294967296.0f;

enum class Mode { kInteger, kRounded, kFloat, kUnchanged };

// Where a sum stands for a block of `n` more bytes: integer sums stay
// exact, the rounded emulation stays within one range, or neither.
struct SumState {
  Mode mode;
  unsigned k;
  std::uint32_t m;
};

inline std::uint32_t BitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float FloatOf(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline SumState Classify(float sum, unsigned n) {
  if (sum >= kNoChangeFrom) return {Mode::kUnchanged, 0, 0};
  if (sum < static_cast<float>(kExactLimit)) {
    const std::uint32_t whole = static_cast<std::uint32_t>(sum);
    return {whole + 255u * n <= kExactLimit ? Mode::kInteger : Mode::kFloat, 0, whole};
  }
  const std::uint32_t bits = BitsOf(sum);
  const unsigned k = (bits >> 23) - 150;
  const std::uint32_t m = (bits & 0x7FFFFFu) | 0x800000u;
  const std::uint32_t most = n * ((255u >> k) + 1);
  return {m + most < kExactLimit ? Mode::kRounded : Mode::kFloat, k, m};
}

inline float RoundedSum(unsigned k, std::uint32_t m) {
  return FloatOf(((k + 150u) << 23) | (m & 0x7FFFFFu));
}

inline std::uint64_t PrefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Bit i: the bit of `values` at the last set bit of `marks` at or before i,
// 0 before the first mark.
inline std::uint64_t FillFromMarks(std::uint64_t values, std::uint64_t marks) {
  values &= marks;
  for (unsigned shift = 1; shift < 64; shift <<= 1) {
    values |= (values << shift) & ~marks;
    marks |= marks << shift;
  }
  return values;
}

// Round-ups of the ties in a block: `parity` holds, bit by bit, the parity
// of each increment (for a tie, of q), `ties` the bytes whose remainder is
// exactly half a step, `odd` the parity of m before the block.
inline std::uint32_t TieRoundUps(std::uint32_t odd, std::uint64_t parity, std::uint64_t ties) {
  const std::uint64_t x = PrefixXor(parity) ^ (std::uint64_t(0) - odd);
  return static_cast<std::uint32_t>(
      __builtin_popcountll((x ^ (FillFromMarks(x, ties) << 1)) & ties));
}

inline void AddFloats(const unsigned char* bytes, std::size_t count, std::size_t step, float* sum) {
  float s = *sum;
  for (std::size_t i = 0; i < count; ++i) s += static_cast<float>(bytes[i * step]);
  *sum = s;
}

// The same with PEXT: gather X at the ties and count its changes.
inline std::uint32_t TieRoundUpsPext(std::uint32_t odd, std::uint64_t parity, std::uint64_t ties) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(parity)),
                                               _mm_set1_epi32(-1), 0x00);
  const std::uint64_t x =
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(product)) ^ (std::uint64_t(0) - odd);
  const std::uint64_t atTies = _pext_u64(x, ties);
  return static_cast<std::uint32_t>(_mm_popcnt_u64(
      _bzhi_u64(atTies ^ (atTies << 1), static_cast<unsigned>(_mm_popcnt_u64(ties)))));
}

inline std::uint32_t SumOfBytes(__m256i v) {
  const __m256i sad = _mm256_sad_epu8(v, _mm256_setzero_si256());
  const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(sad), _mm256_extracti128_si256(sad, 1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(pair) +
                                    _mm_cvtsi128_si32(_mm_unpackhi_epi64(pair, pair)));
}

inline __m256i LoadPair(const unsigned char* low, const unsigned char* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Splits 32 pixels into one vector of 32 bytes per channel, in pixel order.
struct Splitter {
  unsigned bytesPerPixel;
  __m256i shuffle[3][3];
  __m256i shift[3];
  __m256i order;
};

void MakeSplitter(unsigned bytesPerPixel, const unsigned positions[3], Splitter* splitter) {
  splitter->bytesPerPixel = bytesPerPixel;
  for (unsigned c = 0; c < 3; ++c) {
    // 3-byte pixels: each 128-bit lane holds 16 pixels of 48 bytes, spread
    // over the lanes of three loads.
    alignas(32) unsigned char masks[3][32];
    std::memset(masks, 0x80, sizeof masks);
    for (unsigned i = 0; i < 16 && bytesPerPixel == 3; ++i) {
      const unsigned at = 3 * i + positions[c];
      masks[at / 16][i] = masks[at / 16][i + 16] = static_cast<unsigned char>(at % 16);
    }
    for (unsigned part = 0; part < 3; ++part)
      splitter->shuffle[c][part] = _mm256_load_si256(reinterpret_cast<const __m256i*>(masks[part]));
    splitter->shift[c] = _mm256_set1_epi32(static_cast<int>(8 * positions[c]));
  }
  splitter->order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
}

inline void Split(const Splitter& s, const unsigned char* p, __m256i channels[3]) {
  if (s.bytesPerPixel == 3) {
    const __m256i a = LoadPair(p, p + 48);
    const __m256i b = LoadPair(p + 16, p + 64);
    const __m256i c = LoadPair(p + 32, p + 80);
    for (unsigned k = 0; k < 3; ++k)
      channels[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, s.shuffle[k][0]),
                                                    _mm256_shuffle_epi8(b, s.shuffle[k][1])),
                                    _mm256_shuffle_epi8(c, s.shuffle[k][2]));
    return;
  }
  const __m256i byteMask = _mm256_set1_epi32(0xFF);
  __m256i v[4];
  for (unsigned i = 0; i < 4; ++i)
    v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
  for (unsigned k = 0; k < 3; ++k) {
    __m256i w[4];
    for (unsigned i = 0; i < 4; ++i)
      w[i] = _mm256_and_si256(_mm256_srlv_epi32(v[i], s.shift[k]), byteMask);
    const __m256i packed =
        _mm256_packus_epi16(_mm256_packus_epi32(w[0], w[1]), _mm256_packus_epi32(w[2], w[3]));
    channels[k] = _mm256_permutevar8x32_epi32(packed, s.order);
  }
}

// 32 bytes of a channel by themselves, for blocks where a sum may leave
// its range: as floats when it can, by the emulation when it cannot.
template <bool kPext>
void SlowBlock(__m256i v, float* sum) {
  const unsigned kBlock = 32;
  const SumState state = Classify(*sum, kBlock);
  if (state.mode == Mode::kUnchanged) return;
  if (state.mode == Mode::kInteger) {
    *sum = static_cast<float>(state.m + SumOfBytes(v));
    return;
  }
  alignas(32) unsigned char bytes[kBlock];
  _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), v);
  if (state.mode == Mode::kFloat) {
    AddFloats(bytes, kBlock, 1, sum);
    return;
  }
  const unsigned k = state.k, half = 1u << (k - 1), low = (1u << k) - 1;
  std::uint32_t increase = 0, parity = 0, ties = 0;
  for (unsigned i = 0; i < kBlock; ++i) {
    const unsigned step = (bytes[i] >> k) + ((bytes[i] & low) > half);
    increase += step;
    parity |= (step & 1u) << i;
    ties |= static_cast<std::uint32_t>((bytes[i] & low) == half) << i;
  }
  const std::uint32_t odd = state.m & 1u;
  increase += kPext ? TieRoundUpsPext(odd, parity, ties) : TieRoundUps(odd, parity, ties);
  *sum = RoundedSum(k, state.m + increase);
}

const unsigned kPixelsPerBlock = 64;
const std::size_t kPrefetchAhead = 4096;

// The constants of one channel for a run of blocks within one range. With
// w = v + 2^(k-1) - 1, the increment of a byte v is w >> k, its parity is
// bit k of w, and v is on a tie when the low k bits of w are all ones. The
// sum of w >> k is (sum of v + n (2^(k-1) - 1) - sum of the low bits) >> k.
// Integer sums are k = 0 without ties; a sum from 2^32 on is never read.
struct Lane {
  __m256i halfLess1;
  __m256i low;
  __m256i tieAt;
  __m256i aboveHalf;
  __m128i toTop;
  bool carry;  // k = 8: bit 8 of w is the carry, v above half a step
};

inline Lane MakeLane(const SumState& state) {
  Lane lane;
  const unsigned k = state.mode == Mode::kRounded ? state.k : 0;
  lane.carry = k == 8;
  lane.toTop = _mm_cvtsi32_si128(k >= 1 && k <= 7 ? static_cast<int>(7 - k) : 16);
  if (k != 0) {
    lane.halfLess1 = _mm256_set1_epi8(static_cast<char>((1u << (k - 1)) - 1));
    lane.low = _mm256_set1_epi8(static_cast<char>((1u << k) - 1));
    lane.tieAt = lane.low;
  } else {
    lane.halfLess1 = _mm256_setzero_si256();
    lane.low = _mm256_setzero_si256();
    lane.tieAt = _mm256_set1_epi8(static_cast<char>(0x80));
  }
  lane.aboveHalf = _mm256_set1_epi8(static_cast<char>(0x81));
  return lane;
}

// Running totals of one channel over a run: sum of v minus sum of the low
// bits of w in the vector, tie round-ups counted, the parity of m for the
// ties.
struct Tally {
  __m256i sum;
  std::uint64_t roundUps;
  std::uint32_t parity;
};

inline std::uint64_t Mask(__m256i first, __m256i second) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(first)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(second))) << 32;
}

inline __m256i ParityBits(const Lane& lane, __m256i v, __m256i w) {
  if (lane.carry) return _mm256_cmpeq_epi8(_mm256_max_epu8(v, lane.aboveHalf), v);
  return _mm256_sll_epi16(w, lane.toTop);
}

// 64 bytes of a channel, `first` before `second`.
template <bool kPext>
inline void AddBlock(const Lane& lane, __m256i first, __m256i second, Tally* tally) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i w0 = _mm256_add_epi8(first, lane.halfLess1);
  const __m256i w1 = _mm256_add_epi8(second, lane.halfLess1);
  const __m256i low0 = _mm256_and_si256(w0, lane.low);
  const __m256i low1 = _mm256_and_si256(w1, lane.low);
  const std::uint64_t ties =
      Mask(_mm256_cmpeq_epi8(low0, lane.tieAt), _mm256_cmpeq_epi8(low1, lane.tieAt));
  const std::uint64_t parity = Mask(ParityBits(lane, first, w0), ParityBits(lane, second, w1));
  // Without branches: ties come at random.
  const std::uint32_t roundUps = kPext ? TieRoundUpsPext(tally->parity, parity, ties)
                                       : TieRoundUps(tally->parity, parity, ties);
  const __m256i bytes =
      _mm256_add_epi64(_mm256_sad_epu8(first, zero), _mm256_sad_epu8(second, zero));
  const __m256i lows = _mm256_add_epi64(_mm256_sad_epu8(low0, zero), _mm256_sad_epu8(low1, zero));
  tally->sum = _mm256_add_epi64(tally->sum, _mm256_sub_epi64(bytes, lows));
  tally->roundUps += roundUps;
  tally->parity ^= (static_cast<std::uint32_t>(_mm_popcnt_u64(parity)) + roundUps) & 1u;
}

inline std::uint64_t Total(__m256i v) {
  const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(pair)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pair, pair)));
}

// Whole blocks that a sum in `state` can take without leaving its range.
inline std::size_t BlocksInRange(const SumState& state) {
  switch (state.mode) {
    case Mode::kInteger: return (kExactLimit - state.m) / (255 * kPixelsPerBlock);
    case Mode::kRounded:
      return (kExactLimit - 1 - state.m) / (kPixelsPerBlock * ((255u >> state.k) + 1));
    case Mode::kUnchanged: return SIZE_MAX;
    case Mode::kFloat: break;
  }
  return 0;
}

// The blocks of a region, row after row: the whole blocks of a row, then
// its last pixels as one block whose other bytes are zero. Zero bytes change
// no float sum and are never on a tie, wherever they stand.
struct BlockWalk {
  Splitter splitter;
  const unsigned char* row;
  std::size_t stride;
  std::size_t width;
  std::size_t whole;  // whole blocks in a row
  std::size_t rest;   // pixels after them
  std::size_t next;   // block of the row to load next
  __m256i keep[2];    // the pixels of the last block that belong to the row
};

void StartWalk(const unsigned char* first, std::size_t width, std::size_t stride,
               unsigned bytesPerPixel, const unsigned positions[3], BlockWalk* walk) {
  MakeSplitter(bytesPerPixel, positions, &walk->splitter);
  walk->row = first;
  walk->stride = stride;
  walk->width = width;
  walk->whole = width / kPixelsPerBlock;
  walk->rest = width % kPixelsPerBlock;
  walk->next = 0;
  alignas(32) unsigned char keep[kPixelsPerBlock];
  for (unsigned i = 0; i < kPixelsPerBlock; ++i)
    keep[i] = i >= kPixelsPerBlock - walk->rest ? 0xFF : 0;
  walk->keep[0] = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep));
  walk->keep[1] = _mm256_load_si256(reinterpret_cast<const __m256i*>(keep + 32));
}

inline std::size_t BlocksPerRow(const BlockWalk& walk) { return walk.whole + (walk.rest != 0); }

inline void NextBlock(BlockWalk* walk, __m256i first[3], __m256i second[3]) {
  const unsigned bytesPerPixel = walk->splitter.bytesPerPixel;
  const std::size_t half = std::size_t(kPixelsPerBlock / 2) * bytesPerPixel;
  if (walk->next < walk->whole) {
    const unsigned char* block = walk->row + walk->next * 2 * half;
    // Asking for the bytes a few KiB ahead keeps large images streaming;
    // a prefetch past the end of the buffer does no harm.
    const char* ahead = reinterpret_cast<const char*>(block) + kPrefetchAhead;
    for (std::size_t line = 0; line < 2 * half; line += 64) _mm_prefetch(ahead + line, _MM_HINT_T0);
    Split(walk->splitter, block, first);
    Split(walk->splitter, block + half, second);
    if (++walk->next == walk->whole && walk->rest == 0) {
      walk->row += walk->stride;
      walk->next = 0;
    }
    return;
  }
  if (walk->whole != 0) {
    // The last 64 pixels of the row, those of the block before masked off.
    const unsigned char* block = walk->row + (walk->width - kPixelsPerBlock) * bytesPerPixel;
    Split(walk->splitter, block, first);
    Split(walk->splitter, block + half, second);
    for (unsigned c = 0; c < 3; ++c) {
      first[c] = _mm256_and_si256(first[c], walk->keep[0]);
      second[c] = _mm256_and_si256(second[c], walk->keep[1]);
    }
  } else {
    alignas(32) unsigned char block[kPixelsPerBlock * 4] = {};
    std::memcpy(block, walk->row, walk->rest * bytesPerPixel);
    Split(walk->splitter, block, first);
    Split(walk->splitter, block + half, second);
  }
  walk->row += walk->stride;
  walk->next = 0;
}

// Adds `blocks` blocks while every sum stays in the range of `states`.
template <bool kPext>
void AddInRange(BlockWalk* walk, std::size_t blocks, const SumState states[3], float sums[3]) {
  const Lane lanes[3] = {MakeLane(states[0]), MakeLane(states[1]), MakeLane(states[2])};
  Tally tallies[3];
  for (unsigned c = 0; c < 3; ++c) tallies[c] = {_mm256_setzero_si256(), 0, states[c].m & 1u};
  for (std::size_t b = 0; b < blocks; ++b) {
    __m256i first[3], second[3];
    NextBlock(walk, first, second);
    AddBlock<kPext>(lanes[0], first[0], second[0], &tallies[0]);
    AddBlock<kPext>(lanes[1], first[1], second[1], &tallies[1]);
    AddBlock<kPext>(lanes[2], first[2], second[2], &tallies[2]);
  }
  for (unsigned c = 0; c < 3; ++c) {
    const unsigned k = states[c].mode == Mode::kRounded ? states[c].k : 0;
    const std::uint64_t halfLess1 = k != 0 ? (std::uint64_t(1) << (k - 1)) - 1 : 0;
    const std::uint64_t steps = (Total(tallies[c].sum) + blocks * kPixelsPerBlock * halfLess1) >> k;
    const std::uint32_t m = states[c].m + static_cast<std::uint32_t>(steps + tallies[c].roundUps);
    if (states[c].mode == Mode::kInteger) sums[c] = static_cast<float>(m);
    if (states[c].mode == Mode::kRounded) sums[c] = RoundedSum(k, m);
  }
}

template <bool kPext>
void SumAvx2(const unsigned char* first, std::size_t width, std::size_t rows, std::size_t stride,
             unsigned bytesPerPixel, const unsigned positions[3], float sums[3]) {
  if (width == 0 || rows == 0) return;
  BlockWalk walk;
  StartWalk(first, width, stride, bytesPerPixel, positions, &walk);
  std::size_t blocks = rows * BlocksPerRow(walk);
  while (blocks != 0) {
    SumState states[3];
    std::size_t run = blocks;
    unsigned unchanged = 0;
    for (unsigned c = 0; c < 3; ++c) {
      states[c] = Classify(sums[c], kPixelsPerBlock);
      const std::size_t inRange = BlocksInRange(states[c]);
      if (inRange < run) run = inRange;
      unchanged += states[c].mode == Mode::kUnchanged;
    }
    if (unchanged == 3) return;
    if (run == 0) {
      // A sum near the end of its range: one block the careful way.
      __m256i low[3], high[3];
      NextBlock(&walk, low, high);
      for (unsigned c = 0; c < 3; ++c) {
        SlowBlock<kPext>(low[c], &sums[c]);
        SlowBlock<kPext>(high[c], &sums[c]);
      }
      run = 1;
    } else {
      AddInRange<kPext>(&walk, run, states, sums);
    }
    blocks -= run;
  }
}

}  // namespace

void SumChannelsAvx2(const unsigned char* first, std::size_t width, std::size_t rows,
                     std::size_t stride, unsigned bytesPerPixel, const unsigned positions[3],
                     float sums[3]) {
  SumAvx2<false>(first, width, rows, stride, bytesPerPixel, positions, sums);
}

void SumChannelsAvx2Pext(const unsigned char* first, std::size_t width, std::size_t rows,
                         std::size_t stride, unsigned bytesPerPixel, const unsigned positions[3],
                         float sums[3]) {
  SumAvx2<true>(first, width, rows, stride, bytesPerPixel, positions, sums);
}

}  // namespace kiv
