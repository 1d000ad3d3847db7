/*
 * Checks that foreground voxels touching even at a corner get one label, and that labels rank
 * components by size, with 1 for the largest. The helpers build lists of voxel coordinates, paint
 * them as 1 into a zero image and run a fresh filter on it. The table test compares the whole
 * output buffer with labels worked out from the same coordinates. The other two tests cover the
 * image geometry and an input with more components than provisional labels.
 */
#include "ConnectedComponentsFilter.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

namespace
{
using LabelImage = itk::Image<unsigned short, 3>;
using Filter = ConnectedComponentsFilter<quenra_test::ByteImage, LabelImage>;
using Voxel = std::array<long, 3>;

quenra_test::ByteImage::Pointer
MakeBinary(unsigned int nx, unsigned int ny, unsigned int nz, const std::vector<Voxel> & voxels)
{
  auto image = quenra_test::MakeConstantImage<quenra_test::ByteImage>(nx, ny, nz, 0);
  for (const Voxel & v : voxels)
  {
    // SetPixel does no bounds check, so each coordinate must lie inside the image. A repeated
    // coordinate is harmless, as it writes the same 1 again.
    image->SetPixel({ { v[0], v[1], v[2] } }, 1);
  }
  return image;
}

LabelImage::Pointer
RunFilter(quenra_test::ByteImage * input)
{
  auto filter = Filter::New();
  filter->SetInput(input);
  filter->Update();
  // The returned smart pointer keeps the output alive after the local filter is gone.
  return filter->GetOutput();
}

std::vector<Voxel>
Box(long x0, long y0, long z0, long sx, long sy, long sz)
{
  // The ranges are half open and x runs fastest: Box(0, 5, 5, 10, 2, 1) covers x 0..9, y 5..6 and
  // z 5, which is 20 voxels.
  std::vector<Voxel> voxels;
  for (long z = z0; z < z0 + sz; ++z)
    for (long y = y0; y < y0 + sy; ++y)
      for (long x = x0; x < x0 + sx; ++x)
        voxels.push_back({ x, y, z });
  return voxels;
}

std::vector<Voxel>
Join(std::vector<Voxel> a, const std::vector<Voxel> & b)
{
  // Duplicates stay in the list; the U shape holds its corners (1, 4, 1) and (5, 4, 1) twice.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case lists groups of voxels; every voxel of group g must carry
// expected[g], and every voxel outside the groups 0.
struct Case
{
  const char *                    name;
  unsigned int                    nx, ny, nz;
  std::vector<std::vector<Voxel>> groups;
  // Needs one entry per group, because the same g indexes both vectors.
  std::vector<unsigned short>     expected;
};

TEST(ConnectedComponentsFilter, LabelsComponentsBySize)
{
  // U shape: two arms rising from y = 0 meet only through the bottom bar at
  // y = 4, which is reached after both arms have their own provisional label.
  const std::vector<Voxel> u = Join(Join(Box(1, 0, 1, 1, 5, 1), Box(5, 0, 1, 1, 5, 1)), Box(1, 4, 1, 5, 1, 1));

  // The border cases use voxels that are near in memory but not in space. In a 6 x 6 x 6 image (5,
  // 1, 2) has offset 83 and (0, 2, 2) offset 84, so a neighbour lookup by offset alone would join
  // them.
  const std::vector<Case> cases = {
    { "all zero", 6, 6, 6, {}, {} },
    { "corner contact", 6, 6, 6, { { { 1, 1, 1 }, { 2, 2, 2 } } }, { 1 } },
    { "corner contact across slices, decreasing x", 6, 6, 6, { { { 3, 1, 1 }, { 2, 2, 2 } } }, { 1 } },
    { "smaller first in raster order", 12, 12, 12, { Box(0, 0, 0, 10, 1, 1), Box(0, 5, 5, 10, 2, 1) }, { 2, 1 } },
    { "U shape merged", 8, 8, 3, { u }, { 1 } },
    { "no wrap across the x border", 6, 6, 6, { { { 0, 2, 2 } }, { { 5, 1, 2 }, { 4, 1, 2 } } }, { 2, 1 } },
    { "no wrap across the y border", 6, 6, 6, { { { 2, 0, 2 } }, { { 2, 5, 1 }, { 2, 5, 0 } } }, { 2, 1 } },
  };

  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<Voxel> all;
    for (const auto & g : c.groups)
      all = Join(all, g);
    auto output = RunFilter(MakeBinary(c.nx, c.ny, c.nz, all));

    // The loop below reads nx * ny * nz values straight from the buffer, so the test must stop
    // here if less is buffered.
    ASSERT_EQ(output->GetBufferedRegion(), output->GetLargestPossibleRegion());
    std::map<long, unsigned short> expectedAt;
    for (std::size_t g = 0; g < c.groups.size(); ++g)
      for (const Voxel & v : c.groups[g])
        expectedAt[(v[2] * c.ny + v[1]) * c.nx + v[0]] = c.expected[g];

    const unsigned short * out = output->GetBufferPointer();
    for (long i = 0; i < static_cast<long>(c.nx * c.ny * c.nz); ++i)
    {
      const auto           it = expectedAt.find(i);
      const unsigned short want = it == expectedAt.end() ? 0 : it->second;
      ASSERT_EQ(out[i], want) << "voxel offset " << i;
    }
  }
}

TEST(ConnectedComponentsFilter, KeepsGeometryOfInput)
{
  auto input = MakeBinary(4, 5, 6, { { 1, 1, 1 } });
  input->SetSpacing(itk::Vector<double, 3>(2.5));
  const double origin[3] = { 1.0, -2.0, 3.0 };
  input->SetOrigin(origin);
  auto output = RunFilter(input);
  EXPECT_EQ(output->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
  EXPECT_EQ(output->GetSpacing(), input->GetSpacing());
  EXPECT_EQ(output->GetOrigin(), input->GetOrigin());
}

TEST(ConnectedComponentsFilter, ComponentsBeyondTheLabelLimitShareTheLastLabel)
{
  // Isolated voxels on every second position: 41^3 = 68921 components, more
  // than the 65534 provisional labels. The overflow ones join label 65534,
  // which then is the largest component.
  const unsigned int n = 82;
  std::vector<Voxel> voxels;
  for (long z = 0; z < n; z += 2)
    for (long y = 0; y < n; y += 2)
      for (long x = 0; x < n; x += 2)
        voxels.push_back({ x, y, z });
  auto output = RunFilter(MakeBinary(n, n, n, voxels));

  std::map<unsigned short, unsigned int> counts;
  for (const Voxel & v : voxels)
    ++counts[output->GetPixel({ { v[0], v[1], v[2] } })];
  // Labels 1 to 65534 must each occur. The shared one holds its own first voxel plus 68921 - 65534
  // = 3387 overflow voxels, 3388 in total, and so ranks first.
  EXPECT_EQ(counts.size(), 65534u);
  EXPECT_EQ(counts[1], 1u + (voxels.size() - 65534u));
  EXPECT_EQ(counts.count(0), 0u);
  EXPECT_EQ(output->GetPixel({ { n - 2, n - 2, n - 2 } }), 1); // one of the overflow voxels
}

} // namespace
