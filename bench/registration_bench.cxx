// Accuracy and wall time of RegisterAffine on a synthetic head.
//
// registration_bench [--size full|small|tiny] [--case N] [--contrast same|inverted|both]
//                    [--grid same|other|both] [--threads N] [--log] [--landscape] [--parameters]
//
// The fixed image is the phantom head (scalp, skull, CSF, folded cortex, white
// matter, ventricles, deep nuclei, eyes, neck) with a bias field and Rician
// noise, at 1 mm ("full", the default) or 2 mm ("small"). Each moving image
// is the same head rendered (not resampled) after a known affine motion
// x -> c + t + R S (x - c) about the grid centre c, with its own bias field
// and noise, in the fixed image's T1-like contrast ("same") or in the
// T2-like contrast ("inverted"). For every case the program prints the wall
// time of RegisterAffine, the number of optimiser iterations and the mean and
// largest distance, in mm, between the true and the found point maps over
// the voxels of the brain (white, grey matter and CSF of the fixed image).
//
// --threads sets the number of threads (default: ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS
// when set, else 2).
// --parameters prints the found parameters to the last digit (to compare builds).
// --log echoes the registration log (stage lines and "  Iter: " lines).
// --landscape also prints the metric at the true parameters and along each
// parameter near them (sample spacing 2 voxels, as in the last stages), and
// the metric at the found parameters: a found value below the true one
// means the metric's own minimum lies away from the truth. Fine scans of
// tx, ty and rz about the found parameters show the cusps where the sample
// points fall onto moving voxel centres.

#include "../tools/Phantom.h"

#include "ChainedAffineTransform3D.h"
#include "Log.h"
#include "NegativeHCImageMatchMetric.h"
#include "PairRegistrationMethod.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using ImageType = itk::Image<float, 3>;

struct MotionCase
{
  const char *    name;
  phantom::Vector3 rotationDegrees; // about x, then y, then z
  phantom::Vector3 translation;     // mm
  phantom::Vector3 scaling;
};

const MotionCase Cases[] = {
  { "shift", { 0, 0, 0 }, { 8.4, -5.3, 2.7 }, { 1, 1, 1 } },
  { "yaw 10", { 0, 0, 10 }, { 0, 0, 0 }, { 1, 1, 1 } },
  { "pitch 10", { 10, 0, 0 }, { 0, 0, 0 }, { 1, 1, 1 } },
  { "scale 5%", { 0, 0, 0 }, { 0, 0, 0 }, { 1.05, 0.96, 1.04 } },
  { "mixed", { 4, -6, 8 }, { -10.3, 12.6, 5.8 }, { 1.03, 0.97, 1.02 } },
  { "large", { -10, 5, -7 }, { 14.7, -8.2, -11.6 }, { 0.95, 1.05, 1.0 } },
};
const unsigned int NumberOfCases = sizeof(Cases) / sizeof(Cases[0]);

struct Options
{
  std::string size = "full";
  int         caseIndex = -1; // all
  bool        same = true;
  bool        inverted = true;
  bool        sameGrid = true;
  bool        otherGrid = true;
  bool        log = false;
  bool        landscape = false;
  bool        parameters = false;
  int         threads = 0; // ITK's default, or 2 when the environment sets none
};

void
Usage()
{
  std::cerr << "usage: registration_bench [--size full|small] [--case N] [--contrast same|inverted|both]\n"
               "                          [--grid same|other|both] [--threads N] [--log] [--landscape]\n"
               "                          [--parameters]\n";
}

// Counts the optimiser iteration lines of the log.
void
CountIterations(const char * text, void * data)
{
  if (std::strncmp(text, "  Iter: ", 8) == 0)
  {
    ++*static_cast<unsigned int *>(data);
  }
}

// The true fixed-to-moving map x -> A x + b.
struct AffineMap
{
  phantom::Matrix3 A;
  phantom::Vector3 b;
};

AffineMap
TrueMap(const MotionCase & motion, const phantom::Grid & grid)
{
  const double     k = M_PI / 180.0;
  const phantom::Matrix3 r = phantom::RotationXYZ(motion.rotationDegrees[0] * k, motion.rotationDegrees[1] * k,
                                                  motion.rotationDegrees[2] * k);
  AffineMap        map;
  for (unsigned int i = 0; i < 3; ++i)
    for (unsigned int j = 0; j < 3; ++j)
      map.A[i][j] = r[i][j] * motion.scaling[j];
  const phantom::Vector3 c = grid.Centre();
  const phantom::Vector3 ac = phantom::Apply(map.A, c);
  for (unsigned int i = 0; i < 3; ++i)
    map.b[i] = c[i] + motion.translation[i] - ac[i];
  return map;
}

// Chain parameters (forward order, no skew) of the true map for the given
// centres: x' = ct + t + R S (x - cs) with R = (Rz(p5) Ry(p4) Rx(p3))^T.
ChainedAffineTransform3D::ParametersType
TrueParameters(const MotionCase & motion, const AffineMap & map, const ChainedAffineTransform3D::CenterType & cs,
               const ChainedAffineTransform3D::CenterType & ct)
{
  const double     k = M_PI / 180.0;
  const phantom::Matrix3 r = phantom::RotationXYZ(motion.rotationDegrees[0] * k, motion.rotationDegrees[1] * k,
                                                  motion.rotationDegrees[2] * k);
  // Q = R^T = Rz(c) Ry(b) Rx(a).
  const phantom::Matrix3 q = phantom::Transpose(r);
  ChainedAffineTransform3D::ParametersType p(12);
  p.Fill(0.0);
  p[4] = std::asin(std::max(-1.0, std::min(1.0, -q[2][0])));
  p[3] = std::atan2(q[2][1], q[2][2]);
  p[5] = std::atan2(q[1][0], q[0][0]);
  for (unsigned int i = 0; i < 3; ++i)
    p[6 + i] = motion.scaling[i];
  // ct + t + A (x - cs) = A x + b  =>  t = b + A cs - ct.
  for (unsigned int i = 0; i < 3; ++i)
  {
    double acs = 0.0;
    for (unsigned int j = 0; j < 3; ++j)
      acs += map.A[i][j] * cs[j];
    p[i] = map.b[i] + acs - ct[i];
  }
  return p;
}

struct Errors
{
  double mean = 0.0;
  double largest = 0.0;
};

// |T_true(x) - T_found(x)| over the given physical points.
Errors
MapErrors(const std::vector<phantom::Vector3> & points, const AffineMap & truth,
          const ChainedAffineTransform3D * found)
{
  const auto & A = found->GetMatrix();
  const auto & o = found->GetOffset();
  Errors       errors;
  double       sum = 0.0;
  for (const phantom::Vector3 & x : points)
  {
    double d2 = 0.0;
    for (unsigned int i = 0; i < 3; ++i)
    {
      const double t = truth.A[i][0] * x[0] + truth.A[i][1] * x[1] + truth.A[i][2] * x[2] + truth.b[i];
      const double f = A[i][0] * x[0] + A[i][1] * x[1] + A[i][2] * x[2] + o[i];
      d2 += (t - f) * (t - f);
    }
    const double d = std::sqrt(d2);
    sum += d;
    errors.largest = std::max(errors.largest, d);
  }
  errors.mean = points.empty() ? 0.0 : sum / points.size();
  return errors;
}

// Physical points of the brain voxels (white, grey matter, CSF) of a label image.
std::vector<phantom::Vector3>
BrainPoints(const phantom::LabelImage * labels)
{
  const phantom::Grid   grid = phantom::GridOf(labels);
  const unsigned char * l = labels->GetBufferPointer();
  std::vector<phantom::Vector3> points;
  size_t                        v = 0;
  for (unsigned int z = 0; z < grid.size[2]; ++z)
    for (unsigned int y = 0; y < grid.size[1]; ++y)
      for (unsigned int x = 0; x < grid.size[0]; ++x, ++v)
        if (l[v] != phantom::OtherLabel)
          points.push_back({ grid.origin[0] + x * grid.spacing[0], grid.origin[1] + y * grid.spacing[1],
                             grid.origin[2] + z * grid.spacing[2] });
  return points;
}

ImageType::Pointer
Image(const phantom::TissueFractions & fractions, const phantom::TissueValues & means, const phantom::Grid & grid,
      uint32_t biasStream, uint32_t noiseStream, double sigma, double biasAmplitude)
{
  std::mt19937            biasRng = phantom::MakeGenerator(7, biasStream);
  const phantom::BiasField bias(biasRng, grid, biasAmplitude);
  std::mt19937            noiseRng = phantom::MakeGenerator(7, noiseStream);
  return phantom::ImageTissues(fractions, means, &bias, sigma, &noiseRng);
}

void
PrintParameters(const char * label, const ChainedAffineTransform3D::ParametersType & p)
{
  std::printf("    %-6s t %7.2f %7.2f %7.2f  r %6.2f %6.2f %6.2f deg  s %.4f %.4f %.4f  k %7.4f %7.4f %7.4f\n", label,
              p[0], p[1], p[2], p[3] * 180.0 / M_PI, p[4] * 180.0 / M_PI, p[5] * 180.0 / M_PI, p[6], p[7], p[8], p[9],
              p[10], p[11]);
}

// Metric values along each parameter about the true parameters, at the
// finer sampling grid of the registration.
void
PrintLandscape(ImageType * fixed, ImageType * moving, const ChainedAffineTransform3D * found,
               const ChainedAffineTransform3D::ParametersType & truth)
{
  auto transform = ChainedAffineTransform3D::New();
  transform->SetSourceCenter(found->GetSourceCenter());
  transform->SetTargetCenter(found->GetTargetCenter());
  auto                       metric = NegativeHCImageMatchMetric::New();
  const ImageType::SpacingType spacing = fixed->GetSpacing();
  const double               m = std::min({ spacing[0], spacing[1], spacing[2] });
  metric->SetNumberOfBins(200);
  metric->SetFixedImage(fixed);
  metric->SetMovingImage(moving);
  metric->SetTransform(transform);
  metric->SetSampleSpacing(2.0 * m);

  const double atTruth = metric->GetValue(truth);
  const double atFound = metric->GetValue(found->GetParameters());
  // Fine scans about the found parameters: cusps at whole-voxel shifts and
  // at zero rotation show where the grids line up.
  const char * scanNames[] = { "tx", "ty", "rz" };
  const unsigned int scanned[] = { 0, 1, 5 };
  for (unsigned int n = 0; n < 3; ++n)
  {
    const unsigned int i = scanned[n];
    std::printf("    scan %s about found, -1 .. +1 %s in tenths:", scanNames[n], i < 3 ? "voxel" : "degree");
    for (int step = -10; step <= 10; ++step)
    {
      ChainedAffineTransform3D::ParametersType p = found->GetParameters();
      p[i] += step * 0.1 * (i < 3 ? m : M_PI / 180.0);
      std::printf(" %+.4f", metric->GetValue(p) - atFound);
    }
    std::printf("\n");
  }
  std::printf("    metric at truth %.6f, at found %.6f (%s)\n", atTruth, atFound,
              atFound < atTruth ? "found is lower: the metric's minimum is off the truth"
                                : "truth is lower: the search stopped short");

  // Offsets: translations in voxels, rotations in degrees, scalings and
  // skews in hundredths.
  const double offsets[] = { -2, -1, -0.5, -0.25, 0, 0.25, 0.5, 1, 2 };
  const char * names[] = { "tx", "ty", "tz", "rx", "ry", "rz", "sx", "sy", "sz", "kxy", "kxz", "kyz" };
  for (unsigned int i = 0; i < 12; ++i)
  {
    const double unit = i < 3 ? m : (i < 6 ? M_PI / 180.0 : 0.01);
    std::printf("    %-3s", names[i]);
    double       bestValue = 0.0;
    double       bestOffset = 0.0;
    bool         first = true;
    for (const double offset : offsets)
    {
      ChainedAffineTransform3D::ParametersType p = truth;
      p[i] += offset * unit;
      const double value = metric->GetValue(p);
      std::printf(" %+.5f", value - atTruth);
      if (first || value < bestValue)
      {
        bestValue = value;
        bestOffset = offset;
        first = false;
      }
    }
    std::printf("   lowest at %+.2f %s\n", bestOffset, i < 3 ? "vox" : (i < 6 ? "deg" : "/100"));
  }
}

bool
ParseOptions(int argc, char * argv[], Options & options)
{
  for (int i = 1; i < argc; ++i)
  {
    const std::string a = argv[i];
    if (a == "--size" && i + 1 < argc)
    {
      options.size = argv[++i];
      if (options.size != "full" && options.size != "small" && options.size != "tiny")
        return false;
    }
    else if (a == "--case" && i + 1 < argc)
    {
      options.caseIndex = std::atoi(argv[++i]);
      if (options.caseIndex < 0 || options.caseIndex >= static_cast<int>(NumberOfCases))
        return false;
    }
    else if (a == "--contrast" && i + 1 < argc)
    {
      const std::string c = argv[++i];
      options.same = (c == "same" || c == "both");
      options.inverted = (c == "inverted" || c == "both");
      if (!options.same && !options.inverted)
        return false;
    }
    else if (a == "--grid" && i + 1 < argc)
    {
      const std::string g = argv[++i];
      options.sameGrid = (g == "same" || g == "both");
      options.otherGrid = (g == "other" || g == "both");
      if (!options.sameGrid && !options.otherGrid)
        return false;
    }
    else if (a == "--threads" && i + 1 < argc)
    {
      options.threads = std::atoi(argv[++i]);
      if (options.threads < 1)
        return false;
    }
    else if (a == "--log")
      options.log = true;
    else if (a == "--landscape")
      options.landscape = true;
    else if (a == "--parameters")
      options.parameters = true;
    else
      return false;
  }
  return true;
}

} // namespace

int
main(int argc, char * argv[])
{
  Options options;
  if (!ParseOptions(argc, argv, options))
  {
    Usage();
    return 2;
  }
  if (options.threads > 0)
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(options.threads);
  else if (std::getenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS") == nullptr)
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);

  const phantom::PhantomSettings settings = phantom::SettingsForSize(options.size);
  const phantom::Grid &          grid = settings.subjectGrid;
  const phantom::HeadShape       shape = phantom::MakeHeadShape(7, phantom::SubjectShapeStream, 0.0);
  const double                   sigma = settings.noiseFraction * phantom::T1Intensities()[phantom::White];

  const phantom::Misalignment     none;
  const phantom::TissueFractions fixedFractions =
    phantom::ComputeTissueFractions(shape, grid, none.PlacementOn(grid), settings.supersampling);
  ImageType::Pointer fixed = Image(fixedFractions, phantom::T1Intensities(), grid, phantom::BiasT1Stream,
                                   phantom::NoiseT1Stream, sigma, settings.biasAmplitude);
  const std::vector<phantom::Vector3> brain = BrainPoints(phantom::MajorityLabels(fixedFractions));

  // A moving grid whose voxels never line up with the fixed ones (as with an
  // atlas): voxels 30 % larger over about the same field of view. (A ratio
  // within the search range of the scalings would line the grids up again at
  // that scaling.)
  const double        otherSpacing = 1.3 * grid.spacing[0];
  const phantom::Grid otherGrid =
    phantom::CentredGrid(static_cast<unsigned int>(std::lround(grid.size[0] / 1.3)),
                         static_cast<unsigned int>(std::lround(grid.size[1] / 1.3)),
                         static_cast<unsigned int>(std::lround(grid.size[2] / 1.3)), otherSpacing);

  std::printf("registration_bench: %s, %u x %u x %u voxels of %.0f mm, %zu brain voxels, %u threads\n",
              options.size.c_str(), grid.size[0], grid.size[1], grid.size[2], grid.spacing[0], brain.size(),
              itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  std::printf("moving grids: same as the fixed one, or other: %u x %u x %u voxels of %.2f mm, same centre\n",
              otherGrid.size[0], otherGrid.size[1], otherGrid.size[2], otherGrid.spacing[0]);
  std::printf("%-9s %-6s %-8s %9s %6s %10s %10s\n", "case", "grid", "contrast", "time [s]", "iters", "mean [mm]",
              "max [mm]");

  Log *        log = Log::GetInstance();
  unsigned int iterations = 0;
  log->SetEchoFlag(options.log);
  log->SetListener(CountIterations, &iterations);

  // Worst figures per moving grid.
  double worstMean[2] = { 0.0, 0.0 };
  double worstLargest[2] = { 0.0, 0.0 };
  for (unsigned int c = 0; c < NumberOfCases; ++c)
  {
    if (options.caseIndex >= 0 && static_cast<unsigned int>(options.caseIndex) != c)
      continue;
    const MotionCase &    motion = Cases[c];
    phantom::Misalignment moved;
    moved.rotationDegrees = motion.rotationDegrees;
    moved.translation = motion.translation;
    moved.scaling = motion.scaling;
    const AffineMap truth = TrueMap(motion, grid);

    for (int g = 0; g < 2; ++g)
    {
      if ((g == 0 && !options.sameGrid) || (g == 1 && !options.otherGrid))
        continue;
      const phantom::Grid &          movingGrid = g == 0 ? grid : otherGrid;
      const phantom::TissueFractions movingFractions =
        phantom::ComputeTissueFractions(shape, movingGrid, moved.PlacementOn(movingGrid), settings.supersampling);

      for (int contrast = 0; contrast < 2; ++contrast)
      {
        if ((contrast == 0 && !options.same) || (contrast == 1 && !options.inverted))
          continue;
        ImageType::Pointer moving =
          Image(movingFractions, contrast == 0 ? phantom::T1Intensities() : phantom::T2Intensities(), movingGrid,
                phantom::BiasT2Stream, phantom::NoiseT2Stream, sigma, settings.biasAmplitude);

        iterations = 0;
        const auto                        start = std::chrono::steady_clock::now();
        ChainedAffineTransform3D::Pointer found = RegisterAffine(fixed, moving);
        const double                      seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Errors errors = MapErrors(brain, truth, found);
        worstMean[g] = std::max(worstMean[g], errors.mean);
        worstLargest[g] = std::max(worstLargest[g], errors.largest);

        std::printf("%-9s %-6s %-8s %9.2f %6u %10.3f %10.3f\n", motion.name, g == 0 ? "same" : "other",
                    contrast == 0 ? "same" : "inverted", seconds, iterations, errors.mean, errors.largest);
        const ChainedAffineTransform3D::ParametersType trueParameters =
          TrueParameters(motion, truth, found->GetSourceCenter(), found->GetTargetCenter());
        if (options.landscape || options.log)
        {
          PrintParameters("true", trueParameters);
          PrintParameters("found", found->GetParameters());
        }
        if (options.parameters)
        {
          const ChainedAffineTransform3D::ParametersType & p = found->GetParameters();
          std::printf("    parameters");
          for (unsigned int i = 0; i < p.Size(); ++i)
            std::printf(" %.17g", p[i]);
          std::printf("\n");
        }
        if (options.landscape)
        {
          log->SetEchoFlag(false);
          PrintLandscape(fixed, moving, found, trueParameters);
          log->SetEchoFlag(options.log);
        }
        std::fflush(stdout);
      }
    }
  }
  for (int g = 0; g < 2; ++g)
  {
    if ((g == 0 && options.sameGrid) || (g == 1 && options.otherGrid))
      std::printf("worst on the %s grid: mean %.3f mm, largest %.3f mm (voxel %.0f mm)\n", g == 0 ? "same" : "other",
                  worstMean[g], worstLargest[g], grid.spacing[0]);
  }
  log->SetListener(nullptr, nullptr);
  return 0;
}
