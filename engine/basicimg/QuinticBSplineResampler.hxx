#ifndef QuinticBSplineResampler_hxx
#define QuinticBSplineResampler_hxx

#include "QuinticBSplineResampler.h"

#include "CpuFeatures.h"
#include "ResampleScanline.h"

#include "itkMacro.h"
#include "itkMultiThreaderBase.h"
#include "itkNumericTraits.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#  include <immintrin.h>
#endif

namespace quintic_bspline_detail
{

constexpr unsigned int Order = 5;
constexpr unsigned int Points = Order + 1;
// Voxels are summed four side by side (one per lane), and two such groups
// together so that their chains of additions overlap.
constexpr unsigned int Lanes = 4;
constexpr unsigned int Groups = 2;
constexpr unsigned int Batch = Lanes * Groups;
// Each x row of coefficients holds the mirrored values of the three places
// beyond either end, so that the six coefficients of a row of the support
// lie side by side in memory.
constexpr itk::OffsetValueType Pad = 3;

// What the sums of four voxels need, voxel v in lane v: its position, then
// (filled in from it) the products of the
// x and y weights (x fastest, as ITK steps through the support), the z
// weights, and for every y and z of the support the offset of its row's
// first coefficient (split into a y part, which includes the first x, and a
// z part).
struct alignas(32) Group
{
  double               position[3][Lanes]; // continuous index in the input
  double               wxy[Points * Points][Lanes];
  double               wz[Points][Lanes];
  itk::OffsetValueType rowY[Points][Lanes];
  itk::OffsetValueType rowZ[Points][Lanes];
};

// The input's region (start, last index and length per axis) and the
// strides of the coefficient rows.
struct Bounds
{
  itk::IndexValueType  start[3];
  itk::IndexValueType  end[3];
  itk::SizeValueType   length[3];
  itk::OffsetValueType stride[3];
};

// Place p (0 = the region's start) of a line of `length` values in the
// mirrored extension of the line, repeated as often as it takes: the
// interpolator's single mirroring at each end wherever that lands inside
// (every place a support reaches in lines of four or more), and inside the
// line for the shorter ones too, where a single mirroring would not be.
inline itk::OffsetValueType
MirroredPlace(itk::OffsetValueType p, itk::SizeValueType length)
{
  if (length <= 1)
  {
    return 0;
  }
  const auto period = 2 * (static_cast<itk::OffsetValueType>(length) - 1);
  p %= period;
  if (p < 0)
  {
    p += period;
  }
  return p < static_cast<itk::OffsetValueType>(length) ? p : period - p;
}

// The first index of the support along an axis, from the position as the
// interpolator computes it.
inline itk::IndexValueType
SupportStart(double x)
{
  const float halfOffset = Order & 1 ? 0.0 : 0.5;
  return (long)std::floor((float)x + halfOffset) - Order / 2;
}

// The coefficient rows of lane v with the support starting at first: y and
// z indices mirrored at the borders as the interpolator mirrors them (x is
// mirrored in the padding of the rows, so the support's first place is
// enough).
inline void
SetRows(const Bounds & b, const itk::IndexValueType first[3], Group & group, unsigned int v)
{
  itk::IndexValueType index[3][Points];
  for (unsigned int n = 1; n < 3; ++n)
  {
    for (unsigned int k = 0; k <= Order; ++k)
    {
      index[n][k] =
        b.start[n] + MirroredPlace(first[n] + static_cast<itk::IndexValueType>(k) - b.start[n], b.length[n]);
    }
  }
  const itk::OffsetValueType firstX = b.length[0] == 1 ? 0 : first[0] - b.start[0] + Pad;
  for (unsigned int j = 0; j < Points; ++j)
  {
    group.rowY[j][v] = (index[1][j] - b.start[1]) * b.stride[1] + firstX;
    group.rowZ[j][v] = (index[2][j] - b.start[2]) * b.stride[2];
  }
}

// Support, weights and coefficient rows of the group's voxels, as the
// interpolator determines them.
inline void
PreparePlain(const Bounds & b, Group & group)
{
  for (unsigned int v = 0; v < Lanes; ++v)
  {
    itk::IndexValueType first[3];
    double              weights[3][Points];
    for (unsigned int n = 0; n < 3; ++n)
    {
      const double x = group.position[n][v];
      first[n] = SupportStart(x);
      double w, w2, w4, t, t0, t1;
      w = x - (double)(first[n] + 2);
      w2 = w * w;
      weights[n][5] = (1.0 / 120.0) * w * w2 * w2;
      w2 -= w;
      w4 = w2 * w2;
      w -= 0.5;
      t = w2 * (w2 - 3.0);
      weights[n][0] = (1.0 / 24.0) * (1.0 / 5.0 + w2 + w4) - weights[n][5];
      t0 = (1.0 / 24.0) * (w2 * (w2 - 5.0) + 46.0 / 5.0);
      t1 = (-1.0 / 12.0) * w * (t + 4.0);
      weights[n][2] = t0 + t1;
      weights[n][3] = t0 - t1;
      t0 = (1.0 / 16.0) * (9.0 / 5.0 - t);
      t1 = (1.0 / 24.0) * w * (w4 - w2 - 5.0);
      weights[n][1] = t0 + t1;
      weights[n][4] = t0 - t1;
    }
    // ITK's weight of a term is ((1 * wx) * wy) * wz, and 1 * wx is wx.
    for (unsigned int j = 0; j < Points; ++j)
    {
      for (unsigned int i = 0; i < Points; ++i)
      {
        group.wxy[j * Points + i][v] = weights[0][i] * weights[1][j];
      }
      group.wz[j][v] = weights[2][j];
    }
    SetRows(b, first, group, v);
  }
}

// The sums of the groups' voxels into sums[g * Lanes + v]: for each voxel
// 0.0 plus its 216 terms (wxy * wz) * c in ITK's order (x fastest, then y,
// then z).
inline void
SumPlain(const double * c, const Group * groups, double * sums)
{
  for (unsigned int g = 0; g < Groups; ++g)
  {
    const Group & group = groups[g];
    double        s[Lanes] = { 0.0, 0.0, 0.0, 0.0 };
    for (unsigned int k = 0; k < Points; ++k)
    {
      for (unsigned int j = 0; j < Points; ++j)
      {
        const double * row[Lanes];
        for (unsigned int v = 0; v < Lanes; ++v)
        {
          row[v] = c + group.rowZ[k][v] + group.rowY[j][v];
        }
        for (unsigned int i = 0; i < Points; ++i)
        {
          for (unsigned int v = 0; v < Lanes; ++v)
          {
            s[v] += (group.wxy[j * Points + i][v] * group.wz[k][v]) * row[v][i];
          }
        }
      }
    }
    for (unsigned int v = 0; v < Lanes; ++v)
    {
      sums[g * Lanes + v] = s[v];
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// PreparePlain with AVX2 (without FMA): the weights computed in the lanes,
// each doing PreparePlain's operations in its order (the position rounded to
// float, floored and truncated to an integer as there, the integer converted
// exactly; positions inside the image lie far within the range of 32-bit
// integers); the mirrored rows are set lane by lane.
__attribute__((target("avx2"))) inline void
PrepareAVX2(const Bounds & b, Group & group)
{
  const __m256d       c1_120 = _mm256_set1_pd(1.0 / 120.0);
  const __m256d       c1_24 = _mm256_set1_pd(1.0 / 24.0);
  const __m256d       c1_5 = _mm256_set1_pd(1.0 / 5.0);
  const __m256d       c46_5 = _mm256_set1_pd(46.0 / 5.0);
  const __m256d       cm1_12 = _mm256_set1_pd(-1.0 / 12.0);
  const __m256d       c1_16 = _mm256_set1_pd(1.0 / 16.0);
  const __m256d       c9_5 = _mm256_set1_pd(9.0 / 5.0);
  const __m256d       c0_5 = _mm256_set1_pd(0.5);
  const __m256d       c3 = _mm256_set1_pd(3.0);
  const __m256d       c4 = _mm256_set1_pd(4.0);
  const __m256d       c5 = _mm256_set1_pd(5.0);
  const float         halfOffset = Order & 1 ? 0.0 : 0.5;
  alignas(16) int32_t first32[3][Lanes];
  __m256d             weights[3][Points];
  for (unsigned int n = 0; n < 3; ++n)
  {
    const __m256d x = _mm256_load_pd(group.position[n]);
    const __m128  floored = _mm_floor_ps(_mm_add_ps(_mm256_cvtpd_ps(x), _mm_set1_ps(halfOffset)));
    const __m128i middle = _mm_cvttps_epi32(floored);
    _mm_store_si128(reinterpret_cast<__m128i *>(first32[n]), _mm_sub_epi32(middle, _mm_set1_epi32(Order / 2)));
    __m256d w = _mm256_sub_pd(x, _mm256_cvtepi32_pd(middle));
    __m256d w2 = _mm256_mul_pd(w, w);
    weights[n][5] = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(c1_120, w), w2), w2);
    w2 = _mm256_sub_pd(w2, w);
    const __m256d w4 = _mm256_mul_pd(w2, w2);
    w = _mm256_sub_pd(w, c0_5);
    const __m256d t = _mm256_mul_pd(w2, _mm256_sub_pd(w2, c3));
    weights[n][0] = _mm256_sub_pd(_mm256_mul_pd(c1_24, _mm256_add_pd(_mm256_add_pd(c1_5, w2), w4)), weights[n][5]);
    __m256d t0 = _mm256_mul_pd(c1_24, _mm256_add_pd(_mm256_mul_pd(w2, _mm256_sub_pd(w2, c5)), c46_5));
    __m256d t1 = _mm256_mul_pd(_mm256_mul_pd(cm1_12, w), _mm256_add_pd(t, c4));
    weights[n][2] = _mm256_add_pd(t0, t1);
    weights[n][3] = _mm256_sub_pd(t0, t1);
    t0 = _mm256_mul_pd(c1_16, _mm256_sub_pd(c9_5, t));
    t1 = _mm256_mul_pd(_mm256_mul_pd(c1_24, w), _mm256_sub_pd(_mm256_sub_pd(w4, w2), c5));
    weights[n][1] = _mm256_add_pd(t0, t1);
    weights[n][4] = _mm256_sub_pd(t0, t1);
  }
  for (unsigned int j = 0; j < Points; ++j)
  {
    for (unsigned int i = 0; i < Points; ++i)
    {
      _mm256_store_pd(group.wxy[j * Points + i], _mm256_mul_pd(weights[0][i], weights[1][j]));
    }
    _mm256_store_pd(group.wz[j], weights[2][j]);
  }
  for (unsigned int v = 0; v < Lanes; ++v)
  {
    const itk::IndexValueType first[3] = { first32[0][v], first32[1][v], first32[2][v] };
    SetRows(b, first, group, v);
  }
}

// The same sums with AVX2 (without FMA): one lane per voxel, each lane
// doing SumPlain's multiplications and additions in its order. The four rows
// of six coefficients are loaded whole and transposed into lanes.
__attribute__((target("avx2"))) inline void
SumAVX2(const double * c, const Group * groups, double * sums)
{
  __m256d s[Groups];
  for (unsigned int g = 0; g < Groups; ++g)
  {
    s[g] = _mm256_setzero_pd();
  }
  for (unsigned int k = 0; k < Points; ++k)
  {
    __m256d wz[Groups];
    for (unsigned int g = 0; g < Groups; ++g)
    {
      wz[g] = _mm256_load_pd(groups[g].wz[k]);
    }
    for (unsigned int j = 0; j < Points; ++j)
    {
      for (unsigned int g = 0; g < Groups; ++g)
      {
        const Group &  group = groups[g];
        const double * r0 = c + group.rowZ[k][0] + group.rowY[j][0];
        const double * r1 = c + group.rowZ[k][1] + group.rowY[j][1];
        const double * r2 = c + group.rowZ[k][2] + group.rowY[j][2];
        const double * r3 = c + group.rowZ[k][3] + group.rowY[j][3];
        const __m256d  a0 = _mm256_loadu_pd(r0);
        const __m256d  a1 = _mm256_loadu_pd(r1);
        const __m256d  a2 = _mm256_loadu_pd(r2);
        const __m256d  a3 = _mm256_loadu_pd(r3);
        const __m256d  t0 = _mm256_unpacklo_pd(a0, a1);
        const __m256d  t1 = _mm256_unpackhi_pd(a0, a1);
        const __m256d  t2 = _mm256_unpacklo_pd(a2, a3);
        const __m256d  t3 = _mm256_unpackhi_pd(a2, a3);
        const __m256d  b02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r0 + 4)), _mm_loadu_pd(r2 + 4), 1);
        const __m256d  b13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r1 + 4)), _mm_loadu_pd(r3 + 4), 1);
        const __m256d  x[Points] = { _mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                                     _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31),
                                     _mm256_unpacklo_pd(b02, b13),         _mm256_unpackhi_pd(b02, b13) };
        for (unsigned int i = 0; i < Points; ++i)
        {
          const __m256d w = _mm256_mul_pd(_mm256_load_pd(group.wxy[j * Points + i]), wz[g]);
          s[g] = _mm256_add_pd(s[g], _mm256_mul_pd(w, x[i]));
        }
      }
    }
  }
  for (unsigned int g = 0; g < Groups; ++g)
  {
    _mm256_storeu_pd(sums + g * Lanes, s[g]);
  }
}
#endif


// The recursive filtering of L lines of coefficients along one axis, as
// itk::BSplineDecompositionImageFilter does it for order 5 with its default
// tolerance and mirror boundaries, each line on its own. The lines are
// interleaved (place n of line v at s[n * L + v]), so that the same
// operation on all of them can run in one vector instruction.
template <unsigned int L>
inline void
LinesToCoefficients(double * s, itk::SizeValueType length)
{
  if (length == 1)
  {
    return;
  }
  const double poles[2] = { std::sqrt(135.0 / 2.0 - std::sqrt(17745.0 / 4.0)) + std::sqrt(105.0 / 4.0) - 13.0 / 2.0,
                            std::sqrt(135.0 / 2.0 + std::sqrt(17745.0 / 4.0)) - std::sqrt(105.0 / 4.0) - 13.0 / 2.0 };
  const double tolerance = 1e-10;
  double       c0 = 1.0;
  for (const double z : poles)
  {
    c0 = c0 * (1.0 - z) * (1.0 - 1.0 / z);
  }
  for (itk::SizeValueType n = 0; n < length * L; ++n)
  {
    s[n] *= c0;
  }
  for (const double z : poles)
  {
    // Causal initialisation.
    itk::SizeValueType horizon = length;
    double             zn = z;
    if (tolerance > 0.0)
    {
      horizon = (itk::SizeValueType)std::ceil(std::log(tolerance) / std::log(std::fabs(z)));
    }
    if (horizon < length)
    {
      double sum[L];
      for (unsigned int v = 0; v < L; ++v)
      {
        sum[v] = s[v];
      }
      for (unsigned int n = 1; n < horizon; ++n)
      {
        for (unsigned int v = 0; v < L; ++v)
        {
          sum[v] += zn * s[n * L + v];
        }
        zn *= z;
      }
      for (unsigned int v = 0; v < L; ++v)
      {
        s[v] = sum[v];
      }
    }
    else
    {
      const double iz = 1.0 / z;
      double       z2n = std::pow(z, (double)(length - 1L));
      double       sum[L];
      for (unsigned int v = 0; v < L; ++v)
      {
        sum[v] = s[v] + z2n * s[(length - 1L) * L + v];
      }
      z2n *= z2n * iz;
      for (unsigned int n = 1; n <= (length - 2); ++n)
      {
        for (unsigned int v = 0; v < L; ++v)
        {
          sum[v] += (zn + z2n) * s[n * L + v];
        }
        zn *= z;
        z2n *= iz;
      }
      for (unsigned int v = 0; v < L; ++v)
      {
        s[v] = sum[v] / (1.0 - zn * zn);
      }
    }
    // Causal recursion.
    for (itk::SizeValueType n = 1; n < length; ++n)
    {
      for (unsigned int v = 0; v < L; ++v)
      {
        s[n * L + v] += z * s[(n - 1) * L + v];
      }
    }
    // Anticausal initialisation and recursion.
    for (unsigned int v = 0; v < L; ++v)
    {
      s[(length - 1) * L + v] = (z / (z * z - 1.0)) * (z * s[(length - 2) * L + v] + s[(length - 1) * L + v]);
    }
    for (long n = static_cast<long>(length) - 2; 0 <= n; --n)
    {
      for (unsigned int v = 0; v < L; ++v)
      {
        s[n * L + v] = z * (s[(n + 1) * L + v] - s[n * L + v]);
      }
    }
  }
}

// The layout of the coefficients: x rows of the input's length plus Pad
// places at either end, rows of one slice after each other, then slices.
struct CoefficientLayout
{
  itk::SizeValueType   size[3];
  itk::OffsetValueType stride[3];

  explicit CoefficientLayout(const itk::ImageRegion<3> & region)
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      size[d] = region.GetSize(d);
    }
    stride[0] = 1;
    stride[1] = static_cast<itk::OffsetValueType>(size[0]) + 2 * Pad;
    stride[2] = stride[1] * static_cast<itk::OffsetValueType>(size[1]);
  }
  itk::SizeValueType
  Count() const
  {
    return static_cast<itk::SizeValueType>(stride[2]) * size[2];
  }
  // The place of the coefficient at (0, 0, 0) of the region.
  itk::OffsetValueType
  Origin() const
  {
    return Pad;
  }
};

// The order-5 coefficients of input on its buffered region in layout, as
// ITK's decomposition filter computes them: the input's values, then every
// line along x, then along y, then along z filtered on its own (the lines of
// one axis shared out over ITK's threads); then the padding of every row
// with the mirrored values the interpolator reads there.
template <class TInputImage>
std::unique_ptr<double[]>
ComputeCoefficients(const TInputImage * input, const CoefficientLayout & layout)
{
  std::unique_ptr<double[]> buffer(new double[layout.Count()]);
  const auto *              in = input->GetBufferPointer();
  double * const            c = buffer.get() + layout.Origin();
  const itk::SizeValueType * size = layout.size;
  const itk::OffsetValueType * stride = layout.stride;
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    size[2],
    [&](itk::SizeValueType z) {
      for (itk::SizeValueType y = 0; y < size[1]; ++y)
      {
        const auto * from = in + (z * size[1] + y) * size[0];
        double *     to = c + z * stride[2] + y * stride[1];
        for (itk::SizeValueType x = 0; x < size[0]; ++x)
        {
          to[x] = static_cast<double>(from[x]);
        }
      }
    },
    nullptr);
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    // Lines along axis, one work unit per index of the outer other axis.
    const unsigned int outer = axis == 2 ? 1 : 2;
    const unsigned int inner = axis == 0 ? 1 : 0;
    threader->ParallelizeArray(
      0,
      size[outer],
      [&](itk::SizeValueType o) {
        // Four neighbouring lines at a time, interleaved, then the rest
        // one by one.
        constexpr unsigned int L = 4;
        std::vector<double>    scratch(size[axis] * L);
        itk::SizeValueType     i = 0;
        for (; i + L <= size[inner]; i += L)
        {
          double * line = c + o * stride[outer] + i * stride[inner];
          for (itk::SizeValueType n = 0; n < size[axis]; ++n)
          {
            for (unsigned int v = 0; v < L; ++v)
            {
              scratch[n * L + v] = line[n * stride[axis] + v * stride[inner]];
            }
          }
          LinesToCoefficients<L>(scratch.data(), size[axis]);
          for (itk::SizeValueType n = 0; n < size[axis]; ++n)
          {
            for (unsigned int v = 0; v < L; ++v)
            {
              line[n * stride[axis] + v * stride[inner]] = scratch[n * L + v];
            }
          }
        }
        for (; i < size[inner]; ++i)
        {
          double * line = c + o * stride[outer] + i * stride[inner];
          for (itk::SizeValueType n = 0; n < size[axis]; ++n)
          {
            scratch[n] = line[n * stride[axis]];
          }
          LinesToCoefficients<1>(scratch.data(), size[axis]);
          for (itk::SizeValueType n = 0; n < size[axis]; ++n)
          {
            line[n * stride[axis]] = scratch[n];
          }
        }
      },
      nullptr);
  }
  // The interpolator reads the place p < 0 of a row at -p and the place
  // p > last at 2 * last - p (and every place at 0 in a row of one); rows of
  // two or three, whose supports reach past a single mirroring, mirror
  // again instead of reading outside the row as the interpolator does.
  const auto last = static_cast<itk::OffsetValueType>(size[0]) - 1;
  const auto mirror = [&size](itk::OffsetValueType p) { return MirroredPlace(p, size[0]); };
  threader->ParallelizeArray(
    0,
    size[2],
    [&](itk::SizeValueType z) {
      for (itk::SizeValueType y = 0; y < size[1]; ++y)
      {
        double * row = c + z * stride[2] + y * stride[1];
        for (itk::OffsetValueType p = 1; p <= Pad; ++p)
        {
          row[-p] = row[mirror(-p)];
          row[last + p] = row[mirror(last + p)];
        }
      }
    },
    nullptr);
  return buffer;
}

} // namespace quintic_bspline_detail

template <class TInputImage, class TOutputImage>
auto
QuinticBSplineResampler<TInputImage, TOutputImage>::Resample(const InputImageType *     input,
                                                              const TransformType *      transform,
                                                              const ReferenceImageType * reference,
                                                              OutputPixelType            outside,
                                                              Kernel kernel) -> OutputImagePointer
{
  using namespace quintic_bspline_detail;
  using ContinuousIndexType = itk::ContinuousIndex<double, 3>;

  if (transform->GetTransformCategory() != TransformType::TransformCategoryEnum::Linear)
  {
    itkGenericExceptionMacro(<< "QuinticBSplineResampler needs a linear transform");
  }

  // The coefficients as the interpolator computes them.
  const CoefficientLayout         layout(input->GetBufferedRegion());
  const std::unique_ptr<double[]> coefficientBuffer = ComputeCoefficients(input, layout);
  const double *                  coefficients = coefficientBuffer.get();

  // The interpolator's bounds: the input's buffered region.
  const typename InputImageType::RegionType inputRegion = input->GetBufferedRegion();
  Bounds                                     bounds;
  double                                     insideLow[3], insideHigh[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    bounds.start[d] = inputRegion.GetIndex(d);
    bounds.length[d] = inputRegion.GetSize(d);
    bounds.end[d] = bounds.start[d] + static_cast<itk::IndexValueType>(bounds.length[d]) - 1;
    bounds.stride[d] = layout.stride[d];
    insideLow[d] = static_cast<double>(bounds.start[d] - 0.5);
    insideHigh[d] = static_cast<double>(bounds.end[d] + 0.5);
  }

  auto output = OutputImageType::New();
  output->SetOrigin(reference->GetOrigin());
  output->SetSpacing(reference->GetSpacing());
  output->SetDirection(reference->GetDirection());
  const typename OutputImageType::RegionType region = reference->GetLargestPossibleRegion();
  output->SetRegions(region);
  output->Allocate();
  OutputPixelType * buffer = output->GetBufferPointer();

  const auto cast = [](double value) {
    constexpr auto low = itk::NumericTraits<OutputPixelType>::NonpositiveMin();
    constexpr auto high = itk::NumericTraits<OutputPixelType>::max();
    return value <= static_cast<double>(low)    ? low
           : value >= static_cast<double>(high) ? high
                                                : static_cast<OutputPixelType>(value);
  };

  if (kernel == Kernel::Automatic)
  {
    kernel = AVX2Available() ? Kernel::AVX2 : Kernel::Plain;
  }
  if (kernel == Kernel::AVX2 && !AVX2Available())
  {
    itkGenericExceptionMacro(<< "QuinticBSplineResampler: this processor has no AVX2");
  }
#if defined(__x86_64__) || defined(__i386__)
  const auto prepare = kernel == Kernel::AVX2 ? &PrepareAVX2 : &PreparePlain;
  const auto sum = kernel == Kernel::AVX2 ? &SumAVX2 : &SumPlain;
#else
  const auto prepare = &PreparePlain;
  const auto sum = &SumPlain;
#endif

  const itk::SizeValueType              nx = region.GetSize(0);
  const itk::SizeValueType              ny = region.GetSize(1);
  const itk::SizeValueType              nz = region.GetSize(2);
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    nz,
    [&](itk::SizeValueType z) {
      std::vector<ContinuousIndexType> positions;
      Group                            groups[Groups];
      double                           sums[Batch];
      OutputPixelType *                batchOut[Batch];
      unsigned int                     filled = 0;
      const auto                       place = [&](const double * p, unsigned int b) {
        for (unsigned int n = 0; n < 3; ++n)
        {
          groups[b / Lanes].position[n][b % Lanes] = p[n];
        }
      };
      // The batch runs on over the lines of the slice.
      const auto flush = [&]() {
        for (Group & group : groups)
        {
          prepare(bounds, group);
        }
        sum(coefficients, groups, sums);
        for (unsigned int b = 0; b < filled; ++b)
        {
          *batchOut[b] = cast(sums[b]);
        }
        filled = 0;
      };
      for (itk::SizeValueType y = 0; y < ny; ++y)
      {
        ResampleScanline(output, input, transform, region, region.GetIndex(1) + static_cast<itk::IndexValueType>(y),
                         region.GetIndex(2) + static_cast<itk::IndexValueType>(z), positions);
        OutputPixelType * out = buffer + (z * ny + y) * nx;
        for (itk::SizeValueType x = 0; x < nx; ++x)
        {
          const ContinuousIndexType & p = positions[x];
          bool                        inside = true;
          for (unsigned int j = 0; j < 3; ++j)
          {
            // The negated test also catches NaN, as the interpolator's does.
            inside = inside && (p[j] >= insideLow[j] && p[j] < insideHigh[j]);
          }
          if (!inside)
          {
            out[x] = outside;
            continue;
          }
          place(p.GetDataPointer(), filled);
          batchOut[filled] = out + x;
          if (++filled == Batch)
          {
            flush();
          }
        }
      }
      if (filled > 0)
      {
        // The unused places repeat the last voxel, whose sums are dropped.
        for (unsigned int b = filled; b < Batch; ++b)
        {
          const double previous[3] = { groups[(b - 1) / Lanes].position[0][(b - 1) % Lanes],
                                       groups[(b - 1) / Lanes].position[1][(b - 1) % Lanes],
                                       groups[(b - 1) / Lanes].position[2][(b - 1) % Lanes] };
          place(previous, b);
        }
        flush();
      }
    },
    nullptr);
  return output;
}

template <class TInputImage, class TOutputImage>
bool
QuinticBSplineResampler<TInputImage, TOutputImage>::AVX2Available()
{
  return CpuHasAvx2();
}

#endif

