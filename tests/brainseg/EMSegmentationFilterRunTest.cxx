// Whole classification runs on a small synthetic head: three nested tissues
// with noise and a smooth multiplicative bias, priors that match them.

#include "EMSegmentationFilter.h"

#include "Log.h"
#include "LogCapture.h"
#include "MersenneTwisterRNG.h"
#include "ShellPhantom.h"
#include "TestImages.h"

#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using quenra_test::ByteImage;
using quenra_test::FloatImage;
using Classifier = EMSegmentationFilter<FloatImage, FloatImage>;
using quenra_test::ShellLabel;

// Voxel indices run from 0 to 31, so the middle of the grid lies between voxels 15 and 16. No
// voxel sits exactly on the centre; the nearest ones have a radius of sqrt(0.75), about 0.87.
constexpr unsigned int N = 32;
constexpr double       Center = 15.5;

// Distance from the grid centre in voxel steps, with the image spacing left out. The shells are
// therefore spheres in index space even on the 1.1 x 0.9 x 1.0 grid, and a test can recompute the
// true label from an index alone.
double
Radius(const FloatImage::IndexType & idx)
{
  const double dx = idx[0] - Center, dy = idx[1] - Center, dz = idx[2] - Center;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

struct Phantom
{
  FloatImage::Pointer            image;
  DynArray<FloatImage::Pointer>  priors;
};

Phantom
MakePhantom()
{
  Phantom               phantom;
  // The seed is fixed and the generator is built anew on each call, so every call draws the same
  // noise. Comparing two runs bit for bit depends on this.
  std::mt19937          noise(7);
  std::normal_distribution<double> gauss(0.0, 25.0);
  // Indexed by ShellLabel: entry 0 is the background and entries 1 to 3 are the tissues, brightest
  // first.
  const double          level[4] = { 20.0, 900.0, 600.0, 300.0 };
  phantom.image = quenra_test::MakeImage<FloatImage>(
    N, N, N,
    [&](const FloatImage::IndexType & idx) {
      // The factor grows along x from 0.85 at index 0 to 1.15 at index 31, so a level of 600
      // ranges from 510 to 690. The noise is added after the multiplication and keeps the same
      // spread everywhere.
      const double bias = 1.0 + 0.15 * (idx[0] - Center) / Center;
      return level[ShellLabel(Radius(idx))] * bias + gauss(noise);
    },
    1.1, 0.9, 1.0);

  // The priors come from the same radius as the intensities and get the same spacing as the image.
  // Their order sets the class order: the three tissues first, the background last.
  for (const auto & f : quenra_test::ShellPriors())
  {
    phantom.priors.Append(quenra_test::MakeImage<FloatImage>(
      N, N, N, [&](const FloatImage::IndexType & idx) { return f(Radius(idx)); }, 1.1, 0.9, 1.0));
  }
  return phantom;
}

// The shell head's priors on a grid of 1 mm voxels.
DynArray<FloatImage::Pointer>
UnitShellPriors()
{
  // SetPriors clamps and normalises the buffers it is handed, so each classifier gets newly built
  // priors rather than ones an earlier run has changed.
  DynArray<FloatImage::Pointer> priors;
  for (const auto & f : quenra_test::ShellPriors())
  {
    priors.Append(quenra_test::MakeImage<FloatImage>(
      N, N, N, [&](const FloatImage::IndexType & idx) { return f(Radius(idx)); }, 1.0, 1.0, 1.0));
  }
  return priors;
}

// What one run leaves behind. The classifier is kept beside its outputs so that tests can question
// it further after the run.
struct RunResult
{
  Classifier::Pointer          classifier;
  ByteImage::Pointer           labels;
  Classifier::InternalImageList corrected;
  Classifier::ShortImageList   posteriors;
  std::string                  log;
};

RunResult
RunClassifier(unsigned int threads, unsigned int maxDegree = 4, double tolerance = 0.00001)
{
  // The default thread count is global to the process. It is set before the classifier is created,
  // because an ITK threader takes the default when it is constructed, and it is put back at the
  // end so that other tests are unaffected.
  const unsigned int savedThreads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  // The generator is one shared instance. Without a new seed, a second run would carry on from
  // wherever the first one left the sequence, and the two could not be compared.
  MersenneTwisterRNG::GetGlobalInstance()->Initialize(5489);

  Phantom phantom = MakePhantom();
  RunResult result;
  result.classifier = Classifier::New();
  DynArray<FloatImage::Pointer> inputs;
  inputs.Append(phantom.image);
  result.classifier->SetInputImages(inputs);
  result.classifier->SetPriors(phantom.priors);
  result.classifier->SetMaxBiasDegree(maxDegree);
  result.classifier->SetLikelihoodTolerance(tolerance);
  // Deliberately coarser than the grid allows: twice the smallest spacing is 1.8, and one of the
  // tests checks that this value replaces the 5.0.
  result.classifier->SetSampleSpacing(5.0);

  {
    // The inner block limits the capture to Update, and the text is copied out while the capture
    // still exists.
    quenra_test::LogCapture capture;
    result.classifier->Update();
    result.log = capture.Text();
  }

  result.labels = result.classifier->GetOutput();
  result.corrected = result.classifier->GetCorrected();
  result.posteriors = result.classifier->GetPosteriors();
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(savedThreads);
  return result;
}

// One four-thread run is made for the whole suite and shared by its tests, since a full
// classification is costly to repeat. Tests must leave the images in s_Result as they are, or the
// outcome of later tests would depend on their order.
class EMSegmentationRun : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { s_Result = new RunResult(RunClassifier(4)); }
  static void TearDownTestSuite()
  {
    delete s_Result;
    s_Result = nullptr;
  }
  static RunResult * s_Result;
};
RunResult * EMSegmentationRun::s_Result = nullptr;

TEST_F(EMSegmentationRun, LabelsMostVoxelsOfEveryTissue)
{
  // Counted per tissue, so that a large background cannot hide a poorly labelled small tissue.
  unsigned int total[4] = { 0, 0, 0, 0 }, right[4] = { 0, 0, 0, 0 };
  itk::ImageRegionConstIteratorWithIndex<ByteImage> it(s_Result->labels, s_Result->labels->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const unsigned char truth = ShellLabel(Radius(it.GetIndex()));
    ++total[truth];
    right[truth] += (it.Get() == truth);
  }
  for (unsigned int t = 0; t < 4; ++t)
  {
    // The comparison is strict: of 1000 voxels at least 901 must be right. A tissue without voxels
    // also fails, since 0 is not greater than 0.
    EXPECT_GT(right[t], 0.9 * total[t]) << "tissue " << t << ": " << right[t] << " of " << total[t];
  }
}

TEST_F(EMSegmentationRun, UsesTwiceTheSmallestSpacingForSampling)
{
  // The grid spacing is 1.1, 0.9 and 1.0, so the limit is 2 x 0.9 = 1.8.
  EXPECT_DOUBLE_EQ(s_Result->classifier->GetSampleSpacing(), 1.8);
}

// Follows the schedule through the log: one degree line and one likelihood
// change per iteration. The degree starts at 0 and rises by one after an
// iteration whose change fell below 0.001; EM stops at the first iteration
// whose change is below the tolerance once the degree is at its maximum.
void
CheckBiasSchedule(const std::string & log, int maxDegree, double tolerance, unsigned int maxIterations)
{
  // A failed ASSERT here returns from this helper only; the calling test carries on with its next
  // statement.
  const std::size_t done = log.find("Done computing posteriors with ");
  ASSERT_NE(done, std::string::npos);
  // The log is cut before the closing message because one more degree line follows it. Counting
  // that line would leave one degree too many for the number of likelihood changes.
  const std::string loop = log.substr(0, done);

  std::vector<int>    degrees;
  std::vector<double> deltas;
  const std::regex    degreeLine("Bias correction, polynomial degree = (\\d+)\n");
  for (auto m = std::sregex_iterator(loop.begin(), loop.end(), degreeLine); m != std::sregex_iterator(); ++m)
    degrees.push_back(std::stoi((*m)[1]));
  const std::regex deltaLine("delta log\\(likelihood\\) = (\\S+)\n");
  for (auto m = std::sregex_iterator(loop.begin(), loop.end(), deltaLine); m != std::sregex_iterator(); ++m)
    deltas.push_back(std::stod((*m)[1]));

  ASSERT_EQ(degrees.size(), deltas.size());
  // Each degree from 0 to the maximum takes at least one iteration, so a maximum of 4 needs five
  // or more.
  ASSERT_GE(degrees.size(), static_cast<std::size_t>(maxDegree + 1));
  EXPECT_EQ(degrees.front(), 0);
  EXPECT_EQ(degrees.back(), maxDegree);
  for (std::size_t t = 1; t < degrees.size(); ++t)
  {
    // With a maximum of 4, a change of 0.0008 at degree 2 calls for degree 3 next, while 0.002
    // keeps degree 2. A negative change also counts as below the threshold. At the maximum the
    // degree stays put.
    const bool raise = deltas[t - 1] < 0.001 && degrees[t - 1] < maxDegree;
    EXPECT_EQ(degrees[t], degrees[t - 1] + (raise ? 1 : 0)) << "iteration " << t + 1;
  }
  // The last iteration is left out, since that is the one allowed to meet the stopping condition.
  for (std::size_t t = 0; t + 1 < degrees.size(); ++t)
    EXPECT_FALSE(deltas[t] < tolerance && degrees[t] == maxDegree) << "should have stopped after iteration " << t + 1;
  const std::size_t last = degrees.size() - 1;
  // There are two valid ways to end: the iteration limit was reached, or the last change fell
  // below the tolerance.
  EXPECT_TRUE(last + 1 == maxIterations || deltas[last] < tolerance);

  std::ostringstream ending;
  ending << "Done computing posteriors with " << degrees.size() << " iterations\n"
         << "Bias correction, polynomial degree = " << maxDegree << "\n";
  // Comparing at the position of the closing message requires the iteration count and the final
  // degree line to follow each other with nothing in between.
  EXPECT_EQ(log.compare(done, ending.str().size(), ending.str()), 0) << log.substr(done, 200);
}

TEST_F(EMSegmentationRun, FollowsTheBiasDegreeSchedule)
{
  // RunClassifier sets no iteration limit, so 40 is the limit the classifier is expected to have
  // by itself.
  CheckBiasSchedule(s_Result->log, 4, 0.00001, 40);
  // A looser tolerance and a lower degree end the run early.
  const RunResult early = RunClassifier(4, 2, 0.0005);
  CheckBiasSchedule(early.log, 2, 0.0005, 40);
  // Shows that the looser run ended through its tolerance and not by using up its iterations.
  EXPECT_EQ(early.log.find("EM iteration 40\n"), std::string::npos);
}

TEST_F(EMSegmentationRun, ReportsSplitMeansFromTheFirstIteration)
{
  const std::string & log = s_Result->log;
  // The zero-mean background class shows 0 from the first report on.
  EXPECT_NE(log.find("Splitting distributions with same prior\nSplitting distributions for prior 4\n"),
            std::string::npos);
  const std::size_t first = log.find("\n\nEM iteration 1\n---------------------\nClass 1 mean: ");
  ASSERT_NE(first, std::string::npos);
  // The search starts at the first report, and the zero mean must appear before the second one
  // begins. If it is absent, find returns npos, the largest position, and the comparison fails.
  // Class 6 is the last of three tissue and three background classes.
  EXPECT_LT(log.find("Class 6 mean: 0\t\n", first), log.find("EM iteration 2\n"));
}

TEST_F(EMSegmentationRun, RescalesCorrectedImageOverLabelledVoxels)
{
  ASSERT_EQ(s_Result->corrected.GetSize(), 1u);
  const float *         values = s_Result->corrected[0]->GetBufferPointer();
  const unsigned char * labels = s_Result->labels->GetBufferPointer();
  // Both start values lie beyond the permitted range, so the first labelled voxel replaces them.
  // If nothing is labelled they remain, and the final checks fail.
  float                 lo = 1e30f, hi = -1e30f;
  for (unsigned int k = 0; k < N * N * N; ++k)
  {
    ASSERT_EQ(values[k], std::floor(values[k]));
    ASSERT_GE(values[k], 0.0f);
    ASSERT_LE(values[k], 32767.0f);
    if (labels[k] != 0)
    {
      // The extremes are taken over labelled voxels because these define the scale: the darkest
      // maps to 0 and the brightest to 32767. Unlabelled voxels must merely stay within that
      // range.
      lo = std::min(lo, values[k]);
      hi = std::max(hi, values[k]);
    }
  }
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 32767.0f);
}

TEST_F(EMSegmentationRun, PosteriorsSumToOneAndTissuePosteriorsFollowLabels)
{
  ASSERT_EQ(s_Result->posteriors.GetSize(), 6u);
  const unsigned char * labels = s_Result->labels->GetBufferPointer();
  for (unsigned int k = 0; k < N * N * N; ++k)
  {
    // An int, because six rounded values may add up to slightly more than a short can hold.
    int sum = 0;
    for (unsigned int c = 0; c < 6; ++c)
    {
      const short v = s_Result->posteriors[c]->GetBufferPointer()[k];
      ASSERT_GE(v, 0);
      // With one Gaussian per tissue, classes 0 to 2 are the tissues. They must be exactly zero
      // wherever the final label is background.
      if (c < 3 && labels[k] == 0)
      {
        ASSERT_EQ(v, 0);
      }
      sum += v;
    }
    // Each value is rounded on its own. Where tissue posteriors were cleared
    // the remaining background ones may all be negligible.
    ASSERT_LE(sum, 32767 + 3);
    // Six values, each off by at most 0.5 from rounding, can shift the sum by at most 3 from
    // 32767.
    if (labels[k] != 0)
    {
      ASSERT_GE(sum, 32767 - 3) << "voxel " << k;
    }
  }

  // Asked for fewer classes, the first ones come as they are.
  const auto first = s_Result->classifier->GetPosteriors(2);
  ASSERT_EQ(first.GetSize(), 2u);
  for (unsigned int c = 0; c < 2; ++c)
  {
    EXPECT_EQ(std::memcmp(first[c]->GetBufferPointer(), s_Result->posteriors[c]->GetBufferPointer(),
                          N * N * N * sizeof(short)),
              0)
      << "class " << c;
  }
}

TEST_F(EMSegmentationRun, SecondUpdateWithoutNewInputsDoesNothing)
{
  Classifier * classifier = s_Result->classifier;
  std::string  log;
  ByteImage *  labels = nullptr;
  {
    quenra_test::LogCapture capture;
    // A limit of 3 would show in the log if the classification ran again, so the empty log proves
    // that changing it does not trigger a new run.
    classifier->SetMaximumIterations(3);
    classifier->Update();
    labels = classifier->GetOutput();
    log = capture.Text();
  }
  EXPECT_EQ(log, "");
  // Compares addresses rather than contents: the output must be the very same image object.
  EXPECT_EQ(labels, s_Result->labels.GetPointer());
}

TEST_F(EMSegmentationRun, ResultsDoNotDependOnThreadCount)
{
  const RunResult single = RunClassifier(1);
  // The log holds the printed means and likelihood changes, so intermediate results are compared
  // as well as the final images. No tolerance is allowed: sums gathered by several threads must
  // come out the same as those of one.
  EXPECT_EQ(single.log, s_Result->log);
  const unsigned int n = N * N * N;
  EXPECT_TRUE(std::equal(single.labels->GetBufferPointer(), single.labels->GetBufferPointer() + n,
                         s_Result->labels->GetBufferPointer()));
  EXPECT_TRUE(std::equal(single.corrected[0]->GetBufferPointer(), single.corrected[0]->GetBufferPointer() + n,
                         s_Result->corrected[0]->GetBufferPointer()));
  for (unsigned int c = 0; c < 6; ++c)
  {
    EXPECT_TRUE(std::equal(single.posteriors[c]->GetBufferPointer(), single.posteriors[c]->GetBufferPointer() + n,
                           s_Result->posteriors[c]->GetBufferPointer()))
      << "class " << c;
  }
}

// Tissue 1 of the shell head in two intensity modes (a bright core and a
// darker rim), no bias: with several Gaussians per tissue every Gaussian is
// labelled by its tissue and the tissue's posterior is the sum of its own.
TEST(EMSegmentationTissueGaussians, GaussiansOfATissueShareItsLabelAndPosterior)
{
  std::mt19937                     noise(11);
  std::normal_distribution<double> gauss(0.0, 20.0);
  // Radii below 3.5 form the core at 1100. The rest of tissue 1 is at 800, and the other labels
  // have one level each.
  auto level = [](double r) { return r < 3.5 ? 1100.0 : std::vector<double>{ 20.0, 800.0, 550.0, 300.0 }[ShellLabel(r)]; };
  FloatImage::Pointer image = quenra_test::MakeImage<FloatImage>(
    N, N, N, [&](const FloatImage::IndexType & idx) { return level(Radius(idx)) + gauss(noise); }, 1.0, 1.0, 1.0);

  // One count for every tissue, and one per tissue (the last tissue kept at one).
  const std::vector<std::vector<unsigned int>> countLists = { { 2 }, { 3 }, { 2, 2, 1 } };
  for (const auto & counts : countLists)
  {
    // Running totals that give the first class of each tissue, with the end of the last one as a
    // fourth entry. Counts of 2, 2, 1 give 0, 2, 4, 5, and a single count of 2 gives 0, 2, 4, 6.
    std::vector<unsigned int> firstClass = { 0 };
    for (unsigned int t = 0; t < 3; ++t)
    {
      firstClass.push_back(firstClass.back() + (counts.size() == 1 ? counts[0] : counts[t]));
    }
    MersenneTwisterRNG::GetGlobalInstance()->Initialize(5489);
    DynArray<FloatImage::Pointer> priors = UnitShellPriors();
    DynArray<FloatImage::Pointer> inputs;
    inputs.Append(image);
    Classifier::Pointer classifier = Classifier::New();
    classifier->SetInputImages(inputs);
    classifier->SetPriors(priors);
    if (counts.size() == 1)
    {
      classifier->SetNumberOfTissueGaussians(counts[0]);
    }
    else
    {
      classifier->SetTissueGaussianCounts(counts);
    }
    classifier->SetMaxBiasDegree(0);
    std::string log;
    {
      quenra_test::LogCapture capture;
      classifier->Update();
      log = capture.Text();
    }
    std::string what = "Gaussians per tissue";
    for (unsigned int n : counts)
    {
      what += " " + std::to_string(n);
    }
    // The background adds three classes: 9 in total for a count of 2, 12 for a count of 3, and 8
    // for the list 2, 2, 1.
    ASSERT_EQ(classifier->GetNumberOfClasses(), firstClass[3] + 3) << what;

    // Every prior of more than one Gaussian, and only such a prior, is split
    // from its first Gaussian.
    std::string splits;
    for (unsigned int t = 0; t < 4; ++t)
    {
      // The test for t == 3 must come first: firstClass has four entries, so reading firstClass[t
      // + 1] for the background would run past its end. The background has three Gaussians and is
      // split in every case.
      if (t == 3 || firstClass[t + 1] - firstClass[t] > 1)
      {
        splits += "Splitting distributions for prior " + std::to_string(t + 1) + "\n";
      }
    }
    EXPECT_NE(log.find(splits), std::string::npos) << what;
    // Prior 3 is split for the single counts 2 and 3 but not for the list, which leaves that
    // tissue with one Gaussian.
    EXPECT_EQ(counts.size() == 1, log.find("Splitting distributions for prior 3\n") != std::string::npos) << what;

    const ByteImage * labels = classifier->GetOutput();
    unsigned int      total[4] = { 0, 0, 0, 0 }, right[4] = { 0, 0, 0, 0 }, core = 0, coreRight = 0;
    itk::ImageRegionConstIteratorWithIndex<ByteImage> it(labels, labels->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it)
    {
      const double        r = Radius(it.GetIndex());
      const unsigned char truth = ShellLabel(r);
      ++total[truth];
      right[truth] += (it.Get() == truth);
      core += (r < 3.5);
      coreRight += (r < 3.5 && it.Get() == 1);
    }
    for (unsigned int t = 0; t < 4; ++t)
    {
      EXPECT_GT(right[t], 0.9 * total[t]) << what << ", tissue " << t << ": " << right[t] << " of " << total[t];
    }
    // The core is checked on its own because it is a small part of tissue 1: if its voxels were
    // lost to another label, the count for the whole tissue might still pass.
    EXPECT_GT(coreRight, 0.9 * core) << what;

    // One posterior per tissue, the sum of its classes (each rounded on its own).
    const auto tissues = classifier->GetTissuePosteriors();
    const auto classes = classifier->GetPosteriors();
    ASSERT_EQ(tissues.GetSize(), 3u) << what;
    for (unsigned int t = 0; t < 3; ++t)
    {
      int worst = 0;
      for (unsigned int k = 0; k < N * N * N; ++k)
      {
        int sum = 0;
        for (unsigned int c = firstClass[t]; c < firstClass[t + 1]; ++c)
        {
          sum += classes[c]->GetBufferPointer()[k];
        }
        worst = std::max(worst, std::abs(sum - tissues[t]->GetBufferPointer()[k]));
      }
      // For n classes the rounding adds up to n x 0.5, plus 0.5 for the tissue value itself. That
      // is (n + 1) / 2, which never exceeds n.
      EXPECT_LE(worst, static_cast<int>(firstClass[t + 1] - firstClass[t])) << what << ", tissue " << t;
    }

    // Skipped for three Gaussians, which need not settle on two modes.
    if (counts[0] == 2)
    {
      // The two Gaussians of tissue 1 settle on its two modes.
      const std::size_t lastReport = log.rfind("Class 1 mean: ");
      ASSERT_NE(lastReport, std::string::npos);
      double first = 0.0, second = 0.0;
      std::istringstream(log.substr(lastReport + 14)) >> first;
      std::istringstream(log.substr(log.find("Class 2 mean: ", lastReport) + 14)) >> second;
      // The order is predictable because splitting keeps the first Gaussian's mean and gives the
      // second a lower one, so the first ends on the bright core.
      EXPECT_NEAR(first, 1100.0, 60.0) << what;
      EXPECT_NEAR(second, 800.0, 60.0) << what;
    }
  }

  // A count of zero is refused by the setter itself. The length of a list is checked later, in
  // Update, when it is compared with the priors.
  EXPECT_THROW(Classifier::New()->SetNumberOfTissueGaussians(0), itk::ExceptionObject);

  // A list must name every tissue prior.
  DynArray<FloatImage::Pointer> priors = UnitShellPriors();
  DynArray<FloatImage::Pointer> inputs;
  inputs.Append(image);
  Classifier::Pointer shortList = Classifier::New();
  shortList->SetInputImages(inputs);
  shortList->SetPriors(priors);
  shortList->SetTissueGaussianCounts({ 2, 2 });
  try
  {
    shortList->Update();
    ADD_FAILURE() << "two counts for three tissue priors were accepted";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_NE(std::string(e.GetDescription()).find("given for 2 tissue priors, but there are 3"), std::string::npos)
      << e.GetDescription();
  }
}

} // namespace

// Tissue 1 of the shell head with a quiet bright core and a noisy darker rim:
// its two Gaussians find two spreads of their own, unless the tissue's
// Gaussians share one covariance; the other tissues keep theirs.
TEST(EMSegmentationTissueGaussians, SharedCovarianceTiesOnlyTheNamedTissue)
{
  std::mt19937                     noise(12);
  std::normal_distribution<double> gauss(0.0, 1.0);
  auto level = [](double r) { return r < 3.5 ? 1100.0 : std::vector<double>{ 20.0, 800.0, 550.0, 300.0 }[ShellLabel(r)]; };
  // The standard deviations are 10 in the core, 60 in the rim and 20 elsewhere. They scale one
  // unit normal distribution.
  auto spread = [](double r) { return r < 3.5 ? 10.0 : ShellLabel(r) == 1 ? 60.0 : 20.0; };
  FloatImage::Pointer image = quenra_test::MakeImage<FloatImage>(
    N, N, N, [&](const FloatImage::IndexType & idx) { const double r = Radius(idx); return level(r) + spread(r) * gauss(noise); },
    1.0, 1.0, 1.0);
  DynArray<FloatImage::Pointer> inputs;
  inputs.Append(image);

  // Each call starts from the same seed and new priors, so the runs differ in nothing but the list
  // of priors that share a covariance.
  auto classify = [&](const std::vector<unsigned int> & shared) {
    MersenneTwisterRNG::GetGlobalInstance()->Initialize(5489);
    DynArray<FloatImage::Pointer> priors = UnitShellPriors();
    Classifier::Pointer classifier = Classifier::New();
    classifier->SetInputImages(inputs);
    classifier->SetPriors(priors);
    classifier->SetNumberOfTissueGaussians(2);
    classifier->SetSharedCovariancePriors(shared);
    classifier->SetMaxBiasDegree(0);
    quenra_test::LogCapture capture;
    classifier->Update();
    return classifier;
  };

  // Classes 0 and 1 are tissue 1's, 2 and 3 tissue 2's.
  Classifier::Pointer own = classify({});
  const double        core = own->GetCovariances()[0](0, 0), rim = own->GetCovariances()[1](0, 0);
  // The true variances are 100 and 3600, a ratio of 36, so a factor of 4 leaves ample room for
  // imperfect separation. Using max and min avoids assuming which Gaussian takes the core.
  EXPECT_GT(std::max(core, rim), 4.0 * std::min(core, rim)) << core << " " << rim;

  Classifier::Pointer shared = classify({ 0 });
  const auto &        covariances = shared->GetCovariances();
  // Exact equality is intended, since the two classes must hold one common covariance and not two
  // similar estimates. The next checks show that it is neither of the separate ones, and that
  // tissue 2 still has two of its own.
  EXPECT_EQ(covariances[0](0, 0), covariances[1](0, 0));
  EXPECT_NE(covariances[0](0, 0), core);
  EXPECT_NE(covariances[0](0, 0), rim);
  EXPECT_NE(covariances[2](0, 0), covariances[3](0, 0));
  unsigned int total = 0, right = 0;
  itk::ImageRegionConstIteratorWithIndex<ByteImage> it(shared->GetOutput(), shared->GetOutput()->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const unsigned char truth = ShellLabel(Radius(it.GetIndex()));
    // Counts tissue 1 alone, to show that the shared covariance still lets it cover both its quiet
    // core and its noisy rim.
    total += (truth == 1);
    right += (truth == 1 && it.Get() == 1);
  }
  EXPECT_GT(right, 0.9 * total) << right << " of " << total;

  // Only tissue priors can share; the background (prior 4) is none.
  try
  {
    // The list uses indices from 0 while the message counts from 1, so index 3 is reported as
    // prior 4.
    classify({ 3 });
    ADD_FAILURE() << "the background prior was accepted";
  }
  catch (const itk::ExceptionObject & e)
  {
    EXPECT_NE(std::string(e.GetDescription()).find("tissue prior 4 are to share one covariance, but there are 3"),
              std::string::npos)
      << e.GetDescription();
  }
}
