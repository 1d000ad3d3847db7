#include "../../tools/Phantom.h"

#include "Log.h"
#include "PairRegistrationMethod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{

using phantom::Vector3;

// A known motion x -> c + t + R S (x - c) of the head about the grid centre c
// (the origin here); R rotates about x, then y, then z.
struct Motion
{
  const char * name;
  bool         inverted; // moving image in the T2-like contrast
  bool         sameGrid; // moving image on the fixed image's grid
  Vector3      rotationDegrees;
  Vector3      translation;
  Vector3      scaling;
};

class QuietLog
{
public:
  QuietLog()
    : m_Echo(Log::GetInstance()->GetEchoFlag())
  {
    Log::GetInstance()->SetEchoFlag(false);
  }
  ~QuietLog() { Log::GetInstance()->SetEchoFlag(m_Echo); }

private:
  bool m_Echo;
};

// The phantom head at 3 mm registered to a moved copy in the same or the
// inverted contrast, on a grid of 3.9 mm voxels or on the fixed image's own
// grid (there the search starts at a pose where every sample point falls
// onto a moving voxel centre, whose sharp partial-volume histogram held it
// when the samples lay on voxel centres). Checks the distance between the
// true and the found point maps over the brain, which grows to centimetres
// when the transform maps the wrong way, a rotation or the centres are wrong,
// or the search stalls.
TEST(RegistrationAccuracy, RecoversAKnownAffineMotionOfAHead)
{
  QuietLog quiet;

  const phantom::PhantomSettings settings = phantom::SettingsForSize("tiny"); // noise and supersampling
  const phantom::Grid            grid = phantom::CentredGrid(60, 73, 60, 3.0);
  const phantom::Grid            movingGrid = phantom::CentredGrid(46, 56, 46, 3.9);
  const phantom::HeadShape       shape = phantom::MakeHeadShape(3, phantom::SubjectShapeStream, 0.0);
  const double                   sigma = settings.noiseFraction * phantom::T1Intensities()[phantom::White];

  const phantom::Misalignment    none;
  const phantom::TissueFractions fixedFractions =
    phantom::ComputeTissueFractions(shape, grid, none.PlacementOn(grid), settings.supersampling);
  std::mt19937 noise = phantom::MakeGenerator(3, phantom::NoiseT1Stream);
  const phantom::FloatImage::Pointer fixed =
    phantom::ImageTissues(fixedFractions, phantom::T1Intensities(), nullptr, sigma, &noise);
  const phantom::LabelImage::Pointer labels = phantom::MajorityLabels(fixedFractions);

  const Motion motions[] = {
    { "same contrast", false, false, { 7, -4, 9 }, { 9.3, -6.1, 4.7 }, { 1.04, 0.97, 1.02 } },
    { "inverted contrast", true, false, { -8, 6, -5 }, { -7.6, 11.2, -5.3 }, { 0.96, 1.03, 1.0 } },
    { "same grid", false, true, { 4, -3, 5 }, { 7.5, -6.3, 8.1 }, { 1, 1, 1 } },
  };
  for (const Motion & motion : motions)
  {
    SCOPED_TRACE(motion.name);
    phantom::Misalignment moved;
    moved.rotationDegrees = motion.rotationDegrees;
    moved.translation = motion.translation;
    moved.scaling = motion.scaling;
    const phantom::Grid &          onGrid = motion.sameGrid ? grid : movingGrid;
    const phantom::TissueFractions movingFractions =
      phantom::ComputeTissueFractions(shape, onGrid, moved.PlacementOn(onGrid), settings.supersampling);
    std::mt19937                       movingNoise = phantom::MakeGenerator(3, phantom::NoiseT2Stream);
    const phantom::FloatImage::Pointer moving = phantom::ImageTissues(
      movingFractions, motion.inverted ? phantom::T2Intensities() : phantom::T1Intensities(), nullptr, sigma,
      &movingNoise);

    ChainedAffineTransform3D::Pointer found = RegisterAffine(fixed, moving);

    const double     k = M_PI / 180.0;
    const phantom::Matrix3 r = phantom::RotationXYZ(motion.rotationDegrees[0] * k, motion.rotationDegrees[1] * k,
                                                    motion.rotationDegrees[2] * k);
    const unsigned char * l = labels->GetBufferPointer();
    double                sum = 0.0;
    double                largest = 0.0;
    size_t                count = 0;
    size_t                v = 0;
    for (unsigned int z = 0; z < grid.size[2]; ++z)
      for (unsigned int y = 0; y < grid.size[1]; ++y)
        for (unsigned int x = 0; x < grid.size[0]; ++x, ++v)
        {
          if (l[v] == phantom::OtherLabel)
            continue;
          const Vector3 p{ grid.origin[0] + x * grid.spacing[0], grid.origin[1] + y * grid.spacing[1],
                           grid.origin[2] + z * grid.spacing[2] };
          const Vector3 sp{ motion.scaling[0] * p[0], motion.scaling[1] * p[1], motion.scaling[2] * p[2] };
          const Vector3 rp = phantom::Apply(r, sp);
          ChainedAffineTransform3D::InputPointType point;
          for (unsigned int d = 0; d < 3; ++d)
            point[d] = p[d];
          const ChainedAffineTransform3D::OutputPointType f = found->TransformPoint(point);
          double d2 = 0.0;
          for (unsigned int d = 0; d < 3; ++d)
            d2 += (rp[d] + motion.translation[d] - f[d]) * (rp[d] + motion.translation[d] - f[d]);
          sum += std::sqrt(d2);
          largest = std::max(largest, std::sqrt(d2));
          ++count;
        }
    ASSERT_GT(count, 1000u);
    // Within half a voxel on average and one voxel everywhere (3 mm voxels).
    EXPECT_LT(sum / count, 1.5);
    EXPECT_LT(largest, 3.0);
  }
}

} // namespace
