/*
 * Checks an intensity mapping that is piecewise linear through control points: one pair of
 * probability-weighted source and target means per class, plus the point (0, 0). Each test builds
 * small images, hands the matcher source, target and class probabilities, and then asks for the
 * result with GetOutput or Update. The expected values are worked out by hand from the voxel
 * columns, so changing a fixture value means recomputing them. The cases also cover empty classes,
 * probabilities smaller than the source, and missing inputs.
 */
#include "IntensityMatcher.h"

#include "TestImages.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using quenra_test::FloatImage;
using Matcher = IntensityMatcher<FloatImage, FloatImage>;

// Four columns along x, one class each: column 0 fully and column 1 half in
// class 0, column 2 in class 1, column 3 in class 2.
const float kSource[4] = { 100.0f, 200.0f, 50.0f, -20.0f };
const float kTarget[4] = { 30.0f, 60.0f, 80.0f, -10.0f };

FloatImage::Pointer
Columns(const float values[4])
{
  // The lambda copies only the pointer, not the four values, so the array must outlive every call
  // of it; kSource and kTarget do, being at namespace scope.
  return quenra_test::MakeImage<FloatImage>(
    4, 3, 2, [values](const FloatImage::IndexType & i) { return values[i[0]]; }, 2.0, 2.0, 2.0);
}

FloatImage::Pointer
Membership(int cls)
{
  return quenra_test::MakeImage<FloatImage>(4, 3, 2, [cls](const FloatImage::IndexType & i) {
    const int column = static_cast<int>(i[0]);
    if (cls == 0)
    {
      return column == 0 ? 1.0f : column == 1 ? 0.5f : 0.0f;
    }
    // Classes 1 and 2 sit one column further right because class 0 takes two: class 1 gives column
    // 2, class 2 gives column 3. Column 1 has a total membership of only 0.5.
    return column == cls + 1 ? 1.0f : 0.0f;
  });
}

} // namespace

TEST(IntensityMatcher, MapsThroughTheSortedClassMeansAndTheOrigin)
{
  auto matcher = Matcher::New();
  auto source = Columns(kSource);
  matcher->SetSourceImage(source);
  matcher->SetTargetImage(Columns(kTarget));
  DynArray<FloatImage::Pointer> probabilities;
  for (int c = 0; c < 3; ++c)
  {
    probabilities.Append(Membership(c));
  }
  matcher->SetProbabilities(probabilities);
  // No Update comes first, so GetOutput itself has to run the computation.
  FloatImage::Pointer output = matcher->GetOutput();

  // Class 0: (6 * 100 + 3 * 200) / 9 and (6 * 30 + 3 * 60) / 9.
  const double expectedSource[4] = { -20.0, 0.0, 50.0, 400.0 / 3.0 };
  // Pairs are ordered by their source mean and stay together. The targets therefore fall from 80
  // to 40 at the end, which sorting both lists separately would turn into 40, 80.
  const double expectedTarget[4] = { -10.0, 0.0, 80.0, 40.0 };
  ASSERT_EQ(matcher->GetSourceMeans().GetSize(), 4u);
  ASSERT_EQ(matcher->GetTargetMeans().GetSize(), 4u);
  for (unsigned int i = 0; i < 4; ++i)
  {
    EXPECT_NEAR(matcher->GetSourceMeans()[i], expectedSource[i], 1e-9) << i;
    EXPECT_NEAR(matcher->GetTargetMeans()[i], expectedTarget[i], 1e-9) << i;
  }

  struct Case
  {
    double x, expected;
  };
  // For x = 100 the share of the way from 50 to 133.33 is 0.6, so the result is 80 + 0.6 * (40 -
  // 80) = 56.
  const Case cases[] = {
    { -100.0, -10.0 },   // below the lowest point: clamped
    { -10.0, -5.0 },     // between the lowest class and the origin
    { 0.0, 0.0 },        // on a shared point
    { 25.0, 40.0 },      // between the origin and class 1
    { 100.0, 56.0 },     // between class 1 and class 0
    { 1000.0, 40.0 },    // above the highest point: clamped
  };
  for (const Case & c : cases)
  {
    EXPECT_NEAR(matcher->MapIntensity(c.x), c.expected, 1e-9) << c.x;
  }

  itk::ImageRegionConstIteratorWithIndex<FloatImage> it(output, output->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ASSERT_FLOAT_EQ(it.Get(), static_cast<float>(matcher->MapIntensity(kSource[it.GetIndex()[0]])));
  }
  EXPECT_EQ(output->GetSpacing(), source->GetSpacing());
  EXPECT_EQ(output->GetLargestPossibleRegion(), source->GetLargestPossibleRegion());

  // Without a changed input the output is kept; a setter forces a new one.
  EXPECT_EQ(matcher->GetOutput().GetPointer(), output.GetPointer());
  // The same image is set again, so the setter call alone must trigger the rerun. The old output
  // is still held here, so its address cannot be reused and the pointer comparison is meaningful.
  matcher->SetSourceImage(source);
  EXPECT_NE(matcher->GetOutput().GetPointer(), output.GetPointer());
}

TEST(IntensityMatcher, WithoutClassMassEverythingMapsToZero)
{
  // The columns hold -30, 10 and 50, so voxels lie on both sides of the origin but none on it.
  auto source = quenra_test::MakeImage<FloatImage>(
    3, 3, 3, [](const FloatImage::IndexType & i) { return 40.0f * i[0] - 30.0f; });
  for (bool withEmptyClass : { false, true })
  {
    SCOPED_TRACE(withEmptyClass);
    auto matcher = Matcher::New();
    matcher->SetSourceImage(source);
    matcher->SetTargetImage(quenra_test::MakeConstantImage<FloatImage>(3, 3, 3, 500.0f));
    DynArray<FloatImage::Pointer> probabilities;
    if (withEmptyClass)
    {
      probabilities.Append(quenra_test::MakeConstantImage<FloatImage>(3, 3, 3, 0.0f));
    }
    matcher->SetProbabilities(probabilities);
    FloatImage::Pointer output = matcher->GetOutput();
    // An empty class still adds a control point, at (0, 0). That duplicates the origin, and the
    // exact comparisons with zero below would fail on a NaN from dividing by zero mass or by a
    // zero-length interval.
    ASSERT_EQ(matcher->GetSourceMeans().GetSize(), withEmptyClass ? 2u : 1u);
    for (unsigned int i = 0; i < matcher->GetSourceMeans().GetSize(); ++i)
    {
      EXPECT_EQ(matcher->GetSourceMeans()[i], 0.0);
      EXPECT_EQ(matcher->GetTargetMeans()[i], 0.0);
    }
    itk::ImageRegionConstIterator<FloatImage> it(output, output->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      ASSERT_EQ(it.Get(), 0.0f);
    }
  }
}

// Probabilities that cover only part of the source: the means come from
// that part, and every output voxel is still the source voxel mapped.
TEST(IntensityMatcher, VoxelsBeyondTheProbabilitiesAreMappedToo)
{
  // Only the first four columns have probabilities, giving the mean 100. The 300, -5 and 50
  // further right would shift it if they were counted.
  const float row[8] = { 100.0f, 100.0f, 100.0f, 100.0f, 100.0f, 300.0f, -5.0f, 50.0f };
  auto source = quenra_test::MakeImage<FloatImage>(8, 2, 2, [&row](const FloatImage::IndexType & i) { return row[i[0]]; });
  auto matcher = Matcher::New();
  matcher->SetSourceImage(source);
  matcher->SetTargetImage(quenra_test::MakeConstantImage<FloatImage>(8, 2, 2, 50.0f));
  DynArray<FloatImage::Pointer> probabilities;
  probabilities.Append(quenra_test::MakeConstantImage<FloatImage>(4, 2, 2, 1.0f));
  matcher->SetProbabilities(probabilities);
  FloatImage::Pointer output = matcher->GetOutput();
  ASSERT_EQ(output->GetLargestPossibleRegion(), source->GetLargestPossibleRegion());
  // Control points (0, 0) and (100, 50): clamped above, 0 below, linear between.
  const float expected[8] = { 50.0f, 50.0f, 50.0f, 50.0f, 50.0f, 50.0f, 0.0f, 25.0f };
  itk::ImageRegionConstIteratorWithIndex<FloatImage> it(output, output->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    EXPECT_FLOAT_EQ(it.Get(), expected[it.GetIndex()[0]]) << it.GetIndex();
  }
}

TEST(IntensityMatcher, MissingInputsRaiseOnUpdate)
{
  auto image = quenra_test::MakeConstantImage<FloatImage>(2, 2, 2, 1.0f);
  struct Case
  {
    bool source, target, probability;
  };
  for (const Case & c : { Case{ false, true, true }, Case{ true, false, true }, Case{ true, true, false } })
  {
    auto matcher = Matcher::New();
    if (c.source)
      matcher->SetSourceImage(image);
    if (c.target)
      matcher->SetTargetImage(image);
    DynArray<FloatImage::Pointer> probabilities;
    probabilities.Append(image);
    // The missing probability is a null entry after a valid one, unlike the empty list, which the
    // matcher accepts.
    probabilities.Append(c.probability ? image : FloatImage::Pointer());
    matcher->SetProbabilities(probabilities);
    try
    {
      matcher->Update();
      ADD_FAILURE() << "no exception";
    }
    catch (const itk::ExceptionObject & e)
    {
      // ITK's exception macro writes the reporting object's class name before the bracket, so this
      // also pins that name to Object.
      EXPECT_NE(std::string(e.GetDescription()).find("itk::ERROR: Object("), std::string::npos) << e.GetDescription();
    }
  }
}
