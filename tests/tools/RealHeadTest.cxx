// The realistic head: its truth keeps the real brain's folding (cortex on the
// brain's outer surface, CSF in the sulci), the same seed gives the same
// images, the mismatched subject differs from its atlas's anatomy, and a
// missing source package is named.

#include "../../tools/HeadModel.h"
#include "../../tools/RealHead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>

namespace
{

using namespace phantom;

class RealHeadTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    std::ostringstream report;
    s_Model = LoadHeadModel(report);
  }
  static void
  TearDownTestSuite()
  {
    s_Model = HeadModel();
  }

  static HeadModel s_Model;
};

HeadModel RealHeadTest::s_Model;

struct SurfaceCensus
{
  size_t surface = 0;     // voxels of the filled brain with a face neighbour outside it
  size_t greySurface = 0; // of those, labelled grey matter
  size_t innerCsf = 0;    // CSF voxels 2 to 10 face steps inside the brain's surface
};

// Looks at the brain (WM, GM and CSF labels, holes filled) of a truth image.
SurfaceCensus
Census(const LabelImage * truth)
{
  const Grid            grid = GridOf(truth);
  const long            nx = grid.size[0], ny = grid.size[1], nz = grid.size[2];
  const size_t          count = grid.NumberOfVoxels();
  const unsigned char * label = truth->GetBufferPointer();
  // Outside = label 0 reachable from the border through label-0 faces;
  // then the distance in face steps from outside.
  std::vector<int>   distance(count, -1);
  std::deque<size_t> queue;
  auto               coordinates = [&](size_t v, long & x, long & y, long & z) {
    x = long(v % nx);
    y = long((v / nx) % ny);
    z = long(v / (size_t(nx) * ny));
  };
  for (size_t v = 0; v < count; ++v)
  {
    long x, y, z;
    coordinates(v, x, y, z);
    if (label[v] == 0 && (x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1))
    {
      distance[v] = 0;
      queue.push_back(v);
    }
  }
  const long steps[6][3] = { { -1, 0, 0 }, { 1, 0, 0 }, { 0, -1, 0 }, { 0, 1, 0 }, { 0, 0, -1 }, { 0, 0, 1 } };
  // Calls visit(n) for every face neighbour n of voxel v in the grid.
  auto forEachNeighbour = [&](size_t v, auto && visit) {
    long x, y, z;
    coordinates(v, x, y, z);
    for (const auto & s : steps)
    {
      const long X = x + s[0], Y = y + s[1], Z = z + s[2];
      if (X >= 0 && Y >= 0 && Z >= 0 && X < nx && Y < ny && Z < nz)
        visit(size_t((Z * ny + Y) * nx + X));
    }
  };
  // Two passes over one queue: first the outside, through label 0 only,
  // then inward through the brain.
  std::deque<size_t> inward;
  while (!queue.empty())
  {
    const size_t v = queue.front();
    queue.pop_front();
    forEachNeighbour(v, [&](size_t n) {
      if (distance[n] >= 0)
        return;
      if (label[n] == 0)
      {
        distance[n] = 0;
        queue.push_back(n);
      }
      else if (distance[v] == 0)
      {
        distance[n] = 1;
        inward.push_back(n);
      }
    });
  }
  while (!inward.empty())
  {
    const size_t v = inward.front();
    inward.pop_front();
    forEachNeighbour(v, [&](size_t n) {
      if (distance[n] < 0)
      {
        distance[n] = distance[v] + 1;
        inward.push_back(n);
      }
    });
  }
  SurfaceCensus census;
  for (size_t v = 0; v < count; ++v)
  {
    if (distance[v] == 1)
    {
      ++census.surface;
      census.greySurface += label[v] == GreyLabel;
    }
    census.innerCsf += label[v] == CsfLabel && distance[v] >= 2 && distance[v] <= 10;
  }
  return census;
}

TEST_F(RealHeadTest, TruthKeepsCortexOnTheSurfaceAndCsfInTheSulci)
{
  // The 1 mm truth of a misaligned subject (only its labels are needed).
  const PhantomSettings settings = RealHeadSettingsForSize("full");
  const TissueFractions fractions = SampleHeadModel(s_Model.labels, s_Model.centre, settings.subjectGrid,
                                                    DrawMisalignment(1).PlacementOn(settings.subjectGrid),
                                                    settings.supersampling, nullptr);
  const SurfaceCensus census = Census(MajorityLabels(fractions));
  ASSERT_GT(census.surface, 20000u);
  EXPECT_GE(census.greySurface, census.surface / 2) << census.greySurface << " of " << census.surface;
  // At least 20 mL of CSF lies in the sulci, within 1 cm of the surface.
  EXPECT_GT(census.innerCsf, 20000u);
}

TEST_F(RealHeadTest, SameSeedSameImagesAndMismatchChangesOnlyTheSubject)
{
  PhantomSettings settings = RealHeadSettingsForSize("small");
  settings.makePD = true;
  RealHeadOptions same, mismatched;
  mismatched.mismatch = true;
  const PhantomData a = GenerateRealHead(s_Model, 4, settings, same);
  const PhantomData c = GenerateRealHead(s_Model, 4, settings, mismatched);
  settings.keepFractions = true;
  const PhantomData b = GenerateRealHead(s_Model, 4, settings, same);

  // Every voxel's tissue fractions sum to 1.
  size_t off = 0;
  for (size_t v = 0; v < b.truthLabels->GetBufferedRegion().GetNumberOfPixels(); ++v)
  {
    double sum = 0.0;
    for (unsigned int t = 0; t < TissueCount; ++t)
      sum += b.fractions.Buffer(t)[v];
    off += std::abs(sum - 1.0) > 1e-5;
  }
  EXPECT_EQ(off, 0u);

  auto equal = [](const auto * x, const auto * y) {
    const size_t n = x->GetBufferedRegion().GetNumberOfPixels();
    return n == y->GetBufferedRegion().GetNumberOfPixels() &&
           std::memcmp(x->GetBufferPointer(), y->GetBufferPointer(), n * sizeof(*x->GetBufferPointer())) == 0;
  };
  EXPECT_TRUE(equal(a.subjectT1.GetPointer(), b.subjectT1.GetPointer()));
  EXPECT_TRUE(equal(a.subjectT2.GetPointer(), b.subjectT2.GetPointer()));
  EXPECT_TRUE(equal(a.subjectPD.GetPointer(), b.subjectPD.GetPointer()));
  EXPECT_TRUE(equal(a.truthLabels.GetPointer(), b.truthLabels.GetPointer()));
  for (unsigned int k = 0; k < 4; ++k)
    EXPECT_TRUE(equal(a.priors[k].GetPointer(), c.priors[k].GetPointer())) << "prior " << k + 1;
  EXPECT_TRUE(equal(a.atlasTemplate.GetPointer(), c.atlasTemplate.GetPointer()));
  EXPECT_FALSE(equal(a.truthLabels.GetPointer(), c.truthLabels.GetPointer()));

  // The mismatched subject's CSF grows by the ventricles' enlargement.
  auto csf = [](const LabelImage * truth) {
    const unsigned char * p = truth->GetBufferPointer();
    return std::count(p, p + truth->GetBufferedRegion().GetNumberOfPixels(), CsfLabel);
  };
  EXPECT_GT(csf(c.truthLabels), csf(a.truthLabels) * 105 / 100);
}

TEST_F(RealHeadTest, EnlargedVentriclesTakeOnlyBrainTissue)
{
  const LabelImage::Pointer grown = EnlargeVentricles(s_Model.labels, 1.5);
  const unsigned char *     before = s_Model.labels->GetBufferPointer();
  const unsigned char *     after = grown->GetBufferPointer();
  size_t                    original = 0, enlarged = 0, wrong = 0;
  for (size_t v = 0; v < s_Model.labels->GetBufferedRegion().GetNumberOfPixels(); ++v)
  {
    original += before[v] == VentricleLabel;
    enlarged += after[v] == VentricleLabel;
    wrong += before[v] != after[v] && !(before[v] == Grey || before[v] == White || before[v] == DeepGrey);
  }
  ASSERT_GT(original, 0u);
  EXPECT_GE(enlarged, original * 3 / 2);
  EXPECT_LT(enlarged, original * 3 / 2 + original / 20);
  EXPECT_EQ(wrong, 0u);
}

TEST(RealHeadSourceTest, MissingScansNameThePackage)
{
  std::ostringstream report;
  try
  {
    BuildHeadModel("/nonexistent-templates", report);
    FAIL() << "no error without the scans";
  }
  catch (const std::runtime_error & e)
  {
    EXPECT_NE(std::string(e.what()).find("install the Debian package mricron-data"), std::string::npos) << e.what();
  }
}

} // namespace
