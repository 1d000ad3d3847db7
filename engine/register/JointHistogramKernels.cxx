#include "JointHistogramKernels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace joint_histogram_detail
{

namespace
{

// Where a sample's corners lie; a sample whose corners are all inside
// also has some corner inside, so that a kind is the number of these two
// statements that hold.
enum : unsigned char
{
  SkipSample = 0,
  SomeInside = 1,
  AllInside = 2
};

// Per-row work arrays of one worker, filled by the first pass over a row of
// samples and read by the second.
struct RowScratch
{
  std::vector<double>        c[3];   // moving continuous index of each sample
  std::vector<double>        f[3];   // its fractions, when all corners are inside
  std::vector<long>          offset; // its first corner in the moving buffer, else 0
  std::vector<unsigned char> kind;   // SkipSample, SomeInside or AllInside
  // Corner weights and their sums, when the first pass computes them (four
  // samples at a time): per block of four samples, corner by corner, the
  // four samples' weights side by side; weight c of sample n is at
  // (n / 4) * 32 + c * 4 + n % 4.
  std::vector<Count> weights;
  std::vector<Count> weightSum;

  void
  Reserve(size_t n)
  {
    if (kind.size() < n)
    {
      for (unsigned int d = 0; d < 3; ++d)
      {
        c[d].resize(n);
        f[d].resize(n);
      }
      offset.resize(n);
      kind.resize(n);
      weights.resize(8 * ((n + 3) / 4 * 4));
      weightSum.resize(n);
    }
  }
};

// The eight corner weights of a sample with fractions fx, fy, fz inside
// its moving voxel cell, in fixed point: corner (a, b, c) gets
// FixedPointWeight(wx[a] * wy[b] * wz[c]) with wx = { 1 - fx, fx } and so on,
// corners ordered x fastest. The SSE2 path does the same IEEE operations
// two corners at a time and truncates through the 2^52 rounding trick,
// which is exact for these values (0.5 <= v <= 2^32 + 0.5).
inline void
CornerWeights(double fx, double fy, double fz, Count w[8])
{
  const double wy[2] = { 1.0 - fy, fy };
  const double wz[2] = { 1.0 - fz, fz };
#if defined(__SSE2__)
  const __m128d wx = _mm_set_pd(fx, 1.0 - fx);
  const __m128d a0 = _mm_mul_pd(wx, _mm_set1_pd(wy[0]));
  const __m128d a1 = _mm_mul_pd(wx, _mm_set1_pd(wy[1]));
  const __m128d z0 = _mm_set1_pd(wz[0]);
  const __m128d z1 = _mm_set1_pd(wz[1]);
  const __m128d products[4] = { _mm_mul_pd(a0, z0), _mm_mul_pd(a1, z0), _mm_mul_pd(a0, z1), _mm_mul_pd(a1, z1) };
  const __m128d scale = _mm_set1_pd(4294967296.0);
  const __m128d half = _mm_set1_pd(0.5);
  const __m128d magic = _mm_set1_pd(4503599627370496.0); // 2^52
  for (int k = 0; k < 4; ++k)
  {
    const __m128d v = _mm_add_pd(_mm_mul_pd(products[k], scale), half);
    // v + 2^52 rounds v to the nearest integer; one less where that went up.
    const __m128d rounded = _mm_add_pd(v, magic);
    const __m128d up = _mm_cmpgt_pd(_mm_sub_pd(rounded, magic), v);
    const __m128i bits = _mm_sub_epi64(_mm_castpd_si128(rounded), _mm_castpd_si128(magic));
    _mm_store_si128(reinterpret_cast<__m128i *>(w + 2 * k), _mm_add_epi64(bits, _mm_castpd_si128(up)));
  }
#else
  const double wx[2] = { 1.0 - fx, fx };
  w[0] = FixedPointWeight(wx[0] * wy[0] * wz[0]);
  w[1] = FixedPointWeight(wx[1] * wy[0] * wz[0]);
  w[2] = FixedPointWeight(wx[0] * wy[1] * wz[0]);
  w[3] = FixedPointWeight(wx[1] * wy[1] * wz[0]);
  w[4] = FixedPointWeight(wx[0] * wy[0] * wz[1]);
  w[5] = FixedPointWeight(wx[1] * wy[0] * wz[1]);
  w[6] = FixedPointWeight(wx[0] * wy[1] * wz[1]);
  w[7] = FixedPointWeight(wx[1] * wy[1] * wz[1]);
#endif
}

// First pass over a row of samples, one sample at a time: positions, then
// where the corners lie. Some corner is inside along an axis exactly when
// -1 < c < size (which also rejects NaN and infinite positions); all eight
// are inside when 0 <= c < size - 1, and there truncation is the floor.
// Handles samples first .. count - 1 of the row; o holds the row's offsets
// (null on the voxel centres, where the position is the row start plus the
// step along the row: the terms of zero offsets would add a zero, which
// can change only the sign of a zero position, and nothing depends on that
// sign).
inline void
MapRowPlain(const LinearSampling & s, const float * const o[3], const unsigned int * bins, long first, long count,
            const double rowStart[3], RowScratch & scratch)
{
  const double upper[3] = { static_cast<double>(s.nm[0]), static_cast<double>(s.nm[1]),
                            static_cast<double>(s.nm[2]) };
  const double innerUpper[3] = { static_cast<double>(s.nm[0] - 1), static_cast<double>(s.nm[1] - 1),
                                 static_cast<double>(s.nm[2] - 1) };
  double * const        cx = scratch.c[0].data();
  double * const        cy = scratch.c[1].data();
  double * const        cz = scratch.c[2].data();
  double * const        fx = scratch.f[0].data();
  double * const        fy = scratch.f[1].data();
  double * const        fz = scratch.f[2].data();
  long * const          offset = scratch.offset.data();
  unsigned char * const kind = scratch.kind.data();
  for (long n = first; n < count; ++n)
  {
    const double i = static_cast<double>(n * s.steps[0]);
    cx[n] = rowStart[0] + s.M[0][0] * i;
    cy[n] = rowStart[1] + s.M[1][0] * i;
    cz[n] = rowStart[2] + s.M[2][0] * i;
    if (o[0] != nullptr)
    {
      const double ox = o[0][n];
      const double oy = o[1][n];
      const double oz = o[2][n];
      cx[n] += s.M[0][0] * ox + s.M[0][1] * oy + s.M[0][2] * oz;
      cy[n] += s.M[1][0] * ox + s.M[1][1] * oy + s.M[1][2] * oz;
      cz[n] += s.M[2][0] * ox + s.M[2][1] * oy + s.M[2][2] * oz;
    }
  }
  for (long n = first; n < count; ++n)
  {
    const double x = cx[n];
    const double y = cy[n];
    const double z = cz[n];
    offset[n] = 0;
    if (bins[n] >= s.bins ||
        !(x > -1.0 && x < upper[0] && y > -1.0 && y < upper[1] && z > -1.0 && z < upper[2]))
    {
      kind[n] = SkipSample;
      continue;
    }
    if (!(x >= 0.0 && x < innerUpper[0] && y >= 0.0 && y < innerUpper[1] && z >= 0.0 && z < innerUpper[2]))
    {
      kind[n] = SomeInside;
      continue;
    }
    const long x0 = static_cast<long>(x);
    const long y0 = static_cast<long>(y);
    const long z0 = static_cast<long>(z);
    fx[n] = x - x0;
    fy[n] = y - y0;
    fz[n] = z - z0;
    offset[n] = (z0 * s.nm[1] + y0) * s.nm[0] + x0;
    kind[n] = AllInside;
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define QUENRA_METRIC_AVX2 1

// LaneBytes[b] holds 1 in byte i for every bit i set in b, else 0.
constexpr uint32_t LaneBytes[16] = { 0x00000000, 0x00000001, 0x00000100, 0x00000101, 0x00010000, 0x00010001,
                                     0x00010100, 0x00010101, 0x01000000, 0x01000001, 0x01000100, 0x01000101,
                                     0x01010000, 0x01010001, 0x01010100, 0x01010101 };

// The first pass four samples at a time, with the corner weights of the
// samples whose corners are all inside: lane for lane the same IEEE
// operations in the same order as MapRowPlain and CornerWeights (AVX2 only,
// no FMA, so every product and sum is rounded on its own), truncation by
// conversion where the position is in [0, size - 1), and an exact
// truncation of each fixed-point weight, as in CornerWeights. Two
// reorderings give the same bits: the index along the row is counted up in
// steps (integers, exact), and the scaling by 2^32 is applied to the z
// factor before the last product instead of after it (scaling by a power of
// two commutes with rounding while the product is a normal number; below
// that the weight rounds to 0 either way). Needs every moving buffer offset
// and every fixed row index below 2^31. The last count % 4 samples go one
// at a time.
template <bool TOffsets>
__attribute__((target("avx2"))) void
MapRowAvx2(const LinearSampling & s, const float * const o[3], const unsigned int * fixedBins, long count,
           const double rowStart[3], RowScratch & scratch)
{
  double * const        cx = scratch.c[0].data();
  double * const        cy = scratch.c[1].data();
  double * const        cz = scratch.c[2].data();
  long * const          offset = scratch.offset.data();
  unsigned char * const kind = scratch.kind.data();
  Count * const         weightSum = scratch.weightSum.data();
  Count * const         weights = scratch.weights.data();

  const __m256d start[3] = { _mm256_set1_pd(rowStart[0]), _mm256_set1_pd(rowStart[1]),
                             _mm256_set1_pd(rowStart[2]) };
  const __m256d minusOne = _mm256_set1_pd(-1.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d upper[3] = { _mm256_set1_pd(static_cast<double>(s.nm[0])),
                             _mm256_set1_pd(static_cast<double>(s.nm[1])),
                             _mm256_set1_pd(static_cast<double>(s.nm[2])) };
  const __m256d innerUpper[3] = { _mm256_set1_pd(static_cast<double>(s.nm[0] - 1)),
                                  _mm256_set1_pd(static_cast<double>(s.nm[1] - 1)),
                                  _mm256_set1_pd(static_cast<double>(s.nm[2] - 1)) };
  const __m256d scale = _mm256_set1_pd(4294967296.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d magic = _mm256_set1_pd(4503599627370496.0); // 2^52
  const __m128i signBit = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i binLimit = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(s.bins)), signBit);
  const __m128i nm0 = _mm_set1_epi32(static_cast<int>(s.nm[0]));
  const __m128i nm1 = _mm_set1_epi32(static_cast<int>(s.nm[1]));
  const double  step = static_cast<double>(s.steps[0]);
  const __m256d blockStep = _mm256_set1_pd(4.0 * step);
  __m256d       i = _mm256_setr_pd(0.0, step, 2.0 * step, 3.0 * step);

  long n = 0;
  for (; n + 4 <= count; n += 4, i = _mm256_add_pd(i, blockStep))
  {
    __m256d c[3];
    for (int d = 0; d < 3; ++d)
    {
      c[d] = _mm256_add_pd(start[d], _mm256_mul_pd(_mm256_set1_pd(s.M[d][0]), i));
    }
    if (TOffsets)
    {
      const __m256d ox = _mm256_cvtps_pd(_mm_loadu_ps(o[0] + n));
      const __m256d oy = _mm256_cvtps_pd(_mm_loadu_ps(o[1] + n));
      const __m256d oz = _mm256_cvtps_pd(_mm_loadu_ps(o[2] + n));
      for (int d = 0; d < 3; ++d)
      {
        const __m256d within =
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(s.M[d][0]), ox),
                                      _mm256_mul_pd(_mm256_set1_pd(s.M[d][1]), oy)),
                        _mm256_mul_pd(_mm256_set1_pd(s.M[d][2]), oz));
        c[d] = _mm256_add_pd(c[d], within);
      }
    }
    _mm256_storeu_pd(cx + n, c[0]);
    _mm256_storeu_pd(cy + n, c[1]);
    _mm256_storeu_pd(cz + n, c[2]);

    // Unsigned bin < bins, as a signed compare of both with the sign bit flipped.
    const __m128i bins = _mm_loadu_si128(reinterpret_cast<const __m128i *>(fixedBins + n));
    const __m256d binOk =
      _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpgt_epi32(binLimit, _mm_xor_si128(bins, signBit))));
    __m256d some = binOk;
    __m256d all = binOk;
    for (int d = 0; d < 3; ++d)
    {
      some = _mm256_and_pd(some, _mm256_and_pd(_mm256_cmp_pd(c[d], minusOne, _CMP_GT_OQ),
                                               _mm256_cmp_pd(c[d], upper[d], _CMP_LT_OQ)));
      all = _mm256_and_pd(all, _mm256_and_pd(_mm256_cmp_pd(c[d], zero, _CMP_GE_OQ),
                                             _mm256_cmp_pd(c[d], innerUpper[d], _CMP_LT_OQ)));
    }
    const uint32_t kinds = LaneBytes[_mm256_movemask_pd(some)] + LaneBytes[_mm256_movemask_pd(all)];
    std::memcpy(kind + n, &kinds, 4);

    // Corners and fractions; they are read only where all corners are
    // inside, and the other lanes get offset 0.
    const __m128i x0 = _mm256_cvttpd_epi32(c[0]);
    const __m128i y0 = _mm256_cvttpd_epi32(c[1]);
    const __m128i z0 = _mm256_cvttpd_epi32(c[2]);
    const __m128i first = _mm_add_epi32(_mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(z0, nm1), y0), nm0), x0);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(offset + n),
                        _mm256_and_si256(_mm256_cvtepi32_epi64(first), _mm256_castpd_si256(all)));
    const __m256d fx = _mm256_sub_pd(c[0], _mm256_cvtepi32_pd(x0));
    const __m256d fy = _mm256_sub_pd(c[1], _mm256_cvtepi32_pd(y0));
    const __m256d fz = _mm256_sub_pd(c[2], _mm256_cvtepi32_pd(z0));
    const __m256d wx[2] = { _mm256_sub_pd(one, fx), fx };
    const __m256d wy[2] = { _mm256_sub_pd(one, fy), fy };
    const __m256d wz[2] = { _mm256_mul_pd(_mm256_sub_pd(one, fz), scale), _mm256_mul_pd(fz, scale) };
    const __m256d wxy[4] = { _mm256_mul_pd(wx[0], wy[0]), _mm256_mul_pd(wx[1], wy[0]), _mm256_mul_pd(wx[0], wy[1]),
                             _mm256_mul_pd(wx[1], wy[1]) };
    __m256i w[8];
    for (int corner = 0; corner < 8; ++corner)
    {
      const __m256d v = _mm256_add_pd(_mm256_mul_pd(wxy[corner & 3], wz[corner >> 2]), half);
      // Truncated exactly (an integer of at most 2^32 + 1), then its bits
      // read off after adding 2^52.
      const __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      w[corner] = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(whole, magic)), _mm256_castpd_si256(magic));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(weights + 8 * n + 4 * corner), w[corner]);
    }
    const __m256i total =
      _mm256_add_epi64(_mm256_add_epi64(_mm256_add_epi64(w[0], w[1]), _mm256_add_epi64(w[2], w[3])),
                       _mm256_add_epi64(_mm256_add_epi64(w[4], w[5]), _mm256_add_epi64(w[6], w[7])));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(weightSum + n), total);
  }
  // The last samples one at a time, with their weights as CornerWeights gives them.
  MapRowPlain(s, o, fixedBins, n, count, rowStart, scratch);
  for (; n < count; ++n)
  {
    if (kind[n] == AllInside)
    {
      alignas(16) Count w[8];
      CornerWeights(scratch.f[0][n], scratch.f[1][n], scratch.f[2][n], w);
      Count total = 0;
      for (int corner = 0; corner < 8; ++corner)
      {
        weights[(n / 4) * 32 + corner * 4 + n % 4] = w[corner];
        total += w[corner];
      }
      weightSum[n] = total;
    }
  }
}
#endif

// Second pass over a row of samples mapped by the first: gathers the moving
// bins and adds the weights, while the moving voxels of the next row of
// samples are asked from the cache (a row of samples reads each of its
// moving voxel rows over a few cache lines only, too short for the
// processor to see a stream). The weights come from the first pass when
// TPrecomputed, else from the fractions.
template <bool TPrecomputed, typename TBin>
inline void
AddRowSamples(const LinearSampling & s, const TBin * movingBins, const unsigned int * fixedBins,
              CellAccumulator & rowAccumulator, Count * histogram, unsigned char * rowUsed, const RowScratch & scratch)
{
  const long                  count = s.samples[0];
  const long                  rowLength = s.nm[0];
  const long                  sliceSize = s.nm[0] * s.nm[1];
  const long * const          offset = scratch.offset.data();
  const unsigned char * const kind = scratch.kind.data();
  // A copy of the worker's accumulator whose address does not escape, so
  // that its cell and sums stay in registers from sample to sample.
  CellAccumulator accumulator = rowAccumulator;
  for (long n = 0; n < count; ++n)
  {
    if ((n & 3) == 0 && s.prefetchLimit >= 0)
    {
      // One sample in four: a cache line holds the voxels of several.
      const TBin * ahead = movingBins + std::min(std::max(offset[n] + s.nextRow, 0L), s.prefetchLimit);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + rowLength);
      __builtin_prefetch(ahead + sliceSize);
      __builtin_prefetch(ahead + sliceSize + rowLength);
    }
    const unsigned char what = kind[n];
    if (what == SkipSample)
    {
      continue;
    }
    const unsigned int f = fixedBins[n];
    Count * const      row = histogram + static_cast<size_t>(f) * s.bins;
    if (what == SomeInside)
    {
      // Few samples near the border: these go through an accumulator of
      // their own, after the cell held here is written back.
      accumulator.Flush();
      CellAccumulator border;
      const double    c[3] = { scratch.c[0][n], scratch.c[1][n], scratch.c[2][n] };
      if (AddSample(border, row, movingBins, s.nm, s.bins, c))
      {
        rowUsed[f] = 1;
      }
      border.Flush();
      accumulator.AddTotal(border.total);
      continue;
    }
    rowUsed[f] = 1;
    const TBin * p = movingBins + offset[n];
    const TBin * q = p + sliceSize;
    unsigned int m[8];
    bool         oneBin;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (sizeof(TBin) == 1)
    {
      // The eight byte bins in one word, corner c in byte c: one bin under
      // the whole sample when the word equals itself turned by a byte.
      uint16_t pairs[4];
      std::memcpy(pairs, p, 2);
      std::memcpy(pairs + 1, p + rowLength, 2);
      std::memcpy(pairs + 2, q, 2);
      std::memcpy(pairs + 3, q + rowLength, 2);
      const uint64_t word = static_cast<uint64_t>(pairs[0]) | (static_cast<uint64_t>(pairs[1]) << 16) |
                            (static_cast<uint64_t>(pairs[2]) << 32) | (static_cast<uint64_t>(pairs[3]) << 48);
      for (int corner = 0; corner < 8; ++corner)
      {
        m[corner] = static_cast<unsigned int>((word >> (8 * corner)) & 0xff);
      }
      oneBin = word == ((word << 8) | (word >> 56));
    }
    else
#endif
    {
      const unsigned int bins[8] = { p[0], p[1], p[rowLength], p[rowLength + 1],
                                     q[0], q[1], q[rowLength], q[rowLength + 1] };
      std::copy(bins, bins + 8, m);
      oneBin = m[0] == m[1] && m[0] == m[2] && m[0] == m[3] && m[0] == m[4] && m[0] == m[5] && m[0] == m[6] &&
               m[0] == m[7];
    }
    const Count *      w;
    Count              total;
    alignas(16) Count  computed[8];
    // Weight c is w[c * stride]: from the blocks of four of the first pass, or computed here.
    constexpr int stride = TPrecomputed ? 4 : 1;
    if (TPrecomputed)
    {
      w = scratch.weights.data() + (n / 4) * 32 + n % 4;
      total = scratch.weightSum[n];
    }
    else
    {
      CornerWeights(scratch.f[0][n], scratch.f[1][n], scratch.f[2][n], computed);
      w = computed;
      total = w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    }
    // The moving bins come from the quantisation, which keeps them below
    // the number of bins, so every corner counts.
    if (oneBin)
    {
      // One bin under the whole sample: one addition of the same total.
      accumulator.Add(row + m[0], total);
      continue;
    }
    // Mostly different cells: plain additions keep the eight independent.
    accumulator.Flush();
    for (int corner = 0; corner < 8; ++corner)
    {
      row[m[corner]] += w[corner * stride];
    }
    accumulator.AddTotal(total);
  }
  rowAccumulator = accumulator;
}

// Adds the samples of one sample slice kk to the worker's histogram and
// marks the rows it filled. Each row of samples goes in two passes: the
// first maps every sample and finds where its corners lie (plain arithmetic
// on arrays, four samples at a time with AVX2 when vectorRows is set, which
// also gives the corner weights), the second gathers the moving bins and
// adds the weights.
template <typename TBin>
void
AddSliceSamples(const LinearSampling & s, const TBin * movingBins, long kk, CellAccumulator & accumulator,
                Count * histogram, unsigned char * rowUsed, RowScratch & scratch, bool vectorRows)
{
  const long           count = s.samples[0];
  const long           k = kk * s.steps[2];
  const long           sliceStart = kk * s.samples[1] * s.samples[0];
  const unsigned int * bins = s.fixedBins + sliceStart;
  const float *        o[3] = { nullptr, nullptr, nullptr };
  if (s.offsets[0] != nullptr)
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      o[d] = s.offsets[d] + sliceStart;
    }
  }
  scratch.Reserve(static_cast<size_t>(count));
  for (long j = 0; j < s.nf[1]; j += s.steps[1], bins += count)
  {
    double rowStart[3];
    for (unsigned int d = 0; d < 3; ++d)
    {
      rowStart[d] = s.t[d] + s.M[d][1] * j + s.M[d][2] * k;
    }
#if defined(QUENRA_METRIC_AVX2)
    if (vectorRows)
    {
      if (o[0] != nullptr)
      {
        MapRowAvx2<true>(s, o, bins, count, rowStart, scratch);
      }
      else
      {
        MapRowAvx2<false>(s, o, bins, count, rowStart, scratch);
      }
      AddRowSamples<true>(s, movingBins, bins, accumulator, histogram, rowUsed, scratch);
    }
    else
#endif
    {
      (void)vectorRows;
      MapRowPlain(s, o, bins, 0, count, rowStart, scratch);
      AddRowSamples<false>(s, movingBins, bins, accumulator, histogram, rowUsed, scratch);
    }
    if (o[0] != nullptr)
    {
      for (unsigned int d = 0; d < 3; ++d)
      {
        o[d] += count;
      }
    }
  }
}


} // namespace

template <typename TBin>
Count
AddSlicesInTurn(const LinearSampling & s, const TBin * movingBins, std::atomic<long> & nextSlice, Count * histogram,
                unsigned char * rowsFilled, bool vectorRows)
{
  // The rows are marked in an array of the worker's own first: the
  // workers' marks lie side by side, and writing them for every sample
  // would make the workers fight over those cache lines.
  std::vector<unsigned char> rowUsed(s.bins, 0);
  CellAccumulator            accumulator;
  RowScratch                 scratch;
  for (long kk = nextSlice++; kk < s.samples[2]; kk = nextSlice++)
  {
    AddSliceSamples(s, movingBins, kk, accumulator, histogram, rowUsed.data(), scratch, vectorRows);
  }
  accumulator.Flush();
  std::copy(rowUsed.begin(), rowUsed.end(), rowsFilled);
  return accumulator.total;
}

template Count
AddSlicesInTurn<unsigned char>(const LinearSampling &, const unsigned char *, std::atomic<long> &, Count *,
                               unsigned char *, bool);
template Count
AddSlicesInTurn<unsigned int>(const LinearSampling &, const unsigned int *, std::atomic<long> &, Count *,
                              unsigned char *, bool);

} // namespace joint_histogram_detail
