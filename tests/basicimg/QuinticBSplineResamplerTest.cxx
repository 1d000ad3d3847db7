#include "QuinticBSplineResampler.h"

#include "TestImages.h"

#include "itkAffineTransform.h"
#include "itkBSplineInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkResampleImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace
{

using quenra_test::FloatImage;
using DoubleImage = itk::Image<double, 3>;
using TransformType = itk::AffineTransform<double, 3>;

// A small input with an origin away from zero and a tilted direction, so
// that most of the support of most voxels is mirrored at some border.
FloatImage::Pointer
MakeInput()
{
  auto image = quenra_test::MakeImage<FloatImage>(
    9, 8, 7,
    [](const FloatImage::IndexType & i) {
      return static_cast<float>(std::cos(0.9 * i[0]) * 800.0 + 41.0 * i[1] - 13.0 * i[2] * i[2] + 0.37 * i[0] * i[1]);
    },
    1.25, 1.5, 2.0);
  FloatImage::PointType origin;
  origin[0] = 2.5;
  origin[1] = -1.75;
  origin[2] = 0.5;
  image->SetOrigin(origin);
  FloatImage::DirectionType direction;
  direction.SetIdentity();
  const double a = -0.15;
  direction[1][1] = std::cos(a);
  direction[1][2] = -std::sin(a);
  direction[2][1] = std::sin(a);
  direction[2][2] = std::cos(a);
  image->SetDirection(direction);
  return image;
}

struct Case
{
  const char * name;
  double       parameters[12]; // matrix (row-major), then offset
  bool         ownGrid;        // the input's grid, else a wider one reaching outside
};

const Case kCases[] = {
  { "identity on the input's grid", { 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0 }, true },
  { "affine on the input's grid", { 0.96, 0.11, -0.04, -0.09, 1.05, 0.07, 0.02, -0.08, 0.93, 0.8, -0.6, 0.9 }, true },
  { "affine onto a wider grid", { 1.02, -0.07, 0.05, 0.08, 0.97, -0.06, -0.03, 0.09, 1.04, -1.1, 0.4, -0.7 }, false },
};

template <class TOutputImage>
typename TOutputImage::Pointer
ResampleWithITK(const FloatImage * input, const TransformType * transform, const itk::ImageBase<3> * reference,
                typename TOutputImage::PixelType outside)
{
  auto interpolator = itk::BSplineInterpolateImageFunction<FloatImage, double, double>::New();
  interpolator->SetSplineOrder(5);
  auto resampler = itk::ResampleImageFilter<FloatImage, TOutputImage, double, double>::New();
  resampler->SetInput(input);
  resampler->SetTransform(transform);
  resampler->SetInterpolator(interpolator);
  resampler->SetDefaultPixelValue(outside);
  resampler->SetOutputParametersFromImage(reference);
  resampler->Update();
  return resampler->GetOutput();
}

// Bit for bit ITK's filter with its order-5 B-spline interpolator, with one
// and with three threads, and with either kernel. A double output keeps every bit of the sum; float
// is the type the pipeline uses (with an infinite outside value).
template <class TOutputImage>
void
ExpectSameAsITK(typename TOutputImage::PixelType outside)
{
  using Resampler = QuinticBSplineResampler<FloatImage, TOutputImage>;
  using Kernel = typename Resampler::Kernel;
  // Both kernels (AVX2 only where the processor has it) must give ITK's bits.
  const std::pair<unsigned int, Kernel> kRuns[] = {
    { 1u, Kernel::Automatic }, { 3u, Kernel::Automatic }, { 1u, Kernel::Plain }, { 3u, Kernel::AVX2 }
  };
  const FloatImage::Pointer input = MakeInput();
  auto                      wider = FloatImage::New();
  FloatImage::SizeType      size = { { 13, 11, 10 } };
  wider->SetRegions(FloatImage::RegionType(size));
  FloatImage::PointType origin;
  origin[0] = -3.0;
  origin[1] = -6.0;
  origin[2] = -4.0;
  wider->SetOrigin(origin);
  FloatImage::SpacingType spacing;
  spacing.Fill(1.3);
  wider->SetSpacing(spacing);

  const itk::ThreadIdType saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (const Case & c : kCases)
  {
    auto                          transform = TransformType::New();
    TransformType::ParametersType p(12);
    for (unsigned int i = 0; i < 12; ++i)
    {
      p[i] = c.parameters[i];
    }
    transform->SetParameters(p);
    const itk::ImageBase<3> * reference = c.ownGrid ? static_cast<const itk::ImageBase<3> *>(input.GetPointer())
                                                    : static_cast<const itk::ImageBase<3> *>(wider.GetPointer());
    const auto expected = ResampleWithITK<TOutputImage>(input, transform, reference, outside);
    for (const auto & [threads, kernel] : kRuns)
    {
      if (kernel == Kernel::AVX2 && !Resampler::AVX2Available())
      {
        continue;
      }
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
      const auto        actual = Resampler::Resample(input, transform, reference, outside, kernel);
      const std::string what = std::string(c.name) + ", " + std::to_string(threads) + " threads, " +
                               (kernel == Kernel::Plain ? "plain" : kernel == Kernel::AVX2 ? "AVX2" : "automatic") +
                               " kernel";
      ASSERT_EQ(expected->GetLargestPossibleRegion(), actual->GetLargestPossibleRegion()) << what;
      EXPECT_EQ(expected->GetOrigin(), actual->GetOrigin()) << what;
      EXPECT_EQ(expected->GetSpacing(), actual->GetSpacing()) << what;
      EXPECT_EQ(expected->GetDirection(), actual->GetDirection()) << what;
      const std::size_t n = expected->GetBufferedRegion().GetNumberOfPixels();
      std::size_t       differing = 0, outsideVoxels = 0;
      for (std::size_t i = 0; i < n; ++i)
      {
        const auto e = expected->GetBufferPointer()[i];
        const auto a = actual->GetBufferPointer()[i];
        differing += std::memcmp(&e, &a, sizeof(e)) != 0 ? 1 : 0;
        outsideVoxels += a == outside ? 1 : 0;
      }
      EXPECT_EQ(differing, 0u) << what << ": voxels whose bits differ from ITK's filter";
      if (!c.ownGrid)
      {
        EXPECT_GT(outsideVoxels, 0u) << what << ": the wider grid must reach outside the input";
      }
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

TEST(QuinticBSplineResampler, MatchesITKResampleFilterBitForBit)
{
  ExpectSameAsITK<DoubleImage>(-123.25);
  ExpectSameAsITK<FloatImage>(std::numeric_limits<float>::infinity());
}

TEST(QuinticBSplineResampler, ShortRowsStayInsideTheImageAndReproduceTheGrid)
{
  // With 2 or 3 voxels along an axis one mirroring does not cover the
  // six-voxel support; the support is mirrored again and stays in the
  // image (the sanitiser build sees any read outside). Sampled at its own
  // grid points the interpolation gives back the input values up to
  // rounding, on both kernels.
  using Resampler = QuinticBSplineResampler<FloatImage, FloatImage>;
  using Kernel = Resampler::Kernel;
  const unsigned int sizes[][3] = { { 2, 6, 5 }, { 3, 6, 5 }, { 6, 2, 5 }, { 5, 6, 3 }, { 2, 3, 2 } };
  for (const auto & size : sizes)
  {
    const unsigned int nx = size[0];
    const auto         input = quenra_test::MakeImage<FloatImage>(
      size[0], size[1], size[2],
      [](const FloatImage::IndexType & i) {
        return static_cast<float>(100.0 + 30.0 * i[0] - 7.0 * i[1] + 3.0 * i[2] * i[1]);
      },
      1.0, 1.0, 1.0);
    auto transform = TransformType::New();
    for (const Kernel kernel : { Kernel::Plain, Kernel::AVX2 })
    {
      if (kernel == Kernel::AVX2 && !Resampler::AVX2Available())
      {
        continue;
      }
      const auto        output = Resampler::Resample(input, transform, input, -1.0f, kernel);
      const std::size_t n = input->GetBufferedRegion().GetNumberOfPixels();
      for (std::size_t i = 0; i < n; ++i)
      {
        EXPECT_NEAR(output->GetBufferPointer()[i], input->GetBufferPointer()[i], 1e-3)
          << nx << " x " << size[1] << " x " << size[2] << " voxels, voxel " << i
          << (kernel == Kernel::Plain ? ", plain" : ", AVX2");
      }
    }
  }
}

} // namespace
