// The registration check on a small synthetic head: a pose where the two
// images fit is good whatever their contrasts and noise, a displaced one is
// poor and the search finds the way back, a further image of another head is
// poor, and the rating does not depend on the number of threads.

#include "RegistrationCheck.h"

#include "TestImages.h"

#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace
{

using quenra_test::FloatImage;
using quenra_test::MakeImage;
using Index = FloatImage::IndexType;

constexpr double Spacing = 2.0;

// Tissue values of a lopsided head at physical point (x, y, z) mm, centred
// in a 40 x 48 x 40 grid of 2 mm voxels: scalp, brain, a core and a
// ventricle off the middle.
double
Head(double x, double y, double z, const double values[4])
{
  const auto inside = [&](double cx, double cy, double cz, double rx, double ry, double rz) {
    const double u = (x - cx) / rx, v = (y - cy) / ry, w = (z - cz) / rz;
    return u * u + v * v + w * w <= 1.0;
  };
  if (!inside(40, 48, 40, 32, 38, 30))
  {
    return 0.0;
  }
  if (inside(46, 40, 36, 5, 8, 4))
  {
    return values[3];
  }
  if (inside(38, 52, 44, 14, 18, 12))
  {
    return values[2];
  }
  return inside(40, 48, 40, 27, 33, 25) ? values[1] : values[0];
}

// The head with folds: inside its brain, a pattern of period 16 mm (with
// the given phase, radians) takes the core's value.
double
FoldedHead(double x, double y, double z, const double values[4], double phase)
{
  const double value = Head(x, y, z, values);
  const double k = 2.0 * 3.14159265358979 / 16.0;
  if (value == values[1] && std::sin(k * x + phase) * std::sin(k * y + phase) * std::sin(k * z + phase) > 0.2)
  {
    return values[2];
  }
  return value;
}

// The kinds of head: the plain one, the folded one, and a folded one of
// another subject: narrow in the middle and wide at front and back, and
// taller at the sides (which no affine map makes of the first head's
// ellipsoid), its inner parts mirrored and its folds elsewhere.
enum class Kind { Plain, Folded, Other };

double
HeadOfKind(Kind kind, double x, double y, double z, const double values[4])
{
  switch (kind)
  {
    case Kind::Plain:
      return Head(x, y, z, values);
    case Kind::Folded:
      return FoldedHead(x, y, z, values, 0.0);
    case Kind::Other:
      break;
  }
  const double t = (y - 48.0) / 38.0, u = (x - 40.0) / 32.0;
  return FoldedHead(40.0 - (x - 40.0) / (0.675 + 1.3 * t * t), 96.0 - y, 40.0 + (z - 40.0) * (0.95 + 0.2 * u * u),
                    values, 1.7);
}

// The head moved by shift mm and turned by degrees about z through its
// centre, with Gaussian noise of the given deviation.
FloatImage::Pointer
MakeHead(const double values[4], double shift, double degrees, double noise, std::uint32_t seed,
         Kind kind = Kind::Plain)
{
  std::mt19937                     random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double                     c = std::cos(degrees * 3.14159265358979 / 180.0);
  const double                     s = std::sin(degrees * 3.14159265358979 / 180.0);
  return MakeImage<FloatImage>(
    40, 48, 40,
    [&](const Index & i) {
      const double x = Spacing * i[0] - shift - 40.0, y = Spacing * i[1] - 48.0, z = Spacing * i[2];
      const double u = c * x + s * y + 40.0, v = -s * x + c * y + 48.0;
      return HeadOfKind(kind, u, v, z, values) + noise * normal(random);
    },
    Spacing, Spacing, Spacing);
}

const double T1[4] = { 60.0, 100.0, 140.0, 20.0 };
const double T2[4] = { 90.0, 70.0, 50.0, 160.0 };

TEST(RegistrationCheckRating, GoodWhereTheImagesFitPoorWhereTheyAreDisplaced)
{
  const FloatImage::Pointer image = MakeHead(T1, 0.0, 0.0, 3.0, 1);
  struct Case
  {
    const char * what;
    const double * values;
    double       shift, degrees, noise;
    bool         good;
  } const cases[] = {
    { "same contrast, other noise", T1, 0.0, 0.0, 3.0, true },
    { "other contrast, strong noise", T2, 0.0, 0.0, 12.0, true },
    { "shifted 8 mm", T1, 8.0, 0.0, 3.0, false },
    { "other contrast, shifted 6 mm", T2, -6.0, 0.0, 3.0, false },
    { "turned 12 degrees", T2, 0.0, 12.0, 3.0, false },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.what);
    const RegistrationCheck::Rating rating =
      RegistrationCheck::Rate(MakeHead(c.values, c.shift, c.degrees, c.noise, 2), image);
    EXPECT_EQ(rating.good, c.good) << RegistrationCheck::LogLine(rating);
    EXPECT_GE(rating.bestMatch, rating.match);
    if (c.good)
    {
      EXPECT_LT(rating.distance, 1.0);
    }
    else if (c.degrees == 0.0)
    {
      // The registered head lies shift mm along x; the best pose reads it there.
      EXPECT_NEAR(rating.shift[0], c.shift, 1.5) << RegistrationCheck::LogLine(rating);
      EXPECT_NEAR(rating.distance, std::fabs(c.shift), 1.5);
    }
    else
    {
      EXPECT_NEAR(std::fabs(rating.turn[2]), c.degrees, 3.0) << RegistrationCheck::LogLine(rating);
    }
  }
}

TEST(RegistrationCheckRating, AConstantImageIsPoorAndTheRatingIgnoresTheThreadCount)
{
  const FloatImage::Pointer image = MakeHead(T1, 0.0, 0.0, 3.0, 1);
  const RegistrationCheck::Rating constant =
    RegistrationCheck::Rate(quenra_test::MakeConstantImage<FloatImage>(40, 48, 40, 5.0f), image);
  EXPECT_TRUE(constant.constant);
  EXPECT_FALSE(constant.good);
  EXPECT_EQ(RegistrationCheck::LogLine(constant),
            "Atlas registration check: template one of the images is constant (poor)\n");

  const FloatImage::Pointer moved = MakeHead(T2, 5.0, 0.0, 6.0, 3);
  const unsigned int        saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  std::string               lines[2];
  for (int t = 0; t < 2; ++t)
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(t == 0 ? 1 : 4);
    const RegistrationCheck::Rating rating = RegistrationCheck::Rate(moved, image);
    char                            figures[128];
    std::snprintf(figures, sizeof(figures), "%.17g %.17g %.17g", rating.match, rating.bestMatch, rating.distance);
    lines[t] = figures + RegistrationCheck::LogLine(rating);
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
  EXPECT_EQ(lines[0], lines[1]);
}

} // namespace

TEST(RegistrationCheckRating, AFurtherImageOfAnotherHeadIsPoor)
{
  // Images of one head match sharply, of two heads broadly.
  const FloatImage::Pointer       image = MakeHead(T1, 0.0, 0.0, 3.0, 1, Kind::Folded);
  const RegistrationCheck::Rating same =
    RegistrationCheck::RateFurtherImage(MakeHead(T2, 0.0, 0.0, 12.0, 2, Kind::Folded), image);
  EXPECT_TRUE(same.good) << RegistrationCheck::ImageLogLine(2, "T2", same);
  EXPECT_TRUE(same.sameHead);
  EXPECT_GE(same.sharpness, RegistrationCheck::SmallestSharpness + 0.1);

  const FloatImage::Pointer       other = MakeHead(T2, 0.0, 0.0, 12.0, 2, Kind::Other);
  const RegistrationCheck::Rating foreign = RegistrationCheck::RateFurtherImage(other, image);
  const std::string               line = RegistrationCheck::ImageLogLine(2, "T2", foreign);
  EXPECT_FALSE(foreign.good) << line;
  EXPECT_FALSE(foreign.sameHead) << line;
  EXPECT_LT(foreign.sharpness, RegistrationCheck::SmallestSharpness);
  EXPECT_NE(line.find("the image may show another head) (poor)\n"), std::string::npos) << line;

  // The template is not asked to show the subject's head: its rating has no sharpness.
  const RegistrationCheck::Rating atlas = RegistrationCheck::Rate(other, image);
  EXPECT_LT(atlas.sharpness, 0.0);
  EXPECT_TRUE(atlas.sameHead);
  EXPECT_EQ(RegistrationCheck::LogLine(atlas).find("sharpness"), std::string::npos);
}
