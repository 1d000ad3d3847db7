// Atlas warping inside the classifier: the subject is a smoothly deformed copy
// of a small synthetic atlas, so the warp has something to find.

#include "EMSegmentationFilter.h"
#include "RunSegmentation.h"

#include "../../tools/Phantom.h"
#include "../../tools/PhantomFiles.h"

#include "EMSParametersXMLFile.h"
#include "Log.h"
#include "LogCapture.h"
#include "MersenneTwisterRNG.h"
#include "ShellPhantom.h"
#include "TestImages.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkBinaryDilateImageFilter.h"
#include "itkImageFileReader.h"
#include "itkWarpImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using quenra_test::ByteImage;
using quenra_test::FloatImage;
using Base = EMSegmentationFilter<FloatImage, FloatImage>;
using FieldImage = Base::DeformationFieldType;
using ImageList = DynArray<FloatImage::Pointer>;
using quenra_test::Logistic;

// Adds no behaviour of its own. The using declarations republish base class members as public, so
// a test can run one step such as ComputeMask or DoWarping alone, fill in its inputs by hand and
// look at the results, instead of going through a whole Update.
class Probe : public Base
{
public:
  using Self = Probe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  using Base::ComputeMask;
  using Base::ComputeMergedPosteriors;
  using Base::ComputePriorLookupTable;
  using Base::DoWarping;

  using Base::m_CorrectedImages;
  using Base::m_DeformationField;
  using Base::m_InitialPriors;
  using Base::m_Mask;
  using Base::m_PriorGaussianNumbers;
  using Base::m_PriorLookupTable;
  using Base::m_Priors;
  using Base::m_Posteriors;
  using Base::m_WarpedTemplateImage;
};

constexpr unsigned int N = 40;
// Middle of the indices 0 to 39, so the head is symmetric in the grid and no voxel sits exactly on
// the centre.
constexpr double       Center = 19.5;
// The hard cut gives the tissue priors a finite support. The classification mask is built from the
// voxels where those priors are above 0, so it needs an edge inside the image that a warp can
// move.
constexpr double       AtlasReach = 15.0; // every prior is 0 beyond this atlas radius

// Intensity falls outwards in smooth steps: about 900 in the core, 600 beyond radius 5.5, 300
// beyond 9.5 and 20 beyond 13. The factor 2 keeps each step about a voxel or two wide, so the
// edges have a gradient.
double
TemplateValue(double r)
{
  return 20.0 + 280.0 * Logistic(2.0 * (13.0 - r)) + 300.0 * Logistic(2.0 * (9.5 - r)) +
         300.0 * Logistic(2.0 * (5.5 - r));
}

double
AtlasRadius(const FloatImage::IndexType & idx)
{
  const double dx = idx[0] - Center, dy = idx[1] - Center, dz = idx[2] - Center;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Radius in the atlas of the subject point idx: the subject head is the atlas
// head stretched along x, squeezed along y and moved by two voxels.
double
SubjectRadius(const FloatImage::IndexType & idx)
{
  // This maps subject to atlas, so the stretch divides and the shift is subtracted. For example x
  // = 33 gives (33 - 19.5 - 2) / 1.15 = 10: what lies 10 voxels from the centre in the atlas lies
  // 13.5 from it in the subject.
  const double dx = (idx[0] - Center - 2.0) / 1.15, dy = (idx[1] - Center) / 0.9, dz = idx[2] - Center;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

struct Data
{
  FloatImage::Pointer subject;
  ByteImage::Pointer  truth;
  FloatImage::Pointer atlasTemplate;
  ImageList           priors;
};

// Subject and truth are both sampled through SubjectRadius, so the labels line up with the
// deformed head, while template and priors use the undeformed AtlasRadius. That mismatch is what
// the warp has to remove.
Data
MakeData()
{
  Data                             data;
  // The fixed seed makes each call produce the same noise, so runs with different settings see an
  // identical subject.
  std::mt19937                     noise(11);
  std::normal_distribution<double> gauss(0.0, 20.0);
  data.subject = quenra_test::MakeImage<FloatImage>(N, N, N, [&](const FloatImage::IndexType & idx) {
    // A linear gain along x, from 0.9 at x = 0 to 1.1 at x = 39. The noise is added after it and
    // is therefore not scaled.
    const double bias = 1.0 + 0.1 * (idx[0] - Center) / Center;
    return TemplateValue(SubjectRadius(idx)) * bias + gauss(noise);
  });
  data.truth = quenra_test::MakeImage<ByteImage>(
    N, N, N, [](const FloatImage::IndexType & idx) { return quenra_test::ShellLabel(SubjectRadius(idx)); });
  data.atlasTemplate = quenra_test::MakeImage<FloatImage>(
    N, N, N, [](const FloatImage::IndexType & idx) { return TemplateValue(AtlasRadius(idx)); });

  for (const auto & f : quenra_test::ShellPriors())
  {
    data.priors.Append(quenra_test::MakeImage<FloatImage>(N, N, N, [&](const FloatImage::IndexType & idx) {
      const double r = AtlasRadius(idx);
      return r > AtlasReach ? 0.0 : f(r);
    }));
  }
  return data;
}

// Keeps the classifier alive together with the template that was handed to it. Tests need that
// very pointer to tell an untouched template from a warped one.
struct ClassifierRun
{
  Probe::Pointer      classifier;
  FloatImage::Pointer atlasTemplate;
  ByteImage::Pointer  truth;
  std::string         log;
};

ClassifierRun
RunClassifier(bool doWarp, unsigned int fluidIterations, unsigned int maxBiasDegree = 1)
{
  // The generator is global and keeps its state between runs. Reseeding it gives every run the
  // same starting point, without which the exact buffer comparisons between two runs would not be
  // meaningful.
  MersenneTwisterRNG::GetGlobalInstance()->Initialize(5489);
  Data data = MakeData();
  ClassifierRun run;
  run.atlasTemplate = data.atlasTemplate;
  run.truth = data.truth;
  run.classifier = Probe::New();
  ImageList inputs;
  inputs.Append(data.subject);
  run.classifier->SetInputImages(inputs);
  run.classifier->SetPriors(data.priors);
  run.classifier->SetTemplateImage(data.atlasTemplate);
  run.classifier->SetMaxBiasDegree(maxBiasDegree);
  run.classifier->SetDoWarp(doWarp);
  run.classifier->SetWarpFluidIterations(fluidIterations);

  {
    // The capture lives only in this block, so the text holds what was logged during Update and
    // nothing from the setup before it.
    quenra_test::LogCapture capture;
    run.classifier->Update();
    run.log = capture.Text();
  }
  return run;
}

unsigned int
Count(const std::string & text, const std::string & part)
{
  unsigned int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Exact comparison, with no tolerance. The pixel counts are compared first and the && stops there
// if they differ, so the shorter buffer is not read past its end.
template <class TImage>
bool
SameBuffers(const TImage * a, const TImage * b)
{
  const auto n = a->GetBufferedRegion().GetNumberOfPixels();
  return n == b->GetBufferedRegion().GetNumberOfPixels() &&
         std::equal(a->GetBufferPointer(), a->GetBufferPointer() + n, b->GetBufferPointer());
}

// Dice of {image > threshold} against {0 < truth <= deepest label}.
double
Dice(const FloatImage * image, float threshold, const ByteImage * truth, unsigned char deepest)
{
  const auto    n = truth->GetBufferedRegion().GetNumberOfPixels();
  const float * v = image->GetBufferPointer();
  const auto *  t = truth->GetBufferPointer();
  // The counters are doubles to which a bool adds 0 or 1. With 100 voxels in the image set, 80 in
  // the truth set and 60 in both, the result is 2 * 60 / 180 = 0.67. At least one set must be
  // non-empty, or the division is 0 / 0.
  double        both = 0, a = 0, b = 0;
  for (std::size_t k = 0; k < n; ++k)
  {
    const bool inImage = v[k] > threshold, inTruth = t[k] != 0 && t[k] <= deepest;
    both += inImage && inTruth;
    a += inImage;
    b += inTruth;
  }
  return 2.0 * both / (a + b);
}

// The warped run is made once and shared by the tests of this fixture, because a full
// classification is costly. A test must leave the shared classifier as it found it, since the
// order of the tests should not matter.
class EMSegmentationWarping : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { s_Warped = new ClassifierRun(RunClassifier(true, 10)); }
  static void TearDownTestSuite()
  {
    delete s_Warped;
    s_Warped = nullptr;
  }
  static ClassifierRun * s_Warped;
};

ClassifierRun * EMSegmentationWarping::s_Warped = nullptr;

TEST(EMSegmentationWarpingOff, WarpingOffOrWithoutFluidIterationsLeavesTheAtlasAlone)
{
  // Without bias correction: a warping iteration corrects the bias at full
  // resolution, which would change posteriors off the sample grid.
  const ClassifierRun reference = RunClassifier(false, 10, 0);
  Probe *            off = reference.classifier;
  EXPECT_EQ(off->GetDeformationField(), nullptr);
  EXPECT_EQ(off->GetWarpedTemplateImage(), reference.atlasTemplate.GetPointer());
  EXPECT_EQ(Count(reference.log, "Computing fluid warping"), 0u);

  // With no fluid iterations every warp step only logs; the whole run is
  // the same as without warping.
  const ClassifierRun idle = RunClassifier(true, 0, 0);
  Probe *   on = idle.classifier;
  EXPECT_GT(Count(idle.log, "Computing fluid warping with 0 iterations\n"), 0u);
  EXPECT_EQ(on->GetDeformationField(), nullptr);
  EXPECT_EQ(on->GetWarpedTemplateImage(), idle.atlasTemplate.GetPointer());
  // An assertion rather than an expectation, since the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(on->m_Priors.GetSize(), on->m_InitialPriors.GetSize());
  for (unsigned int i = 0; i < on->m_Priors.GetSize(); ++i)
    EXPECT_EQ(on->m_Priors[i], on->m_InitialPriors[i]) << "prior " << i;
  // Pointers were compared above; mask, labels and posteriors belong to two separate runs, so here
  // the contents have to match voxel by voxel.
  EXPECT_TRUE(SameBuffers<ByteImage>(on->m_Mask, off->m_Mask));
  EXPECT_TRUE(SameBuffers<ByteImage>(on->GetOutput(), off->GetOutput()));
  const auto postOn = on->GetPosteriors(), postOff = off->GetPosteriors();
  ASSERT_EQ(postOn.GetSize(), postOff.GetSize());
  for (unsigned int c = 0; c < postOn.GetSize(); ++c)
    EXPECT_TRUE(SameBuffers<Base::ShortImageType>(postOn[c], postOff[c])) << "class " << c;
}

TEST_F(EMSegmentationWarping, PriorsAndTemplateAreTheAtlasWarpedOnceAndTheMaskFollowsThem)
{
  Probe * classifier = s_Warped->classifier;
  FieldImage::Pointer field = classifier->GetDeformationField();
  ASSERT_NE(field, nullptr);
  // With a single warp, warping the original once and warping the previous result again would give
  // the same images. Only after two or more warps can the comparisons below tell them apart,
  // because repeated interpolation blurs.
  ASSERT_GT(Count(s_Warped->log, "Computing fluid warping with 10 iterations\n"), 1u)
    << "the field must accumulate over several warps for this test to mean something";

  // Resamples an original image through the final field in one step. The output geometry must be
  // set by hand, as the filter otherwise assumes unit spacing, zero origin and identity direction;
  // its size comes from the field. Returning a smart pointer keeps the output alive after the
  // filter is gone.
  const auto warpOnce = [&field](FloatImage * image) {
    auto warp = itk::WarpImageFilter<FloatImage, FloatImage, FieldImage>::New();
    warp->SetInput(image);
    warp->SetDisplacementField(field);
    warp->SetOutputSpacing(image->GetSpacing());
    warp->SetOutputOrigin(image->GetOrigin());
    warp->SetOutputDirection(image->GetDirection());
    warp->Update();
    return FloatImage::Pointer(warp->GetOutput());
  };
  ASSERT_EQ(classifier->m_Priors.GetSize(), 4u);
  for (unsigned int i = 0; i < 4; ++i)
  {
    EXPECT_NE(classifier->m_Priors[i], classifier->m_InitialPriors[i]);
    EXPECT_TRUE(SameBuffers<FloatImage>(classifier->m_Priors[i], warpOnce(classifier->m_InitialPriors[i])))
      << "prior " << i;
  }
  EXPECT_TRUE(SameBuffers<FloatImage>(classifier->GetWarpedTemplateImage(), warpOnce(s_Warped->atlasTemplate)));

  // The mask of the warped priors differs from the one of the atlas as set,
  // and it is the one the classifier holds.
  ByteImage::Pointer held = classifier->m_Mask;
  // A second probe computes the mask of the unwarped priors. If that mask equalled the held one,
  // the last check of this test could not show which priors the classifier's mask came from.
  auto               initial = Probe::New();
  initial->m_Priors = classifier->m_InitialPriors;
  initial->ComputeMask();
  EXPECT_FALSE(SameBuffers<ByteImage>(initial->m_Mask, held));
  classifier->ComputeMask();
  EXPECT_TRUE(SameBuffers<ByteImage>(classifier->m_Mask, held));
}

TEST_F(EMSegmentationWarping, WarpedTemplateFitsTheSubjectBetter)
{
  Probe * classifier = s_Warped->classifier;
  ASSERT_NE(classifier->GetWarpedTemplateImage(), s_Warped->atlasTemplate.GetPointer());
  // Thresholds between the template's tissue levels, with the labels inside.
  const struct
  {
    float         threshold;
    // Each threshold lies midway between two plateaus: 750 between 900 and 600, 450 between 600
    // and 300, 160 between 300 and 20. A lower threshold takes in one more shell, so the highest
    // label counted rises with it.
    unsigned char deepest;
  } levels[] = { { 750.0f, 1 }, { 450.0f, 2 }, { 160.0f, 3 } };
  double meanBefore = 0.0, meanAfter = 0.0;
  for (const auto & level : levels)
  {
    const double before = Dice(s_Warped->atlasTemplate, level.threshold, s_Warped->truth, level.deepest);
    const double after = Dice(classifier->GetWarpedTemplateImage(), level.threshold, s_Warped->truth, level.deepest);
    // Each level must gain on its own, so a large gain in one shell cannot hide a loss in another.
    // The mean checked after the loop has to gain more than this minimum.
    EXPECT_GT(after, before + 0.01) << "labels 1 to " << int(level.deepest) << ": " << before << " -> " << after;
    meanBefore += before / 3.0;
    meanAfter += after / 3.0;
  }
  EXPECT_GT(meanAfter, meanBefore + 0.03) << meanBefore << " -> " << meanAfter;
}

TEST(EMSegmentationWarpingSteps, MergedPosteriorsSumTheClassesOfEveryTissuePrior)
{
  // Three priors; the first owns classes 0 and 1, the second class 2, the
  // background classes 3 to 5.
  auto probe = Probe::New();
  for (int p = 0; p < 3; ++p)
    probe->m_Priors.Append(quenra_test::MakeConstantImage<FloatImage>(3, 2, 2, 1.0f));
  probe->m_PriorGaussianNumbers.Clear();
  probe->m_PriorLookupTable.Clear();
  // Entry c is the prior that owns class c. The last prior is the background, which is why three
  // priors yield only two merged images.
  const unsigned int owner[6] = { 0, 0, 1, 2, 2, 2 };
  for (unsigned int c = 0; c < 6; ++c)
  {
    probe->m_PriorLookupTable.Append(owner[c]);
    // The value depends on the class, on x and on z, so a wrong class or a shifted voxel shows up.
    // At x = 1, z = 1 classes 0 and 1 hold 0.111 and 0.121, and their merged value is 0.232.
    probe->m_Posteriors.Append(quenra_test::MakeImage<FloatImage>(
      3, 2, 2, [c](const FloatImage::IndexType & idx) { return (c + 1) * 0.01 + idx[0] * 0.1 + idx[2] * 0.001; }));
  }

  const Base::InternalImageList merged = probe->ComputeMergedPosteriors();
  ASSERT_EQ(merged.GetSize(), 2u);
  const unsigned int voxels = 12;
  for (unsigned int k = 0; k < voxels; ++k)
  {
    const float * post[6];
    for (unsigned int c = 0; c < 6; ++c)
      post[c] = probe->m_Posteriors[c]->GetBufferPointer();
    EXPECT_EQ(merged[0]->GetBufferPointer()[k], post[0][k] + post[1][k]) << "voxel " << k;
    EXPECT_EQ(merged[1]->GetBufferPointer()[k], post[2][k]) << "voxel " << k;
  }
  EXPECT_EQ(merged[0]->GetLargestPossibleRegion(), probe->m_Posteriors[0]->GetLargestPossibleRegion());
}

TEST(EMSegmentationWarpingSteps, WarpThatEmptiesTheMaskIsAnError)
{
  // One warp step driven by hand from a field that already moves the atlas
  // 100 voxels along x, out of the image: every warped tissue prior is 0.
  Data      data = MakeData();
  auto      probe = Probe::New();
  ImageList inputs;
  inputs.Append(data.subject);
  probe->SetInputImages(inputs);
  probe->SetPriors(data.priors);
  probe->SetTemplateImage(data.atlasTemplate);
  // Has to run before the posteriors are filled, because the loop below takes both the number of
  // classes and the owner of each class from this table.
  probe->ComputePriorLookupTable();
  std::copy(data.subject->GetBufferPointer(), data.subject->GetBufferPointer() + N * N * N,
            probe->m_CorrectedImages[0]->GetBufferPointer());
  for (unsigned int c = 0; c < probe->m_PriorLookupTable.GetSize(); ++c)
    probe->m_Posteriors.Append(probe->m_Priors[probe->m_PriorLookupTable[c]]);
  probe->m_WarpedTemplateImage = data.atlasTemplate;
  probe->m_DeformationField = FieldImage::New();
  probe->m_DeformationField->CopyInformation(data.subject);
  probe->m_DeformationField->SetRegions(data.subject->GetLargestPossibleRegion());
  probe->m_DeformationField->Allocate();
  FieldImage::PixelType away;
  away[0] = 100.0f;
  away[1] = away[2] = 0.0f;
  probe->m_DeformationField->FillBuffer(away);

  std::string error;
  // The error is expected, so its echo is silenced during the step and switched on again for the
  // tests that follow.
  Log::GetInstance()->SetEchoFlag(false);
  try
  {
    // If no exception comes, error stays empty and the comparison at the end fails, so a silent
    // return is caught too.
    probe->DoWarping();
  }
  catch (const itk::ExceptionObject & e)
  {
    error = e.GetDescription();
  }
  Log::GetInstance()->SetEchoFlag(true);
  std::ostringstream expected;
  // The toolkit's exception macro puts the class name and the address of the object before the
  // message. The address changes from run to run, so the expected text is built from the live
  // pointer.
  expected << "itk::ERROR: Object(" << static_cast<const void *>(probe.GetPointer())
           << "): Empty classification mask after atlas warping";
  EXPECT_EQ(error, expected.str());
}

TEST(EMSegmentationWarpingSteps, MaskIsTheTissueSupportDilatedByTheToolkitBall)
{
  // The mask is rebuilt after every warp by a fast dilation; it must equal
  // the toolkit's binary dilation with a ball of radius 7, borders included.
  struct Case
  {
    const char * name;
    unsigned int nx, ny, nz;
    std::function<bool(const FloatImage::IndexType &, std::mt19937 &)> seed;
  };
  const Case cases[] = {
    { "empty", 9, 8, 7, [](const FloatImage::IndexType &, std::mt19937 &) { return false; } },
    { "corner voxel", 21, 18, 17,
      [](const FloatImage::IndexType & i, std::mt19937 &) { return i[0] == 0 && i[1] == 0 && i[2] == 0; } },
    { "voxels near faces", 25, 19, 16,
      [](const FloatImage::IndexType & i, std::mt19937 &) {
        // The first voxel lies on the last x face and 3 voxels from the low z face, the second on
        // the last z face and 1 voxel from the low y face. A ball of radius 7 is thus cut off at
        // several borders.
        return (i[0] == 24 && i[1] == 9 && i[2] == 3) || (i[0] == 12 && i[1] == 1 && i[2] == 15);
      } },
    { "sparse random", 31, 23, 20,
      [](const FloatImage::IndexType &, std::mt19937 & g) { return g() % 500 == 0; } },
    { "dense random", 17, 15, 13, [](const FloatImage::IndexType &, std::mt19937 & g) { return g() % 4 == 0; } },
  };
  for (const Case & c : cases)
  {
    std::mt19937 generator(3);
    auto         tissue = quenra_test::MakeImage<FloatImage>(
      c.nx, c.ny, c.nz, [&](const FloatImage::IndexType & i) { return c.seed(i, generator) ? 0.5 : 0.0; });
    // Derived from the tissue image instead of calling the seed function again: the random cases
    // draw from the generator, so a second pass would mark different voxels.
    auto seeds = quenra_test::MakeImage<ByteImage>(c.nx, c.ny, c.nz, [&](const FloatImage::IndexType & i) {
      return tissue->GetPixel(i) > 0 ? 1 : 0;
    });

    auto probe = Probe::New();
    probe->m_Priors.Append(tissue);
    // Plays the background prior, which comes last. It is 1 everywhere, so the mask would fill the
    // whole image if it were counted as tissue.
    probe->m_Priors.Append(quenra_test::MakeConstantImage<FloatImage>(c.nx, c.ny, c.nz, 1.0f));
    probe->ComputeMask();

    using Ball = itk::BinaryBallStructuringElement<unsigned char, 3>;
    Ball ball;
    ball.SetRadius(7);
    ball.CreateStructuringElement();
    auto dilate = itk::BinaryDilateImageFilter<ByteImage, ByteImage, Ball>::New();
    dilate->SetInput(seeds);
    dilate->SetKernel(ball);
    dilate->SetDilateValue(1);
    dilate->Update();
    EXPECT_TRUE(SameBuffers<ByteImage>(probe->m_Mask, dilate->GetOutput())) << c.name;
  }
}

TEST(EMSegmentationWarpingRun, WarpingRunWritesTemplateAndFieldAlsoWithMinimalOutput)
{
  quenra_test::TemporaryDirectory dir;
  const phantom::PhantomSettings  settings = phantom::SettingsForSize("tiny");
  std::ostringstream              report;
  const phantom::PhantomFiles     files =
    phantom::WritePhantomFiles(dir.File("demo"), phantom::GeneratePhantom(7, settings), settings, report);

  // With no fluid iterations the run has no field of its own and writes a
  // zero one.
  const struct
  {
    unsigned int fluidIterations;
    bool         moves;
  } cases[] = { { 5, true }, { 0, false } };
  for (const auto & c : cases)
  {
    // Read afresh for each case, so that settings changed for one run do not carry over into the
    // next.
    EMSParameters::Pointer record = ReadParameterFile(files.parametersT1.c_str());
    ASSERT_NE(record, nullptr);
    const std::string out = dir.File("out" + std::to_string(c.fluidIterations));
    record->SetOutputDirectory(out);
    record->SetDoAtlasWarp(true);
    record->SetAtlasWarpFluidIterations(c.fluidIterations);
    RunSegmentation(record, false, false);
    Log::GetInstance()->CloseFile();

    auto templateReader = itk::ImageFileReader<itk::Image<unsigned char, 3>>::New();
    templateReader->SetFileName(out + "/subject_t1_template_warped_demo_t1.mha");
    auto fieldReader = itk::ImageFileReader<FieldImage>::New();
    fieldReader->SetFileName(out + "/subject_t1_to_template_dispF_demo_t1.mha");
    ASSERT_NO_THROW(templateReader->Update()) << c.fluidIterations;
    ASSERT_NO_THROW(fieldReader->Update()) << c.fluidIterations;

    auto subjectReader = itk::ImageFileReader<FloatImage>::New();
    subjectReader->SetFileName(files.subjectT1);
    subjectReader->Update();
    const FieldImage * field = fieldReader->GetOutput();
    EXPECT_EQ(field->GetLargestPossibleRegion().GetSize(),
              subjectReader->GetOutput()->GetLargestPossibleRegion().GetSize());
    EXPECT_EQ(templateReader->GetOutput()->GetLargestPossibleRegion().GetSize(),
              subjectReader->GetOutput()->GetLargestPossibleRegion().GetSize());
    double     largest = 0.0;
    const auto n = field->GetBufferedRegion().GetNumberOfPixels();
    for (std::size_t k = 0; k < n; ++k)
      largest = std::max(largest, static_cast<double>(field->GetBufferPointer()[k].GetNorm()));
    // For the case without iterations every vector must be exactly zero; for the other, one moved
    // voxel is enough.
    EXPECT_EQ(largest > 0.0, c.moves) << c.fluidIterations << " fluid iterations, largest " << largest;
  }
}

} // namespace
