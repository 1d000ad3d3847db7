#include "NegativeHCImageMatchMetric.h"
#include "muITKExceptionMacro.h"
#include "CpuFeatures.h"

#include "MersenneTwisterRNG.h"

#include "itkMatrixOffsetTransformBase.h"
#include "itkPoolMultiThreader.h"
#include "itkThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{

using Matrix3 = itk::Matrix<double, 3, 3>;
using Vector3 = itk::Vector<double, 3>;

// floor(v) for -1 < v < LONG_MAX, without a library call.
inline long
FloorOf(double v)
{
  long n = static_cast<long>(v); // truncates towards zero
  if (static_cast<double>(n) > v)
  {
    --n;
  }
  return n;
}

// Partial-volume weights in fixed point: each corner's weight is rounded to
// a multiple of 2^-32 and added as an integer. Sums of integers do not
// depend on their order, so workers fill histograms of their own, and
// merging them gives the same counts whatever the number of workers.
using Count = uint64_t;

// The weight is below 2^33, so converting through a signed 64-bit integer
// (a single instruction on x86-64) gives the same value as converting to an
// unsigned one directly.
inline Count
FixedPointWeight(double w)
{
  return static_cast<Count>(static_cast<int64_t>(w * 4294967296.0 + 0.5));
}

// Holds the histogram cell that received the last weight in a register, so
// that successive weights for the same cell (the common case: whole regions
// fall into one pair of bins) do not wait for a store and a reload.
struct CellAccumulator
{
  Count * cell = nullptr;
  Count   value = 0;
  Count   total = 0; // of all weights added, through Add or AddTotal

  void
  AddTotal(Count weight)
  {
    total += weight;
  }

  void
  Add(Count * target, Count weight)
  {
    if (target != cell)
    {
      if (cell != nullptr)
      {
        *cell = value;
      }
      cell = target;
      value = *target;
    }
    value += weight;
    total += weight;
  }

  void
  Flush()
  {
    if (cell != nullptr)
    {
      *cell = value;
      cell = nullptr;
    }
  }
};

// Adds one mapped sample at moving continuous index c (relative to the
// moving buffer) to the histogram row of its fixed bin; false when no corner
// lies inside the moving image.
template <typename TBin>
inline bool
AddSample(CellAccumulator & accumulator, Count * row, const TBin * movingBins, const long n[3], unsigned int bins,
          const double c[3])
{
  // Some corner is inside along an axis exactly when -1 < c < size; this also
  // rejects NaN and infinite positions.
  if (!(c[0] > -1.0 && c[0] < n[0] && c[1] > -1.0 && c[1] < n[1] && c[2] > -1.0 && c[2] < n[2]))
  {
    return false;
  }
  const long   x0 = FloorOf(c[0]);
  const long   y0 = FloorOf(c[1]);
  const long   z0 = FloorOf(c[2]);
  const double fx = c[0] - x0;
  const double fy = c[1] - y0;
  const double fz = c[2] - z0;
  const double wx[2] = { 1.0 - fx, fx };
  const double wy[2] = { 1.0 - fy, fy };
  const double wz[2] = { 1.0 - fz, fz };
  const long   sliceSize = n[0] * n[1];

  if (x0 >= 0 && y0 >= 0 && z0 >= 0 && x0 + 1 < n[0] && y0 + 1 < n[1] && z0 + 1 < n[2])
  {
    // All eight corners inside.
    const TBin *       p = movingBins + (z0 * n[1] + y0) * n[0] + x0;
    const TBin *       q = p + sliceSize;
    const unsigned int m[8] = { p[0], p[1], p[n[0]], p[n[0] + 1], q[0], q[1], q[n[0]], q[n[0] + 1] };
    const Count        w[8] = {
      FixedPointWeight(wx[0] * wy[0] * wz[0]), FixedPointWeight(wx[1] * wy[0] * wz[0]),
      FixedPointWeight(wx[0] * wy[1] * wz[0]), FixedPointWeight(wx[1] * wy[1] * wz[0]),
      FixedPointWeight(wx[0] * wy[0] * wz[1]), FixedPointWeight(wx[1] * wy[0] * wz[1]),
      FixedPointWeight(wx[0] * wy[1] * wz[1]), FixedPointWeight(wx[1] * wy[1] * wz[1])
    };
    if (m[0] == m[1] && m[0] == m[2] && m[0] == m[3] && m[0] == m[4] && m[0] == m[5] && m[0] == m[6] &&
        m[0] == m[7])
    {
      // One bin under the whole sample: one addition of the same total.
      if (m[0] < bins)
      {
        accumulator.Add(row + m[0], w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7]);
      }
      return true;
    }
    for (int corner = 0; corner < 8; ++corner)
    {
      if (m[corner] < bins)
      {
        accumulator.Add(row + m[corner], w[corner]);
      }
    }
    return true;
  }

  bool added = false;
  for (int dz = 0; dz < 2; ++dz)
  {
    const long z = z0 + dz;
    if (z < 0 || z >= n[2])
    {
      continue;
    }
    for (int dy = 0; dy < 2; ++dy)
    {
      const long y = y0 + dy;
      if (y < 0 || y >= n[1])
      {
        continue;
      }
      for (int dx = 0; dx < 2; ++dx)
      {
        const long x = x0 + dx;
        if (x < 0 || x >= n[0])
        {
          continue;
        }
        const unsigned int m = movingBins[(z * n[1] + y) * n[0] + x];
        if (m < bins)
        {
          accumulator.Add(row + m, FixedPointWeight(wx[dx] * wy[dy] * wz[dz]));
          added = true;
        }
      }
    }
  }
  return added;
}

// Direction times spacing: maps index offsets to physical offsets, as the
// image itself does.
Matrix3
IndexToPhysical(const NegativeHCImageMatchMetric::BinImageType * image)
{
  Matrix3 scale;
  scale.Fill(0.0);
  for (unsigned int d = 0; d < 3; ++d)
  {
    scale[d][d] = image->GetSpacing()[d];
  }
  return image->GetDirection() * scale;
}

using LinearTransformType = itk::MatrixOffsetTransformBase<double, 3, 3>;

// Moving continuous index of fixed buffer index i: c = M * i + t, with
// M = P_m * A * Q_f and t = P_m * (A * (O_f + Q_f * start_f) + o - O_m) - start_m,
// where Q_f maps fixed indices to physical offsets, P_m physical offsets
// to moving indices, and A, o are the transform's matrix and offset.
void
SamplingMap(const LinearTransformType & linear, const NegativeHCImageMatchMetric::BinImageType * fixed,
            const NegativeHCImageMatchMetric::BinImageType * moving, Matrix3 & M, Vector3 & t)
{
  const Matrix3 & A = linear.GetMatrix();
  const Vector3   o = linear.GetOffset();
  const Matrix3   Qf = IndexToPhysical(fixed);
  const Matrix3   Pm(IndexToPhysical(moving).GetInverse());
  Vector3         fixedOrigin;
  Vector3         movingOrigin;
  Vector3         fixedStart;
  for (unsigned int d = 0; d < 3; ++d)
  {
    fixedOrigin[d] = fixed->GetOrigin()[d];
    movingOrigin[d] = moving->GetOrigin()[d];
    fixedStart[d] = static_cast<double>(fixed->GetBufferedRegion().GetIndex(d));
  }
  M = Pm * A * Qf;
  t = Pm * (A * (fixedOrigin + Qf * fixedStart) + o - movingOrigin);
  for (unsigned int d = 0; d < 3; ++d)
  {
    t[d] -= static_cast<double>(moving->GetBufferedRegion().GetIndex(d));
  }
}

} // namespace

NegativeHCImageMatchMetric::NegativeHCImageMatchMetric()
  : m_NumberOfBins(255)
  , m_SampleSpacing(4.0)
  , m_Alpha(1.1)
  , m_DerivativeStepLengths(1)
{
  m_SampleSteps[0] = 1;
  m_SampleSteps[1] = 1;
  m_SampleSteps[2] = 1;
  m_DerivativeStepLengths.Fill(0.01);
  const size_t entries = static_cast<size_t>(m_NumberOfBins) * m_NumberOfBins;
  m_JointHistogram.assign(entries, 0.0);
  m_RowUsed.assign(m_NumberOfBins, 0);
  m_FixedMarginal.assign(m_NumberOfBins, 0.0);
  m_MovingMarginal.assign(m_NumberOfBins, 0.0);
  m_MovingColumns.reserve(m_NumberOfBins);
  m_HistogramThreader = itk::MultiThreaderBase::New();
}

void
NegativeHCImageMatchMetric::SetDerivativeStepLengths(const StepLengthsType & steps)
{
  if (steps.Size() == m_DerivativeStepLengths.Size() && steps == m_DerivativeStepLengths)
  {
    return;
  }
  m_DerivativeStepLengths = steps;
  this->Modified();
}

void
NegativeHCImageMatchMetric::SetAlpha(double alpha)
{
  if (!std::isfinite(alpha) || alpha == 0.0 || alpha == 1.0)
  {
    muITKExceptionMacro(<< "Invalid order alpha: " << alpha);
  }
  if (alpha != m_Alpha)
  {
    m_Alpha = alpha;
    this->ForgetValues();
    this->Modified();
  }
}

unsigned int
NegativeHCImageMatchMetric::GetNumberOfParameters() const
{
  return this->m_Transform ? this->m_Transform->GetNumberOfParameters() : 0;
}

void
NegativeHCImageMatchMetric::ComputeSampleSteps(const ImageType * image, int steps[3]) const
{
  const ImageType::SpacingType & spacing = image->GetSpacing();
  for (unsigned int d = 0; d < 3; ++d)
  {
    double s = std::trunc(m_SampleSpacing / spacing[d]);
    // A step of at least 1, and no larger than keeps the arithmetic in range.
    if (!(s >= 1.0))
    {
      s = 1.0;
    }
    s = std::min(s, 1073741824.0);
    steps[d] = static_cast<int>(s);
  }
}

void
NegativeHCImageMatchMetric::SetFixedImage(const ImageType * image)
{
  if (this->m_FixedImage != image)
  {
    this->m_FixedImage = image;
    this->Modified();
  }
  if (image == nullptr)
  {
    m_FixedBinImage = nullptr;
    this->InvalidateFixedSamples();
    return;
  }
  this->ComputeSampleSteps(image, m_SampleSteps);
  m_FixedBinImage = this->QuantizeImage(image, m_NumberOfBins);
  this->InvalidateFixedSamples();
}

void
NegativeHCImageMatchMetric::SetMovingImage(const ImageType * image)
{
  if (this->m_MovingImage != image)
  {
    this->m_MovingImage = image;
    this->Modified();
  }
  m_MovingBinImage = image ? this->QuantizeImage(image, m_NumberOfBins) : nullptr;
  this->UpdateMovingBinBytes();
  this->ForgetValues();
}

void
NegativeHCImageMatchMetric::SetNumberOfBins(unsigned int n)
{
  if (n < 2)
  {
    n = 2;
    itkWarningMacro(<< "Clamping number of bins to " << n);
  }
  else if (n == std::numeric_limits<unsigned int>::max())
  {
    n = n - 1;
    itkWarningMacro(<< "Clamping number of bins to " << n);
  }

  const size_t entries = static_cast<size_t>(n) * n;
  try
  {
    std::vector<double> histogram(entries, 0.0);
    std::vector<unsigned char> rowUsed(n, 0);
    std::vector<double>        fixedMarginal(n, 0.0);
    std::vector<double>        movingMarginal(n, 0.0);
    std::vector<unsigned int>  columns;
    columns.reserve(n);
    m_JointHistogram.swap(histogram);
    m_RowUsed.swap(rowUsed);
    m_FixedMarginal.swap(fixedMarginal);
    m_MovingMarginal.swap(movingMarginal);
    m_MovingColumns.swap(columns);
    m_PartialHistograms.clear();
    m_PartialRowUsed.clear();
    m_MergedCounts.clear();
  }
  catch (const std::exception &)
  {
    muITKExceptionMacro(<< "Cannot allocate a joint histogram of " << n << " x " << n << " bins");
  }
  m_NumberOfBins = n;

  if (this->m_FixedImage)
  {
    m_FixedBinImage = this->QuantizeImage(this->m_FixedImage, m_NumberOfBins);
  }
  if (this->m_MovingImage)
  {
    m_MovingBinImage = this->QuantizeImage(this->m_MovingImage, m_NumberOfBins);
  }
  this->UpdateMovingBinBytes();
  this->InvalidateFixedSamples();
  this->Modified();
}

void
NegativeHCImageMatchMetric::SetSampleSpacing(double spacing)
{
  if (spacing != m_SampleSpacing)
  {
    m_SampleSpacing = spacing;
    this->Modified();
  }
  if (this->m_FixedImage)
  {
    this->ComputeSampleSteps(this->m_FixedImage, m_SampleSteps);
  }
  this->ForgetValues();
}

NegativeHCImageMatchMetric::BinImageType::Pointer
NegativeHCImageMatchMetric::QuantizeImage(const ImageType * image, unsigned int bins) const
{
  const ImageType::RegionType region = image->GetBufferedRegion();
  const ImageType::SizeType   size = region.GetSize();
  const float *               in = image->GetBufferPointer();
  const size_t                count = region.GetNumberOfPixels();

  int steps[3];
  this->ComputeSampleSteps(image, steps);

  // Intensity range over the sampling grid.
  double lowest = 0.0;
  double highest = 0.0;
  bool   first = true;
  for (size_t k = 0; k < size[2]; k += steps[2])
  {
    for (size_t j = 0; j < size[1]; j += steps[1])
    {
      const float * row = in + (k * size[1] + j) * size[0];
      for (size_t i = 0; i < size[0]; i += steps[0])
      {
        const double v = row[i];
        if (!std::isfinite(v))
        {
          continue;
        }
        if (first)
        {
          lowest = v;
          highest = v;
          first = false;
        }
        else if (v < lowest)
        {
          lowest = v;
        }
        else if (v > highest)
        {
          highest = v;
        }
      }
    }
  }
  const double range = highest - lowest;
  const double low = lowest + 0.005 * range;
  const double width = 0.99 * range;

  auto output = BinImageType::New();
  output->SetRegions(region);
  output->SetSpacing(image->GetSpacing());
  output->SetOrigin(image->GetOrigin());
  output->SetDirection(image->GetDirection());
  output->Allocate();
  unsigned int * out = output->GetBufferPointer();

  // A constant image (zero width) puts every voxel into bin 0.
  const bool   spread = width > 0.0 && std::isfinite(width);
  const double top = static_cast<double>(bins - 1);
  for (size_t n = 0; n < count; ++n)
  {
    double r = spread ? (in[n] - low) / width : 0.0;
    if (!(r > 0.0))
    {
      r = 0.0; // also maps NaN to the lowest bin
    }
    else if (r > 1.0)
    {
      r = 1.0;
    }
    out[n] = static_cast<unsigned int>(r * top);
  }
  return output;
}

void
NegativeHCImageMatchMetric::CheckReady() const
{
  if (!this->m_Transform)
  {
    muITKExceptionMacro(<< "Transform is not set");
  }
  if (!m_FixedBinImage || !m_MovingBinImage)
  {
    muITKExceptionMacro(<< "Fixed or moving image is not set");
  }
}

void
NegativeHCImageMatchMetric::ForgetValues() const
{
  m_ValueMemo.clear();
  m_ValueMemoNext = 0;
}

void
NegativeHCImageMatchMetric::InvalidateFixedSamples()
{
  this->ForgetValues();
  for (std::vector<float> & offsets : m_FixedSampleOffsets)
  {
    offsets.clear();
  }
  m_FixedSampleBins.clear();
  m_FixedSamplesValid = false;
}

void
NegativeHCImageMatchMetric::UpdateMovingBinBytes()
{
  // With at most 256 bins the moving bins fit into bytes: a quarter of the
  // memory traffic in the histogram's inner loop, same values.
  std::vector<unsigned char> bytes;
  if (m_MovingBinImage && m_NumberOfBins <= 256)
  {
    const unsigned int * in = m_MovingBinImage->GetBufferPointer();
    const size_t         count = m_MovingBinImage->GetBufferedRegion().GetNumberOfPixels();
    bytes.resize(count);
    for (size_t n = 0; n < count; ++n)
    {
      bytes[n] = static_cast<unsigned char>(in[n]);
    }
  }
  m_MovingBinBytes.swap(bytes);
}

namespace
{

// A well-mixed 64-bit function of a voxel's place (the finaliser of
// SplitMix64); the jitter of a sample depends on nothing else.
inline uint64_t
MixBits(uint64_t z)
{
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Offset in (-0.5, 0.5) from 21 bits; at the first and last index of an
// axis it points into the image.
inline float
JitterOf(uint64_t bits, size_t index, size_t size)
{
  const double u = (static_cast<double>(bits & 0x1fffff) + 0.5) / 2097152.0 - 0.5;
  if (size < 2)
  {
    return 0.0f;
  }
  if (index == 0)
  {
    return static_cast<float>(std::fabs(u));
  }
  if (index + 1 == size)
  {
    return static_cast<float>(-std::fabs(u));
  }
  return static_cast<float>(u);
}

} // namespace

void
NegativeHCImageMatchMetric::SetJitterSamples(bool jitter)
{
  if (jitter != m_JitterSamples)
  {
    m_JitterSamples = jitter;
    this->InvalidateFixedSamples();
    this->Modified();
  }
}

void
NegativeHCImageMatchMetric::UpdateFixedSamples() const
{
  if (m_FixedSamplesValid && m_FixedSampleSteps[0] == m_SampleSteps[0] && m_FixedSampleSteps[1] == m_SampleSteps[1] &&
      m_FixedSampleSteps[2] == m_SampleSteps[2])
  {
    return;
  }
  // The samples of the sampling grid, in sample order, once per grid: the
  // fixed bin of each and, with jitter, its offset from its voxel, which
  // comes from the voxel's place alone. The offsets spread evenly over a
  // whole voxel, so the fractions of the mapped positions, and with them
  // the blur of the partial-volume weights, are alike at every pose.
  const BinImageType::SizeType size = m_FixedBinImage->GetBufferedRegion().GetSize();
  const unsigned int *         fixedBins = m_FixedBinImage->GetBufferPointer();
  const size_t                 sliceSize = size[0] * size[1];
  size_t                       count = 1;
  for (unsigned int d = 0; d < 3; ++d)
  {
    count *= (size[d] + m_SampleSteps[d] - 1) / m_SampleSteps[d];
  }
  m_FixedSampleBins.clear();
  m_FixedSampleBins.reserve(count);
  for (std::vector<float> & offsets : m_FixedSampleOffsets)
  {
    offsets.clear();
    if (m_JitterSamples)
    {
      offsets.reserve(count);
    }
    else
    {
      offsets.shrink_to_fit();
    }
  }
  for (size_t k = 0; k < size[2]; k += m_SampleSteps[2])
  {
    for (size_t j = 0; j < size[1]; j += m_SampleSteps[1])
    {
      for (size_t i = 0; i < size[0]; i += m_SampleSteps[0])
      {
        const size_t voxel = k * sliceSize + j * size[0] + i;
        m_FixedSampleBins.push_back(fixedBins[voxel]);
        if (m_JitterSamples)
        {
          const uint64_t bits = MixBits(voxel);
          m_FixedSampleOffsets[0].push_back(JitterOf(bits, i, size[0]));
          m_FixedSampleOffsets[1].push_back(JitterOf(bits >> 21, j, size[1]));
          m_FixedSampleOffsets[2].push_back(JitterOf(bits >> 42, k, size[2]));
        }
      }
    }
  }
  for (unsigned int d = 0; d < 3; ++d)
  {
    m_FixedSampleSteps[d] = m_SampleSteps[d];
  }
  m_FixedSamplesValid = true;
}

namespace
{

// What a worker needs to add samples under a linear transform: the moving
// continuous index of fixed buffer index i is c = M * i + t.
struct LinearSampling
{
  Matrix3              M;
  Vector3              t;
  long                 nf[3];
  long                 nm[3];
  long                 steps[3];
  long                 samples[3]; // samples along each axis
  unsigned int         bins;
  const unsigned int * fixedBins; // the samples' bins, in sample order
  // The samples' offsets from their voxels along each axis, in sample
  // order; null on the voxel centres, where every offset is 0.
  const float * offsets[3];
  // Roughly the moving buffer offset from a sample's first corner to that
  // of the sample below it in the next row of samples, and the largest
  // first-corner offset whose four corner rows lie in the buffer (below 0
  // when none do); for asking the cache ahead only.
  long nextRow;
  long prefetchLimit;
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

// Where a sample's corners lie; a sample whose corners are all inside
// also has some corner inside, so that a kind is the number of these two
// statements that hold.
enum : unsigned char
{
  SkipSample = 0,
  SomeInside = 1,
  AllInside = 2
};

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

unsigned int
NegativeHCImageMatchMetric::TailWorkers() const
{
  return std::max(1u, std::min(256u, static_cast<unsigned int>(m_HistogramThreader->GetMaximumNumberOfThreads())));
}

template <typename TFunction>
void
NegativeHCImageMatchMetric::ForEachIndex(unsigned int count, unsigned int workers, const TFunction & function) const
{
  if (workers <= 1 || count <= 1)
  {
    for (unsigned int i = 0; i < count; ++i)
    {
      function(i);
    }
    return;
  }
  auto * pooled = dynamic_cast<itk::PoolMultiThreader *>(m_HistogramThreader.GetPointer());
  if (pooled == nullptr)
  {
    m_HistogramThreader->ParallelizeArray(
      0, count, [&function](itk::SizeValueType i) { function(static_cast<unsigned int>(i)); }, nullptr);
    return;
  }
  // Indices 1 .. count - 1 go to the toolkit's pool and the calling thread
  // takes index 0 itself instead of waiting idle: one hand-off fewer on
  // the way to the result. Which thread takes an index changes nothing.
  itk::ThreadPool::Pointer         pool = itk::ThreadPool::GetInstance();
  std::vector<std::future<void>> done;
  done.reserve(count - 1);
  for (unsigned int i = 1; i < count; ++i)
  {
    done.push_back(pool->AddWork([&function, i]() { function(i); }));
  }
  std::exception_ptr failure;
  try
  {
    function(0);
  }
  catch (...)
  {
    failure = std::current_exception();
  }
  // Every index must be finished before the function and its data go.
  for (std::future<void> & d : done)
  {
    d.wait();
  }
  for (std::future<void> & d : done)
  {
    try
    {
      d.get();
    }
    catch (...)
    {
      if (!failure)
      {
        failure = std::current_exception();
      }
    }
  }
  if (failure)
  {
    std::rethrow_exception(failure);
  }
}

void
NegativeHCImageMatchMetric::ComputeJointHistogram() const
{
  this->CheckReady();
  const unsigned int B = m_NumberOfBins;
  const size_t       cells = static_cast<size_t>(B) * B;

  const BinImageType::RegionType fixedRegion = m_FixedBinImage->GetBufferedRegion();
  const BinImageType::RegionType movingRegion = m_MovingBinImage->GetBufferedRegion();
  const long nf[3] = { static_cast<long>(fixedRegion.GetSize(0)), static_cast<long>(fixedRegion.GetSize(1)),
                       static_cast<long>(fixedRegion.GetSize(2)) };
  const long nm[3] = { static_cast<long>(movingRegion.GetSize(0)), static_cast<long>(movingRegion.GetSize(1)),
                       static_cast<long>(movingRegion.GetSize(2)) };
  const unsigned int * movingBins = m_MovingBinImage->GetBufferPointer();

  const auto * linear = dynamic_cast<const LinearTransformType *>(this->m_Transform.GetPointer());

  // One partial histogram per worker, all zero between evaluations. One
  // worker per thread: the workers take sample slices from a shared
  // counter, which balances the load, so more workers would only add
  // partial histograms to fill and merge.
  const long         sampleSlices = (nf[2] + m_SampleSteps[2] - 1) / m_SampleSteps[2];
  const unsigned int workers =
    linear == nullptr ? 1u
                      : static_cast<unsigned int>(std::max<long>(
                          1, std::min<long>({ static_cast<long>(m_HistogramThreader->GetMaximumNumberOfThreads()),
                                              sampleSlices, 256 })));
  if (m_PartialHistograms.size() < workers * cells)
  {
    m_PartialHistograms.assign(workers * cells, 0);
  }
  if (m_PartialRowUsed.size() < workers * B)
  {
    m_PartialRowUsed.assign(workers * B, 0);
  }
  if (workers > 1 && m_MergedCounts.size() < cells)
  {
    m_MergedCounts.assign(cells, 0);
  }
  if (workers > 1 && m_RowLockCount < B)
  {
    m_RowLocks.reset(new std::mutex[B]);
    m_RowLockCount = B;
  }
  if (m_WorkerTotals.size() < workers)
  {
    m_WorkerTotals.assign(workers, 0);
  }

  if (linear != nullptr)
  {
    this->UpdateFixedSamples();

    LinearSampling sampling;
    SamplingMap(*linear, m_FixedBinImage, m_MovingBinImage, sampling.M, sampling.t);
    for (unsigned int d = 0; d < 3; ++d)
    {
      sampling.nf[d] = nf[d];
      sampling.nm[d] = nm[d];
      sampling.steps[d] = m_SampleSteps[d];
      sampling.samples[d] = (nf[d] + m_SampleSteps[d] - 1) / m_SampleSteps[d];
    }
    sampling.bins = B;
    sampling.fixedBins = m_FixedSampleBins.data();
    for (unsigned int d = 0; d < 3; ++d)
    {
      sampling.offsets[d] = m_JitterSamples ? m_FixedSampleOffsets[d].data() : nullptr;
    }
    // The next row of samples lies M * (0, step, 0) further on, rounded to
    // whole voxels.
    sampling.nextRow = 0;
    for (unsigned int d = 3; d-- > 0;)
    {
      const double along = sampling.M[d][1] * m_SampleSteps[1];
      sampling.nextRow = sampling.nextRow * nm[d] +
                         (std::fabs(along) < 1e9 ? static_cast<long>(std::lround(along)) : 0L);
    }
    sampling.prefetchLimit = nm[0] * nm[1] * nm[2] - 1 - nm[0] * nm[1] - nm[0];

    const unsigned char * movingBytes = m_MovingBinBytes.empty() ? nullptr : m_MovingBinBytes.data();
    Count *               partials = m_PartialHistograms.data();
    unsigned char *       partialRows = m_PartialRowUsed.data();
    Count *               workerTotals = m_WorkerTotals.data();
    // Workers take sample slices in ascending order from a shared counter,
    // so a worker held up by other load leaves its slices to the others.
    // Which worker adds a slice does not change the merged integer sums.
    std::atomic<long> nextSlice(0);
    // Four samples at a time where the processor has AVX2 and the indices
    // fit into 32 bits; the same results either way.
    const bool vectorRows = m_VectorSampling && CpuHasAvx2() && nf[0] < (1L << 30) &&
                            nm[0] * nm[1] * nm[2] < (1L << 31);
    // With several workers, each adds its rows into the shared counts as
    // soon as its slices are done, one row at a time under that row's lock,
    // starting at a row of its own and passing over rows another worker
    // holds until the end; integer sums, so the order does not matter.
    Count *      shared = workers > 1 ? m_MergedCounts.data() : nullptr;
    std::mutex * rowLocks = m_RowLocks.get();
    auto work = [&sampling, &nextSlice, movingBytes, movingBins, partials, partialRows, workerTotals, cells, B,
                 vectorRows, shared, rowLocks, workers](itk::SizeValueType worker) {
      Count * histogram = partials + worker * cells;
      // The rows a worker fills are marked in its own array first: the
      // workers' marks lie side by side, and writing them for every sample
      // would make the workers fight over those cache lines.
      std::vector<unsigned char> rowUsed(B, 0);
      CellAccumulator            accumulator;
      RowScratch                 scratch;
      for (long kk = nextSlice++; kk < sampling.samples[2]; kk = nextSlice++)
      {
        if (movingBytes != nullptr)
        {
          AddSliceSamples(sampling, movingBytes, kk, accumulator, histogram, rowUsed.data(), scratch, vectorRows);
        }
        else
        {
          AddSliceSamples(sampling, movingBins, kk, accumulator, histogram, rowUsed.data(), scratch, vectorRows);
        }
      }
      accumulator.Flush();
      workerTotals[worker] = accumulator.total;
      std::copy(rowUsed.begin(), rowUsed.end(), partialRows + worker * B);
      if (shared == nullptr)
      {
        return;
      }
      auto addRow = [=](unsigned int f) {
        Count * own = histogram + static_cast<size_t>(f) * B;
        Count * sum = shared + static_cast<size_t>(f) * B;
        for (unsigned int m = 0; m < B; ++m)
        {
          sum[m] += own[m];
          own[m] = 0;
        }
      };
      const unsigned int firstRow = static_cast<unsigned int>(static_cast<uint64_t>(B) * worker / workers);
      std::vector<unsigned int> busy;
      for (unsigned int r = 0; r < B; ++r)
      {
        const unsigned int f = (firstRow + r) % B;
        if (!rowUsed[f])
        {
          continue;
        }
        if (rowLocks[f].try_lock())
        {
          addRow(f);
          rowLocks[f].unlock();
        }
        else
        {
          busy.push_back(f);
        }
      }
      for (unsigned int f : busy)
      {
        std::lock_guard<std::mutex> hold(rowLocks[f]);
        addRow(f);
      }
    };
    if (workers == 1)
    {
      work(0);
    }
    else
    {
      this->ForEachIndex(workers, workers, work);
    }
  }
  else
  {
    // Any other transform: map every sample point by point.
    this->UpdateFixedSamples();
    Count *                           histogram = m_PartialHistograms.data();
    unsigned char *                   rowUsed = m_PartialRowUsed.data();
    CellAccumulator                   accumulator;
    size_t                            sample = 0;
    itk::ContinuousIndex<double, 3>   position;
    for (long k = 0; k < nf[2]; k += m_SampleSteps[2])
    {
      for (long j = 0; j < nf[1]; j += m_SampleSteps[1])
      {
        for (long i = 0; i < nf[0]; i += m_SampleSteps[0], ++sample)
        {
          const unsigned int f = m_FixedSampleBins[sample];
          if (f >= B)
          {
            continue;
          }
          BinImageType::PointType point;
          if (m_JitterSamples)
          {
            position[0] = fixedRegion.GetIndex(0) + i + static_cast<double>(m_FixedSampleOffsets[0][sample]);
            position[1] = fixedRegion.GetIndex(1) + j + static_cast<double>(m_FixedSampleOffsets[1][sample]);
            position[2] = fixedRegion.GetIndex(2) + k + static_cast<double>(m_FixedSampleOffsets[2][sample]);
            m_FixedBinImage->TransformContinuousIndexToPhysicalPoint(position, point);
          }
          else
          {
            BinImageType::IndexType index;
            index[0] = fixedRegion.GetIndex(0) + i;
            index[1] = fixedRegion.GetIndex(1) + j;
            index[2] = fixedRegion.GetIndex(2) + k;
            m_FixedBinImage->TransformIndexToPhysicalPoint(index, point);
          }
          const BinImageType::PointType mapped = this->m_Transform->TransformPoint(point);
          const auto cindex = m_MovingBinImage->TransformPhysicalPointToContinuousIndex<double>(mapped);
          double     c[3];
          for (unsigned int d = 0; d < 3; ++d)
          {
            c[d] = cindex[d] - static_cast<double>(movingRegion.GetIndex(d));
          }
          if (AddSample(accumulator, histogram + static_cast<size_t>(f) * B, movingBins, nm, B, c))
          {
            rowUsed[f] = 1;
          }
        }
      }
    }
    accumulator.Flush();
    m_WorkerTotals[0] = accumulator.total;
  }

  // The total weight is a sum of integers, so the workers' own totals give
  // it before any row is merged.
  Count total = 0;
  for (unsigned int w = 0; w < workers; ++w)
  {
    total += m_WorkerTotals[w];
    m_WorkerTotals[w] = 0;
  }
  // A row is used when some worker filled it; the summed rows are
  // normalised by the total one block of columns per worker, leaving the
  // counts zero for the next evaluation. Each column of the moving marginal
  // is summed over the used rows in ascending row order within its block.
  double *        histogram = m_JointHistogram.data();
  // One worker's counts are the sums; several workers added theirs into the shared counts.
  Count *         countBase = workers > 1 ? m_MergedCounts.data() : m_PartialHistograms.data();
  unsigned char * partialRows = m_PartialRowUsed.data();
  unsigned char * rowUsed = m_RowUsed.data();
  m_NewRowUsed.resize(B);
  unsigned char * newRowUsed = m_NewRowUsed.data();
  for (unsigned int f = 0; f < B; ++f)
  {
    bool used = false;
    for (unsigned int w = 0; w < workers; ++w)
    {
      used = used || partialRows[w * B + f] != 0;
    }
    newRowUsed[f] = used ? 1 : 0;
  }
  const double sum = static_cast<double>(total);
  double *     pM = m_MovingMarginal.data();
  this->ForEachIndex(workers, workers, [=](unsigned int block) {
    const unsigned int first = static_cast<unsigned int>(static_cast<uint64_t>(B) * block / workers);
    const unsigned int last = static_cast<unsigned int>(static_cast<uint64_t>(B) * (block + 1) / workers);
    if (total != 0)
    {
      std::fill(pM + first, pM + last, 0.0);
    }
    for (unsigned int f = 0; f < B; ++f)
    {
      double * row = histogram + static_cast<size_t>(f) * B;
      if (!newRowUsed[f])
      {
        if (rowUsed[f])
        {
          std::fill(row + first, row + last, 0.0);
        }
        continue;
      }
      Count * merged = countBase + static_cast<size_t>(f) * B;
      if (total == 0)
      {
        continue;
      }
      for (unsigned int m = first; m < last; ++m)
      {
        row[m] = static_cast<double>(merged[m]) / sum;
        merged[m] = 0;
        pM[m] += row[m];
      }
    }
  });
  std::copy(newRowUsed, newRowUsed + B, rowUsed);
  std::fill(partialRows, partialRows + static_cast<size_t>(workers) * B, 0);
  // The fixed marginal (each row summed in ascending column order) comes
  // with the terms of the measure.
  m_MovingMarginalValid = total != 0;
}

double
NegativeHCImageMatchMetric::ComputeHCValue() const
{
  this->ComputeJointHistogram();
  const unsigned int    B = m_NumberOfBins;
  const unsigned int    workers = this->TailWorkers();
  const double *        histogram = m_JointHistogram.data();
  const unsigned char * rowUsed = m_RowUsed.data();
  double *              pF = m_FixedMarginal.data();
  double *              pM = m_MovingMarginal.data();

  // Marginals, each summed in ascending bin order. The moving one comes with
  // the merged rows unless nothing was added; the fixed one is summed here,
  // or row by row with the terms when those are spread over the workers.
  const bool serialTerms = workers <= 1 || B > 4096;
  if (serialTerms)
  {
    for (unsigned int i = 0; i < B; ++i)
    {
      pF[i] = 0.0;
      if (!rowUsed[i])
      {
        continue;
      }
      const double * row = histogram + static_cast<size_t>(i) * B;
      double         rowSum = 0.0;
      for (unsigned int j = 0; j < B; ++j)
      {
        rowSum += row[j];
      }
      pF[i] = rowSum;
    }
  }
  if (!m_MovingMarginalValid)
  {
    std::fill(pM, pM + B, 0.0);
    for (unsigned int i = 0; i < B; ++i)
    {
      if (!rowUsed[i])
      {
        continue;
      }
      const double * row = histogram + static_cast<size_t>(i) * B;
      for (unsigned int j = 0; j < B; ++j)
      {
        pM[j] += row[j];
      }
    }
  }
  m_MovingColumns.clear();
  for (unsigned int j = 0; j < B; ++j)
  {
    if (pM[j] > 0.0)
    {
      m_MovingColumns.push_back(j);
    }
  }

  // The terms of the entries (entries of unused rows and columns are 0 and
  // contribute nothing), summed in row-major order. With several workers
  // (and a histogram of moderate size) the terms are computed row by row
  // into an array first, then summed in the same order.
  const double         alpha = m_Alpha;
  const unsigned int * columns = m_MovingColumns.data();
  const size_t         columnCount = m_MovingColumns.size();
  auto                 rowTerms = [=](unsigned int i, auto && use) {
    const double * row = histogram + static_cast<size_t>(i) * B;
    for (size_t k = 0; k < columnCount; ++k)
    {
      const unsigned int j = columns[k];
      const double       h = row[j];
      if (h > 0.0)
      {
        const double product = pF[i] * pM[j];
        if (product > 0.0)
        {
          use(std::pow(h, alpha) / std::pow(product, alpha - 1.0));
        }
      }
    }
  };
  double S = 0.0;
  if (serialTerms)
  {
    for (unsigned int i = 0; i < B; ++i)
    {
      if (rowUsed[i] && pF[i] > 0.0)
      {
        rowTerms(i, [&S](double term) { S += term; });
      }
    }
    return S / (alpha * (alpha - 1.0));
  }
  m_Terms.resize(static_cast<size_t>(B) * B);
  m_TermCounts.resize(B);
  double *       terms = m_Terms.data();
  unsigned int * termCounts = m_TermCounts.data();
  // Rows are dealt out in turn (row i to worker i % workers): the rows
  // with many entries lie together, and contiguous blocks of rows would
  // leave some workers far more terms than others.
  const auto rowTermsInto = [=](unsigned int i) {
    double rowSum = 0.0;
    if (rowUsed[i])
    {
      const double * row = histogram + static_cast<size_t>(i) * B;
      for (unsigned int j = 0; j < B; ++j)
      {
        rowSum += row[j];
      }
    }
    pF[i] = rowSum;
    unsigned int count = 0;
    if (rowUsed[i] && pF[i] > 0.0)
    {
      double * out = terms + static_cast<size_t>(i) * B;
      rowTerms(i, [out, &count](double term) { out[count++] = term; });
    }
    termCounts[i] = count;
  };
  this->ForEachIndex(workers, workers, [=](unsigned int worker) {
    for (unsigned int i = worker; i < B; i += workers)
    {
      rowTermsInto(i);
    }
  });
  for (unsigned int i = 0; i < B; ++i)
  {
    const double * out = terms + static_cast<size_t>(i) * B;
    for (unsigned int k = 0; k < termCounts[i]; ++k)
    {
      S += out[k];
    }
  }
  return S / (alpha * (alpha - 1.0));
}

NegativeHCImageMatchMetric::MeasureType
NegativeHCImageMatchMetric::GetValue(const ParametersType & parameters) const
{
  this->CheckReady();
  this->m_Transform->SetParameters(parameters);
  const auto * linear = dynamic_cast<const LinearTransformType *>(this->m_Transform.GetPointer());
  if (linear == nullptr)
  {
    return -this->ComputeHCValue();
  }
  // Optimisers come back to points they evaluated a few calls before; the
  // same sampling map gives the same histogram, so the same value.
  RememberedValue key;
  Matrix3         M;
  Vector3         t;
  SamplingMap(*linear, m_FixedBinImage, m_MovingBinImage, M, t);
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      key.map[3 * r + c] = M[r][c];
    }
    key.map[9 + r] = t[r];
  }
  for (const RememberedValue & entry : m_ValueMemo)
  {
    if (std::memcmp(entry.map, key.map, sizeof(key.map)) == 0)
    {
      return entry.value;
    }
  }
  key.value = -this->ComputeHCValue();
  if (m_ValueMemo.size() < ValueMemoSize)
  {
    m_ValueMemo.push_back(key);
  }
  else
  {
    m_ValueMemo[m_ValueMemoNext] = key;
  }
  m_ValueMemoNext = (m_ValueMemoNext + 1) % ValueMemoSize;
  return key.value;
}

void
NegativeHCImageMatchMetric::GetDerivative(const ParametersType & parameters, DerivativeType & derivative) const
{
  this->CheckReady();
  const unsigned int N = this->m_Transform->GetNumberOfParameters();
  if (N != m_DerivativeStepLengths.Size())
  {
    muITKExceptionMacro(<< "Derivative step lengths not set");
  }
  derivative.SetSize(N);
  derivative.Fill(0.0);
  ParametersType p = parameters;
  for (unsigned int i = 0; i < N; ++i)
  {
    const double h = m_DerivativeStepLengths[i];
    if (h == 0.0)
    {
      continue; // no step, no estimate: the entry stays 0
    }
    p[i] = parameters[i] - h;
    const double minus = this->GetValue(p);
    p[i] = parameters[i] + h;
    const double plus = this->GetValue(p);
    p[i] = parameters[i];
    derivative[i] = (plus - minus) / (2.0 * h);
  }
}

void
NegativeHCImageMatchMetric::GetStochasticDerivative(const ParametersType & parameters,
                                                    DerivativeType &       derivative) const
{
  this->CheckReady();
  const unsigned int N = this->m_Transform->GetNumberOfParameters();
  if (N != m_DerivativeStepLengths.Size())
  {
    muITKExceptionMacro(<< "Derivative step lengths not set");
  }
  derivative.SetSize(N);
  derivative.Fill(0.0);

  MersenneTwisterRNG * rng = MersenneTwisterRNG::GetGlobalInstance();
  std::vector<double>  delta(N);
  for (unsigned int i = 0; i < N; ++i)
  {
    const double u = rng->GenerateUniformRealClosedInterval();
    delta[i] = (u >= 0.5) ? m_DerivativeStepLengths[i] : -m_DerivativeStepLengths[i];
  }
  ParametersType plus = parameters;
  ParametersType minus = parameters;
  for (unsigned int i = 0; i < N; ++i)
  {
    plus[i] += delta[i];
    minus[i] -= delta[i];
  }
  const double upper = this->GetValue(plus);
  const double lower = this->GetValue(minus);
  const double d = upper - lower;
  for (unsigned int i = 0; i < N; ++i)
  {
    derivative[i] = (delta[i] != 0.0) ? d / (2.0 * delta[i]) : 0.0;
  }
}

void
NegativeHCImageMatchMetric::GetValueAndDerivative(const ParametersType & parameters, MeasureType & value,
                                                  DerivativeType & derivative) const
{
  value = this->GetValue(parameters);
  this->GetStochasticDerivative(parameters, derivative);
}

void
NegativeHCImageMatchMetric::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfBins: " << m_NumberOfBins << std::endl;
}
