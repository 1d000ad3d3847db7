/*
 * Registers small synthetic volumes with RegisterAffine and RegisterRigid and checks the transform
 * parameters, the centres and the progress text. Phantom supplies the images, so the true motion
 * is known in advance and results can be held to fixed tolerances. Each test constructs its
 * LogCapture before the registration call, and the text is read back afterwards. The parameter
 * vector is read in groups of three: translation, rotation, scaling and skew.
 */
#include "PairRegistrationMethod.h"

#include "Log.h"
#include "muException.h"

#include "LogCapture.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{

using quenra_test::FloatImage;
using quenra_test::LogCapture;

// Three smooth blobs of different brightness in a 40^3 volume; the content
// can be shifted along x by shiftX millimetres.
FloatImage::Pointer
Phantom(double shiftX = 0.0, bool invertedContrast = false)
{
  return quenra_test::MakeImage<FloatImage>(40, 40, 40, [=](const FloatImage::IndexType & i) {
    // Subtracting the shift moves the content towards higher x: with shiftX = 3 the blob centred
    // at 17 peaks near index 20.
    const double x = i[0] - shiftX;
    const double y = i[1];
    const double z = i[2];
    auto         blob = [&](double cx, double cy, double cz, double r) {
      const double d = (x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz);
      return std::exp(-d / (2.0 * r * r));
    };
    // Inversion turns the background of 50 into 850 and the bright blobs into dark ones, without
    // moving them.
    const double v = 50.0 + 500.0 * blob(17, 19, 20, 6) + 300.0 * blob(26, 15, 22, 4) + 200.0 * blob(18, 27, 15, 3.5);
    return invertedContrast ? 900.0 - v : v;
  });
}

size_t
Count(const std::string & text, const std::string & word)
{
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
  {
    ++n;
  }
  return n;
}

} // namespace

TEST(PairRegistrationMethod, ImageToItselfStaysNearIdentity)
{
  FloatImage::Pointer image = Phantom();
  LogCapture          log;
  ChainedAffineTransform3D::Pointer t = RegisterAffine(image, image);
  const auto &                      p = t->GetParameters();
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_NEAR(p[i], 0.0, 0.3) << "translation " << i;
    EXPECT_NEAR(p[3 + i], 0.0, 0.02) << "rotation " << i;
    EXPECT_NEAR(p[6 + i], 1.0, 0.03) << "scaling " << i;
    EXPECT_NEAR(p[9 + i], 0.0, 0.03) << "skew " << i;
  }
  // Centres at index (40 - 1) / 2 = 19 along every axis.
  for (unsigned int i = 0; i < 3; ++i)
  {
    // The division is integral, so 39 / 2 gives 19; the exact comparison would fail for 19.5, the
    // midpoint of indices 0 to 39.
    EXPECT_EQ(t->GetSourceCenter()[i], 19.0);
    EXPECT_EQ(t->GetTargetCenter()[i], 19.0);
  }

  // The five stage lines in order, with iteration line pairs between them.
  const std::string & text = log.Text();
  const char *        stages[] = { "Beginning affine registration...\n", "Registering at [4x4x4]...\n",
                            "Registering at [2x2x2]...\n", "Refining registration at [2x2x2]...\n",
                            "Done with affine registration\n" };
  size_t              at[5];
  for (int s = 0; s < 5; ++s)
  {
    at[s] = text.find(stages[s]);
    // A missing stage ends the test here, because the substr calls below need valid positions.
    ASSERT_NE(at[s], std::string::npos) << stages[s];
    EXPECT_EQ(Count(text, stages[s]), 1u) << stages[s];
    if (s > 0)
    {
      EXPECT_LT(at[s - 1], at[s]);
    }
  }
  // Stages 1 to 3 are the ones that optimise; each slice runs from its stage line up to the next
  // one.
  for (int s = 1; s < 4; ++s)
  {
    const std::string between = text.substr(at[s], at[s + 1] - at[s]);
    EXPECT_GT(Count(between, "  Iter: "), 0u) << stages[s];
    // Every iteration line must be paired with a line that starts with two spaces and a bracket,
    // so the two counts agree.
    EXPECT_EQ(Count(between, "  Iter: "), Count(between, "\n  [")) << stages[s];
  }
  EXPECT_EQ(Count(text.substr(0, at[1]), "Iter:"), 0u);
  EXPECT_EQ(Count(text.substr(at[4]), "Iter:"), 0u);
}

TEST(PairRegistrationMethod, RecoversAShiftWithTheFixedToMovingSign)
{
  // The moving content lies 3 mm further along x, so fixed points map to
  // moving points by +3 mm; also across contrasts.
  FloatImage::Pointer fixed = Phantom();
  FloatImage::Pointer moving = Phantom(3.0, true);
  LogCapture          log;
  ChainedAffineTransform3D::Pointer t = RegisterAffine(fixed, moving);
  const auto &                      p = t->GetParameters();
  EXPECT_NEAR(p[0], 3.0, 0.4);
  EXPECT_NEAR(p[1], 0.0, 0.4);
  EXPECT_NEAR(p[2], 0.0, 0.4);
  FloatImage::PointType point;
  point[0] = 17;
  point[1] = 19;
  point[2] = 20;
  // The main blob's centre, 17 in the fixed image, has to land on 20 in the moving one.
  EXPECT_NEAR(t->TransformPoint(point)[0], 20.0, 0.5);
}

TEST(PairRegistrationMethod, RigidKeepsUnitScalingsAndNoSkew)
{
  // Moving voxels of 1.05 mm: the affine stages pick up a scaling, which the
  // rigid result discards exactly.
  FloatImage::Pointer fixed = Phantom();
  FloatImage::Pointer moving = Phantom();
  FloatImage::SpacingType spacing;
  spacing.Fill(1.05);
  // The voxel values stay as they are and only the grid is stretched: the blob at index 17 now
  // lies at 17 * 1.05 = 17.85 along x, relative to the origin.
  moving->SetSpacing(spacing);
  LogCapture log;
  ChainedAffineTransform3D::Pointer t = RegisterRigid(fixed, moving);
  const auto &                      p = t->GetParameters();
  for (unsigned int i = 0; i < 3; ++i)
  {
    // Compared exactly, since a rigid result must hold 1 and 0 themselves and not fitted values
    // close to them.
    EXPECT_EQ(p[6 + i], 1.0);
    EXPECT_EQ(p[9 + i], 0.0);
    EXPECT_NEAR(p[3 + i], 0.0, 0.05);
  }
  EXPECT_NE(log.Text().find("Done with affine registration\n"), std::string::npos);
}

TEST(PairRegistrationMethod, MissingImage)
{
  FloatImage::Pointer image = Phantom();
  LogCapture          log;
  using Register = ChainedAffineTransform3D::Pointer (*)(FloatImage *, FloatImage *);
  for (Register f : { Register(RegisterAffine), Register(RegisterRigid) })
  {
    for (int which = 0; which < 2; ++which)
    {
      try
      {
        // The first pass leaves out the fixed image, the second the moving image.
        f(which ? image.GetPointer() : nullptr, which ? nullptr : image.GetPointer());
        ADD_FAILURE() << "no exception";
      }
      catch (const mu::Exception & e)
      {
        EXPECT_NE(std::string(e.what()).find("One of input images is NULL"), std::string::npos);
      }
    }
  }
  // Two functions times two missing images give four messages, one per call, and no call gets as
  // far as the first stage line.
  EXPECT_EQ(Count(log.Text(), "One of input images is NULL\n"), 4u);
  EXPECT_EQ(log.Text().find("Beginning affine registration"), std::string::npos);
}
