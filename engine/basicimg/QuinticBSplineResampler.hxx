#ifndef QuinticBSplineResampler_hxx
#define QuinticBSplineResampler_hxx

#include "QuinticBSplineResampler.h"

#include "ResampleScanline.h"

#include "itkMacro.h"
#include "itkMultiThreaderBase.h"
#include "itkNumericTraits.h"

#include <cmath>
#include <vector>

namespace quintic_bspline_detail
{

constexpr unsigned int Order = 5;
constexpr unsigned int Points = Order + 1;
constexpr unsigned int Batch = 4;

// What the sum of one voxel needs: the products of the x and y weights and
// the offsets of their coefficients (x fastest, as ITK steps through the
// support), and the z weights and offsets.
struct Support
{
  double               wxy[Points * Points];
  itk::OffsetValueType oxy[Points * Points];
  double               wz[Points];
  itk::OffsetValueType oz[Points];
};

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

// The order-5 coefficients of input on its buffered region, as ITK's
// decomposition filter computes them: the input's values, then every line
// along x, then along y, then along z filtered on its own (the lines of one
// axis shared out over ITK's threads).
template <class TInputImage>
itk::Image<double, 3>::Pointer
ComputeCoefficients(const TInputImage * input)
{
  using CoefficientImageType = itk::Image<double, 3>;
  auto coefficients = CoefficientImageType::New();
  coefficients->CopyInformation(input);
  coefficients->SetRegions(input->GetBufferedRegion());
  coefficients->Allocate();
  const auto *             in = input->GetBufferPointer();
  double *                 c = coefficients->GetBufferPointer();
  const itk::SizeValueType size[3] = { input->GetBufferedRegion().GetSize(0), input->GetBufferedRegion().GetSize(1),
                                       input->GetBufferedRegion().GetSize(2) };
  const itk::SizeValueType stride[3] = { 1, size[0], size[0] * size[1] };
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    size[2],
    [&](itk::SizeValueType z) {
      for (itk::SizeValueType i = z * stride[2]; i < (z + 1) * stride[2]; ++i)
      {
        c[i] = static_cast<double>(in[i]);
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
  return coefficients;
}

} // namespace quintic_bspline_detail

template <class TInputImage, class TOutputImage>
auto
QuinticBSplineResampler<TInputImage, TOutputImage>::Resample(const InputImageType *     input,
                                                              const TransformType *      transform,
                                                              const ReferenceImageType * reference,
                                                              OutputPixelType outside) -> OutputImagePointer
{
  using namespace quintic_bspline_detail;
  using CoefficientImageType = itk::Image<double, 3>;
  using ContinuousIndexType = itk::ContinuousIndex<double, 3>;

  if (transform->GetTransformCategory() != TransformType::TransformCategoryEnum::Linear)
  {
    itkGenericExceptionMacro(<< "QuinticBSplineResampler needs a linear transform");
  }

  // The coefficients as the interpolator computes them.
  const typename CoefficientImageType::Pointer coefficientImage = ComputeCoefficients(input);
  const double *               coefficients = coefficientImage->GetBufferPointer();
  const auto &                 coefficientStart = coefficientImage->GetBufferedRegion().GetIndex();
  const auto *                 offsetTable = coefficientImage->GetOffsetTable();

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

  // Support, weights and mirrored indices of one voxel, as the interpolator
  // determines them.
  const auto prepare = [&](const ContinuousIndexType & x, Support & support) {
    itk::IndexValueType  index[3][Points];
    double               weights[3][Points];
    itk::OffsetValueType offsets[3][Points];
    const float          halfOffset = Order & 1 ? 0.0 : 0.5;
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
    for (unsigned int n = 0; n < 3; ++n)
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
        offsets[n][k] = (index[n][k] - coefficientStart[n]) * static_cast<itk::OffsetValueType>(offsetTable[n]);
      }
    }
    // ITK's weight of a term is ((1 * wx) * wy) * wz, and 1 * wx is wx.
    for (unsigned int j = 0; j < Points; ++j)
    {
      for (unsigned int i = 0; i < Points; ++i)
      {
        support.wxy[j * Points + i] = weights[0][i] * weights[1][j];
        support.oxy[j * Points + i] = offsets[0][i] + offsets[1][j];
      }
      support.wz[j] = weights[2][j];
      support.oz[j] = offsets[2][j];
    }
  };

  const auto cast = [](double value) {
    constexpr auto low = itk::NumericTraits<OutputPixelType>::NonpositiveMin();
    constexpr auto high = itk::NumericTraits<OutputPixelType>::max();
    return value <= static_cast<double>(low)    ? low
           : value >= static_cast<double>(high) ? high
                                                : static_cast<OutputPixelType>(value);
  };

  const itk::SizeValueType              nx = region.GetSize(0);
  const itk::SizeValueType              ny = region.GetSize(1);
  const itk::SizeValueType              nz = region.GetSize(2);
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(
    0,
    nz,
    [&](itk::SizeValueType z) {
      std::vector<ContinuousIndexType> positions;
      Support                          supports[Batch];
      itk::SizeValueType               batchX[Batch];
      for (itk::SizeValueType y = 0; y < ny; ++y)
      {
        ResampleScanline(output, input, transform, region, region.GetIndex(1) + static_cast<itk::IndexValueType>(y),
                         region.GetIndex(2) + static_cast<itk::IndexValueType>(z), positions);
        OutputPixelType * out = buffer + (z * ny + y) * nx;
        unsigned int      filled = 0;
        // Sums the batch's voxels side by side; each voxel's sum runs over
        // the support in ITK's order (x fastest, then y, then z).
        const auto flush = [&]() {
          double sums[Batch] = { 0.0, 0.0, 0.0, 0.0 };
          for (unsigned int k = 0; k < Points; ++k)
          {
            for (unsigned int j = 0; j < Points * Points; ++j)
            {
              for (unsigned int v = 0; v < Batch; ++v)
              {
                const Support & s = supports[v];
                sums[v] += (s.wxy[j] * s.wz[k]) * coefficients[s.oxy[j] + s.oz[k]];
              }
            }
          }
          for (unsigned int v = 0; v < filled; ++v)
          {
            out[batchX[v]] = cast(sums[v]);
          }
          filled = 0;
        };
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
          prepare(p, supports[filled]);
          batchX[filled] = x;
          if (++filled == Batch)
          {
            flush();
          }
        }
        if (filled > 0)
        {
          // The unused places repeat the last voxel, whose sums are dropped.
          for (unsigned int v = filled; v < Batch; ++v)
          {
            supports[v] = supports[filled - 1];
          }
          flush();
        }
      }
    },
    nullptr);
  return output;
}

#endif
