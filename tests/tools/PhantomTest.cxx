/*
 * Checks the synthetic head data: tissue fractions, truth labels, contrasts, noise, bias field,
 * priors, misalignment and the files written from them. The fixture generates one small data set
 * before the first test, and the tests read it without changing it. Some tests rebuild a head
 * shape from the same seed and random stream and compare it with the stored data, so the seed, the
 * settings and the streams have to agree. The helpers walk raw pixel buffers with x running
 * fastest, which requires images on the same grid.
 */
#include "../../tools/LabelOverlap.h"
#include "../../tools/Phantom.h"
#include "../../tools/PhantomFiles.h"

#include "AtlasTissueNames.h"
#include "EMSParametersXMLFile.h"
#include "TestImages.h"

#include "itkImageFileReader.h"
#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace
{

using namespace phantom;

// Used both for the shared data and for the shapes that tests rebuild with MakeHeadShape. With a
// different seed in either place they would compare two unrelated heads.
constexpr uint32_t Seed = 7;

// One tiny (4 mm) data set shared by the tests.
class PhantomTest : public ::testing::Test
{
protected:
  // GoogleTest calls this once before the first test of the suite. The settings have to be filled
  // first, as the generator takes them.
  static void
  SetUpTestSuite()
  {
    s_Settings = SettingsForSize("tiny");
    s_Data = GeneratePhantom(Seed, s_Settings);
  }
  static void
  TearDownTestSuite()
  {
    // Assigning an empty value lets go of the images while the program is still running, not
    // during the destruction of static objects at exit.
    s_Data = PhantomData();
  }

  static PhantomSettings s_Settings;
  // Shared between tests that may run in any order, so a test must not modify the images it holds.
  static PhantomData     s_Data;
};

PhantomSettings PhantomTest::s_Settings;
PhantomData     PhantomTest::s_Data;

// Counts over the whole buffer, so a value that does not occur gives 0.
size_t
Count(const LabelImage * labels, unsigned char value)
{
  const unsigned char * p = labels->GetBufferPointer();
  return std::count(p, p + labels->GetBufferedRegion().GetNumberOfPixels(), value);
}

// Mean of image over the voxels where labels == value.
double
MeanOver(const FloatImage * image, const LabelImage * labels, unsigned char value)
{
  // The size comes from the labels, and one index serves both buffers, so the image must have at
  // least as many voxels, in the same order.
  const size_t n = labels->GetBufferedRegion().GetNumberOfPixels();
  double       sum = 0.0;
  size_t       count = 0;
  for (size_t v = 0; v < n; ++v)
  {
    if (labels->GetBufferPointer()[v] == value)
    {
      sum += image->GetBufferPointer()[v];
      ++count;
    }
  }
  // A label without voxels gives 0 instead of a division by zero.
  return count ? sum / count : 0.0;
}

// Physical centroid of the voxels with a non-zero label.
Vector3
BrainCentroid(const LabelImage * labels)
{
  // Turns indices into positions by origin and spacing alone, which is correct for a grid whose
  // axes are not rotated or flipped.
  const Grid grid = GridOf(labels);
  Vector3    sum{ 0, 0, 0 };
  size_t     count = 0, v = 0;
  for (unsigned int z = 0; z < grid.size[2]; ++z)
    for (unsigned int y = 0; y < grid.size[1]; ++y)
      for (unsigned int x = 0; x < grid.size[0]; ++x, ++v)
        if (labels->GetBufferPointer()[v] != 0)
        {
          sum[0] += grid.origin[0] + x * grid.spacing[0];
          sum[1] += grid.origin[1] + y * grid.spacing[1];
          sum[2] += grid.origin[2] + z * grid.spacing[2];
          ++count;
        }
  // Needs at least one labelled voxel: with a count of zero, the result would be NaN on each axis.
  return { sum[0] / count, sum[1] / count, sum[2] / count };
}

TEST_F(PhantomTest, TissueFractionsSumToOneWithPartialVolume)
{
  const Grid & grid = s_Settings.subjectGrid;
  // The atlas shape gets a jitter of 0.03 while the subject has none, so the sums are checked for
  // a varied shape as well.
  const std::pair<const char *, HeadShape> shapes[] = { { "subject", MakeHeadShape(Seed, SubjectShapeStream, 0.0) },
                                                        { "atlas", MakeHeadShape(Seed, AtlasShapeStream, 0.03) } };
  for (const auto & shape : shapes)
  {
    SCOPED_TRACE(shape.first);
    const TissueFractions f =
      ComputeTissueFractions(shape.second, grid, s_Data.misalignment.PlacementOn(grid), s_Settings.supersampling);
    size_t mixedBrain = 0, brain = 0;
    double worst = 0.0;
    for (size_t v = 0; v < grid.NumberOfVoxels(); ++v)
    {
      double sum = 0.0, largest = 0.0;
      for (unsigned int t = 0; t < TissueCount; ++t)
      {
        const double value = f.Buffer(t)[v];
        ASSERT_GE(value, 0.0);
        ASSERT_LE(value, 1.0);
        sum += value;
        largest = std::max(largest, value);
      }
      worst = std::max(worst, std::abs(sum - 1.0));
      // The sum of the three brain tissues decides whether a voxel counts as brain, so a border
      // voxel with half skull or more is left out.
      const double inBrain = f.Buffer(Csf)[v] + f.Buffer(Grey)[v] + f.Buffer(White)[v];
      brain += inBrain > 0.5;
      // The comparison adds 0 or 1. A voxel of 0.6 grey and 0.4 fluid counts as mixed, since its
      // largest share is below 0.95; one with 0.97 white does not.
      mixedBrain += inBrain > 0.5 && largest < 0.95;
    }
    EXPECT_LT(worst, 1e-5);
    // Boundaries are blurred by partial volume: a good share of the brain's
    // voxels holds more than one tissue.
    EXPECT_GT(mixedBrain, brain / 10);
  }
}

TEST_F(PhantomTest, TruthLabelsHoldTheBrainTissues)
{
  const LabelImage * truth = s_Data.truthLabels;
  const size_t       all = truth->GetBufferedRegion().GetNumberOfPixels();
  const size_t       wm = Count(truth, WhiteLabel), gm = Count(truth, GreyLabel), csf = Count(truth, CsfLabel);
  const size_t       brain = wm + gm + csf;
  // If the four known labels together do not cover the whole image, some voxel carries another
  // value.
  EXPECT_EQ(Count(truth, OtherLabel) + brain, all) << "labels outside 0 ... 3";
  EXPECT_GT(wm, brain / 10);
  EXPECT_GT(gm, brain / 10);
  EXPECT_GT(csf, brain / 20);
  // Holds for this shape and voxel size; a change to either may shift the balance between white
  // and grey.
  EXPECT_GT(wm, gm);
  // The head fills part of the field of view, with background all around.
  EXPECT_GT(brain, all / 20);
  // With the check above, the brain has to take between a twentieth and a half of the grid.
  EXPECT_LT(brain, all / 2);
}

TEST_F(PhantomTest, ContrastsOrderTheTissues)
{
  const LabelImage * truth = s_Data.truthLabels;
  const double       t1wm = MeanOver(s_Data.subjectT1, truth, WhiteLabel);
  const double       t1gm = MeanOver(s_Data.subjectT1, truth, GreyLabel);
  const double       t1csf = MeanOver(s_Data.subjectT1, truth, CsfLabel);
  // The margin of 10 intensity units keeps noise and bias from passing as contrast. T1 runs from
  // white down to fluid, and T2 below runs the other way.
  EXPECT_GT(t1wm, t1gm + 10.0);
  EXPECT_GT(t1gm, t1csf + 10.0);
  const double t2wm = MeanOver(s_Data.subjectT2, truth, WhiteLabel);
  const double t2gm = MeanOver(s_Data.subjectT2, truth, GreyLabel);
  const double t2csf = MeanOver(s_Data.subjectT2, truth, CsfLabel);
  EXPECT_GT(t2csf, t2gm + 10.0);
  EXPECT_GT(t2gm, t2wm + 10.0);
  // The atlas template is T1-like as well.
  const double tplWm = MeanOver(s_Data.atlasTemplate, truth, WhiteLabel);
  // The labels belong to the subject's head and not to the atlas's, so they fit the template only
  // roughly. That is why just white against fluid is compared, and without a margin.
  EXPECT_GT(tplWm, MeanOver(s_Data.atlasTemplate, truth, CsfLabel));
}

TEST_F(PhantomTest, BackgroundNoiseIsRician)
{
  // In air the magnitude of complex Gaussian noise is Rayleigh distributed
  // with mean sigma * sqrt(pi / 2). The two highest slices lie above the head.
  const double sigma = s_Settings.noiseFraction * T1Intensities()[White];
  const Grid & grid = s_Settings.subjectGrid;
  // Two slices of x times y voxels. As z runs slowest in the buffer, the last voxels are the
  // highest slices.
  const size_t slab = 2 * size_t(grid.size[0]) * grid.size[1];
  const size_t first = grid.NumberOfVoxels() - slab;
  // Both contrasts are measured against the same sigma, derived from the T1 white matter
  // intensity, so T2 has to carry the same noise level.
  for (const FloatImage * image : { s_Data.subjectT1.GetPointer(), s_Data.subjectT2.GetPointer() })
  {
    double sum = 0.0;
    for (size_t v = first; v < first + slab; ++v)
    {
      // Guards the choice of slices: if a brain voxel reached them, the mean would no longer
      // describe noise in air.
      ASSERT_EQ(s_Data.truthLabels->GetBufferPointer()[v], 0);
      sum += image->GetBufferPointer()[v];
    }
    // The factor is about 1.253, so the mean has to lie between about 1.20 and 1.30 sigma. The
    // absolute value of a single Gaussian channel would average about 0.80 sigma and fail.
    EXPECT_NEAR(sum / slab, sigma * std::sqrt(M_PI / 2.0), 0.05 * sigma);
  }
}

TEST_F(PhantomTest, BiasFieldStaysWithinItsAmplitude)
{
  const Grid & grid = s_Settings.subjectGrid;
  for (uint32_t seed : { 1u, 2u, 3u })
  {
    SCOPED_TRACE(seed);
    std::mt19937    rng = MakeGenerator(seed, BiasT1Stream);
    const BiasField bias(rng, grid, 0.12);
    // Both start outside the expected range of 0.88 to 1.12, so the first sample within it
    // replaces them.
    double          low = 2.0, high = 0.0;
    // Steps over every second voxel on each axis, which is dense enough for a smooth field at
    // about an eighth of the work.
    for (unsigned int z = 0; z < grid.size[2]; z += 2)
      for (unsigned int y = 0; y < grid.size[1]; y += 2)
        for (unsigned int x = 0; x < grid.size[0]; x += 2)
        {
          const double b = bias(Vector3{ grid.origin[0] + x * grid.spacing[0], grid.origin[1] + y * grid.spacing[1],
                                         grid.origin[2] + z * grid.spacing[2] });
          low = std::min(low, b);
          high = std::max(high, b);
        }
    EXPECT_GE(low, 0.88 - 1e-9);
    EXPECT_LE(high, 1.12 + 1e-9);
    // Rules out a nearly flat field: on at least one side it has to reach 0.09 of the permitted
    // 0.12.
    EXPECT_GT(std::max(high - 1.0, 1.0 - low), 0.09);
  }
}

TEST_F(PhantomTest, PriorsSumToOneAndVanishOutsideTheBrain)
{
  const Grid   grid = GridOf(s_Data.priors[0]);
  const size_t n = grid.NumberOfVoxels();
  double       worst = 0.0;
  for (size_t v = 0; v < n; ++v)
  {
    double sum = 0.0;
    for (const auto & prior : s_Data.priors)
    {
      const float p = prior->GetBufferPointer()[v];
      ASSERT_GE(p, 0.0f);
      // The slack of 1e-6 leaves room for float rounding in the upper bound; the lower bound of 0
      // is exact.
      ASSERT_LE(p, 1.0f + 1e-6f);
      sum += p;
    }
    worst = std::max(worst, std::abs(sum - 1.0));
  }
  EXPECT_LT(worst, 1e-5);
  // Far from the brain (the grid corners) only the background prior remains,
  // so the classifier's mask stays near the head.
  const size_t corners[] = { 0, n - 1, size_t(grid.size[0]) - 1 };
  // The corners are the first voxel, the last voxel and the end of the first row. Exact zeros are
  // wanted there, because even a tiny tissue prior would count as a place where tissue may occur.
  for (size_t v : corners)
  {
    for (unsigned int k = 0; k < 3; ++k)
      EXPECT_EQ(s_Data.priors[k]->GetBufferPointer()[v], 0.0f) << "prior " << k + 1 << " at " << v;
    EXPECT_EQ(s_Data.priors[3]->GetBufferPointer()[v], 1.0f);
  }
  // At the atlas head's centre white matter dominates.
  const size_t centre = (size_t(grid.size[2] / 2) * grid.size[1] + grid.size[1] / 2) * grid.size[0] + grid.size[0] / 2;
  // The index is (z * ny + y) * nx + x with halves rounded down: on a grid of 4 x 5 x 6 it would
  // be (3 * 5 + 2) * 4 + 2 = 70.
  EXPECT_GT(s_Data.priors[0]->GetBufferPointer()[centre], 0.5f);
}

TEST_F(PhantomTest, SameSeedSameDataWhateverTheThreads)
{
  const int threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  // Picks a count that differs from the default where possible: 8 becomes 2, and 2 becomes 1. With
  // a default of 1 the test merely repeats the run. The setting is global to the process, so it is
  // put back right after the generation.
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads > 2 ? 2 : 1);
  const PhantomData again = GeneratePhantom(Seed, s_Settings);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);

  // Compares the sizes first, so that std::equal does not read past the end of the second buffer.
  // The values have to be equal exactly, without a tolerance.
  auto same = [](const auto * a, const auto * b) {
    const size_t n = a->GetBufferedRegion().GetNumberOfPixels();
    return n == b->GetBufferedRegion().GetNumberOfPixels() &&
           std::equal(a->GetBufferPointer(), a->GetBufferPointer() + n, b->GetBufferPointer());
  };
  EXPECT_TRUE(same(s_Data.subjectT1.GetPointer(), again.subjectT1.GetPointer()));
  EXPECT_TRUE(same(s_Data.subjectT2.GetPointer(), again.subjectT2.GetPointer()));
  EXPECT_TRUE(same(s_Data.truthLabels.GetPointer(), again.truthLabels.GetPointer()));
  EXPECT_TRUE(same(s_Data.atlasTemplate.GetPointer(), again.atlasTemplate.GetPointer()));
  for (unsigned int k = 0; k < 4; ++k)
    EXPECT_TRUE(same(s_Data.priors[k].GetPointer(), again.priors[k].GetPointer())) << "prior " << k + 1;

  // The counterpart: a different seed has to change image, labels and placement, or the equality
  // above would prove nothing.
  const PhantomData other = GeneratePhantom(Seed + 1, s_Settings);
  EXPECT_FALSE(same(s_Data.subjectT1.GetPointer(), other.subjectT1.GetPointer()));
  EXPECT_FALSE(same(s_Data.truthLabels.GetPointer(), other.truthLabels.GetPointer()));
  EXPECT_NE(s_Data.misalignment.translation, other.misalignment.translation);
}

TEST_F(PhantomTest, SubjectIsDisplacedByItsMisalignment)
{
  // The same head placed without misalignment, on the same grid: the brain's
  // centroid moves by about the known translation (rotation and scaling about
  // the head centre move it much less).
  const Grid &          grid = s_Settings.subjectGrid;
  // Same seed, stream and jitter as the subject's head, so that the placement is the one
  // difference between the two centroids.
  const HeadShape       shape = MakeHeadShape(Seed, SubjectShapeStream, 0.0);
  const Placement       centred = Misalignment().PlacementOn(grid);
  const TissueFractions f = ComputeTissueFractions(shape, grid, centred, s_Settings.supersampling);
  const Vector3         reference = BrainCentroid(MajorityLabels(f));
  const Vector3         moved = BrainCentroid(s_Data.truthLabels);
  for (unsigned int i = 0; i < 3; ++i)
  {
    // For a translation of 3 mm, a shift between 2 and 4 mm passes, which is well below the 4 mm
    // voxel because a centroid averages over many voxels.
    EXPECT_NEAR(moved[i] - reference[i], s_Data.misalignment.translation[i], 1.0) << "axis " << i;
    // Keeps the check above meaningful: with at least 2 mm on each axis, a head that did not move
    // would miss the tolerance of 1 mm.
    EXPECT_GE(std::abs(s_Data.misalignment.translation[i]), 2.0);
  }
}

TEST_F(PhantomTest, AtlasHeadDiffersInShapeFromTheSubject)
{
  // Both heads centred on one grid: alike as heads, different in their folds.
  const Grid &    grid = s_Settings.subjectGrid;
  const Placement centred = Misalignment().PlacementOn(grid);
  // Fixes seed, grid and placement, so that the overlap measures shape alone and is not lowered by
  // a shift between the heads.
  auto labelsOf = [&](uint32_t stream, double jitter) {
    return MajorityLabels(ComputeTissueFractions(MakeHeadShape(Seed, stream, jitter), grid, centred,
                                                 s_Settings.supersampling));
  };
  const LabelImage::Pointer subject = labelsOf(SubjectShapeStream, 0.0);
  const LabelImage::Pointer atlas = labelsOf(AtlasShapeStream, s_Settings.atlasJitter);
  const std::vector<LabelDice> dice = ComputeLabelDice(atlas.GetPointer(), subject.GetPointer());
  ASSERT_EQ(dice.size(), 3u);
  // Entry k belongs to label k + 1, hence the minus one. The upper limits demand different folds,
  // and the lower limit on white matter demands a similar head.
  EXPECT_LT(dice[GreyLabel - 1].dice, 0.8);
  EXPECT_LT(dice[WhiteLabel - 1].dice, 0.97);
  EXPECT_GT(dice[WhiteLabel - 1].dice, 0.75);

  // Merges the three tissues into label 1, so the overlap has one entry and measures the outline
  // of the brain without regard to the folds.
  auto brainOf = [](const LabelImage * labels) {
    auto          brain = AllocateImage<LabelImage>(GridOf(labels), 0);
    const size_t  n = labels->GetBufferedRegion().GetNumberOfPixels();
    for (size_t v = 0; v < n; ++v)
      brain->GetBufferPointer()[v] = labels->GetBufferPointer()[v] != 0;
    return brain;
  };
  const std::vector<LabelDice> brain =
    ComputeLabelDice(brainOf(atlas).GetPointer(), brainOf(subject).GetPointer());
  ASSERT_EQ(brain.size(), 1u);
  EXPECT_GT(brain[0].dice, 0.9);
}

TEST_F(PhantomTest, WrittenFilesFormARunnableDataSet)
{
  quenra_test::TemporaryDirectory temporary;
  std::ostringstream              report;
  const PhantomFiles files = WritePhantomFiles(temporary.File("demo"), s_Data, s_Settings, report);

  // Pairs each parameter file with its expected number of images: T1 alone, then T1 and T2.
  const std::pair<std::string, unsigned int> parameterFiles[] = { { files.parametersT1, 1 },
                                                                  { files.parametersT1T2, 2 } };
  for (const auto & entry : parameterFiles)
  {
    SCOPED_TRACE(entry.first);
    EMSParameters::Pointer record = ReadParameterFile(entry.first.c_str());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->CheckValues());
    ASSERT_EQ(record->GetImages().GetSize(), entry.second);
    EXPECT_EQ(record->GetImages()[0], files.subjectT1);
    EXPECT_EQ(record->GetImageOrientations()[0], "RAI");
    EXPECT_EQ(record->GetAtlasOrientation(), "RAI");
    EXPECT_EQ(record->GetAtlasDirectory(), files.atlasDirectory);
    EXPECT_EQ(record->GetOutputDirectory(), files.runDirectory);
    // One weight per prior, the background included.
    EXPECT_EQ(record->GetPriorWeights().size(), 4u);
  }

  // Every image reads back with its geometry; the prior list ends at 4.
  auto reader = itk::ImageFileReader<FloatImage>::New();
  const std::string images[] = { files.subjectT1, files.subjectT2, files.atlasDirectory + "/template.mha",
                                 files.atlasDirectory + "/4.mha" };
  for (const std::string & name : images)
  {
    SCOPED_TRACE(name);
    reader->SetFileName(name);
    ASSERT_NO_THROW(reader->Update());
    // Compares one axis only; it also requires the atlas files to have as many rows as the
    // subject's grid.
    EXPECT_EQ(reader->GetOutput()->GetLargestPossibleRegion().GetSize()[1], s_Settings.subjectGrid.size[1]);
  }
  // With 4.mha read above, the missing fifth file shows that the numbered priors stop at four.
  EXPECT_FALSE(std::ifstream(files.atlasDirectory + "/5.mha").good());
  EXPECT_NE(report.str().find(files.truthLabels), std::string::npos);

  // atlas.txt names the priors, so the real-scan preset finds CSF.
  const AtlasTissueNames names = AtlasTissueNames::Read(files.atlasDirectory);
  EXPECT_EQ(names.GetNames(), (std::vector<std::string>{ "WM", "GM", "CSF", "background" }));
  // Find ignores case and counts from 1 like the prior files, so CSF is 3 although its index in
  // the vector is 2.
  EXPECT_EQ(names.Find("csf"), 3);
}

} // namespace
