#include "HouseholderR.h"
#include "LLSBiasCorrector.h"

#include "TestImages.h"

#include <gtest/gtest.h>
#include <vnl/algo/vnl_qr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace
{

using quenra_test::ByteImage;
using quenra_test::FloatImage;
using quenra_test::MakeConstantImage;
using quenra_test::MakeImage;
using Corrector = LLSBiasCorrector<FloatImage, FloatImage>;
using ImageList = DynArray<FloatImage::Pointer>;
using Index = FloatImage::IndexType;

constexpr unsigned int NX = 20;
constexpr unsigned int NY = 18;
constexpr unsigned int NZ = 12;

// Class 0 on a 3-D checkerboard of 2-voxel cells, class 1 elsewhere.
bool
InClass0(const Index & i)
{
  return ((i[0] / 2 + i[1] / 2 + i[2] / 2) % 2) == 0;
}

// True intensity times a multiplicative field: 100 ln(1 + I) gains the bias
// exactly, so a polynomial bias of low degree can be recovered.
FloatImage::Pointer
BiasedImage(double class0, double class1, std::function<double(const Index &)> bias)
{
  return MakeImage<FloatImage>(NX, NY, NZ, [=](const Index & i) {
    const double truth = InClass0(i) ? class0 : class1;
    return (1.0 + truth) * std::exp(bias(i) / 100.0) - 1.0;
  });
}

ImageList
Probabilities()
{
  ImageList probs;
  probs.Append(MakeImage<FloatImage>(NX, NY, NZ, [](const Index & i) { return InClass0(i) ? 1.0 : 0.0; }));
  probs.Append(MakeImage<FloatImage>(NX, NY, NZ, [](const Index & i) { return InClass0(i) ? 0.0 : 1.0; }));
  return probs;
}

ImageList
EmptyOutputs(unsigned int n)
{
  ImageList outputs;
  for (unsigned int i = 0; i < n; ++i)
  {
    outputs.Append(FloatImage::New());
  }
  return outputs;
}

Corrector::Pointer
MakeCorrector(int degree, ByteImage * mask, const ImageList & probs)
{
  auto corrector = Corrector::New();
  corrector->SetMaxDegree(degree);
  corrector->SetSampleSpacing(1.0);
  corrector->SetWorkingSpacing(1.0);
  corrector->SetMask(mask);
  corrector->SetProbabilities(probs);
  return corrector;
}

// Relative spread (max - min) / mean of the image over one class.
double
ClassSpread(FloatImage * image, bool class0, std::function<bool(const Index &)> where = nullptr)
{
  double lo = 1e300, hi = -1e300, sum = 0.0;
  int    count = 0;
  itk::ImageRegionIteratorWithIndex<FloatImage> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (InClass0(it.GetIndex()) != class0 || (where && !where(it.GetIndex())))
    {
      continue;
    }
    lo = std::min<double>(lo, it.Get());
    hi = std::max<double>(hi, it.Get());
    sum += it.Get();
    ++count;
  }
  return (hi - lo) / (sum / count);
}

double
ClassMean(FloatImage * image, bool class0)
{
  double sum = 0.0;
  int    count = 0;
  itk::ImageRegionIteratorWithIndex<FloatImage> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (InClass0(it.GetIndex()) == class0)
    {
      sum += it.Get();
      ++count;
    }
  }
  return sum / count;
}

bool
AllFinite(FloatImage * image)
{
  const float * p = image->GetBufferPointer();
  return std::all_of(p, p + image->GetBufferedRegion().GetNumberOfPixels(), [](float v) { return std::isfinite(v); });
}

} // namespace

TEST(LLSBiasCorrector, RecoversSmoothFieldInTwoChannels)
{
  auto      mask = MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
  ImageList inputs;
  inputs.Append(BiasedImage(100.0, 300.0, [](const Index & i) {
    return 0.8 * (i[0] - 10.0) - 0.05 * (i[1] - 9.0) * (i[1] - 9.0) + 0.1 * (i[0] - 10.0) * (i[2] - 6.0);
  }));
  inputs.Append(BiasedImage(400.0, 150.0, [](const Index & i) { return -1.2 * (i[1] - 9.0) + 0.07 * i[2] * i[2]; }));
  ASSERT_GT(ClassSpread(inputs[0], true), 0.2);
  ASSERT_GT(ClassSpread(inputs[1], false), 0.2);

  auto      corrector = MakeCorrector(2, mask, Probabilities());
  ImageList outputs = EmptyOutputs(2);
  corrector->CorrectImages(inputs, outputs, true);

  for (unsigned int a = 0; a < 2; ++a)
  {
    SCOPED_TRACE(a);
    ASSERT_EQ(outputs[a]->GetLargestPossibleRegion(), inputs[a]->GetLargestPossibleRegion());
    EXPECT_LT(ClassSpread(outputs[a], true), 2e-3);
    EXPECT_LT(ClassSpread(outputs[a], false), 2e-3);
    // The reference class (0) keeps its mean intensity.
    EXPECT_NEAR(ClassMean(outputs[a], true), ClassMean(inputs[a], true), 1e-4 * ClassMean(inputs[a], true));
  }
}

TEST(LLSBiasCorrector, DegreeZeroIsAConstantBias)
{
  // A constant log bias maps I to s ((1 + I) k - 1): an affine function of
  // the input, whatever the position.
  auto      mask = MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
  ImageList inputs;
  inputs.Append(BiasedImage(100.0, 300.0, [](const Index & i) { return 2.0 * i[0]; }));
  auto      corrector = MakeCorrector(0, mask, Probabilities());
  ImageList outputs = EmptyOutputs(1);
  corrector->CorrectImages(inputs, outputs, true);

  const float *     in = inputs[0]->GetBufferPointer();
  const float *     out = outputs[0]->GetBufferPointer();
  const std::size_t n = NX * NY * NZ;
  const std::size_t lo = std::min_element(in, in + n) - in;
  const std::size_t hi = std::max_element(in, in + n) - in;
  const double      slope = (out[hi] - out[lo]) / static_cast<double>(in[hi] - in[lo]);
  EXPECT_GT(slope, 0.0);
  for (std::size_t k = 0; k < n; ++k)
  {
    ASSERT_NEAR(out[k], out[lo] + slope * (in[k] - in[lo]), 1e-3 * std::fabs(out[k])) << k;
  }
  // Still position-dependent, as the input was.
  EXPECT_GT(ClassSpread(outputs[0], true), 0.2);
}

TEST(LLSBiasCorrector, WorkingGridLeavesOtherVoxelsZero)
{
  auto      mask = MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
  ImageList inputs;
  inputs.Append(BiasedImage(100.0, 300.0, [](const Index & i) { return 0.5 * i[1]; }));
  auto corrector = MakeCorrector(1, mask, Probabilities());
  corrector->SetWorkingSpacing(2.0);
  ImageList outputs = EmptyOutputs(1);
  corrector->CorrectImages(inputs, outputs, false);

  itk::ImageRegionIteratorWithIndex<FloatImage> it(outputs[0], outputs[0]->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    const Index & i = it.GetIndex();
    if (i[0] % 2 || i[1] % 2 || i[2] % 2)
    {
      ASSERT_EQ(it.Get(), 0.0f) << i;
    }
    else
    {
      ASSERT_GT(it.Get(), 50.0f) << i;
    }
  }
}

// With the caller's promise that the outputs hold 0 off the working grid, a
// second correction there leaves those voxels as they are and writes the grid
// voxels as before; without it, or when the output gets a new buffer, they
// are cleared.
TEST(LLSBiasCorrector, OutputsZeroOffGridSkipsOnlyTheClearing)
{
  auto      mask = MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
  ImageList inputs;
  inputs.Append(BiasedImage(100.0, 300.0, [](const Index & i) { return 0.5 * i[1]; }));
  auto corrector = MakeCorrector(1, mask, Probabilities());
  corrector->SetWorkingSpacing(2.0);
  ImageList reference = EmptyOutputs(1);
  corrector->CorrectImages(inputs, reference, false);
  const long    numVoxels = NX * NY * NZ;
  const float * want = reference[0]->GetBufferPointer();

  for (const bool promise : { false, true })
  {
    SCOPED_TRACE(promise);
    // A buffer already there, off-grid voxels marked: cleared only without
    // the promise.
    ImageList outputs;
    outputs.Append(MakeConstantImage<FloatImage>(NX, NY, NZ, 7.0f));
    corrector->SetOutputsZeroOffGrid(promise);
    corrector->CorrectImages(inputs, outputs, false);
    const float * got = outputs[0]->GetBufferPointer();
    long          kept = 0, wrong = 0;
    for (long k = 0; k < numVoxels; ++k)
    {
      const long x = k % NX, y = k / NX % NY, z = k / (NX * NY);
      const bool onGrid = x % 2 == 0 && y % 2 == 0 && z % 2 == 0;
      if (!onGrid && promise)
        kept += got[k] == 7.0f;
      else
        wrong += std::memcmp(&got[k], &want[k], sizeof(float)) != 0;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(kept, promise ? numVoxels - (NX + 1) / 2 * ((NY + 1) / 2) * ((NZ + 1) / 2) : 0);

    // A new buffer holds nothing known: cleared even with the promise.
    ImageList fresh = EmptyOutputs(1);
    corrector->CorrectImages(inputs, fresh, false);
    EXPECT_EQ(std::memcmp(fresh[0]->GetBufferPointer(), want, numVoxels * sizeof(float)), 0);
  }
  corrector->SetOutputsZeroOffGrid(false);
}

TEST(LLSBiasCorrector, BiasOutsideMaskLimitedToInMaskRange)
{
  // One class, bias rising along x, mask on x < 10. Outside the mask the
  // applied bias stays at its in-mask maximum, so the corrected intensity
  // there is an affine function of the input instead of flat.
  auto      mask = MakeImage<ByteImage>(NX, NY, NZ, [](const Index & i) { return i[0] < 10 ? 1 : 0; });
  ImageList inputs;
  inputs.Append(MakeImage<FloatImage>(NX, NY, NZ, [](const Index & i) { return 201.0 * std::exp(0.03 * i[0]) - 1.0; }));
  ImageList probs;
  probs.Append(MakeConstantImage<FloatImage>(NX, NY, NZ, 1.0f));
  auto      corrector = MakeCorrector(1, mask, probs);
  ImageList outputs = EmptyOutputs(1);
  corrector->CorrectImages(inputs, outputs, true);

  EXPECT_LT(ClassSpread(outputs[0], false, [](const Index & i) { return i[0] < 10; }) +
              ClassSpread(outputs[0], true, [](const Index & i) { return i[0] < 10; }),
            1e-4);
  const Index first = { { 10, 4, 4 } };
  const Index second = { { 11, 4, 4 } };
  const double slope = (outputs[0]->GetPixel(second) - outputs[0]->GetPixel(first)) /
                       static_cast<double>(inputs[0]->GetPixel(second) - inputs[0]->GetPixel(first));
  EXPECT_GT(slope, 0.5);
  for (int x = 12; x < static_cast<int>(NX); ++x)
  {
    const Index  i = { { x, 4, 4 } };
    const double expected =
      outputs[0]->GetPixel(first) + slope * (inputs[0]->GetPixel(i) - inputs[0]->GetPixel(first));
    EXPECT_NEAR(outputs[0]->GetPixel(i), expected, 1e-3 * expected) << x;
  }
}

TEST(LLSBiasCorrector, MaskInOneSliceAndIntensitiesBelowMinusOne)
{
  // A mask in slice z = 3 only: the fit determines the x-y terms and keeps
  // the bias constant along z.
  auto      mask = MakeImage<ByteImage>(NX, NY, NZ, [](const Index & i) { return i[2] == 3 ? 1 : 0; });
  ImageList inputs;
  inputs.Append(BiasedImage(100.0, 300.0, [](const Index & i) { return 0.9 * i[0] - 0.04 * i[1] * i[1]; }));
  auto      corrector = MakeCorrector(2, mask, Probabilities());
  ImageList outputs = EmptyOutputs(1);
  corrector->CorrectImages(inputs, outputs, true);
  ASSERT_TRUE(AllFinite(outputs[0]));
  for (bool c : { true, false })
  {
    EXPECT_LT(ClassSpread(outputs[0], c, [](const Index & i) { return i[2] == 3; }), 2e-3);
    EXPECT_LT(ClassSpread(outputs[0], c, [](const Index & i) { return i[2] == 9; }), 2e-3);
  }

  // Intensities of -1 and below inside the mask, in voxels without class
  // probability: they give finite outputs and leave the fit of the others
  // intact.
  auto full = MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
  auto bad = [](const Index & i) { return i[0] == 3 || i[0] == 7; };
  auto biased = BiasedImage(100.0, 300.0, [](const Index & i) { return 0.9 * i[0] - 0.04 * i[1] * i[1]; });
  inputs[0] = MakeImage<FloatImage>(NX, NY, NZ, [&](const Index & i) {
    return i[0] == 3 ? -1.0 : i[0] == 7 ? -50.0 : biased->GetPixel(i);
  });
  ImageList probs = Probabilities();
  for (unsigned int j = 0; j < 2; ++j)
  {
    probs[j] = MakeImage<FloatImage>(NX, NY, NZ, [&](const Index & i) { return bad(i) ? 0.0 : probs[j]->GetPixel(i); });
  }
  corrector = MakeCorrector(2, full, probs);
  corrector->CorrectImages(inputs, outputs, true);
  EXPECT_TRUE(AllFinite(outputs[0]));
  for (bool c : { true, false })
  {
    EXPECT_LT(ClassSpread(outputs[0], c, [&](const Index & i) { return !bad(i); }), 2e-3);
  }
}

TEST(LLSBiasCorrector, Errors)
{
  auto      full = MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
  // 34 sample voxels: one short of the 35 terms of degree 4, enough for 3.
  auto      small = MakeImage<ByteImage>(NX, NY, NZ, [](const Index & i) {
    return i[2] == 0 && i[1] < 2 && i[0] < 17 ? 1 : 0;
  });
  ImageList inputs;
  inputs.Append(MakeConstantImage<FloatImage>(NX, NY, NZ, 100.0f));
  const ImageList probs = Probabilities();

  struct Case
  {
    const char *                                  message;
    std::function<void(Corrector *, ImageList &)> call;
  };
  const Case cases[] = {
    { "Number of unknowns exceed number of equations",
      [&](Corrector * c, ImageList &) {
        c->SetMaxDegree(4);
        c->SetMask(small);
      } },
    { "Number of unknowns exceed number of equations",
      [&](Corrector * c, ImageList &) {
        c->SetMaxDegree(3);
        c->SetMask(small);
        c->SetMaxDegree(4);
      } },
    { "Need one or more probabilities", [&](Corrector * c, ImageList &) { c->SetProbabilities(ImageList()); } },
    { "One of input probabilities not initialized",
      [&](Corrector * c, ImageList &) {
        ImageList withNull = probs;
        withNull.Append(nullptr);
        c->SetProbabilities(withNull);
      } },
    { "Number of output images != input images",
      [&](Corrector * c, ImageList &) {
        ImageList outputs = EmptyOutputs(2);
        c->CorrectImages(inputs, outputs, true);
      } },
    { "No input image specified",
      [&](Corrector * c, ImageList & outputs) {
        ImageList none;
        outputs.Clear();
        c->SetMask(full);
        c->SetProbabilities(probs);
        c->CorrectImages(none, outputs, true);
      } },
    { "Must have one or more class probabilities",
      [&](Corrector * c, ImageList & outputs) {
        c->SetMask(full);
        c->CorrectImages(inputs, outputs, true);
      } },
    { "Image sizes do not match",
      [&](Corrector * c, ImageList & outputs) {
        ImageList two = inputs;
        two.Append(MakeConstantImage<FloatImage>(NX, NY, NZ + 1, 1.0f));
        outputs.Append(FloatImage::New());
        c->SetMask(full);
        c->SetProbabilities(probs);
        c->CorrectImages(two, outputs, true);
      } },
    { "Image data and probabilities 3D size mismatch",
      [&](Corrector * c, ImageList & outputs) {
        ImageList other;
        other.Append(MakeConstantImage<FloatImage>(NX + 1, NY, NZ, 1.0f));
        c->SetMask(full);
        c->SetProbabilities(other);
        c->CorrectImages(inputs, outputs, true);
      } },
    { "Polynomial degree must be zero or more", [&](Corrector * c, ImageList &) { c->SetMaxDegree(-1); } },
    { "Reference class index 2 is out of range for 2 probabilities",
      [&](Corrector * c, ImageList & outputs) {
        c->SetMask(full);
        c->SetProbabilities(probs);
        c->SetReferenceClassIndex(2);
        c->CorrectImages(inputs, outputs, true);
      } },
    { "No mask specified: call SetMask before CorrectImages",
      [&](Corrector * c, ImageList & outputs) {
        c->SetProbabilities(probs);
        c->CorrectImages(inputs, outputs, true);
      } },
  };
  for (const Case & test : cases)
  {
    SCOPED_TRACE(test.message);
    auto corrector = Corrector::New();
    corrector->SetSampleSpacing(1.0);
    EXPECT_STREQ(corrector->GetNameOfClass(), "Object");
    ImageList outputs = EmptyOutputs(1);
    try
    {
      test.call(corrector, outputs);
      ADD_FAILURE() << "no exception";
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string description = e.GetDescription();
      EXPECT_EQ(description.rfind("itk::ERROR: Object(", 0), 0U) << description;
      EXPECT_NE(description.find(std::string("): ") + test.message), std::string::npos) << description;
    }
  }

  // A failed degree change keeps the earlier degree, and a working basis.
  auto corrector = MakeCorrector(3, small, probs);
  EXPECT_THROW(corrector->SetMaxDegree(4), itk::ExceptionObject);
  EXPECT_EQ(corrector->GetMaxDegree(), 3);
  ImageList outputs = EmptyOutputs(1);
  corrector->CorrectImages(inputs, outputs, true);
  EXPECT_TRUE(AllFinite(outputs[0]));
}

namespace
{

// Two channels with different smooth fields and soft class memberships, so
// that every part of the fit carries weight.
ImageList
TwoBiasedChannels()
{
  ImageList inputs;
  inputs.Append(BiasedImage(100.0, 300.0, [](const Index & i) {
    return 0.8 * (i[0] - 10.0) - 0.05 * (i[1] - 9.0) * (i[1] - 9.0) + 0.1 * (i[0] - 10.0) * (i[2] - 6.0);
  }));
  inputs.Append(BiasedImage(400.0, 150.0, [](const Index & i) { return -1.2 * (i[1] - 9.0) + 0.07 * i[2] * i[2]; }));
  return inputs;
}

ImageList
SoftProbabilities()
{
  ImageList probs;
  probs.Append(MakeImage<FloatImage>(NX, NY, NZ, [](const Index & i) {
    return InClass0(i) ? 0.8 + 0.01 * i[0] : 0.1 + 0.005 * i[1];
  }));
  probs.Append(MakeImage<FloatImage>(NX, NY, NZ, [](const Index & i) {
    return InClass0(i) ? 0.15 - 0.005 * i[2] : 0.85 - 0.01 * i[0];
  }));
  return probs;
}

void
ExpectSameBuffers(const ImageList & a, const ImageList & b)
{
  ASSERT_EQ(a.GetSize(), b.GetSize());
  for (unsigned int c = 0; c < a.GetSize(); ++c)
  {
    SCOPED_TRACE(c);
    const float *     pa = a[c]->GetBufferPointer();
    const float *     pb = b[c]->GetBufferPointer();
    const std::size_t n = a[c]->GetBufferedRegion().GetNumberOfPixels();
    ASSERT_EQ(n, b[c]->GetBufferedRegion().GetNumberOfPixels());
    std::size_t differing = 0;
    for (std::size_t k = 0; k < n; ++k)
    {
      differing += std::memcmp(pa + k, pb + k, sizeof(float)) != 0;
    }
    EXPECT_EQ(differing, 0U);
  }
}

// Outputs of one correction, and its coefficients: these show a change in
// the last bits of the fit that the float outputs may round away.
struct Correction
{
  ImageList             outputs;
  Corrector::MatrixType coefficients;
};

Correction
CorrectWith(Corrector * corrector, ImageList & inputs, bool fullRes)
{
  Correction result;
  result.outputs = EmptyOutputs(inputs.GetSize());
  corrector->CorrectImages(inputs, result.outputs, fullRes);
  result.coefficients = corrector->GetCoefficients();
  return result;
}

void
ExpectSame(const Correction & a, const Correction & b)
{
  ASSERT_EQ(a.coefficients.rows(), b.coefficients.rows());
  ASSERT_EQ(a.coefficients.columns(), b.coefficients.columns());
  EXPECT_EQ(std::memcmp(a.coefficients.data_block(), b.coefficients.data_block(),
                        a.coefficients.size() * sizeof(double)),
            0)
    << a.coefficients << "\n" << b.coefficients;
  ExpectSameBuffers(a.outputs, b.outputs);
}

} // namespace

TEST(LLSBiasCorrector, ReusedCorrectorGivesTheResultsOfAFreshOne)
{
  // One corrector goes through changes of mask, degree and resolution as
  // the classifier's does; after each, its output must be bit for bit that
  // of a corrector made for that step alone. A kept basis that is stale
  // (other sample voxels, another degree, a mask changed in place) shows.
  auto      full = MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
  auto      half = MakeImage<ByteImage>(NX, NY, NZ, [](const Index & i) { return i[0] < 13 ? 1 : 0; });
  // As many sample voxels as half, one of them elsewhere.
  auto      moved = MakeImage<ByteImage>(NX, NY, NZ, [](const Index & i) {
    const bool corner = i[0] == 0 && i[1] == 0 && i[2] == 0;
    const bool added = i[0] == 14 && i[1] == 0 && i[2] == 0;
    return (i[0] < 13 && !corner) || added ? 1 : 0;
  });
  auto      slice = MakeImage<ByteImage>(NX, NY, NZ, [](const Index & i) { return i[2] == 4 ? 1 : 0; });
  auto      changing = MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
  ImageList inputs = TwoBiasedChannels();
  ImageList probs = SoftProbabilities();

  struct Step
  {
    const char * name;
    ByteImage *  mask;
    int          degree;
    bool         fullRes;
  };
  const Step steps[] = {
    { "first", changing, 2, false },       { "same again", changing, 2, false }, { "full resolution", changing, 2, true },
    { "other mask", half, 2, false },      { "degree up", half, 3, false },      { "moved voxel", moved, 3, false }  ,
    { "back to full", full, 3, false },    { "one slice", slice, 2, true },      { "full again", full, 2, false },
  };
  auto reused = Corrector::New();
  reused->SetSampleSpacing(2.0);
  reused->SetWorkingSpacing(1.0);
  for (const Step & step : steps)
  {
    SCOPED_TRACE(step.name);
    reused->SetMask(nullptr);
    reused->SetMaxDegree(step.degree);
    reused->SetMask(step.mask);
    reused->SetProbabilities(probs);
    const Correction kept = CorrectWith(reused, inputs, step.fullRes);

    auto fresh = MakeCorrector(step.degree, step.mask, probs);
    fresh->SetSampleSpacing(2.0);
    ExpectSame(kept, CorrectWith(fresh, inputs, step.fullRes));
  }

  // The same mask object, changed in place, set again.
  unsigned char * m = changing->GetBufferPointer();
  for (std::size_t k = 0; k < NX * NY * NZ; k += 3)
  {
    m[k] = 0;
  }
  reused->SetMaxDegree(2);
  reused->SetMask(changing);
  const Correction kept = CorrectWith(reused, inputs, false);
  auto            fresh = MakeCorrector(2, changing, probs);
  fresh->SetSampleSpacing(2.0);
  ExpectSame(kept, CorrectWith(fresh, inputs, false));
}

TEST(LLSBiasCorrector, PlainAndWideVectorCodeGiveTheSameOutput)
{
  // Where the CPU has AVX the normal equations are built with 4-wide
  // vectors, elsewhere with pairs: both must give the same bits. Degree 4
  // with one channel and degree 3 with two cover whole vectors and tails.
  auto      mask = MakeConstantImage<ByteImage>(NX, NY, NZ, 1);
  ImageList probs = SoftProbabilities();
  for (int degree : { 3, 4 })
  {
    SCOPED_TRACE(degree);
    ImageList both = TwoBiasedChannels();
    ImageList inputs;
    inputs.Append(both[0]);
    if (degree == 3)
    {
      inputs.Append(both[1]);
    }
    Correction results[2];
    for (bool plain : { false, true })
    {
      lls_bias_detail::PlainKernelsOnly() = plain;
      auto corrector = MakeCorrector(degree, mask, probs);
      results[plain] = CorrectWith(corrector, inputs, false);
    }
    lls_bias_detail::PlainKernelsOnly() = false;
    ExpectSame(results[0], results[1]);
  }
}

TEST(LLSBiasCorrector, SameOutputForAnyThreadCount)
{
  // One channel at 8 threads also shares the normal equations out in
  // column bands, which fewer threads or two channels do not.
  auto       mask = MakeImage<ByteImage>(NX, NY, NZ, [](const Index & i) { return i[1] > 1 ? 1 : 0; });
  ImageList  both = TwoBiasedChannels();
  ImageList  first;
  first.Append(both[0]);
  ImageList  probs = SoftProbabilities();
  const auto saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (int run = 0; run < 4; ++run)
  {
    const bool        fullRes = run % 2 == 1;
    ImageList &       inputs = run < 2 ? both : first;
    SCOPED_TRACE(fullRes);
    SCOPED_TRACE(inputs.GetSize());
    Correction reference;
    for (unsigned int threads : { 1U, 3U, 8U })
    {
      SCOPED_TRACE(threads);
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
      auto corrector = MakeCorrector(4, mask, probs);
      corrector->SetWorkingSpacing(2.0);
      const Correction correction = CorrectWith(corrector, inputs, fullRes);
      if (threads == 1)
      {
        reference = correction;
      }
      else
      {
        ExpectSame(reference, correction);
      }
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}

TEST(HouseholderR, SameBitsAsTheToolkitQRForAnyThreadCount)
{
  // Random and polynomial (badly conditioned, as the bias basis is)
  // columns; a zero column; a square and a wide matrix, where the last
  // reflection is left out; tall ones large enough to be shared out.
  struct Case
  {
    const char * name;
    unsigned int rows, columns;
    bool         polynomial;
    int          zeroColumn;
  };
  const Case cases[] = {
    { "tall random", 3000, 35, false, -1 },
    { "tall polynomial", 20000, 15, true, -1 },
    { "zero column", 5000, 6, false, 2 },
    { "square", 5, 5, false, -1 },
    { "wide", 4, 6, false, -1 },
  };
  const auto saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    std::mt19937                           generator(12345);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    vnl_matrix<double>                     A(c.rows, c.columns);
    for (unsigned int r = 0; r < c.rows; ++r)
    {
      const double v = uniform(generator);
      for (unsigned int j = 0; j < c.columns; ++j)
      {
        A(r, j) = c.polynomial ? std::pow(v, static_cast<double>(j)) : uniform(generator);
        if (static_cast<int>(j) == c.zeroColumn)
        {
          A(r, j) = 0.0;
        }
      }
    }
    const vnl_matrix<double> full = vnl_qr<double>(A).R();
    for (unsigned int threads : { 1U, 4U })
    {
      SCOPED_TRACE(threads);
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
      auto                     threader = itk::MultiThreaderBase::New();
      const vnl_matrix<double> R = HouseholderR(A, threader);
      ASSERT_EQ(R.rows(), c.columns);
      ASSERT_EQ(R.columns(), c.columns);
      unsigned int differing = 0;
      for (unsigned int i = 0; i < c.columns; ++i)
      {
        for (unsigned int j = 0; j < c.columns; ++j)
        {
          const double expected = i < full.rows() ? full(i, j) : 0.0;
          differing += std::memcmp(&expected, &R(i, j), sizeof(double)) != 0;
        }
      }
      EXPECT_EQ(differing, 0U);
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}
