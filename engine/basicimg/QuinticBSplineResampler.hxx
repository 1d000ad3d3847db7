#ifndef QuinticBSplineResampler_hxx
#define QuinticBSplineResampler_hxx

#include "QuinticBSplineResampler.h"

#include "ResampleScanline.h"

#include "itkMacro.h"
#include "itkMultiThreaderBase.h"
#include "itkNumericTraits.h"

#include <cmath>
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

// What the sums of four voxels need, voxel v in lane v: the products of the
// x and y weights (x fastest, as ITK steps through the support), the z
// weights, and for every y and z of the support the offset of its row's
// first coefficient (split into a y part, which includes the first x, and a
// z part).
struct alignas(32) Group
{
  double               wxy[Points * Points][Lanes];
  double               wz[Points][Lanes];
  itk::OffsetValueType rowY[Points][Lanes];
  itk::OffsetValueType rowZ[Points][Lanes];
};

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

inline bool
CPUHasAVX2()
{
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// The recursive filtering of one line of coefficients along one axis, as
// itk::BSplineDecompositionImageFilter does it for order 5 with its default
// tolerance and mirror boundaries.
inline void
LineToCoefficients(double * s, itk::SizeValueType length)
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
  for (itk::SizeValueType n = 0; n < length; ++n)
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
      double sum = s[0];
      for (unsigned int n = 1; n < horizon; ++n)
      {
        sum += zn * s[n];
        zn *= z;
      }
      s[0] = sum;
    }
    else
    {
      const double iz = 1.0 / z;
      double       z2n = std::pow(z, (double)(length - 1L));
      double       sum = s[0] + z2n * s[length - 1L];
      z2n *= z2n * iz;
      for (unsigned int n = 1; n <= (length - 2); ++n)
      {
        sum += (zn + z2n) * s[n];
        zn *= z;
        z2n *= iz;
      }
      s[0] = sum / (1.0 - zn * zn);
    }
    // Causal recursion.
    for (itk::SizeValueType n = 1; n < length; ++n)
    {
      s[n] += z * s[n - 1];
    }
    // Anticausal initialisation and recursion.
    s[length - 1] = (z / (z * z - 1.0)) * (z * s[length - 2] + s[length - 1]);
    for (long n = static_cast<long>(length) - 2; 0 <= n; --n)
    {
      s[n] = z * (s[n + 1] - s[n]);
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
        std::vector<double> scratch(size[axis]);
        for (itk::SizeValueType i = 0; i < size[inner]; ++i)
        {
          double * line = c + o * stride[outer] + i * stride[inner];
          for (itk::SizeValueType n = 0; n < size[axis]; ++n)
          {
            scratch[n] = line[n * stride[axis]];
          }
          LineToCoefficients(scratch.data(), size[axis]);
          for (itk::SizeValueType n = 0; n < size[axis]; ++n)
          {
            line[n * stride[axis]] = scratch[n];
          }
        }
      },
      nullptr);
  }
  // The interpolator reads the place p < 0 of a row at -p and the place
  // p > last at 2 * last - p (and every place at 0 in a row of one). Rows of
  // two or three, whose supports reach past a single mirroring, take the
  // nearest end instead of reading outside the row as the interpolator does.
  const auto last = static_cast<itk::OffsetValueType>(size[0]) - 1;
  const auto mirror = [last](itk::OffsetValueType p) {
    if (last == 0)
    {
      return itk::OffsetValueType{ 0 };
    }
    if (p < 0)
    {
      p = -p;
    }
    if (p >= last)
    {
      p = last - (p - last);
    }
    return std::min(std::max(p, itk::OffsetValueType{ 0 }), last);
  };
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
  itk::IndexValueType                        start[3], end[3];
  double                                     insideLow[3], insideHigh[3];
  itk::SizeValueType                         length[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    start[d] = inputRegion.GetIndex(d);
    length[d] = inputRegion.GetSize(d);
    end[d] = start[d] + static_cast<itk::IndexValueType>(length[d]) - 1;
    insideLow[d] = static_cast<double>(start[d] - 0.5);
    insideHigh[d] = static_cast<double>(end[d] + 0.5);
  }

  auto output = OutputImageType::New();
  output->SetOrigin(reference->GetOrigin());
  output->SetSpacing(reference->GetSpacing());
  output->SetDirection(reference->GetDirection());
  const typename OutputImageType::RegionType region = reference->GetLargestPossibleRegion();
  output->SetRegions(region);
  output->Allocate();
  OutputPixelType * buffer = output->GetBufferPointer();

  // Support, weights and coefficient rows of one voxel, as the interpolator
  // determines them, into lane v of group.
  const auto prepare = [&](const ContinuousIndexType & x, Group & group, unsigned int v) {
    itk::IndexValueType index[3][Points];
    double              weights[3][Points];
    const float         halfOffset = Order & 1 ? 0.0 : 0.5;
    for (unsigned int n = 0; n < 3; ++n)
    {
      long indx = (long)std::floor((float)x[n] + halfOffset) - Order / 2;
      for (unsigned int k = 0; k <= Order; ++k)
      {
        index[n][k] = indx++;
      }
    }
    for (unsigned int n = 0; n < 3; ++n)
    {
      double w, w2, w4, t, t0, t1;
      w = x[n] - (double)index[n][2];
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
    // Along x the padded row holds the mirrored values: the support's first
    // place is enough.
    const itk::OffsetValueType firstX = length[0] == 1 ? 0 : index[0][0] - start[0] + Pad;
    for (unsigned int n = 1; n < 3; ++n)
    {
      for (unsigned int k = 0; k <= Order; ++k)
      {
        if (length[n] == 1)
        {
          index[n][k] = 0;
        }
        else
        {
          if (index[n][k] < start[n])
          {
            index[n][k] = start[n] + (start[n] - index[n][k]);
          }
          if (index[n][k] >= end[n])
          {
            index[n][k] = end[n] - (index[n][k] - end[n]);
          }
        }
      }
    }
    // ITK's weight of a term is ((1 * wx) * wy) * wz, and 1 * wx is wx.
    for (unsigned int j = 0; j < Points; ++j)
    {
      for (unsigned int i = 0; i < Points; ++i)
      {
        group.wxy[j * Points + i][v] = weights[0][i] * weights[1][j];
      }
      group.wz[j][v] = weights[2][j];
      group.rowY[j][v] = (index[1][j] - start[1]) * layout.stride[1] + firstX;
      group.rowZ[j][v] = (index[2][j] - start[2]) * layout.stride[2];
    }
  };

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
  const auto sum = kernel == Kernel::AVX2 ? &SumAVX2 : &SumPlain;
#else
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
      ContinuousIndexType              last;
      // The batch runs on over the lines of the slice.
      const auto flush = [&]() {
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
          prepare(p, groups[filled / Lanes], filled % Lanes);
          last = p;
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
          prepare(last, groups[b / Lanes], b % Lanes);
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
  return quintic_bspline_detail::CPUHasAVX2();
}

#endif

