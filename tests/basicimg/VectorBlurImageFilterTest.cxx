/*
 * Checks the blur of 3-component float volumes against results known by other means: fields that
 * must come back unchanged, a normalised Gaussian box computed from its formula, and a plain loop
 * over the raw buffer. Inputs are small synthetic grids, and one helper wraps a whole filter run
 * so that the direct and separable modes, and different work splits, can be compared on the same
 * data. Tolerances apply where two ways of computing round differently; changing the number of
 * work units must leave the values identical. The requested-region test instead drives the
 * pipeline steps by hand, because region negotiation comes before any pixel is computed.
 */
#include "VectorBlurImageFilter.h"

#include "TestImages.h"

#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

namespace
{

using VectorType = itk::Vector<float, 3>;
using VectorImage = itk::Image<VectorType, 3>;
using BlurFilter = VectorBlurImageFilter<VectorImage, VectorImage>;

// The same seed and size give the same field again, so a failure can be repeated. The third
// component spans ten times the range of the others, which makes a mix-up between components show.
VectorImage::Pointer
RandomField(unsigned int nx, unsigned int ny, unsigned int nz, double sx, double sy, double sz, unsigned int seed)
{
  std::mt19937                          rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  return quenra_test::MakeImage<VectorImage>(
    nx, ny, nz,
    [&](const VectorImage::IndexType &) {
      VectorType v;
      v[0] = u(rng);
      v[1] = u(rng);
      v[2] = 10.0f * u(rng);
      return v;
    },
    sx, sy, sz);
}

// A workUnits of 0 leaves the filter's own default in place. The result is returned as a smart
// pointer, which keeps the image alive after the local filter is gone.
VectorImage::Pointer
Blur(VectorImage * input, itk::Size<3> radius, double variance, bool separable, unsigned int workUnits = 0)
{
  auto filter = BlurFilter::New();
  filter->SetInput(input);
  filter->SetRadius(radius);
  filter->SetVariance(variance);
  filter->SetUseSeparableKernel(separable);
  if (workUnits > 0)
  {
    filter->SetNumberOfWorkUnits(workUnits);
  }
  filter->Update();
  return filter->GetOutput();
}

// Largest component-wise difference between two fields on the same grid.
double
MaxDifference(VectorImage * a, VectorImage * b)
{
  // Both iterators advance together but only the first is tested for its end, so b must cover at
  // least as many voxels as a.
  itk::ImageRegionConstIterator<VectorImage> ia(a, a->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<VectorImage> ib(b, b->GetLargestPossibleRegion());
  double                                     worst = 0.0;
  for (; !ia.IsAtEnd(); ++ia, ++ib)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      const double d = std::fabs(double(ia.Get()[c]) - double(ib.Get()[c]));
      // std::max(worst, NaN) would return worst and hide the NaN, so a NaN is turned into
      // infinity, which no later voxel can lower and no tolerance accepts.
      worst = std::isnan(d) ? HUGE_VAL : std::max(worst, d);
    }
  }
  return worst;
}

} // namespace

TEST(VectorBlurImageFilter, IdentityKernelsAndConstantFieldsLeaveTheFieldUnchanged)
{
  struct Case
  {
    const char * name;
    bool         constant;
    itk::Size<3> radius;
    double       variance;
    double       tolerance;
  };
  // A tolerance of 0 demands exact equality: a kernel of one voxel or of zero variance must act as
  // the identity. The constant fields show that the weights add up to 1 and that no zeros leak in
  // at the border; radius 3 along z reaches past both ends of the 3 slices.
  const Case cases[] = {
    { "radius 0, random", false, { { 0, 0, 0 } }, 1.0, 0.0 },
    { "zero variance", false, { { 1, 2, 1 } }, 0.0, 0.0 },
    { "constant, radius beyond the image", true, { { 2, 1, 3 } }, 4.0, 1e-2 },
    { "constant, narrow kernel", true, { { 1, 1, 1 } }, 0.1, 1e-2 },
  };
  for (const Case & c : cases)
  {
    for (bool separable : { false, true })
    {
      SCOPED_TRACE(std::string(c.name) + (separable ? " separable" : " direct"));
      VectorImage::Pointer input;
      if (c.constant)
      {
        VectorType v;
        v[0] = 3.0f;
        v[1] = -2.0f;
        v[2] = 1000.0f;
        input = quenra_test::MakeImage<VectorImage>(
          5, 4, 3, [v](const VectorImage::IndexType &) { return v; }, 0.8, 1.0, 2.5);
      }
      else
      {
        input = RandomField(5, 4, 3, 0.8, 1.0, 2.5, 7);
      }
      VectorImage::Pointer output = Blur(input, c.radius, c.variance, separable);
      // Components reach 1000: 1e-2 is 1e-5 relative.
      EXPECT_LE(MaxDifference(input, output), c.tolerance);
      EXPECT_EQ(output->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
      EXPECT_EQ(output->GetSpacing(), input->GetSpacing());
    }
  }
}

// An impulse in the middle of the image returns the kernel itself: with
// spacing (1, 1, 2) the weights fall off along z as along x with the
// exponent four times larger, and nothing reaches beyond the box.
TEST(VectorBlurImageFilter, ImpulseResponseIsTheAnisotropicBoxKernel)
{
  // Around the impulse at index 4 the box spans indices 2 to 6 of 0 to 8, so edge handling cannot
  // affect the expected values.
  const itk::Size<3> radius = { { 2, 2, 2 } };
  for (double variance : { 2.0, 4.0 })
  {
    for (bool separable : { false, true })
    {
      SCOPED_TRACE(std::to_string(variance) + (separable ? " separable" : " direct"));
      auto input = quenra_test::MakeImage<VectorImage>(
        9, 9, 9,
        [](const VectorImage::IndexType & i) {
          VectorType v;
          v.Fill(0.0f);
          if (i[0] == 4 && i[1] == 4 && i[2] == 4)
          {
            v[0] = 1.0f;
            v[1] = -2.0f;
            v[2] = 4.0f;
          }
          return v;
        },
        1.0, 1.0, 2.0);
      VectorImage::Pointer output = Blur(input, radius, variance, separable);

      // Normalises over all 125 weights of the box. A step of z is 2 units long, hence the factor
      // 4 on z * z.
      double sum = 0.0;
      for (int z = -2; z <= 2; ++z)
        for (int y = -2; y <= 2; ++y)
          for (int x = -2; x <= 2; ++x)
            sum += std::exp(-0.5 * (x * x + y * y + 4.0 * z * z) / variance);

      itk::ImageRegionConstIteratorWithIndex<VectorImage> it(output, output->GetLargestPossibleRegion());
      for (; !it.IsAtEnd(); ++it)
      {
        const long x = it.GetIndex()[0] - 4, y = it.GetIndex()[1] - 4, z = it.GetIndex()[2] - 4;
        double     expected = 0.0;
        if (std::abs(x) <= 2 && std::abs(y) <= 2 && std::abs(z) <= 2)
        {
          expected = std::exp(-0.5 * (x * x + y * y + 4.0 * z * z) / variance) / sum;
        }
        // The three components carry the factors 1, -2 and 4, so each must be blurred on its own
        // with the same kernel; the tolerances grow with those factors.
        ASSERT_NEAR(it.Get()[0], expected, 1e-6) << it.GetIndex();
        ASSERT_NEAR(it.Get()[1], -2.0 * expected, 2e-6) << it.GetIndex();
        ASSERT_NEAR(it.Get()[2], 4.0 * expected, 4e-6) << it.GetIndex();
      }

      auto at = [&](long x, long y, long z) {
        VectorImage::IndexType i = { { 4 + x, 4 + y, 4 + z } };
        return double(output->GetPixel(i)[0]);
      };
      const double centre = at(0, 0, 0);
      // With variance 2 the ratio to the centre is exp(-0.25) = 0.7788 one voxel along x and
      // exp(-1) = 0.3679 along z, and 0.7788 to the fourth power is 0.3679.
      EXPECT_NEAR(at(0, 0, 1) / centre, std::pow(at(1, 0, 0) / centre, 4.0), 1e-5);
      EXPECT_NEAR(at(0, 1, 0), at(1, 0, 0), 1e-7);
    }
  }
}

// A random field's grid and a blur's settings.
struct BlurCase
{
  unsigned int nx, ny, nz;
  double       sx, sy, sz;
  itk::Size<3> radius;
  double       variance;
};

TEST(VectorBlurImageFilter, SeparableMatchesDirectAndIgnoresThreadCount)
{
  // The grids and radii differ per axis so that swapped axes show. The last case has a radius of 4
  // on an axis of 3 voxels, and a radius of 0 along z.
  const BlurCase cases[] = {
    { 13, 11, 9, 0.9, 1.3, 2.1, { { 3, 3, 3 } }, 4.0 },
    { 7, 12, 4, 1.0, 1.0, 1.0, { { 1, 2, 3 } }, 1.5 },
    { 20, 3, 10, 2.0, 0.5, 1.0, { { 3, 4, 0 } }, 9.0 },
  };
  unsigned int seed = 1;
  for (const BlurCase & c : cases)
  {
    SCOPED_TRACE(seed);
    auto                 input = RandomField(c.nx, c.ny, c.nz, c.sx, c.sy, c.sz, seed++);
    VectorImage::Pointer direct = Blur(input, c.radius, c.variance, false, 1);
    VectorImage::Pointer separable = Blur(input, c.radius, c.variance, true, 1);
    // Components reach 10 in magnitude: 1e-4 absolute is 1e-5 relative.
    EXPECT_LE(MaxDifference(direct, separable), 1e-4);

    for (bool useSeparable : { false, true })
    {
      VectorImage::Pointer single = Blur(input, c.radius, c.variance, useSeparable, 1);
      VectorImage::Pointer split = Blur(input, c.radius, c.variance, useSeparable, 5);
      // No tolerance here: a voxel's value may not depend on which region of the split it falls
      // in.
      EXPECT_EQ(MaxDifference(single, split), 0.0) << "separable " << useSeparable;
    }
  }
}

// The three passes give, bit for bit, a plain pass along x, then y, then z
// over the whole image in float, each sum started with the first weight's
// product, neighbours clamped to the edge: also where the radius exceeds
// the image along an axis and where the work is split into regions.
TEST(VectorBlurImageFilter, SeparableIsThreePlainPassesBitForBit)
{
  const BlurCase cases[] = {
    { 13, 11, 9, 0.9, 1.3, 2.1, { { 3, 3, 3 } }, 4.0 },
    { 6, 5, 2, 1.0, 1.0, 1.0, { { 3, 3, 3 } }, 4.0 },
    { 9, 4, 17, 1.0, 2.0, 0.7, { { 1, 0, 4 } }, 2.5 },
  };
  unsigned int seed = 11;
  for (const BlurCase & c : cases)
  {
    SCOPED_TRACE(seed);
    auto                   input = RandomField(c.nx, c.ny, c.nz, c.sx, c.sy, c.sz, seed++);
    const long             n[3] = { c.nx, c.ny, c.nz };
    const double           sp[3] = { c.sx, c.sy, c.sz };
    // Views the image as a flat float array with the components interleaved: component k of a
    // voxel is at voxel * 3 + k.
    std::vector<float>     values(reinterpret_cast<const float *>(input->GetBufferPointer()),
                              reinterpret_cast<const float *>(input->GetBufferPointer()) + n[0] * n[1] * n[2] * 3);
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      // Entry o is the weight of the neighbour at offset o - r, so 2 * r + 1 entries are read.
      const std::vector<float> w = BlurFilter::AxisWeights(c.radius[axis], sp[axis], c.variance);
      const long               r = static_cast<long>(c.radius[axis]);
      // Distance in voxels between neighbours along the axis: 1, 13 and 143 for the 13 x 11 x 9
      // grid.
      const long               stride = axis == 0 ? 1 : (axis == 1 ? n[0] : n[0] * n[1]);
      std::vector<float>       next(values.size());
      for (long z = 0; z < n[2]; ++z)
      {
        for (long y = 0; y < n[1]; ++y)
        {
          for (long x = 0; x < n[0]; ++x)
          {
            const long at[3] = { x, y, z };
            const long voxel = x + n[0] * (y + n[1] * z);
            for (unsigned int k = 0; k < 3; ++k)
            {
              float sum = 0.0f;
              for (long o = 0; o <= 2 * r; ++o)
              {
                // With 2 slices and radius 3, the voxel at z = 0 reads slices 0, 0, 0, 0, 1, 1, 1.
                const long  j = std::min(std::max(at[axis] - r + o, 0L), n[axis] - 1);
                const float v = values[(voxel + (j - at[axis]) * stride) * 3 + k];
                // Starting from 0.0f + w * v would turn a product of -0.0f into +0.0f, which the
                // bytewise comparison below would report. The order of the additions matters for
                // the same reason.
                sum = (o == 0) ? w[o] * v : sum + w[o] * v;
              }
              next[voxel * 3 + k] = sum;
            }
          }
        }
      }
      // Each pass reads only finished values of the previous one; writing in place would feed
      // already blurred neighbours into the sum.
      values.swap(next);
    }
    for (unsigned int workUnits : { 1u, 3u, 7u })
    {
      VectorImage::Pointer blurred = Blur(input, c.radius, c.variance, true, workUnits);
      EXPECT_EQ(0, std::memcmp(blurred->GetBufferPointer(), values.data(), values.size() * sizeof(float)))
        << workUnits << " work units";
    }
  }
}

TEST(VectorBlurImageFilter, RequestedRegionOutsideTheInputIsRejected)
{
  auto input = RandomField(6, 6, 6, 1.0, 1.0, 1.0, 3);
  auto filter = BlurFilter::New();
  filter->SetInput(input);
  // Gives the output its largest possible region from the input, before a requested region is set
  // on it.
  filter->UpdateOutputInformation();

  VectorImage::RegionType outside;
  outside.SetIndex({ { 40, 0, 0 } });
  outside.SetSize({ { 2, 2, 2 } });
  filter->GetOutput()->SetRequestedRegion(outside);
  try
  {
    // Called directly so that the exception from the region step is met here, without running the
    // blur. If nothing is thrown, FAIL leaves the test at once.
    filter->PropagateRequestedRegion(filter->GetOutput());
    FAIL() << "no exception";
  }
  catch (const itk::InvalidRequestedRegionError & e)
  {
    EXPECT_STREQ(e.GetDescription(), "Requested region is (at least partially) outside the largest possible region.");
    EXPECT_STREQ(e.GetLocation(), "VectorBlurImageFilter::GenerateInputRequestedRegion()");
    EXPECT_EQ(e.GetDataObject(), input.GetPointer());
  }

  // A region that overlaps the image only partly is cropped, not rejected.
  VectorImage::RegionType partly;
  partly.SetIndex({ { 4, 0, 0 } });
  partly.SetSize({ { 2, 2, 2 } });
  filter->GetOutput()->SetRequestedRegion(partly);
  filter->PropagateRequestedRegion(filter->GetOutput());
  VectorImage::RegionType expected;
  // The radius is left at its default, and the expected region is the request grown by one voxel
  // and cropped. Along x, 4 to 5 grows to 3 to 6 and is cut to 3 to 5; along y and z, 0 to 1 grows
  // to -1 to 2 and is cut to 0 to 2.
  expected.SetIndex({ { 3, 0, 0 } });
  expected.SetSize({ { 3, 3, 3 } });
  EXPECT_EQ(input->GetRequestedRegion(), expected);
}

TEST(VectorBlurImageFilter, PrintsItsRadius)
{
  auto filter = BlurFilter::New();
  // Three different values, so that a wrong axis order in the printed text is noticed.
  filter->SetRadius({ { 2, 3, 4 } });
  std::ostringstream os;
  filter->Print(os);
  EXPECT_NE(os.str().find("Radius: [2, 3, 4]"), std::string::npos) << os.str();
  EXPECT_STREQ(filter->GetNameOfClass(), "VectorBlurImageFilter");
}
