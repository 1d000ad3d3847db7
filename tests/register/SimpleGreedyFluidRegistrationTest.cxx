#include "SimpleGreedyFluidRegistration.h"

#include "TestImages.h"

#include "itkImageRegionConstIterator.h"
#include "itkDerivativeImageFilter.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{

using quenra_test::FloatImage;
using Registration = SimpleGreedyFluidRegistration<float, 3>;
using VectorType = Registration::VectorType;
using VectorImage = Registration::VectorImageType;

// A Gaussian blob of amplitude 100 and width 4 mm centred at c (in mm) on an
// n^3 grid with the given spacing.
FloatImage::Pointer
Blob(unsigned int n, const double c[3], const double spacing[3])
{
  return quenra_test::MakeImage<FloatImage>(
    n, n, n,
    [=](const FloatImage::IndexType & i) {
      double r2 = 0.0;
      for (unsigned int d = 0; d < 3; ++d)
      {
        const double x = i[d] * spacing[d] - c[d];
        r2 += x * x;
      }
      return 100.0 * std::exp(-0.5 * r2 / 16.0);
    },
    spacing[0], spacing[1], spacing[2]);
}

DynArray<FloatImage::Pointer>
List(FloatImage * image)
{
  DynArray<FloatImage::Pointer> list;
  list.Append(image);
  return list;
}

double
SumOfSquaredDifferences(FloatImage * a, FloatImage * b)
{
  itk::ImageRegionConstIterator<FloatImage> ia(a, a->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<FloatImage> ib(b, b->GetLargestPossibleRegion());
  double                                    sum = 0.0;
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    const double d = double(ia.Get()) - double(ib.Get());
    sum += d * d;
  }
  return sum;
}

const double kUnit[3] = { 1.0, 1.0, 1.0 };
const double kCentre[3] = { 8.0, 8.0, 8.0 };
const double kShifted[3] = { 9.0, 7.5, 8.5 };

} // namespace

TEST(SimpleGreedyFluidRegistration, ZeroIterationsKeepTheStartingField)
{
  const unsigned int n = 16;
  auto               fixed = Blob(n, kCentre, kUnit);
  auto               moving = Blob(n, kShifted, kUnit);

  // One voxel along +x: the warped image is the moving image read one
  // voxel further on, and 0 past the last voxel.
  VectorType shift;
  shift[0] = 1.0f;
  shift[1] = 0.0f;
  shift[2] = 0.0f;
  auto initial = quenra_test::MakeImage<VectorImage>(n, n, n, [shift](const VectorImage::IndexType &) { return shift; });

  for (bool withInitial : { false, true })
  {
    SCOPED_TRACE(withInitial);
    auto registration = Registration::New();
    registration->SetFixedImages(List(fixed));
    registration->SetMovingImages(List(moving));
    registration->SetIterations(0);
    if (withInitial)
    {
      registration->SetInitialDisplacementField(initial);
    }
    VectorImage::Pointer field = registration->GetDisplacementField();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->GetLargestPossibleRegion(), fixed->GetLargestPossibleRegion());
    ASSERT_EQ(registration->GetWarpedImages().GetSize(), 1u);
    FloatImage::Pointer warped = registration->GetWarpedImages()[0];
    EXPECT_NE(warped.GetPointer(), moving.GetPointer());

    itk::ImageRegionConstIteratorWithIndex<VectorImage> it(field, field->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      const FloatImage::IndexType i = it.GetIndex();
      ASSERT_EQ(it.Get(), withInitial ? shift : VectorType(0.0f)) << i;
      FloatImage::IndexType next = i;
      next[0] += 1;
      const float expected = !withInitial ? moving->GetPixel(i) : (next[0] < n ? moving->GetPixel(next) : 0.0f);
      ASSERT_NEAR(warped->GetPixel(i), expected, 1e-4) << i;
    }
  }
}

TEST(SimpleGreedyFluidRegistration, VanishingForceLeavesTheIdentity)
{
  struct Case
  {
    const char *        name;
    FloatImage::Pointer fixed, moving;
  };
  auto blob = Blob(12, kCentre, kUnit);
  const Case cases[] = {
    { "identical images", blob, Blob(12, kCentre, kUnit) },
    { "flat moving image", blob, quenra_test::MakeConstantImage<FloatImage>(12, 12, 12, 7.0f) },
    { "empty grid", quenra_test::MakeConstantImage<FloatImage>(0, 0, 0, 0.0f),
      quenra_test::MakeConstantImage<FloatImage>(0, 0, 0, 0.0f) },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto registration = Registration::New();
    registration->SetFixedImages(List(c.fixed));
    registration->SetMovingImages(List(c.moving));
    registration->SetIterations(3);
    VectorImage::Pointer field = registration->GetDisplacementField();
    ASSERT_TRUE(field);
    EXPECT_EQ(registration->GetDelta(), 0.0);
    itk::ImageRegionConstIterator<VectorImage> it(field, field->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      ASSERT_EQ(it.Get(), VectorType(0.0f));
    }
    EXPECT_EQ(SumOfSquaredDifferences(registration->GetWarpedImages()[0], c.moving), 0.0);
  }
}

// Without smoothing the first update is the scaled force itself, so the
// largest displacement after one iteration is MaxStep times the smallest
// spacing, whatever the spacing of the other axes.
TEST(SimpleGreedyFluidRegistration, FirstStepIsScaledToMaxStep)
{
  const double spacing[3] = { 1.5, 0.8, 2.0 };
  const double centre[3] = { 12.0, 6.4, 16.0 };
  const double shifted[3] = { 13.0, 6.0, 17.0 };
  auto         registration = Registration::New();
  registration->SetFixedImages(List(Blob(16, centre, spacing)));
  registration->SetMovingImages(List(Blob(16, shifted, spacing)));
  registration->SetIterations(1);
  registration->SetKernelRadius(0);
  registration->SetMaxStep(0.7);
  VectorImage::Pointer field = registration->GetDisplacementField();

  double                                     largest = 0.0;
  itk::ImageRegionConstIterator<VectorImage> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ASSERT_TRUE(std::isfinite(it.Get().GetNorm()));
    largest = std::max(largest, double(it.Get().GetNorm()));
  }
  EXPECT_NEAR(largest, 0.7 * 0.8, 1e-4);
}

// A blob displaced by a known shift on an anisotropic grid, registered with
// the classifier's settings. The moving blob is brought onto the fixed one.
// Image data only fix the field across the intensity contours (sliding
// along a sphere's surface changes nothing), so the field is checked there
// and at the peak, where the centre must map to the shifted centre.
TEST(SimpleGreedyFluidRegistration, RecoversAKnownShift)
{
  const unsigned int n = 32;
  const double       spacing[3] = { 1.0, 1.0, 1.25 };
  const double       centre[3] = { 16.0, 16.0, 20.0 };
  const double       truth[3] = { 1.5, -1.0, 1.25 };
  const double       shifted[3] = { centre[0] + truth[0], centre[1] + truth[1], centre[2] + truth[2] };
  auto               fixed = Blob(n, centre, spacing);
  auto               moving = Blob(n, shifted, spacing);

  auto registration = Registration::New();
  registration->SetFixedImages(List(fixed));
  registration->SetMovingImages(List(moving));
  registration->SetIterations(60);
  registration->SetMaxStep(1.0);
  registration->SetKernelWidth(2.0);
  registration->SetKernelRadius(3);
  VectorImage::Pointer field = registration->GetDisplacementField();

  const double before = SumOfSquaredDifferences(fixed, moving);
  const double after = SumOfSquaredDifferences(fixed, registration->GetWarpedImages()[0]);
  EXPECT_LT(after, 0.05 * before) << before << " -> " << after;

  const double truthLength = std::sqrt(truth[0] * truth[0] + truth[1] * truth[1] + truth[2] * truth[2]);
  const VectorImage::IndexType peak = { { 16, 16, 16 } };
  double                       peakError = 0.0;
  for (unsigned int d = 0; d < 3; ++d)
  {
    peakError += std::pow(field->GetPixel(peak)[d] - truth[d], 2);
  }
  EXPECT_LT(std::sqrt(peakError), 0.25 * truthLength) << field->GetPixel(peak);

  // On the flanks: the radial part of the field against that of the shift.
  double                                              error2 = 0.0, truth2 = 0.0;
  itk::ImageRegionConstIteratorWithIndex<VectorImage> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ASSERT_TRUE(std::isfinite(it.Get().GetNorm()));
    const float value = fixed->GetPixel(it.GetIndex());
    if (value < 10.0f || value > 90.0f)
    {
      continue;
    }
    double r[3], length = 0.0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      r[d] = it.GetIndex()[d] * spacing[d] - centre[d];
      length += r[d] * r[d];
    }
    length = std::sqrt(length);
    double e = 0.0, t = 0.0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      e += (it.Get()[d] - truth[d]) * r[d] / length;
      t += truth[d] * r[d] / length;
    }
    error2 += e * e;
    truth2 += t * t;
  }
  ASSERT_GT(truth2, 0.0);
  EXPECT_LT(std::sqrt(error2 / truth2), 0.3);
}

// A ramp along x against a copy shifted by 2 voxels, away from the world
// origin: the force pushes every voxel past the low-x edge of the grid. The
// border voxels keep displacements like their neighbours inside; none is
// sent towards the origin.
TEST(SimpleGreedyFluidRegistration, BorderVoxelsKeepADisplacementFromInsideTheGrid)
{
  const unsigned int n = 16;
  auto ramp = [](double shift) {
    auto image = quenra_test::MakeImage<FloatImage>(
      n, n, n, [shift](const FloatImage::IndexType & i) { return 10.0 * (i[0] + shift); });
    const double origin[3] = { -100.0, -100.0, -100.0 };
    image->SetOrigin(origin);
    return image;
  };
  auto fixed = ramp(0.0);
  auto moving = ramp(2.0);

  auto registration = Registration::New();
  registration->SetFixedImages(List(fixed));
  registration->SetMovingImages(List(moving));
  registration->SetIterations(4);
  registration->SetMaxStep(1.0);
  registration->SetKernelWidth(2.0);
  registration->SetKernelRadius(3);
  VectorImage::Pointer field = registration->GetDisplacementField();

  // Along -x, smaller than inside (no force acts where the warped image
  // leaves the grid) and joining the next voxel's.
  const VectorImage::IndexType border = { { 0, 9, 12 } };
  const VectorImage::IndexType next = { { 1, 9, 12 } };
  const VectorType             atBorder = field->GetPixel(border);
  EXPECT_LT(atBorder[0], -0.25f) << atBorder;
  EXPECT_GT(atBorder[0], -2.5f) << atBorder;
  EXPECT_NEAR(atBorder[1], 0.0f, 0.1f) << atBorder;
  EXPECT_NEAR(atBorder[2], 0.0f, 0.1f) << atBorder;
  EXPECT_NEAR(atBorder[0], field->GetPixel(next)[0], 1.0f) << atBorder << " next " << field->GetPixel(next);
  itk::ImageRegionConstIteratorWithIndex<VectorImage> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ASSERT_LT(it.Get().GetNorm(), 4.0f) << it.GetIndex() << " " << it.Get();
  }
}

TEST(SimpleGreedyFluidRegistration, MismatchedChannelsAreRejectedWithoutChange)
{
  auto blob = Blob(8, kCentre, kUnit);
  auto registration = Registration::New();
  EXPECT_STREQ(registration->GetNameOfClass(), "Object");
  registration->SetFixedImages(List(blob));
  registration->SetMovingImages(List(blob));
  registration->SetIterations(0);
  registration->Update();

  DynArray<FloatImage::Pointer> two = List(blob);
  two.Append(blob);
  registration->SetMovingImages(two);
  try
  {
    registration->Update();
    FAIL() << "no exception";
  }
  catch (const itk::ExceptionObject & e)
  {
    const std::string description = e.GetDescription();
    EXPECT_EQ(description.rfind("itk::ERROR: Object(", 0), 0u) << description;
    EXPECT_NE(description.find("): Number of channels must match"), std::string::npos) << description;
  }
  EXPECT_EQ(registration->GetWarpedImages().GetSize(), 1u);

  // A moving image off the fixed grid is refused too.
  registration->SetMovingImages(List(Blob(9, kCentre, kUnit)));
  EXPECT_THROW(registration->Update(), itk::ExceptionObject);
}

// The force's gradient is bit for bit what itk::DerivativeImageFilter gives,
// at the edges too, on axes of one and two voxels, and on 1 and 4 threads.
TEST(SimpleGreedyFluidRegistration, GradientMatchesTheDerivativeFilter)
{
  struct Case
  {
    unsigned int n[3];
    double       spacing[3];
  };
  const Case cases[] = { { { 9, 7, 5 }, { 1.0, 1.0, 1.0 } },
                         { { 6, 5, 4 }, { 0.7, 1.9, 3.1 } },
                         { { 5, 1, 2 }, { 1.2, 1.0, 0.5 } } };
  const itk::ThreadIdType threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (const Case & c : cases)
  {
    auto image = quenra_test::MakeImage<FloatImage>(
      c.n[0], c.n[1], c.n[2],
      [](const FloatImage::IndexType & i) {
        return static_cast<float>(7.3 * std::sin(1.1 * i[0] + 0.3 * i[1]) + 0.37 * i[1] * i[2] - 2.1 * i[2]);
      },
      c.spacing[0], c.spacing[1], c.spacing[2]);
    for (unsigned int d = 0; d < 3; ++d)
    {
      using DerivativeType = itk::DerivativeImageFilter<FloatImage, FloatImage>;
      auto derivative = DerivativeType::New();
      derivative->SetInput(image);
      derivative->SetDirection(d);
      derivative->SetOrder(1);
      derivative->SetUseImageSpacingOn();
      derivative->Update();
      const std::size_t  n = image->GetBufferedRegion().GetNumberOfPixels();
      const float *      expected = derivative->GetOutput()->GetBufferPointer();
      for (const itk::ThreadIdType t : { 1u, 4u })
      {
        itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(t);
        std::vector<float> gradient(n, -1.0f);
        SimpleGreedyFluidRegistrationDetail::FirstDerivative(image.GetPointer(), d, gradient.data());
        EXPECT_EQ(0, std::memcmp(gradient.data(), expected, n * sizeof(float)))
          << c.n[0] << "x" << c.n[1] << "x" << c.n[2] << ", axis " << d << ", " << t << " threads";
      }
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
}
