#include "NegativeHCImageMatchMetric.h"

#include "ChainedAffineTransform3D.h"

#include "TestImages.h"

#include "itkOutputWindow.h"
#include "itkTranslationTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

using quenra_test::FloatImage;
using Metric = NegativeHCImageMatchMetric;

// Two smooth blobs on a dim background.
double
Blobs(double x, double y, double z)
{
  const double a = (x - 9) * (x - 9) + (y - 11) * (y - 11) + (z - 10) * (z - 10);
  const double b = (x - 16) * (x - 16) + (y - 14) * (y - 14) + (z - 13) * (z - 13);
  return 100.0 + 400.0 * std::exp(-a / 32.0) + 250.0 * std::exp(-b / 18.0);
}

FloatImage::Pointer
BlobImage(bool invertedContrast, unsigned int n = 24)
{
  return quenra_test::MakeImage<FloatImage>(n, n, n, [=](const FloatImage::IndexType & i) {
    const double v = Blobs(i[0], i[1], i[2]);
    return invertedContrast ? 800.0 - 1.5 * v : v;
  });
}

ChainedAffineTransform3D::ParametersType
Shifted(double tx, double ty = 0.0, double tz = 0.0)
{
  ChainedAffineTransform3D::ParametersType p(12);
  p.Fill(0.0);
  p[0] = tx;
  p[1] = ty;
  p[2] = tz;
  p[6] = p[7] = p[8] = 1.0;
  return p;
}

Metric::Pointer
MakeMetric(FloatImage * fixed, FloatImage * moving, itk::Transform<double, 3, 3> * transform, unsigned int bins,
           double sampleSpacing, bool jitter = false)
{
  auto metric = Metric::New();
  metric->SetJitterSamples(jitter);
  metric->SetNumberOfBins(bins);
  metric->SetSampleSpacing(sampleSpacing);
  metric->SetFixedImage(fixed);
  metric->SetMovingImage(moving);
  metric->SetTransform(transform);
  return metric;
}

// The value as defined for samples on the voxel centres (no jitter), computed point by point with the toolkit's own
// index and point conversions: each corner weight rounded to a multiple of
// 2^-32 and summed exactly, the histogram normalised by its total.
double
ReferenceValue(const Metric * metric, const itk::Transform<double, 3, 3> * transform)
{
  const Metric::BinImageType * fixedBins = metric->GetFixedBinImage();
  const Metric::BinImageType * movingBins = metric->GetMovingBinImage();
  const unsigned int           B = metric->GetNumberOfBins();
  const int *                  steps = metric->GetSampleSteps();
  const auto                   fixedRegion = fixedBins->GetBufferedRegion();
  const auto                   movingRegion = movingBins->GetBufferedRegion();
  std::vector<uint64_t>        counts(B * B, 0);
  Metric::BinImageType::IndexType index;
  for (long k = 0; k < static_cast<long>(fixedRegion.GetSize(2)); k += steps[2])
  {
    for (long j = 0; j < static_cast<long>(fixedRegion.GetSize(1)); j += steps[1])
    {
      for (long i = 0; i < static_cast<long>(fixedRegion.GetSize(0)); i += steps[0])
      {
        index[0] = fixedRegion.GetIndex(0) + i;
        index[1] = fixedRegion.GetIndex(1) + j;
        index[2] = fixedRegion.GetIndex(2) + k;
        const unsigned int             f = fixedBins->GetPixel(index);
        Metric::BinImageType::PointType point;
        fixedBins->TransformIndexToPhysicalPoint(index, point);
        const auto c = movingBins->TransformPhysicalPointToContinuousIndex<double>(transform->TransformPoint(point));
        long       base[3];
        double     frac[3];
        for (unsigned int d = 0; d < 3; ++d)
        {
          base[d] = static_cast<long>(std::floor(c[d]));
          frac[d] = c[d] - base[d];
        }
        for (int dz = 0; dz < 2; ++dz)
        {
          for (int dy = 0; dy < 2; ++dy)
          {
            for (int dx = 0; dx < 2; ++dx)
            {
              const int off[3] = { dx, dy, dz };
              double    w = 1.0;
              for (unsigned int d = 0; d < 3; ++d)
              {
                index[d] = base[d] + off[d];
                w *= off[d] ? frac[d] : 1.0 - frac[d];
              }
              if (movingRegion.IsInside(index))
              {
                counts[f * B + movingBins->GetPixel(index)] += static_cast<uint64_t>(std::floor(w * 4294967296.0 + 0.5));
              }
            }
          }
        }
      }
    }
  }
  uint64_t total = 0;
  for (uint64_t v : counts)
  {
    total += v;
  }
  const double        sum = static_cast<double>(total);
  std::vector<double> h(counts.begin(), counts.end());
  std::vector<double> pF(B, 0.0);
  std::vector<double> pM(B, 0.0);
  for (unsigned int i = 0; i < B; ++i)
  {
    for (unsigned int j = 0; j < B; ++j)
    {
      if (sum != 0.0)
      {
        h[i * B + j] /= sum;
      }
      pF[i] += h[i * B + j];
      pM[j] += h[i * B + j];
    }
  }
  const double alpha = metric->GetAlpha();
  double       S = 0.0;
  for (unsigned int i = 0; i < B; ++i)
  {
    for (unsigned int j = 0; j < B; ++j)
    {
      if (h[i * B + j] > 0.0 && pF[i] * pM[j] > 0.0)
      {
        S += std::pow(h[i * B + j], alpha) / std::pow(pF[i] * pM[j], alpha - 1.0);
      }
    }
  }
  return -S / (alpha * (alpha - 1.0));
}

// Collects the toolkit's warnings while alive.
class CapturedWarnings : public itk::OutputWindow
{
public:
  using Self = CapturedWarnings;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  void DisplayText(const char * text) override { m_Text += text; }
  std::string m_Text;
};

} // namespace

TEST(NegativeHCImageMatchMetric, LowestAtTrueAlignment)
{
  for (const bool jitter : { false, true })
  {
  SCOPED_TRACE(jitter ? "jittered samples" : "samples on voxel centres");
  FloatImage::Pointer fixed = BlobImage(false);
  FloatImage::Pointer moving = BlobImage(true);
  auto                transform = ChainedAffineTransform3D::New();
  Metric::Pointer     metric = MakeMetric(fixed, moving, transform, 64, 2.0, jitter);

  const double aligned = metric->GetValue(Shifted(0));
  EXPECT_LT(aligned, -1.0);
  for (double shift : { -3.0, -1.0, 1.0, 3.0 })
  {
    EXPECT_GT(metric->GetValue(Shifted(shift)), aligned) << "shift x " << shift;
    EXPECT_GT(metric->GetValue(Shifted(0, shift, 0)), aligned) << "shift y " << shift;
  }
  EXPECT_GT(metric->GetValue(Shifted(3)), metric->GetValue(Shifted(1)));
  }
}

// A moving image on the fixed grid, its content shifted by 1.5 voxels along
// x. With samples on the voxel centres the histogram is sharpest at whole-voxel
// shifts, where every sample falls onto a moving voxel centre; jittered
// samples have no such poses, and the lowest value lies at the true shift.
// Jittered values are repeatable: a second metric gives the same ones.
TEST(NegativeHCImageMatchMetric, JitteredSamplesFindTheShiftOnTheSameGrid)
{
  FloatImage::Pointer fixed = BlobImage(false);
  FloatImage::Pointer moving = quenra_test::MakeImage<FloatImage>(24, 24, 24, [](const FloatImage::IndexType & i) {
    return 800.0 - 1.5 * Blobs(i[0] - 1.5, i[1], i[2]);
  });
  auto            transform = ChainedAffineTransform3D::New();
  Metric::Pointer metric = MakeMetric(fixed, moving, transform, 64, 2.0, true);
  Metric::Pointer again = MakeMetric(fixed, moving, transform, 64, 2.0, true);
  double          lowest = 0.0;
  double          best = -1.0;
  for (double shift = 0.0; shift <= 3.0; shift += 0.25)
  {
    const double value = metric->GetValue(Shifted(shift));
    EXPECT_EQ(again->GetValue(Shifted(shift)), value) << "shift " << shift;
    if (best < 0.0 || value < lowest)
    {
      lowest = value;
      best = shift;
    }
  }
  EXPECT_NEAR(best, 1.5, 0.25);
}

TEST(NegativeHCImageMatchMetric, MatchesPointByPointDefinition)
{
  {
    // Plain grids and a shift whose mapped positions are exact: the value is
    // the same to the last bit.
    FloatImage::Pointer fixed = BlobImage(false, 16);
    FloatImage::Pointer moving = BlobImage(true, 18);
    auto                transform = ChainedAffineTransform3D::New();
    Metric::Pointer     metric = MakeMetric(fixed, moving, transform, 40, 1.0);
    const double        value = metric->GetValue(Shifted(0.5, -1.25, 2.0));
    EXPECT_EQ(value, ReferenceValue(metric, transform));
  }

  // Fixed and moving grids with their own spacing, origin, direction and
  // buffer start; a transform with rotation, scaling and skew.
  FloatImage::Pointer fixed = BlobImage(false, 20);
  FloatImage::Pointer moving = BlobImage(true, 22);
  FloatImage::SpacingType fixedSpacing;
  fixedSpacing[0] = 1.2;
  fixedSpacing[1] = 0.9;
  fixedSpacing[2] = 1.5;
  fixed->SetSpacing(fixedSpacing);
  FloatImage::PointType origin;
  origin[0] = -3.0;
  origin[1] = 2.0;
  origin[2] = 1.5;
  fixed->SetOrigin(origin);
  FloatImage::DirectionType direction;
  direction.Fill(0.0);
  direction[0][1] = 1.0;
  direction[1][0] = -1.0;
  direction[2][2] = 1.0;
  fixed->SetDirection(direction);
  FloatImage::RegionType region = moving->GetBufferedRegion();
  FloatImage::IndexType  start = { { 2, -1, 3 } };
  region.SetIndex(start);
  moving->SetRegions(region); // same buffer, shifted index range
  origin[0] = 4.0;
  moving->SetOrigin(origin);

  auto transform = ChainedAffineTransform3D::New();
  transform->SetSourceCenter(5, -8, 14);
  transform->SetTargetCenter(12, 6, 10);
  ChainedAffineTransform3D::ParametersType p = Shifted(1.3, -0.7, 2.1);
  p[3] = 0.1;
  p[4] = -0.15;
  p[5] = 0.2;
  p[6] = 1.1;
  p[8] = 0.95;
  p[9] = 0.04;
  p[11] = -0.03;
  Metric::Pointer metric = MakeMetric(fixed, moving, transform, 50, 1.0);
  const double    value = metric->GetValue(p);
  const double    reference = ReferenceValue(metric, transform);
  EXPECT_NEAR(value, reference, 1e-9 * std::fabs(reference));
  EXPECT_LT(value, 0.0);

  // A transform outside the matrix-offset family goes point by point and
  // gives the reference value exactly.
  using TranslationType = itk::TranslationTransform<double, 3>;
  auto                     translation = TranslationType::New();
  TranslationType::ParametersType shift(3);
  shift[0] = 6.4;
  shift[1] = -1.7;
  shift[2] = 8.25;
  Metric::Pointer shiftedMetric = MakeMetric(fixed, moving, translation, 50, 2.0);
  const double    shiftedValue = shiftedMetric->GetValue(shift); // sets the transform first
  EXPECT_EQ(shiftedValue, ReferenceValue(shiftedMetric, translation));

  // The same shift through the chained transform takes the composed path.
  auto chained = ChainedAffineTransform3D::New();
  Metric::Pointer chainedMetric = MakeMetric(fixed, moving, chained, 50, 2.0);
  EXPECT_NEAR(chainedMetric->GetValue(Shifted(6.4, -1.7, 8.25)), shiftedValue, 1e-12);
}

TEST(NegativeHCImageMatchMetric, SamplesOutsideAddNothing)
{
  FloatImage::Pointer fixed = BlobImage(false, 12);
  FloatImage::Pointer moving = BlobImage(true, 12);
  auto                transform = ChainedAffineTransform3D::New();
  Metric::Pointer     metric = MakeMetric(fixed, moving, transform, 16, 1.0);
  EXPECT_EQ(metric->GetValue(Shifted(500, 0, 0)), 0.0);
  EXPECT_EQ(metric->GetValue(Shifted(0, -12.5, 0)), 0.0);
  for (unsigned int f = 0; f < 16; ++f)
  {
    for (unsigned int m = 0; m < 16; ++m)
    {
      ASSERT_EQ(metric->GetJointHistogramValue(f, m), 0.0);
    }
  }
  EXPECT_EQ(metric->GetValue(ChainedAffineTransform3D::ParametersType(Shifted(std::nan(""), 0, 0))), 0.0);

  // Fixed voxels 0 and 1 (bins 0 and 1) map to moving x = -0.25 and 0.75
  // of a two-voxel moving image (bins 0 and 1). Voxel 0 reaches only moving
  // voxel 0, with weight 0.75; voxel 1 splits 0.25 / 0.75.
  FloatImage::Pointer twoFixed =
    quenra_test::MakeImage<FloatImage>(2, 1, 1, [](const FloatImage::IndexType & i) { return i[0]; });
  FloatImage::Pointer twoMoving =
    quenra_test::MakeImage<FloatImage>(2, 1, 1, [](const FloatImage::IndexType & i) { return 10 * i[0]; });
  Metric::Pointer small = MakeMetric(twoFixed, twoMoving, transform, 2, 1.0);
  transform->SetParameters(Shifted(-0.25));
  small->ComputeJointHistogram();
  EXPECT_DOUBLE_EQ(small->GetJointHistogramValue(0, 0), 0.75 / 1.75);
  EXPECT_DOUBLE_EQ(small->GetJointHistogramValue(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(small->GetJointHistogramValue(1, 0), 0.25 / 1.75);
  EXPECT_DOUBLE_EQ(small->GetJointHistogramValue(1, 1), 0.75 / 1.75);
}

TEST(NegativeHCImageMatchMetric, QuantisationAndBins)
{
  // Ramp 0 .. 100 along x: 0.5 % of the range is cut off at each end.
  FloatImage::Pointer ramp =
    quenra_test::MakeImage<FloatImage>(101, 1, 1, [](const FloatImage::IndexType & i) { return i[0]; });
  FloatImage::Pointer constant = quenra_test::MakeConstantImage<FloatImage>(5, 4, 3, 7.0f);
  auto                transform = ChainedAffineTransform3D::New();
  Metric::Pointer     metric = MakeMetric(ramp, constant, transform, 200, 1.0);
  struct Case
  {
    long         x;
    unsigned int bin;
  };
  const Case cases[] = { { 0, 0 }, { 1, 1 }, { 50, 99 }, { 99, 197 }, { 100, 199 } };
  for (const Case & c : cases)
  {
    Metric::BinImageType::IndexType index = { { c.x, 0, 0 } };
    EXPECT_EQ(metric->GetFixedBinImage()->GetPixel(index), c.bin) << "intensity " << c.x;
  }
  const Metric::BinImageType * constantBins = metric->GetMovingBinImage();
  const unsigned int *         bins = constantBins->GetBufferPointer();
  for (size_t n = 0; n < constantBins->GetBufferedRegion().GetNumberOfPixels(); ++n)
  {
    ASSERT_EQ(bins[n], 0u);
  }

  // The range is taken on the sampling grid only: with steps of 50 the
  // samples are 0, 50 and 100, so nothing changes here; with steps of 60
  // the largest sample is 60, and everything above it lands in the top bin.
  Metric::Pointer coarse = MakeMetric(ramp, constant, transform, 200, 60.0);
  Metric::BinImageType::IndexType at60 = { { 60, 0, 0 } };
  Metric::BinImageType::IndexType at80 = { { 80, 0, 0 } };
  EXPECT_EQ(coarse->GetFixedBinImage()->GetPixel(at60), 199u);
  EXPECT_EQ(coarse->GetFixedBinImage()->GetPixel(at80), 199u);

  // Bin counts below 2 are clamped with a warning; a new count re-quantises.
  CapturedWarnings::Pointer warnings = CapturedWarnings::New();
  itk::OutputWindow::Pointer previous = itk::OutputWindow::GetInstance();
  itk::OutputWindow::SetInstance(warnings);
  for (unsigned int n : { 0u, 1u })
  {
    warnings->m_Text.clear();
    metric->SetNumberOfBins(n);
    EXPECT_EQ(metric->GetNumberOfBins(), 2u);
    EXPECT_NE(warnings->m_Text.find("Clamping number of bins to 2"), std::string::npos) << warnings->m_Text;
  }
  itk::OutputWindow::SetInstance(previous);
  Metric::BinImageType::IndexType top = { { 100, 0, 0 } };
  EXPECT_EQ(metric->GetFixedBinImage()->GetPixel(top), 1u);
}

TEST(NegativeHCImageMatchMetric, SampleSteps)
{
  struct Case
  {
    double sx, sy, sz, sampleSpacing;
    int    steps[3];
  };
  const Case cases[] = {
    { 1, 1, 2, 4, { 4, 4, 2 } },
    { 1, 5, 0.7, 4, { 4, 1, 5 } },
    { 2, 2, 2, 1, { 1, 1, 1 } },
  };
  auto transform = ChainedAffineTransform3D::New();
  for (const Case & c : cases)
  {
    FloatImage::Pointer image = quenra_test::MakeImage<FloatImage>(
      6, 6, 6, [](const FloatImage::IndexType & i) { return i[0] + i[1] + i[2]; }, c.sx, c.sy, c.sz);
    Metric::Pointer metric = MakeMetric(image, image, transform, 8, c.sampleSpacing);
    for (unsigned int d = 0; d < 3; ++d)
    {
      EXPECT_EQ(metric->GetSampleSteps()[d], c.steps[d]) << "axis " << d << " spacing " << c.sampleSpacing;
    }
  }
  // A later sample spacing recomputes the steps of the fixed image.
  FloatImage::Pointer image = BlobImage(false, 8);
  Metric::Pointer     metric = MakeMetric(image, image, transform, 8, 4.0);
  metric->SetSampleSpacing(2.0);
  EXPECT_EQ(metric->GetSampleSteps()[0], 2);
}

TEST(NegativeHCImageMatchMetric, Derivatives)
{
  FloatImage::Pointer fixed = BlobImage(false);
  FloatImage::Pointer moving = BlobImage(true);
  auto                transform = ChainedAffineTransform3D::New();
  Metric::Pointer     metric = MakeMetric(fixed, moving, transform, 64, 2.0);
  EXPECT_EQ(metric->GetNumberOfParameters(), 12u);

  Metric::DerivativeType g;
  double                 value = 0.0;
  const auto             p = Shifted(-2.0);
  for (int call = 0; call < 3; ++call)
  {
    try
    {
      if (call == 0)
      {
        metric->GetDerivative(p, g);
      }
      else if (call == 1)
      {
        metric->GetValueAndDerivative(p, value, g);
      }
      else
      {
        metric->GetStochasticDerivative(p, g);
      }
      ADD_FAILURE() << "no exception from call " << call;
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_NE(std::string(e.GetDescription()).find("Derivative step lengths not set"), std::string::npos);
    }
  }

  Metric::StepLengthsType steps(12);
  steps.Fill(1e-3);
  steps[0] = steps[1] = steps[2] = 0.5;
  metric->SetDerivativeStepLengths(steps);
  metric->GetDerivative(p, g);
  ASSERT_EQ(g.Size(), 12u);
  // Moving x towards 0 improves the match.
  EXPECT_LT(g[0], 0.0);
  metric->GetValueAndDerivative(p, value, g);
  EXPECT_EQ(value, metric->GetValue(p));
  // One perturbation of all parameters: g[i] * step[i] is the same up to sign.
  for (unsigned int i = 1; i < 12; ++i)
  {
    EXPECT_NEAR(std::fabs(g[i] * steps[i]), std::fabs(g[0] * steps[0]), 1e-12 * std::fabs(g[0] * steps[0]) + 1e-300);
  }
}

TEST(NegativeHCImageMatchMetric, RepeatedRequestsAndChangedSettings)
{
  // A repeated request gives the value of its first evaluation and leaves
  // the transform at the requested parameters.
  {
    FloatImage::Pointer fixed = BlobImage(false, 16);
    FloatImage::Pointer moving = BlobImage(true, 16);
    auto                transform = ChainedAffineTransform3D::New();
    Metric::Pointer     metric = MakeMetric(fixed, moving, transform, 32, 1.0);
    const auto          p = Shifted(0.3, -0.4, 0.7);
    const auto          q = Shifted(-1.1);
    const double        first = metric->GetValue(p);
    const double        other = metric->GetValue(q);
    EXPECT_NE(first, other);
    EXPECT_EQ(metric->GetValue(p), first);
    EXPECT_EQ(transform->GetParameters(), p);
    EXPECT_EQ(first, -metric->ComputeHCValue());
  }

  // After each change of what an evaluation depends on, a request already
  // answered gets the new value, not the remembered one.
  struct Case
  {
    const char *                                                          name;
    std::function<void(Metric *, ChainedAffineTransform3D *, FloatImage *)> change;
  };
  FloatImage::Pointer otherImage = BlobImage(true, 14);
  const Case          cases[] = {
    { "fixed image", [&](Metric * m, ChainedAffineTransform3D *, FloatImage *) { m->SetFixedImage(otherImage); } },
    { "moving image", [&](Metric * m, ChainedAffineTransform3D *, FloatImage *) { m->SetMovingImage(otherImage); } },
    { "fixed image changed in place",
      [](Metric * m, ChainedAffineTransform3D *, FloatImage * fixed) {
        float * p = fixed->GetBufferPointer();
        for (size_t n = 0; n < fixed->GetBufferedRegion().GetNumberOfPixels(); n += 3)
        {
          p[n] = 900.0f - p[n];
        }
        m->SetFixedImage(fixed);
      } },
    { "sample spacing", [](Metric * m, ChainedAffineTransform3D *, FloatImage *) { m->SetSampleSpacing(2.0); } },
    { "number of bins", [](Metric * m, ChainedAffineTransform3D *, FloatImage *) { m->SetNumberOfBins(12); } },
    { "jitter", [](Metric * m, ChainedAffineTransform3D *, FloatImage *) { m->SetJitterSamples(true); } },
    { "alpha", [](Metric * m, ChainedAffineTransform3D *, FloatImage *) { m->SetAlpha(1.5); } },
    { "transform centre",
      [](Metric *, ChainedAffineTransform3D * t, FloatImage *) { t->SetSourceCenter(2.0, 9.0, 4.0); } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    FloatImage::Pointer fixed = BlobImage(false, 16);
    FloatImage::Pointer moving = BlobImage(true, 16);
    auto                transform = ChainedAffineTransform3D::New();
    transform->SetSourceCenter(7.5, 7.5, 7.5);
    transform->SetTargetCenter(7.5, 7.5, 7.5);
    Metric::Pointer metric = MakeMetric(fixed, moving, transform, 32, 1.0);
    auto            p = Shifted(0.3, -0.4, 0.7);
    p[3] = 0.2;
    const double before = metric->GetValue(p);
    c.change(metric, transform, fixed);
    const double after = metric->GetValue(p);
    EXPECT_NE(after, before);
    EXPECT_EQ(after, -metric->ComputeHCValue());
  }
}

TEST(NegativeHCImageMatchMetric, VectorAndPlainSamplingAgree)
{
  // Rows of samples mapped four at a time (AVX2, where the processor has it)
  // and one at a time give the same joint histogram and value bit for bit:
  // samples inside, across the border and outside, rows whose length is not
  // a multiple of four, byte and full-width moving bins, with and without
  // jitter. Voxel noise makes the corners of a sample fall into different bins.
  auto noisy = [](bool inverted, unsigned int n) {
    return quenra_test::MakeImage<FloatImage>(n, n + 2, n - 1, [=](const FloatImage::IndexType & i) {
      uint32_t h = static_cast<uint32_t>(i[0] * 73856093u) ^ static_cast<uint32_t>(i[1] * 19349663u) ^
                   static_cast<uint32_t>(i[2] * 83492791u);
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      const double v = Blobs(i[0], i[1], i[2]) + 40.0 * ((h & 0xffff) / 65535.0 - 0.5);
      return inverted ? 800.0 - 1.5 * v : v;
    });
  };
  FloatImage::Pointer fixed = noisy(false, 21);
  FloatImage::Pointer moving = noisy(true, 19);

  auto rotated = Shifted(1.3, -2.6, 0.45);
  rotated[3] = 0.12;
  rotated[4] = -0.2;
  rotated[5] = 0.31;
  rotated[6] = 1.07;
  rotated[9] = 0.05;
  struct Case
  {
    const char *                             name;
    unsigned int                             bins;
    double                                   sampleSpacing;
    bool                                     jitter;
    ChainedAffineTransform3D::ParametersType parameters;
  };
  const Case cases[] = {
    { "rotated, half outside", 40, 1.0, false, rotated },
    { "rotated, jittered, spacing 2", 40, 2.0, true, rotated },
    { "rotated, full-width bins", 300, 1.0, true, rotated },
    { "shift onto voxel edges", 40, 1.0, false, Shifted(0.5, -1.0, 3.0) },
    { "shift across the far border", 64, 3.0, true, Shifted(14.75, 18.2, -12.6) },
    { "all outside", 40, 1.0, false, Shifted(-400.0) },
    { "not a number", 40, 1.0, true, Shifted(std::nan(""), 0.0, 0.0) },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto            transform = ChainedAffineTransform3D::New();
    transform->SetSourceCenter(10, 11, 9);
    transform->SetTargetCenter(9, 10, 9);
    Metric::Pointer vector = MakeMetric(fixed, moving, transform, c.bins, c.sampleSpacing, c.jitter);
    Metric::Pointer plain = MakeMetric(fixed, moving, transform, c.bins, c.sampleSpacing, c.jitter);
    plain->SetVectorSampling(false);
    const double vectorValue = vector->GetValue(c.parameters);
    const double plainValue = plain->GetValue(c.parameters);
    EXPECT_EQ(std::memcmp(&vectorValue, &plainValue, sizeof(double)), 0) << vectorValue << " vs " << plainValue;
    unsigned int differing = 0;
    for (unsigned int f = 0; f < c.bins; ++f)
    {
      for (unsigned int m = 0; m < c.bins; ++m)
      {
        differing += vector->GetJointHistogramValue(f, m) != plain->GetJointHistogramValue(f, m);
      }
    }
    EXPECT_EQ(differing, 0u);
  }
}

TEST(NegativeHCImageMatchMetric, ConcurrentEvaluationsGiveTheValuesOfSerialOnes)
{
  // Two metrics with several workers each, evaluated at the same time from
  // two threads on the toolkit's shared pool (as registrations running
  // side by side do), give the values they give one after the other, and
  // the same as with one worker.
  const int previous = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  FloatImage::Pointer fixed = BlobImage(false, 24);
  FloatImage::Pointer moving = BlobImage(true, 24);
  FloatImage::Pointer other = BlobImage(false, 22);
  auto makeMetrics = [&](int threads, ChainedAffineTransform3D * first, ChainedAffineTransform3D * second) {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    std::vector<Metric::Pointer> metrics = { MakeMetric(fixed, moving, first, 64, 1.0),
                                             MakeMetric(moving, other, second, 48, 1.0, true) };
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(previous);
    return metrics;
  };
  auto requests = [](int metric) {
    std::vector<ChainedAffineTransform3D::ParametersType> list;
    for (int r = 0; r < 12; ++r)
    {
      auto p = Shifted(0.1 * r - 0.4 * metric, 0.05 * r, -0.3 + 0.07 * r);
      p[3] = 0.01 * r;
      list.push_back(p);
    }
    return list;
  };
  auto evaluate = [&](Metric * metric, int which, std::vector<double> & values) {
    for (const auto & p : requests(which))
    {
      values.push_back(metric->GetValue(p));
    }
  };

  auto                             t0 = ChainedAffineTransform3D::New();
  auto                             t1 = ChainedAffineTransform3D::New();
  std::vector<Metric::Pointer>     single = makeMetrics(1, t0, t1);
  std::vector<double>              expected[2];
  evaluate(single[0], 0, expected[0]);
  evaluate(single[1], 1, expected[1]);

  auto                         u0 = ChainedAffineTransform3D::New();
  auto                         u1 = ChainedAffineTransform3D::New();
  std::vector<Metric::Pointer> parallel = makeMetrics(4, u0, u1);
  std::vector<double>          got[2];
  std::thread                  side([&] { evaluate(parallel[1], 1, got[1]); });
  evaluate(parallel[0], 0, got[0]);
  side.join();
  for (int m = 0; m < 2; ++m)
  {
    SCOPED_TRACE(m);
    ASSERT_EQ(got[m].size(), expected[m].size());
    for (size_t r = 0; r < got[m].size(); ++r)
    {
      EXPECT_EQ(std::memcmp(&got[m][r], &expected[m][r], sizeof(double)), 0) << got[m][r] << " vs " << expected[m][r];
    }
  }
}
