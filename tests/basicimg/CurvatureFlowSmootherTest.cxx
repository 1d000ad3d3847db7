/*
 * Runs CurvatureFlowSmoother and ITK's own curvature flow filter on the same synthetic image and
 * demands identical bits in the results. Each table entry sets the image size, spacing, iteration
 * count and time step, and is repeated with one and with four work units. The sizes go down to one
 * voxel along an axis, where neighbours on both sides are missing. A second count, of voxels that
 * differ from the input, shows whether the smoothing did anything.
 */
#include "CurvatureFlowSmoother.h"

#include "TestImages.h"

#include "itkCurvatureFlowImageFilter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

namespace
{

using quenra_test::FloatImage;
using Smoother = CurvatureFlowSmoother<FloatImage>;
using ItkFilter = itk::CurvatureFlowImageFilter<FloatImage, FloatImage>;

// Edges and ripples, and on images wider than 3 voxels a shallow bowl for
// x < 3: 1e-5 * r^2 about y = z = 3, whose squared gradient magnitude
// (4e-10 * r^2 at unit spacing) lies below the 1e-9 threshold next to the
// bottom and above it further out.
FloatImage::Pointer
MakeInput(unsigned int nx, unsigned int ny, unsigned int nz, const double spacing[3])
{
  return quenra_test::MakeImage<FloatImage>(
    nx, ny, nz,
    [nx](const FloatImage::IndexType & i) {
      // Images up to 3 voxels wide skip the bowl, which would otherwise fill them completely and
      // leave no edges to smooth.
      if (nx > 3 && i[0] < 3)
      {
        // At unit spacing one voxel from the bottom gives 4e-10, below the threshold, and two
        // voxels give 1.6e-9, above it.
        return 1e-5 * ((i[1] - 3) * (i[1] - 3) + (i[2] - 3) * (i[2] - 3));
      }
      const double edge = (i[0] + 2 * i[1] > 9) ? 400.0 : -150.0;
      // Indices start at 0, so the remainder is 0 to 3 and the last term adds 0, 17, 34 or 51.
      return edge + 60.0 * std::sin(1.3 * i[0] + 0.7 * i[1] * i[2]) + 17.0 * ((i[0] * 7 + i[1] * 13 + i[2] * 5) % 4);
    },
    spacing[0], spacing[1], spacing[2]);
}

struct Case
{
  const char * name;
  unsigned int size[3];
  double       spacing[3];
  unsigned int iterations;
  double       timeStep; // negative: both filters keep their default
  bool         moves;    // some voxel must change
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void
PrintTo(const Case & c, std::ostream * os)
{
  *os << c.name;
}

const Case kCases[] = {
  { "isotropic, one iteration", { 9, 8, 7 }, { 1, 1, 1 }, 1, 0.01, true },
  { "anisotropic, three iterations", { 9, 8, 7 }, { 0.9, 1.3, 2.5 }, 3, 0.0625, true },
  { "two iterations end in the output buffer", { 8, 6, 5 }, { 1.2, 1, 0.8 }, 2, 0.2, true },
  { "default time step", { 7, 6, 5 }, { 1, 1, 1 }, 3, -1, true },
  { "zero iterations copy the input", { 7, 6, 5 }, { 1, 1, 1 }, 0, 0.01, false },
  { "one voxel along x", { 1, 7, 6 }, { 1, 1, 1 }, 3, 0.0625, true },
  { "two voxels along x", { 2, 7, 6 }, { 1, 1.5, 1 }, 3, 0.0625, true },
  { "two voxels along y", { 9, 2, 6 }, { 1, 1, 2 }, 3, 0.01, true },
  { "one voxel along z, two along y", { 9, 2, 1 }, { 1, 1, 1 }, 3, 0.0625, true },
  // A line has no curvature: nothing moves.
  { "one voxel along y and z", { 9, 1, 1 }, { 0.7, 1, 1 }, 3, 0.0625, false },
  { "a single voxel", { 1, 1, 1 }, { 1, 1, 1 }, 3, 0.0625, false },
};

class CurvatureFlowSmootherCase : public ::testing::TestWithParam<Case>
{};

TEST_P(CurvatureFlowSmootherCase, MatchesItkBitForBitAtAnyThreadCount)
{
  const Case & c = GetParam();
  auto         input = MakeInput(c.size[0], c.size[1], c.size[2], c.spacing);
  const std::size_t count = input->GetLargestPossibleRegion().GetNumberOfPixels();

  auto reference = ItkFilter::New();
  reference->SetInput(input);
  reference->SetNumberOfIterations(c.iterations);
  // When the step is left unset here and below, the comparison also covers the default time steps
  // of the two filters.
  if (c.timeStep >= 0)
  {
    reference->SetTimeStep(c.timeStep);
  }
  reference->Update();
  const float * expected = reference->GetOutput()->GetBufferPointer();

  for (const itk::ThreadIdType units : { 1u, 4u })
  {
    // A new smoother for each count makes sure the second pass computes its result afresh.
    auto smoother = Smoother::New();
    smoother->SetInput(input);
    smoother->SetNumberOfIterations(c.iterations);
    if (c.timeStep >= 0)
    {
      smoother->SetTimeStep(c.timeStep);
    }
    smoother->SetNumberOfWorkUnits(units);
    smoother->Update();
    const FloatImage * output = smoother->GetOutput();
    // The loop below indexes the raw buffer up to count, so a smaller buffer must end the test
    // first.
    ASSERT_EQ(output->GetBufferedRegion(), input->GetLargestPossibleRegion());
    EXPECT_EQ(output->GetSpacing(), input->GetSpacing());
    const float * actual = output->GetBufferPointer();

    std::size_t mismatches = 0, moved = 0;
    for (std::size_t v = 0; v < count; ++v)
    {
      // Comparing bytes is stricter than ==: 0.0 and -0.0 count as different, while NaNs with the
      // same bits count as equal.
      mismatches += std::memcmp(&actual[v], &expected[v], sizeof(float)) != 0;
      moved += std::memcmp(&actual[v], &input->GetBufferPointer()[v], sizeof(float)) != 0;
    }
    EXPECT_EQ(mismatches, 0u) << c.name << ", " << units << " work units";
    // Without this check a case would also pass if both filters merely copied the input.
    if (c.moves)
    {
      EXPECT_GT(moved, 0u) << c.name;
    }
    else
    {
      EXPECT_EQ(moved, 0u) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CurvatureFlowSmootherCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> & info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "isotropic, one iteration" becomes "isotropic__one_iteration". Case
                           // names must still differ after this replacement.
                           std::string name;
                           for (const char * p = info.param.name; *p; ++p)
                           {
                             // The cast matters because std::isalnum is undefined for negative
                             // char values.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

} // namespace
