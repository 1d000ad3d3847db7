// Set-up, checks, mask, prior splitting, labels and clean-up of the
// classifier, driven step by step on small hand-made images.

#include "EMSegmentationFilter.h"

#include "Log.h"
#include "TestImages.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkBinaryDilateImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>

namespace
{
using quenra_test::ByteImage;
using quenra_test::FloatImage;
using Base = EMSegmentationFilter<FloatImage, FloatImage>;

// Opens the protected steps and state for the tests.
class Probe : public Base
{
public:
  using Self = Probe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  using Base::CheckInput;
  using Base::CleanUp;
  using Base::ComputeInitialDistributions;
  using Base::ComputeLabels;
  using Base::ComputeMask;
  using Base::ComputePosteriors;
  using Base::ComputePosteriorVoxels;
  using Base::ComputePriorLookupTable;
  using Base::SplitPrior;
  using Base::SplitPriorMST;

  using Base::m_CorrectedImages;
  using Base::m_Covariances;
  using Base::m_Labels;
  using Base::m_Mask;
  using Base::m_Means;
  using Base::m_PriorGaussianNumbers;
  using Base::m_PriorLookupTable;
  using Base::m_PriorWeights;
  using Base::m_Posteriors;
};

using ImageList = DynArray<FloatImage::Pointer>;

ImageList
List(std::initializer_list<FloatImage::Pointer> images)
{
  ImageList list;
  for (const auto & image : images)
    list.Append(image);
  return list;
}

FloatImage::Pointer
Constant(unsigned int nx, unsigned int ny, unsigned int nz, float v)
{
  return quenra_test::MakeConstantImage<FloatImage>(nx, ny, nz, v);
}

// Description of the itk::ExceptionObject raised by f, or "" when none is.
std::string
ErrorOf(const std::function<void()> & f)
{
  try
  {
    f();
  }
  catch (const itk::ExceptionObject & e)
  {
    return e.GetDescription();
  }
  return "";
}

std::string
Expected(const itk::Object * object, const std::string & message)
{
  std::ostringstream text;
  text << "itk::ERROR: Object(" << static_cast<const void *>(object) << "): " << message;
  return text.str();
}

// Keeps log texts of the steps off the test output.
class QuietLog
{
public:
  QuietLog() { Log::GetInstance()->SetEchoFlag(false); }
  ~QuietLog() { Log::GetInstance()->SetEchoFlag(true); }
};

TEST(EMSegmentationFilter, SetPriorsClampsAndNormalisesPerVoxel)
{
  struct Case
  {
    float a, b;         // two prior values at a voxel
    float wantA, wantB; // after SetPriors
  };
  const Case cases[] = {
    { 0.25f, 0.25f, float(0.5 + 1e-10), float(0.5 + 1e-10) }, // sum 0.5
    { 3.0f, 1.0f, float(0.75 + 1e-10), float(0.25 + 1e-10) },
    { -1.0f, 0.5f, float(1e-10), float(1.0 + 1e-10) }, // negative becomes 0 first
    { 5e-11f, 0.0f, 5e-11f, 0.0f },                     // sum below 1e-10: unchanged
    { -2.0f, -3.0f, 0.0f, 0.0f },
  };
  const unsigned int n = sizeof(cases) / sizeof(cases[0]);
  auto               a = Constant(n, 1, 1, 0), b = Constant(n, 1, 1, 0);
  for (unsigned int i = 0; i < n; ++i)
  {
    a->GetBufferPointer()[i] = cases[i].a;
    b->GetBufferPointer()[i] = cases[i].b;
  }
  auto probe = Probe::New();
  probe->SetPriors(List({ a, b }));
  for (unsigned int i = 0; i < n; ++i)
  {
    EXPECT_FLOAT_EQ(a->GetBufferPointer()[i], cases[i].wantA) << "case " << i;
    EXPECT_FLOAT_EQ(b->GetBufferPointer()[i], cases[i].wantB) << "case " << i;
  }
  EXPECT_EQ(a->GetBufferPointer()[2], float(1e-10));

  // One Gaussian per tissue prior, three for the background: K = P + 2.
  ASSERT_EQ(probe->m_PriorGaussianNumbers.GetSize(), 2u);
  EXPECT_EQ(probe->m_PriorGaussianNumbers[0], 1u);
  EXPECT_EQ(probe->m_PriorGaussianNumbers[1], 3u);
  probe->ComputePriorLookupTable();
  ASSERT_EQ(probe->m_PriorLookupTable.GetSize(), 4u);
  const unsigned int owner[4] = { 0, 1, 1, 1 };
  for (unsigned int c = 0; c < 4; ++c)
    EXPECT_EQ(probe->m_PriorLookupTable[c], owner[c]) << "class " << c;
}

TEST(EMSegmentationFilter, PriorWeights)
{
  struct Case
  {
    std::vector<double> weights;
    std::string         error;
    std::vector<double> stored;
  };
  const std::vector<Case> cases = {
    { {}, "", { 1, 1, 1, 1 } },
    { { 0.5, 2.0 }, "", { 0.5, 2.0, 1, 1 } },
    { { 0.5, 2.0, 3.0, 4.0 }, "", { 0.5, 2.0, 3.0, 4.0 } },
    { { 1, 1, 1, 1, 1 }, "Number of prior weights invalid", { 1, 1, 1, 1 } },
    { { 0.5, 2.0, 0.0, 4.0 }, "Prior weight 2 is zero", { 0.5, 2.0, 1, 1 } },
    { { 0.0 }, "Prior weight 0 is zero", { 1, 1, 1, 1 } },
  };
  for (const Case & c : cases)
  {
    auto probe = Probe::New();
    probe->SetPriors(List({ Constant(2, 2, 2, 0.25f), Constant(2, 2, 2, 0.25f), Constant(2, 2, 2, 0.25f),
                            Constant(2, 2, 2, 0.25f) }));
    vnl_vector<double> w(c.weights.size());
    for (std::size_t i = 0; i < c.weights.size(); ++i)
      w[i] = c.weights[i];
    const std::string error = ErrorOf([&] { probe->SetPriorWeights(w); });
    EXPECT_EQ(error, c.error.empty() ? "" : Expected(probe, c.error));
    ASSERT_EQ(probe->m_PriorWeights.size(), 4u);
    for (unsigned int i = 0; i < 4; ++i)
      EXPECT_EQ(probe->m_PriorWeights[i], c.stored[i]) << c.error << " weight " << i;
  }
}

TEST(EMSegmentationFilter, UpdateChecksInputsInOrder)
{
  struct Case
  {
    const char *       name;
    const char *       error;
    std::function<void(Probe *)> setup;
  };
  const Case cases[] = {
    { "zero iterations", "Maximum iterations set to zero",
      [](Probe * p) {
        p->SetPriors(List({ Constant(4, 4, 4, 1), Constant(5, 4, 4, 1) }));
        p->SetMaximumIterations(0);
      } },
    { "no inputs", "No input images", [](Probe * p) { p->SetPriors(List({ Constant(4, 4, 4, 1) })); } },
    { "no priors", "Must have one or more class probabilities",
      [](Probe * p) { p->SetInputImages(List({ Constant(4, 4, 4, 1) })); } },
    { "channel size", "Image data 3D size mismatch",
      [](Probe * p) {
        p->SetInputImages(List({ Constant(4, 4, 4, 1), Constant(4, 4, 5, 1) }));
        p->SetPriors(List({ Constant(4, 4, 5, 1) }));
      } },
    { "prior size", "Image data and prior 3D size mismatch",
      [](Probe * p) {
        p->SetInputImages(List({ Constant(4, 4, 4, 1) }));
        p->SetPriors(List({ Constant(4, 4, 4, 1), Constant(4, 3, 4, 1) }));
      } },
    { "FOV mask size", "FOV mask size mismatch",
      [](Probe * p) {
        p->SetInputImages(List({ Constant(4, 4, 4, 1) }));
        p->SetPriors(List({ Constant(4, 4, 4, 1), Constant(4, 4, 4, 1) }));
        p->SetFOVMask(quenra_test::MakeConstantImage<ByteImage>(4, 4, 3, 1));
      } },
    { "single prior: nothing to classify", "Empty classification mask",
      [](Probe * p) {
        p->SetInputImages(List({ Constant(4, 4, 4, 1) }));
        p->SetPriors(List({ Constant(4, 4, 4, 1) }));
      } },
    { "all tissue priors zero", "Empty classification mask",
      [](Probe * p) {
        p->SetInputImages(List({ Constant(4, 4, 4, 1) }));
        p->SetPriors(List({ Constant(4, 4, 4, 0), Constant(4, 4, 4, 0) }));
      } },
  };
  QuietLog quiet;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto probe = Probe::New();
    c.setup(probe);
    EXPECT_EQ(ErrorOf([&] { probe->Update(); }), Expected(probe, c.error));
  }

  auto probe = Probe::New();
  EXPECT_EQ(ErrorOf([&] { probe->SetInputImages(ImageList()); }), Expected(probe, "No input images"));
}

TEST(EMSegmentationFilter, MaskGrowsTissueRegionBySevenVoxelsWithinFieldOfView)
{
  // Tissue prior non-zero only in the block x, y, z in [14, 17]. Outside the
  // block the background prior is 0, or 1 as in a real atlas (where the
  // normalisation leaves the tissue prior at its 1e-10 floor).
  const unsigned int n = 32;
  auto inside = [](const FloatImage::IndexType & i) {
    return i[0] >= 14 && i[0] <= 17 && i[1] >= 14 && i[1] <= 17 && i[2] >= 14 && i[2] <= 17;
  };
  for (double outside : { 0.0, 1.0 })
  {
    SCOPED_TRACE(outside);
    auto tissue =
      quenra_test::MakeImage<FloatImage>(n, n, n, [&](const FloatImage::IndexType & i) { return inside(i) ? 0.6 : 0.0; });
    auto background = quenra_test::MakeImage<FloatImage>(
      n, n, n, [&](const FloatImage::IndexType & i) { return inside(i) ? 0.4 : outside; });

    auto probe = Probe::New();
    probe->SetPriors(List({ tissue, background }));
    probe->ComputeMask();
    auto at = [&](long x, long y, long z) { return probe->m_Mask->GetPixel({ { x, y, z } }); };
    EXPECT_EQ(at(16, 16, 16), 1);
    EXPECT_EQ(at(17 + 7, 16, 16), 1);
    EXPECT_EQ(at(17 + 8, 16, 16), 0);
    EXPECT_EQ(at(16, 14 - 7, 16), 1);
    EXPECT_EQ(at(16, 14 - 8, 16), 0);
    EXPECT_EQ(at(16, 16, 17 + 7), 1);
    EXPECT_EQ(at(16, 16, 17 + 8), 0);
    EXPECT_EQ(at(24, 24, 24), 0); // beyond the ball in the diagonal
    EXPECT_EQ(at(0, 0, 0), 0);

    // The field of view cuts the block at x = 15 before the dilation.
    probe->SetFOVMask(
      quenra_test::MakeImage<ByteImage>(n, n, n, [](const ByteImage::IndexType & i) { return i[0] <= 15; }));
    probe->ComputeMask();
    EXPECT_EQ(at(15 + 7, 16, 16), 1);
    EXPECT_EQ(at(15 + 8, 16, 16), 0);
    EXPECT_EQ(at(14 - 7, 16, 16), 1);
  }
}

TEST(EMSegmentationFilter, SplitPriorScalesMeansAndZeroesTheLastClass)
{
  QuietLog quiet;
  auto     probe = Probe::New();
  probe->SetPriors(List({ Constant(2, 2, 2, 0.5f), Constant(2, 2, 2, 0.5f) }));
  probe->m_PriorGaussianNumbers[0] = 3; // classes 0-2 and 3-5
  probe->m_Means.set_size(1, 6);
  probe->m_Means.fill(100.0);

  probe->SplitPrior(0);
  const double afterFirst[6] = { 100, 80, 64, 100, 100, 0 };
  for (unsigned int c = 0; c < 6; ++c)
    EXPECT_DOUBLE_EQ(probe->m_Means(0, c), afterFirst[c]) << "class " << c;

  probe->SplitPrior(1);
  const double afterSecond[6] = { 100, 80, 64, 100, 80, 0 };
  for (unsigned int c = 0; c < 6; ++c)
    EXPECT_DOUBLE_EQ(probe->m_Means(0, c), afterSecond[c]) << "class " << c;

  EXPECT_EQ(ErrorOf([&] { probe->SplitPrior(2); }), Expected(probe, "Invalid prior index"));
}

// A 40 x 20 x 20 image with one tissue prior (class 0) and the background
// (classes 1-3). Tissue wins in a 10-voxel cube with a thin rod attached and
// in a separate 7-voxel cube; the background class 1 wins elsewhere.
class LabelStep : public ::testing::Test
{
protected:
  static constexpr unsigned int NX = 40, NY = 20, NZ = 20;

  static bool InBigCube(long x, long y, long z) { return x >= 2 && x < 12 && y >= 5 && y < 15 && z >= 5 && z < 15; }
  static bool InRod(long x, long y, long z) { return x >= 12 && x < 20 && y >= 9 && y < 11 && z >= 9 && z < 11; }
  static bool InSmallCube(long x, long y, long z) { return x >= 28 && x < 35 && y >= 6 && y < 13 && z >= 6 && z < 13; }

  void SetUp() override
  {
    probe = Probe::New();
    probe->SetInputImages(List({ Constant(NX, NY, NZ, 0) }));
    probe->SetPriors(List({ Constant(NX, NY, NZ, 0.5f), Constant(NX, NY, NZ, 0.5f) }));
    probe->ComputePriorLookupTable();
    probe->m_Mask = quenra_test::MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
    probe->m_Posteriors.Clear();
    for (unsigned int c = 0; c < 4; ++c)
    {
      probe->m_Posteriors.Append(quenra_test::MakeImage<FloatImage>(NX, NY, NZ, [c](const FloatImage::IndexType & i) {
        const bool tissue = InBigCube(i[0], i[1], i[2]) || InRod(i[0], i[1], i[2]) || InSmallCube(i[0], i[1], i[2]);
        if (c == 0)
          return tissue ? 0.9 : 0.05;
        return c == 1 ? (tissue ? 0.05 : 0.9) : 0.025;
      }));
    }
  }

  unsigned char Label(long x, long y, long z) const { return probe->m_Labels->GetPixel({ { x, y, z } }); }

  Probe::Pointer probe;
};

TEST_F(LabelStep, KeepsTheLargestOpenedComponent)
{
  probe->ComputeLabels();
  EXPECT_EQ(Label(6, 9, 9), 1);   // big cube centre
  EXPECT_EQ(Label(2, 9, 9), 1);   // big cube face
  EXPECT_EQ(Label(17, 9, 9), 0);  // rod, 2 voxels thick
  EXPECT_EQ(Label(31, 9, 9), 0);  // smaller cube
  EXPECT_EQ(Label(20, 2, 2), 0);  // background class wins
  EXPECT_EQ(Label(2, 5, 5), 0);   // cube corner rounded off by the opening
}

TEST_F(LabelStep, TiesAndEmptyPosteriorsGiveNoLabel)
{
  // Tie between tissue and background class: the lower (tissue) wins; all
  // zero: no label. Both inside the big cube, far from its surface.
  for (unsigned int c = 0; c < 4; ++c)
    probe->m_Posteriors[c]->SetPixel({ { 7, 10, 10 } }, 0.0f);
  probe->m_Posteriors[0]->SetPixel({ { 5, 10, 10 } }, 0.9f);
  probe->m_Posteriors[1]->SetPixel({ { 5, 10, 10 } }, 0.9f);
  probe->m_Posteriors[0]->SetPixel({ { 6, 12, 10 } }, 0.5f);
  probe->m_Posteriors[2]->SetPixel({ { 6, 12, 10 } }, 0.6f);
  probe->ComputeLabels();
  EXPECT_EQ(Label(7, 10, 10), 0);
  EXPECT_EQ(Label(5, 10, 10), 1);
  EXPECT_EQ(Label(6, 12, 10), 0);
}

TEST_F(LabelStep, CleanUpRescalesCorrectedImagesAndRestrictsTissuePosteriors)
{
  probe->ComputeLabels();
  // Intensity 100 + x inside the big cube; darker and brighter outside it.
  float * values = probe->m_CorrectedImages[0]->GetBufferPointer();
  for (long z = 0; z < NZ; ++z)
    for (long y = 0; y < NY; ++y)
      for (long x = 0; x < NX; ++x)
        values[(z * NY + y) * NX + x] = InBigCube(x, y, z) ? 100.0f + x : (x < 20 ? 0.0f : 500.0f);
  probe->CleanUp();

  auto value = [&](long x, long y, long z) { return probe->m_CorrectedImages[0]->GetPixel({ { x, y, z } }); };
  EXPECT_EQ(value(2, 9, 9), 0.0f);       // darkest labelled voxel (x = 2)
  EXPECT_EQ(value(11, 9, 9), 32767.0f);  // brightest labelled voxel (x = 11)
  EXPECT_EQ(value(5, 9, 9), std::floor(3.0 / 9.0 * 32767.0 + 0.5));
  EXPECT_EQ(value(0, 0, 0), 0.0f);       // clamped below
  EXPECT_EQ(value(39, 0, 0), 32767.0f);  // clamped above

  // Tissue posterior is 0 in the discarded small cube; every voxel sums to 1.
  EXPECT_EQ(probe->m_Posteriors[0]->GetPixel({ { 31, 9, 9 } }), 0.0f);
  EXPECT_NEAR(probe->m_Posteriors[0]->GetPixel({ { 6, 9, 9 } }), 0.9 / 1.0, 1e-6);
  for (const FloatImage::IndexType & i : { FloatImage::IndexType{ { 31, 9, 9 } }, FloatImage::IndexType{ { 6, 9, 9 } } })
  {
    double s = 0;
    for (unsigned int c = 0; c < 4; ++c)
      s += probe->m_Posteriors[c]->GetPixel(i);
    EXPECT_NEAR(s, 1.0, 1e-6);
  }
}

// The renormalisation divides every voxel in the mask by 1e-20 plus its
// class sum, as voxel by voxel, and leaves the voxels outside the mask bit for
// bit, whatever they hold.
TEST_F(LabelStep, CleanUpRenormalisesInsideTheMaskOnly)
{
  const long numVoxels = NX * NY * NZ;
  unsigned char * mask = probe->m_Mask->GetBufferPointer();
  const float     odd[] = { -0.0f, 1e-40f, 3.0e38f, std::numeric_limits<float>::quiet_NaN(), 0.3f, 7.0f };
  for (long k = 0; k < numVoxels; ++k)
  {
    mask[k] = k % 13 == 5 || k % 40 >= 36 ? 0 : 1;
    if (mask[k] == 0)
      for (unsigned int c = 1; c < 4; ++c)
        probe->m_Posteriors[c]->GetBufferPointer()[k] = odd[(k + c) % 6];
  }
  probe->ComputeLabels();
  const unsigned char * labels = probe->m_Labels->GetBufferPointer();
  std::vector<std::vector<float>> expected(4);
  for (unsigned int c = 0; c < 4; ++c)
  {
    const float * p = probe->m_Posteriors[c]->GetBufferPointer();
    expected[c].assign(p, p + numVoxels);
  }
  for (long k = 0; k < numVoxels; ++k)
  {
    if (labels[k] == 0)
      expected[0][k] = 0.0f; // one tissue class
    if (mask[k] == 0)
      continue;
    double s = 1e-20;
    for (unsigned int c = 0; c < 4; ++c)
      s += expected[c][k];
    for (unsigned int c = 0; c < 4; ++c)
      expected[c][k] = static_cast<float>(expected[c][k] / s);
  }
  probe->CleanUp();
  for (unsigned int c = 0; c < 4; ++c)
    EXPECT_EQ(std::memcmp(expected[c].data(), probe->m_Posteriors[c]->GetBufferPointer(), numVoxels * sizeof(float)), 0)
      << "class " << c;
}

TEST_F(LabelStep, CleanUpWithoutScaleWritesZero)
{
  struct Case
  {
    const char * name;
    bool         anyLabel;
  };
  for (const Case & c : { Case{ "no labelled voxel", false }, Case{ "flat over labelled voxels", true } })
  {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.anyLabel)
      probe->m_Posteriors[0]->FillBuffer(0.0f);
    probe->ComputeLabels();
    float * values = probe->m_CorrectedImages[0]->GetBufferPointer();
    for (long k = 0; k < NX * NY * NZ; ++k)
      values[k] = (k % NX < 20) ? 300.0f : 900.0f; // constant over the big cube
    probe->CleanUp();
    for (long k = 0; k < NX * NY * NZ; ++k)
      ASSERT_EQ(values[k], 0.0f) << k;
    for (unsigned int c = 0; c < 4; ++c)
      for (long k = 0; k < NX * NY * NZ; ++k)
        ASSERT_TRUE(std::isfinite(probe->m_Posteriors[c]->GetBufferPointer()[k]));
  }
}

TEST(EMSegmentationFilter, EstimationStepsRejectDegenerateInput)
{
  QuietLog quiet;
  auto     probe = Probe::New();
  probe->SetInputImages(List({ Constant(6, 6, 6, 10) }));
  probe->SetPriors(List({ Constant(6, 6, 6, 0.5f), Constant(6, 6, 6, 0.5f) }));
  probe->ComputePriorLookupTable();
  probe->m_Posteriors.Clear();
  for (unsigned int c = 0; c < 4; ++c)
    probe->m_Posteriors.Append(Constant(6, 6, 6, 0.25f));
  probe->m_CorrectedImages[0]->FillBuffer(10.0f);

  // An empty mask leaves no voxel to estimate from.
  probe->m_Mask = quenra_test::MakeConstantImage<ByteImage>(6, 6, 6, 0);
  EXPECT_EQ(ErrorOf([&] { probe->ComputeInitialDistributions(); }), Expected(probe, "No candidate voxels for class 0"));

  // A covariance without a positive determinant stops the E step.
  probe->m_Mask->FillBuffer(1);
  probe->m_Means.set_size(1, 4);
  probe->m_Means.fill(10.0);
  probe->m_Covariances.Clear();
  for (double v : { 4.0, 0.0, 1.0, 1.0 })
    probe->m_Covariances.Append(vnl_matrix<double>(1, 1, v));
  const std::string error = ErrorOf([&] { probe->ComputePosteriors(true); });
  EXPECT_EQ(error, Expected(probe, "Determinant of covariance for class 1 is <= 0.0 (0), covariance matrix:\n0 \n"));
  // Class 0 was computed before the failure: prior 0.5 x weight 1 x N(10; 10, 4).
  EXPECT_NEAR(probe->m_Posteriors[0]->GetPixel({ { 1, 1, 1 } }), 0.5 / std::sqrt(2 * 3.141592653589793 * 4.0), 1e-6);
  EXPECT_EQ(probe->m_Posteriors[1]->GetPixel({ { 1, 1, 1 } }), 0.0f);
}

// Background prior (the second of two) over 600 voxels whose intensities form
// runs of 300, 200 and 100 evenly spaced values, darkest first.
std::string
SplitByClustering(Probe * probe, const std::vector<double> & bases, const std::vector<unsigned int> & sizes)
{
  const double step = 1.0 / 64.0; // exact in float: all gaps inside a run are equal
  probe->SetInputImages(List({ Constant(10, 10, 6, 0) }));
  probe->SetPriors(List({ Constant(10, 10, 6, 0.5f), Constant(10, 10, 6, 0.5f) }));
  probe->SetSampleSpacing(1.0);
  probe->m_Mask = quenra_test::MakeConstantImage<ByteImage>(10, 10, 6, 1);
  float *      values = probe->m_CorrectedImages[0]->GetBufferPointer();
  unsigned int k = 0;
  for (std::size_t r = 0; r < bases.size(); ++r)
    for (unsigned int i = 0; i < sizes[r]; ++i)
      values[k++] = static_cast<float>(bases[r] + i * step);
  probe->m_Means.set_size(1, 4);
  probe->m_Means.fill(50.0);
  probe->m_Covariances.Clear();
  for (unsigned int c = 0; c < 4; ++c)
    probe->m_Covariances.Append(vnl_matrix<double>(1, 1, 7.0));
  return ErrorOf([&] { probe->SplitPriorMST(1); });
}

TEST(EMSegmentationFilter, SplitPriorMSTGivesClassesTheClustersBySize)
{
  std::string log;
  Log::GetInstance()->SetListener([](const char * text, void * data) { *static_cast<std::string *>(data) += text; },
                                  &log);
  QuietLog quiet;
  auto     probe = Probe::New();
  const std::string error = SplitByClustering(probe, { 10.0, 100.0, 200.0 }, { 300, 200, 100 });
  Log::GetInstance()->SetListener(nullptr, nullptr);
  ASSERT_EQ(error, "");

  const double step = 1.0 / 64.0;
  auto         runMean = [&](double base, unsigned int n) { return base + step * (n - 1) / 2.0; };
  auto         runVariance = [&](unsigned int n) { return 1.2 * step * step * n * (n + 1.0) / 12.0; };
  // Largest cluster to the first class; the darkest class hands its place to
  // the zero-mean last class and takes that class's mean; covariances stay.
  EXPECT_NEAR(probe->m_Means(0, 1), runMean(200.0, 100), 1e-4);
  EXPECT_NEAR(probe->m_Means(0, 2), runMean(100.0, 200), 1e-4);
  EXPECT_EQ(probe->m_Means(0, 3), 0.0);
  EXPECT_EQ(probe->m_Means(0, 0), 50.0); // the tissue class is not touched
  EXPECT_NEAR(probe->m_Covariances[1](0, 0), runVariance(300), 1e-6);
  EXPECT_NEAR(probe->m_Covariances[2](0, 0), runVariance(200), 1e-6);
  EXPECT_NEAR(probe->m_Covariances[3](0, 0), runVariance(100), 1e-6);

  EXPECT_NE(log.find("Splitting distributions for prior 2\nSampling with threshold tau = "), std::string::npos);
  EXPECT_NE(log.find("  Selecting 600 / 600\n  Finding samples...\n  Create MST...\n  Allocate maps...\n"
                     "  MST clustering, T = 2\n"),
            std::string::npos);
  EXPECT_NE(log.find("  Estimating Gaussian parameters for class 1 with 300 samples\n"
                     "  Estimating Gaussian parameters for class 2 with 200 samples\n"
                     "  Estimating Gaussian parameters for class 3 with 100 samples\n"
                     "  Replacing 12.3359 with zero\n"),
            std::string::npos)
    << log;
}

TEST(EMSegmentationFilter, SplitPriorMSTFailsWithoutEnoughClusters)
{
  QuietLog quiet;
  auto     probe = Probe::New();
  EXPECT_EQ(SplitByClustering(probe, { 10.0, 100.0 }, { 300, 300 }), Expected(probe, "Failed clustering prior 2"));
}

} // namespace

// The E step done as a sample-grid pass followed by the off-grid pass writes
// each voxel once and gives the single full pass bit for bit, for the
// unrolled and the generic channel counts, isotropic and anisotropic grids.
TEST(EMSegmentationFilter, PosteriorPassesOnAndOffTheSampleGridMakeTheFullPass)
{
  using EMSegmentationFilterDetail::PosteriorVoxels;
  struct Case
  {
    unsigned int channels;
    double       spacing[3];
    long         steps[3];
  };
  const Case cases[] = {
    { 1, { 1.0, 1.0, 1.0 }, { 2, 2, 2 } },
    { 2, { 1.0, 0.7, 2.5 }, { 2, 2, 1 } },
    { 4, { 1.5, 1.0, 1.0 }, { 1, 2, 2 } },
  };
  constexpr unsigned int NX = 9, NY = 8, NZ = 7, numVoxels = NX * NY * NZ;
  QuietLog               quiet;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.channels);
    auto         probe = Probe::New();
    std::mt19937 random(c.channels);
    ImageList    inputs;
    for (unsigned int i = 0; i < c.channels; ++i)
      inputs.Append(Constant(NX, NY, NZ, 0));
    probe->SetInputImages(inputs);
    ImageList priors;
    for (unsigned int p = 0; p < 3; ++p)
    {
      priors.Append(Constant(NX, NY, NZ, 0));
      for (unsigned int k = 0; k < numVoxels; ++k)
        priors[p]->GetBufferPointer()[k] = std::uniform_real_distribution<float>(0.0f, 1.0f)(random);
    }
    probe->SetPriors(priors);
    probe->ComputePriorLookupTable();
    const unsigned int K = probe->m_PriorLookupTable.GetSize();
    probe->SetSampleSpacing(2.0);
    inputs[0]->SetSpacing(c.spacing);
    probe->m_Mask = quenra_test::MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
    for (unsigned int k = 0; k < numVoxels; k += 5)
      probe->m_Mask->GetBufferPointer()[k] = 0;
    // Intensities far from most means, so that exponents fall above, between
    // and below the floors where exp is skipped.
    for (unsigned int i = 0; i < c.channels; ++i)
      for (unsigned int k = 0; k < numVoxels; ++k)
        probe->m_CorrectedImages[i]->GetBufferPointer()[k] =
          std::uniform_real_distribution<float>(0.0f, 4000.0f)(random);
    probe->m_Means.set_size(c.channels, K);
    probe->m_Covariances.Clear();
    for (unsigned int k = 0; k < K; ++k)
    {
      vnl_matrix<double> covariance(c.channels, c.channels, 30.0 * (k + 1));
      for (unsigned int i = 0; i < c.channels; ++i)
      {
        probe->m_Means(i, k) = 700.0 * k + 100.0 * i;
        covariance(i, i) = 400.0 * (k + 1) * (k + 1);
      }
      probe->m_Covariances.Append(covariance);
    }

    auto fillNaN = [&] {
      for (unsigned int k = 0; k < K; ++k)
        probe->m_Posteriors[k]->FillBuffer(std::numeric_limits<float>::quiet_NaN());
    };
    probe->m_Posteriors.Clear();
    for (unsigned int k = 0; k < K; ++k)
      probe->m_Posteriors.Append(Constant(NX, NY, NZ, 0));
    fillNaN();
    probe->ComputePosteriorVoxels(PosteriorVoxels::All, false);
    std::vector<std::vector<float>> full(K);
    for (unsigned int k = 0; k < K; ++k)
    {
      const float * post = probe->m_Posteriors[k]->GetBufferPointer();
      full[k].assign(post, post + numVoxels);
      for (unsigned int v = 0; v < numVoxels; ++v)
        ASSERT_FALSE(std::isnan(post[v])) << "class " << k << " voxel " << v;
    }

    fillNaN();
    probe->ComputePosteriorVoxels(PosteriorVoxels::SampleGrid, false);
    for (unsigned int v = 0; v < numVoxels; ++v)
    {
      const unsigned int x = v % NX, y = v / NX % NY, z = v / (NX * NY);
      const bool onGrid = x % c.steps[0] == 0 && y % c.steps[1] == 0 && z % c.steps[2] == 0;
      for (unsigned int k = 0; k < K; ++k)
      {
        const float value = probe->m_Posteriors[k]->GetBufferPointer()[v];
        ASSERT_EQ(std::isnan(value), !onGrid) << "class " << k << " voxel " << v;
      }
    }
    probe->ComputePosteriorVoxels(PosteriorVoxels::OffSampleGrid, false);
    for (unsigned int k = 0; k < K; ++k)
      EXPECT_EQ(std::memcmp(full[k].data(), probe->m_Posteriors[k]->GetBufferPointer(), numVoxels * sizeof(float)), 0)
        << "class " << k;

    // The normalising full pass gives the full pass followed by a division
    // of every voxel in the mask by 1e-20 plus its sum over the classes.
    const unsigned char * mask = probe->m_Mask->GetBufferPointer();
    for (unsigned int v = 0; v < numVoxels; ++v)
    {
      if (mask[v] == 0)
        continue;
      double sum = 1e-20;
      for (unsigned int k = 0; k < K; ++k)
        sum += full[k][v];
      for (unsigned int k = 0; k < K; ++k)
        full[k][v] = static_cast<float>(full[k][v] / sum);
    }
    fillNaN();
    probe->ComputePosteriorVoxels(PosteriorVoxels::AllNormalised, false);
    for (unsigned int k = 0; k < K; ++k)
      EXPECT_EQ(std::memcmp(full[k].data(), probe->m_Posteriors[k]->GetBufferPointer(), numVoxels * sizeof(float)), 0)
        << "normalised, class " << k;
  }
}

// The distance-threshold dilation equals the toolkit's dilation by its ball,
// voxel for voxel, for the radii the classifier uses, on masks that are
// sparse, dense or touch the image faces, and with more worker threads than
// slices.
TEST(EMSegmentationFilter, BallDilationEqualsTheToolkitDilation)
{
  using namespace EMSegmentationFilterDetail;
  struct Case
  {
    unsigned int radius;
    long         nx, ny, nz;
    double       density;
    unsigned int seed;
  };
  const Case cases[] = {
    { 2, 23, 17, 11, 0.01, 1 }, { 2, 20, 9, 13, 0.3, 2 }, { 7, 40, 33, 29, 0.002, 3 },
    { 7, 31, 24, 20, 0.05, 4 }, { 7, 9, 8, 3, 0.1, 5 },   { 3, 16, 16, 16, 0.0, 6 },
  };
  auto threader = itk::MultiThreaderBase::New();
  threader->SetMaximumNumberOfThreads(4);
  threader->SetNumberOfWorkUnits(4);
  for (const Case & c : cases)
  {
    SCOPED_TRACE(testing::Message() << "radius " << c.radius << ", " << c.nx << " x " << c.ny << " x " << c.nz
                                    << ", density " << c.density);
    std::mt19937                           random(c.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto mask = quenra_test::MakeImage<ByteImage>(c.nx, c.ny, c.nz, [&](const ByteImage::IndexType & i) {
      // One voxel on a corner, so that the ball is clipped by three faces.
      if (i[0] == c.nx - 1 && i[1] == 0 && i[2] == c.nz - 1)
        return 1.0;
      return unit(random) < c.density ? 1.0 : 0.0;
    });

    const long T = BallSquaredRadius(c.radius);
    ASSERT_GE(T, 0);
    std::vector<unsigned char> dilated(static_cast<std::size_t>(c.nx * c.ny * c.nz), 7);
    DilateByBall(mask->GetBufferPointer(), dilated.data(), c.nx, c.ny, c.nz, T, threader);

    using BallType = itk::BinaryBallStructuringElement<unsigned char, 3>;
    BallType ball;
    ball.SetRadius(c.radius);
    ball.CreateStructuringElement();
    auto dilate = itk::BinaryDilateImageFilter<ByteImage, ByteImage, BallType>::New();
    dilate->SetInput(mask);
    dilate->SetKernel(ball);
    dilate->SetDilateValue(1);
    dilate->Update();
    const unsigned char * expected = dilate->GetOutput()->GetBufferPointer();
    long                  differences = 0, set = 0;
    for (std::size_t k = 0; k < dilated.size(); ++k)
    {
      differences += dilated[k] != expected[k];
      set += dilated[k] == 1;
    }
    EXPECT_EQ(differences, 0);
    EXPECT_GT(set, 0);
  }
}

// Below the floor, prior * scale * exp(exponent) converts to the same float
// zero as the product with exp replaced by 0, for priors up to magnitude 2
// and scales over the whole range of doubles.
TEST(EMSegmentationFilter, ExpFloorOnlySkipsExponentsWhoseProductIsAFloatZero)
{
  const double scales[] = { 1e-300, 1e-12, 3.7e-4, 1.0, 2.5e3, 1e40, 1e120, 1e300, -1.0 };
  const float  priors[] = { 2.0f, -2.0f, 1.0f, 1e-10f, 1e-45f, 0.0f, -0.0f };
  for (const double scale : scales)
  {
    const double floor = EMSegmentationFilterDetail::ExpFloor(scale);
    EXPECT_GE(floor, -746.0) << scale;
    for (const double exponent : { std::nextafter(floor, -1e9), floor - 0.25, floor - 7.0, -745.0, -740.0 })
    {
      if (!(exponent < floor))
        continue;
      for (const float prior : priors)
      {
        const float computed = static_cast<float>(prior * scale * std::exp(exponent));
        const float skipped = static_cast<float>(prior * scale * 0.0);
        EXPECT_EQ(std::memcmp(&computed, &skipped, sizeof(float)), 0)
          << "scale " << scale << " exponent " << exponent << " prior " << prior;
      }
    }
  }
  // The floor is tight enough to matter: one e-fold above it a prior of 2
  // gives a non-zero float for an ordinary scale.
  const double floor = EMSegmentationFilterDetail::ExpFloor(1e-3);
  EXPECT_NE(static_cast<float>(2.0f * 1e-3 * std::exp(floor + 2.0)), 0.0f);
}

// The M step's slice sums with fixed channel and class counts equal the
// general kernel bit for bit, with masked voxels and zero posteriors mixed in.
TEST(EMSegmentationFilter, FixedCountSliceSumsEqualTheGeneralOnes)
{
  using namespace EMSegmentationFilterDetail;
  constexpr long NX = 11, NY = 6, NZ = 3, numVoxels = NX * NY * NZ;
  for (unsigned int n : { 1u, 2u })
  {
    for (unsigned int K : { 4u, 6u, 8u, 9u })
    {
      SCOPED_TRACE(testing::Message() << n << " channels, " << K << " classes");
      std::mt19937                    random(10 * n + K);
      std::uniform_real_distribution<float> unit(0.0f, 1.0f);
      std::vector<unsigned char>      mask(numVoxels);
      std::vector<std::vector<float>> post(K, std::vector<float>(numVoxels)), values(n, std::vector<float>(numVoxels));
      for (long k = 0; k < numVoxels; ++k)
      {
        mask[k] = k % 7 != 3;
        for (auto & p : post)
          p[k] = unit(random) < 0.3f ? 0.0f : unit(random);
        for (auto & v : values)
          v[k] = 3000.0f * unit(random);
      }
      std::vector<const float *> postPointers, valuePointers;
      for (const auto & p : post)
        postPointers.push_back(p.data());
      for (const auto & v : values)
        valuePointers.push_back(v.data());
      std::vector<double> means(K * n);
      for (unsigned int i = 0; i < K * n; ++i)
        means[i] = 350.0 * i;
      const GridSumJob job = { n, K, NX, NY, 2, 2, mask.data(), postPointers.data(), valuePointers.data(), means.data() };

      // The weight sums also copy the slice's values, which the covariance
      // sums then read instead of the images: every way gives the same bits.
      std::vector<float> pack(NX * NY * (K + n));
      for (long z = 0; z < NZ; ++z)
      {
        std::size_t packCount = 0, unused = 0;
        for (const bool covariance : { false, true })
        {
          const unsigned int    width = covariance ? K * n * n : K * (1 + n);
          const GridSumFunction fixed = covariance ? SelectGridSum<true>(n, K) : SelectGridSum<false>(n, K);
          const GridSumFunction general = covariance ? &CovarianceSumSlice<0, 0> : &WeightSumSlice<0, 0>;
          ASSERT_NE(fixed, general);
          std::vector<double> reference(width, 0.0);
          general(job, z, reference.data(), nullptr, unused);
          EXPECT_NE(reference[0], 0.0);
          for (const bool packed : { false, true })
          {
            for (const GridSumFunction kernel : { fixed, general })
            {
              std::vector<double> sums(width, 0.0);
              kernel(job, z, sums.data(), packed ? pack.data() : nullptr, packed ? packCount : unused);
              EXPECT_EQ(std::memcmp(sums.data(), reference.data(), width * sizeof(double)), 0)
                << "covariance " << covariance << " packed " << packed << " fixed " << (kernel == fixed) << " z " << z;
            }
          }
        }
        std::size_t inMask = 0;
        for (long y = 0; y < NY; y += 2)
          for (long x = 0; x < NX; x += 2)
            inMask += mask[(z * NY + y) * NX + x] != 0;
        EXPECT_EQ(packCount, inMask);
      }
    }
  }
}
