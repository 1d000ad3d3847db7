#include "SharedGridLinearResampler.h"

#include "TestImages.h"

#include "itkAffineTransform.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkResampleImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using quenra_test::FloatImage;
using ShortImage = itk::Image<short, 3>;
using TransformType = itk::AffineTransform<double, 3>;

// An input with a tilted direction and an origin away from zero, so that
// every step of the index mapping matters.
FloatImage::Pointer
MakeInput(unsigned int seed)
{
  auto image = quenra_test::MakeImage<FloatImage>(
    13, 11, 9,
    [seed](const FloatImage::IndexType & i) {
      const double v = std::sin(0.7 * i[0] + 0.3 * seed) * 1000.0 + 37.0 * i[1] - 11.0 * i[2] * i[2] + seed;
      return static_cast<float>(v);
    },
    1.5, 1.25, 2.0);
  FloatImage::PointType origin;
  origin[0] = -3.25;
  origin[1] = 4.5;
  origin[2] = 1.0;
  image->SetOrigin(origin);
  FloatImage::DirectionType direction;
  direction.SetIdentity();
  const double a = 0.2;
  direction[0][0] = std::cos(a);
  direction[0][1] = -std::sin(a);
  direction[1][0] = std::sin(a);
  direction[1][1] = std::cos(a);
  image->SetDirection(direction);
  return image;
}

struct Case
{
  const char * name;
  // Transform parameters: 9 matrix entries (row-major), then 3 offsets
  // (in input voxels along the input's axes when inVoxels is set).
  double parameters[12];
  bool   inVoxels;
  // The reference grid: size, spacing, origin.
  unsigned int size[3];
  double       spacing[3];
  double       origin[3];
};

const Case kCases[] = {
  // The input's own grid through the identity: every voxel lands on a
  // grid point, the last ones on the upper border.
  { "identity on a matching grid", { 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0 }, false, { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 } },
  // Rotated, sheared and scaled, on a larger grid that reaches outside the
  // input on every side.
  { "affine onto a wider grid",
    { 0.97, 0.12, -0.05, -0.1, 1.04, 0.08, 0.03, -0.07, 0.92, 1.3, -2.1, 0.7 },
    false,
    { 17, 15, 12 },
    { 1.3, 1.1, 1.7 },
    { -9.0, -3.0, -4.0 } },
  // A shift by half an input voxel along each input axis: the outermost
  // points fall on (or within rounding of) the half-voxel border of the
  // inside test, the others half-way between grid points.
  { "shift onto the border", { 1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5, -0.5, 0.5 }, true, { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 } },
};

TransformType::Pointer
MakeTransform(const Case & c, const FloatImage * input)
{
  auto                          transform = TransformType::New();
  TransformType::ParametersType p(12);
  for (unsigned int i = 0; i < 12; ++i)
  {
    p[i] = c.parameters[i];
  }
  if (c.inVoxels)
  {
    for (unsigned int r = 0; r < 3; ++r)
    {
      p[9 + r] = 0.0;
      for (unsigned int d = 0; d < 3; ++d)
      {
        p[9 + r] += input->GetDirection()[r][d] * input->GetSpacing()[d] * c.parameters[9 + d];
      }
    }
  }
  transform->SetParameters(p);
  return transform;
}

// The reference: the case's grid, or the input's own when the case gives
// no size.
FloatImage::Pointer
MakeReference(const Case & c, const FloatImage * input)
{
  auto reference = FloatImage::New();
  if (c.size[0] == 0)
  {
    reference->CopyInformation(input);
    reference->SetRegions(input->GetLargestPossibleRegion());
    return reference;
  }
  FloatImage::SizeType    size = { { c.size[0], c.size[1], c.size[2] } };
  FloatImage::SpacingType spacing;
  FloatImage::PointType   origin;
  for (unsigned int d = 0; d < 3; ++d)
  {
    spacing[d] = c.spacing[d];
    origin[d] = c.origin[d];
  }
  reference->SetRegions(FloatImage::RegionType(size));
  reference->SetSpacing(spacing);
  reference->SetOrigin(origin);
  return reference;
}

template <class TOutputImage>
typename TOutputImage::Pointer
ResampleWithITK(const FloatImage * input, const TransformType * transform, const FloatImage * reference,
                typename TOutputImage::PixelType outside)
{
  auto resampler = itk::ResampleImageFilter<FloatImage, TOutputImage, double, double>::New();
  resampler->SetInput(input);
  resampler->SetTransform(transform);
  resampler->SetInterpolator(itk::LinearInterpolateImageFunction<FloatImage, double>::New());
  resampler->SetDefaultPixelValue(outside);
  resampler->SetOutputParametersFromImage(reference);
  resampler->Update();
  return resampler->GetOutput();
}

template <class TImage>
void
ExpectSameImage(const TImage * expected, const TImage * actual, const std::string & what)
{
  ASSERT_EQ(expected->GetLargestPossibleRegion(), actual->GetLargestPossibleRegion()) << what;
  EXPECT_EQ(expected->GetOrigin(), actual->GetOrigin()) << what;
  EXPECT_EQ(expected->GetSpacing(), actual->GetSpacing()) << what;
  EXPECT_EQ(expected->GetDirection(), actual->GetDirection()) << what;
  const std::size_t n = expected->GetBufferedRegion().GetNumberOfPixels();
  const auto *      e = expected->GetBufferPointer();
  const auto *      a = actual->GetBufferPointer();
  std::size_t       differing = 0;
  for (std::size_t i = 0; i < n; ++i)
  {
    differing += std::memcmp(&e[i], &a[i], sizeof(e[i])) != 0 ? 1 : 0;
  }
  EXPECT_EQ(differing, 0u) << what << ": voxels whose bits differ from ITK's filter";
}

// Every voxel of every image equals ITK's filter bit for bit, with one and
// with three threads; the fixtures reach inside, onto and past the borders.
// A double output keeps every bit of the interpolation, so that a mapping
// that differs in its last bit shows; float is the type the pipeline uses.
template <class TOutputImage>
void
ExpectSameAsITKForAllCases()
{
  const std::vector<FloatImage::Pointer> inputs = { MakeInput(1), MakeInput(2), MakeInput(3) };
  const std::vector<const FloatImage *>  raw = { inputs[0], inputs[1], inputs[2] };
  using Resampler = SharedGridLinearResampler<FloatImage, TOutputImage>;
  const typename TOutputImage::PixelType outside = -7.5;
  const itk::ThreadIdType                savedThreads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (const Case & c : kCases)
  {
    const TransformType::Pointer transform = MakeTransform(c, inputs[0]);
    const FloatImage::Pointer    reference = MakeReference(c, inputs[0]);
    for (unsigned int threads : { 1u, 3u })
    {
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
      const auto outputs = Resampler::Resample(raw, transform, reference, outside);
      ASSERT_EQ(outputs.size(), inputs.size());
      std::size_t outsideVoxels = 0;
      for (std::size_t k = 0; k < inputs.size(); ++k)
      {
        const auto expected = ResampleWithITK<TOutputImage>(inputs[k], transform, reference, outside);
        ExpectSameImage<TOutputImage>(expected, outputs[k],
                                      std::string(c.name) + ", image " + std::to_string(k) + ", " +
                                        std::to_string(threads) + " threads");
        const auto * p = outputs[k]->GetBufferPointer();
        for (std::size_t i = 0; i < outputs[k]->GetBufferedRegion().GetNumberOfPixels(); ++i)
        {
          outsideVoxels += p[i] == outside ? 1 : 0;
        }
      }
      if (std::string(c.name) == "affine onto a wider grid")
      {
        EXPECT_GT(outsideVoxels, 0u) << "the wider grid must reach outside the input";
      }
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(savedThreads);
}

TEST(SharedGridLinearResampler, MatchesITKResampleFilterBitForBit)
{
  ExpectSameAsITKForAllCases<itk::Image<double, 3>>();
  ExpectSameAsITKForAllCases<FloatImage>();
}

// An integer output type is clamped to its range as the filter clamps it.
TEST(SharedGridLinearResampler, ClampsToTheOutputTypeLikeTheFilter)
{
  auto input = quenra_test::MakeImage<FloatImage>(
    6, 5, 4, [](const FloatImage::IndexType & i) { return (i[0] - 2.5f) * 20000.0f + i[1] * 3.3f; });
  const Case &                 c = kCases[1];
  const TransformType::Pointer transform = MakeTransform(c, input);
  const FloatImage::Pointer    reference = MakeReference(c, input);
  const auto outputs = SharedGridLinearResampler<FloatImage, ShortImage>::Resample({ input }, transform, reference, 5);
  ASSERT_EQ(outputs.size(), 1u);
  ExpectSameImage<ShortImage>(ResampleWithITK<ShortImage>(input, transform, reference, 5), outputs[0], "short output");
}

// Inputs on different grids cannot share one mapping.
TEST(SharedGridLinearResampler, RefusesInputsOnDifferentGrids)
{
  const FloatImage::Pointer a = MakeInput(1);
  const FloatImage::Pointer b = MakeInput(2);
  FloatImage::PointType     origin = b->GetOrigin();
  origin[2] += 1e-9;
  b->SetOrigin(origin);
  using Resampler = SharedGridLinearResampler<FloatImage, FloatImage>;
  EXPECT_FALSE(Resampler::SharesGrid(a, b));
  EXPECT_TRUE(Resampler::SharesGrid(a, MakeInput(3)));
  const TransformType::Pointer transform = MakeTransform(kCases[0], a);
  EXPECT_THROW(Resampler::Resample({ a.GetPointer(), b.GetPointer() }, transform, a, 0.0f), itk::ExceptionObject);
}

} // namespace
