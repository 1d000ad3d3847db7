// A run gives the same output files whatever the number of ITK threads.

#include "TinyDemo.h"

#include "Log.h"
#include "PairRegistrationMethod.h"

#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

namespace
{

using namespace quenra_test;

TEST(DeterminismTest, OutputsDoNotDependOnTheNumberOfThreads)
{
  TinyDemo demo(3);
  // Atlas warping on, so that every stage runs; both runs at once.
  const char * threadCounts[2] = { "1", "4" };
  std::string  outputs[2], captures[2];
  pid_t        children[2];
  for (int r = 0; r < 2; ++r)
  {
    outputs[r] = demo.File(std::string("out") + threadCounts[r]);
    captures[r] = demo.File(std::string("run") + threadCounts[r]);
    const std::string parameters = demo.WriteParameters(std::string("p") + threadCounts[r] + ".xml", outputs[r], true);
    ASSERT_FALSE(parameters.empty());
    children[r] = StartChild(BuiltProgram("quenra-run"), { parameters },
                             { { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", threadCounts[r] } }, captures[r]);
    ASSERT_GT(children[r], 0);
  }
  for (int r = 0; r < 2; ++r)
  {
    int status = 0;
    ASSERT_EQ(::waitpid(children[r], &status, 0), children[r]);
    const ChildResult result = ResultOf(status, captures[r]);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << threadCounts[r] << " threads: " << result.err;
  }

  const std::set<std::string> names = DirectoryEntries(outputs[0]);
  ASSERT_EQ(names, DirectoryEntries(outputs[1]));
  for (const char * expected : { "subject_t1_labels_tiny.mha", "subject_t2_corrected_tiny.mha",
                                 "subject_t1_template_warped_tiny.mha", "subject_t1_to_template_dispF_tiny.mha",
                                 "subject_t1_to_subject_t2_tiny.affine" })
  {
    EXPECT_EQ(names.count(expected), 1u) << expected;
  }
  for (const std::string & name : names)
  {
    SCOPED_TRACE(name);
    const std::string a = outputs[0] + "/" + name;
    const std::string b = outputs[1] + "/" + name;
    if (EndsWith(name, ".mha"))
    {
      EXPECT_TRUE(ReadWholeFile(a) == ReadWholeFile(b)) << "image files differ";
    }
    else if (EndsWith(name, ".affine"))
    {
      EXPECT_EQ(TransformValues(a), TransformValues(b));
    }
  }
}

// The pair registration alone, in this process, with 1 and 4 threads: the
// same transform to the last bit. The moving head is moved and lies on a
// grid of other voxels; its noise spreads the samples over many bins, so
// that the work of the metric is shared among all threads.
TEST(DeterminismTest, RegistrationDoesNotDependOnTheNumberOfThreads)
{
  const phantom::PhantomSettings settings = phantom::SettingsForSize("tiny");
  const phantom::HeadShape       shape = phantom::MakeHeadShape(5, phantom::SubjectShapeStream, 0.0);
  const double                   sigma = settings.noiseFraction * phantom::T1Intensities()[phantom::White];
  const phantom::Grid            grid = phantom::CentredGrid(45, 55, 45, 4.0);
  const phantom::Grid            movingGrid = phantom::CentredGrid(40, 48, 40, 4.6);
  const phantom::Misalignment    none;
  phantom::Misalignment          moved;
  moved.rotationDegrees = { 4, -3, 6 };
  moved.translation = { 6.5, -4.2, 3.1 };
  std::mt19937       fixedNoise = phantom::MakeGenerator(5, phantom::NoiseT1Stream);
  std::mt19937       movingNoise = phantom::MakeGenerator(5, phantom::NoiseT2Stream);
  FloatImage::Pointer fixed = phantom::ImageTissues(
    phantom::ComputeTissueFractions(shape, grid, none.PlacementOn(grid), settings.supersampling),
    phantom::T1Intensities(), nullptr, sigma, &fixedNoise);
  FloatImage::Pointer moving = phantom::ImageTissues(
    phantom::ComputeTissueFractions(shape, movingGrid, moved.PlacementOn(movingGrid), settings.supersampling),
    phantom::T2Intensities(), nullptr, sigma, &movingNoise);

  const bool   echo = Log::GetInstance()->GetEchoFlag();
  const auto   threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  Log::GetInstance()->SetEchoFlag(false);
  ChainedAffineTransform3D::ParametersType found[2];
  const unsigned int threadCounts[2] = { 1, 4 };
  for (int r = 0; r < 2; ++r)
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threadCounts[r]);
    found[r] = RegisterAffine(fixed, moving)->GetParameters();
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  Log::GetInstance()->SetEchoFlag(echo);

  ASSERT_EQ(found[0].Size(), 12u);
  ASSERT_EQ(found[1].Size(), 12u);
  // The search left its start (a translation of several millimetres).
  EXPECT_GT(std::abs(found[0][0]), 2.0);
  for (unsigned int i = 0; i < 12; ++i)
  {
    EXPECT_EQ(found[0][i], found[1][i]) << "parameter " << i;
  }
}

} // namespace
