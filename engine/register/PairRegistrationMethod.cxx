/*
 * Fits a 12-parameter affine transform between two images and stores such transforms as text. One
 * metric and one transform are shared by three searches, each starting where the one before ended:
 * a simplex on coarse samples, a simplex on finer ones, then a Powell refinement. The rigid
 * variant runs the same fit and resets half of the parameters. Writer and reader agree on the
 * order of 19 value lines: twelve parameters, two centres and a flag. Failures are written to the
 * log before they are thrown, except for a null transform.
 */
#include "PairRegistrationMethod.h"

#include "AffineIterationUpdate.h"
#include "AmoebaOptimizer.h"
#include "NegativeHCImageMatchMetric.h"
#include "PowellOptimizer.h"

#include "Log.h"
#include "WholeFile.h"
#include "muException.h"

#include <algorithm>
#include <cmath>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

#ifndef QUENRA_BUILD_DATE
// A build that defines this macro itself puts its own text into written files; otherwise their
// header changes with the day of compilation.
#  define QUENRA_BUILD_DATE __DATE__
#endif

namespace
{

// Accepts a null name, which is printed as nothing. Callers rely on it not returning, as they go
// on to use the file.
[[noreturn]] void
FailOpening(const char * fileName)
{
  std::ostringstream message;
  message << "Failed opening " << (fileName ? fileName : "");
  Log::GetInstance()->WriteString(message.str() + "\n");
  muExceptionMacro(message.str());
}

// Next line that does not start with "#", cut to 1023 characters; false
// once the stream fails.
bool
NextValueLine(std::istream & in, std::string & line)
{
  while (std::getline(in, line))
  {
    if (line.size() > 1023)
    {
      line.resize(1023);
    }
    if (line.empty() || line[0] != '#')
    {
      return true;
    }
  }
  // Cleared so that a caller parsing the line after the end gets 0 from atof or atoi, not the
  // previous value again.
  line.clear();
  return false;
}

[[noreturn]] void
FailNullImage()
{
  const char * message = "One of input images is NULL";
  Log::GetInstance()->WriteString(std::string(message) + "\n");
  muExceptionMacro(message);
}

// Physical point of the voxel at index (size - 1) / 2 (integer quotient)
// along each axis.
ChainedAffineTransform3D::InputPointType
CentreOf(const itk::Image<float, 3> * image)
{
  using ImageType = itk::Image<float, 3>;
  const ImageType::RegionType region = image->GetLargestPossibleRegion();
  ImageType::IndexType        index;
  for (unsigned int d = 0; d < 3; ++d)
  {
    // The signed type matters for an empty axis: (0 - 1) / 2 is 0, where an unsigned size would
    // wrap. Sizes 256 and 5 give offsets 127 and 2 from the region's first index.
    const long size = static_cast<long>(region.GetSize(d));
    index[d] = region.GetIndex(d) + (size - 1) / 2;
  }
  ImageType::PointType point;
  image->TransformIndexToPhysicalPoint(index, point);
  return point;
}

// True when the two images have the same axes and, along each, voxel
// spacings within 1 %: the start (centre voxel onto centre voxel) then maps
// fixed voxel centres onto moving voxel centres, or nearly so, over the
// whole image.
bool
OnTheSameGrid(const itk::Image<float, 3> * fixed, const itk::Image<float, 3> * moving)
{
  // Origins and sizes are not compared: the start lays one centre voxel onto the other, which
  // removes any shift between the grids.
  const auto & fixedDirection = fixed->GetDirection();
  const auto & movingDirection = moving->GetDirection();
  for (unsigned int i = 0; i < 3; ++i)
  {
    const double ratio = moving->GetSpacing()[i] / fixed->GetSpacing()[i];
    // Spacings of 1.0 and 1.005 pass, 1.0 and 1.02 do not. Written as a negated "less than" so
    // that a NaN ratio also counts as a different grid.
    if (!(std::fabs(ratio - 1.0) < 0.01))
    {
      return false;
    }
    for (unsigned int j = 0; j < 3; ++j)
    {
      if (!(std::fabs(fixedDirection[i][j] - movingDirection[i][j]) < 1e-6))
      {
        return false;
      }
    }
  }
  return true;
}

} // namespace

ChainedAffineTransform3D::Pointer
RegisterAffine(itk::Image<float, 3> * fixed, itk::Image<float, 3> * moving)
{
  if (fixed == nullptr || moving == nullptr)
  {
    FailNullImage();
  }

  const itk::Image<float, 3>::SpacingType & spacing = fixed->GetSpacing();
  const double minSpacing = std::min(spacing[0], std::min(spacing[1], spacing[2]));

  // Initial simplex deltas and Powell step lengths per parameter.
  const unsigned int numberOfParameters = 12;
  itk::Array<double> scales(numberOfParameters);
  itk::Array<double> derivativeSteps(numberOfParameters);
  for (unsigned int i = 0; i < numberOfParameters; ++i)
  {
    // Parameters 0 to 2 are translations, 3 to 8 rotations and scalings, 9 to 11 skews. With a
    // smallest spacing of 1 the deltas are 10, 0.1 and 0.01; the translations' deltas grow with
    // the voxels, the others have no length unit.
    scales[i] = (i < 3) ? 10.0 * minSpacing : (i < 9 ? 0.1 : 0.01);
    derivativeSteps[i] = (i < 3) ? 0.0001 : 0.00000001;
  }

  auto metric = NegativeHCImageMatchMetric::New();
  auto simplex = AmoebaOptimizer::New();
  auto powell = PowellOptimizer::New();
  auto transform = ChainedAffineTransform3D::New();
  transform->SetSourceCenter(CentreOf(fixed));
  transform->SetTargetCenter(CentreOf(moving));

  simplex->SetMaximumNumberOfIterations(50);
  simplex->SetInitialSimplexDeltas(scales);
  simplex->SetParametersConvergenceTolerance(0.01);
  simplex->SetFunctionConvergenceTolerance(0.01);

  PowellOptimizer::ParameterOrderType order(numberOfParameters);
  // Parameters keep their own order, translations first and skews last.
  for (unsigned int i = 0; i < numberOfParameters; ++i)
  {
    order[i] = i;
  }
  powell->SetMaximumIterations(10);
  powell->SetStepLengths(scales);
  powell->SetParameterOrder(order);
  powell->SetMaximumMagnification(25.0);
  powell->SetReplaceDirections(false);

  // Bins before images, so that each image is quantised once.
  metric->SetDerivativeStepLengths(derivativeSteps);
  metric->SetNumberOfBins(200);
  // On the same grid, samples on voxel centres would fall onto moving voxel
  // centres at the start, whose sharp partial-volume histogram holds the
  // search there; samples off the centres have no such poses.
  metric->SetJitterSamples(OnTheSameGrid(fixed, moving));

  simplex->AddObserver(itk::IterationEvent(), AffineIterationUpdate::New());
  powell->AddObserver(itk::IterationEvent(), AffineIterationUpdate::New());

  Log * log = Log::GetInstance();
  log->WriteString("Beginning affine registration...\n");

  metric->SetFixedImage(fixed);
  metric->SetMovingImage(moving);
  metric->SetTransform(transform);

  log->WriteString("Registering at [4x4x4]...\n");
  // The step is 4 voxels along the axes with the smallest spacing and less along coarser ones:
  // voxels of 1 x 1 x 3 give steps 4, 4 and 1.
  metric->SetSampleSpacing(4.0 * minSpacing);
  simplex->SetCostFunction(metric);
  simplex->SetInitialPosition(transform->GetParameters());
  simplex->StartOptimization();

  log->WriteString("Registering at [2x2x2]...\n");
  metric->SetSampleSpacing(2.0 * minSpacing);
  // Taken from the optimiser and not from the transform: the metric writes each trial point into
  // the shared transform, which need not hold the best one afterwards.
  simplex->SetInitialPosition(simplex->GetCurrentPosition());
  simplex->StartOptimization();

  log->WriteString("Refining registration at [2x2x2]...\n");
  // The sample spacing is unchanged since the second simplex, so values the metric still remembers
  // from it remain usable here.
  powell->SetCostFunction(metric);
  powell->SetInitialPosition(simplex->GetCurrentPosition());
  powell->StartOptimization();

  // Needed because evaluations leave the transform at the last point tried; this puts the refined
  // result into it before it is returned.
  transform->SetParameters(powell->GetCurrentPosition());

  log->WriteString("Done with affine registration\n");
  return transform;
}

ChainedAffineTransform3D::Pointer
RegisterRigid(itk::Image<float, 3> * fixed, itk::Image<float, 3> * moving)
{
  if (fixed == nullptr || moving == nullptr)
  {
    FailNullImage();
  }
  ChainedAffineTransform3D::Pointer        transform = RegisterAffine(fixed, moving);
  ChainedAffineTransform3D::ParametersType p = transform->GetParameters();
  // Scalings go to 1 and skews to 0, while translations, rotations and both centres stay as the
  // affine fit left them. Nothing is optimised again after this.
  for (unsigned int i = 6; i < 9; ++i)
  {
    p[i] = 1.0;
  }
  for (unsigned int i = 9; i < 12; ++i)
  {
    p[i] = 0.0;
  }
  transform->SetParameters(p);
  return transform;
}

void
WriteAffineTransform(const char * fileName, ChainedAffineTransform3D * transform)
{
  WriteAffineTransform(fileName, transform, std::string());
}

void
WriteAffineTransform(const char * fileName, ChainedAffineTransform3D * transform, const std::string & record)
{
  if (transform == nullptr)
  {
    muExceptionMacro("Transform is NULL");
  }
  if (fileName == nullptr)
  {
    FailOpening(fileName);
  }
  {
    // Tries to open a file under the probe's name before composing anything, so that an unwritable
    // place is reported as a failed opening. On leaving the block the stream closes before the
    // probe is destroyed.
    PartialFile   probe(fileName);
    std::ofstream opened(probe.GetName().c_str());
    if (!opened.is_open())
    {
      FailOpening(fileName);
    }
  }
  // Composed whole, then written under a temporary name, checked on disk
  // and renamed into place.
  std::ostringstream out;

  const ChainedAffineTransform3D::ParametersType & p = transform->GetParameters();
  const ChainedAffineTransform3D::CenterType &     source = transform->GetSourceCenter();
  const ChainedAffineTransform3D::CenterType &     target = transform->GetTargetCenter();

  // 50 decimals keep at least 17 significant digits for magnitudes above about 1e-33, enough to
  // identify a double when it is read back.
  out << std::fixed << std::setprecision(50);
  out << "# Chained affine transform\n";
  out << "# Generated using mu::register module version " << "2.0a" << "\n";
  out << "# Compiled on " << QUENRA_BUILD_DATE << "\n";
  out << "#\n";
  const char * labels[4] = { "Translations:", "Rotations:", "Scalings:", "Skews:" };
  for (unsigned int group = 0; group < 4; ++group)
  {
    out << "# " << labels[group] << "\n";
    for (unsigned int i = 0; i < 3; ++i)
    {
      // Group 2 with i = 1 is p[7], the second scaling. The reader counts value lines and ignores
      // labels, so this order is the file format; a new line without "#" before the flag would
      // shift what follows it.
      out << p[3 * group + i] << "\n";
    }
  }
  out << "# Center of rotation (source): \n";
  for (unsigned int i = 0; i < 3; ++i)
  {
    out << source[i] << "\n";
  }
  out << "# Center of rotation (target): \n";
  for (unsigned int i = 0; i < 3; ++i)
  {
    out << target[i] << "\n";
  }
  out << "# Forward composition order?\n";
  out << (transform->GetForwardCompositionOrder() ? 1 : 0) << "\n";
  // The record must come last: ReadAffineTransform stops after the composition flag and so never
  // parses it.
  out << record;
  const std::string error = TryWriteWholeTextFile(fileName, out.str());
  if (!error.empty())
  {
    Log::GetInstance()->WriteString(error + "\n");
    muExceptionMacro(error);
  }
}

ChainedAffineTransform3D::Pointer
ReadAffineTransform(const char * fileName)
{
  std::ifstream in;
  // A null name leaves the stream closed, so it ends in the same failure as a file that cannot be
  // opened.
  if (fileName != nullptr)
  {
    in.open(fileName);
  }
  if (!in.is_open())
  {
    FailOpening(fileName);
  }

  std::string                            line;
  ChainedAffineTransform3D::ParametersType parameters(12);
  for (unsigned int i = 0; i < 12; ++i)
  {
    NextValueLine(in, line);
    // atof stops at the first character that is not part of a number and gives 0 for a line
    // without one.
    parameters[i] = std::atof(line.c_str());
  }
  double source[3];
  double target[3];
  for (double & v : source)
  {
    NextValueLine(in, line);
    v = std::atof(line.c_str());
  }
  for (double & v : target)
  {
    NextValueLine(in, line);
    v = std::atof(line.c_str());
  }
  NextValueLine(in, line);
  // Any non-zero integer selects forward order, though the writer produces just 0 or 1.
  const bool forward = std::atoi(line.c_str()) != 0;

  ChainedAffineTransform3D::Pointer transform = ChainedAffineTransform3D::New();
  transform->SetParametersAndCenters(parameters, source, target, forward);
  return transform;
}
