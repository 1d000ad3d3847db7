// Times curvature flow smoothing of a 180 x 216 x 180 voxel head-like image
// (time step 0.01, as a run smooths its inputs): ITK's
// CurvatureFlowImageFilter and CurvatureFlowSmoother, best of three each,
// and tells whether their outputs agree bit for bit.
//
//   curvature_flow_bench [--threads N] [--iterations K]

#include "CurvatureFlowSmoother.h"

#include "itkCurvatureFlowImageFilter.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <random>
#include <string>

namespace
{

using FloatImage = itk::Image<float, 3>;
using Clock = std::chrono::steady_clock;

// Nested ellipsoids of tissue-like intensities with noise, zero outside.
FloatImage::Pointer
MakeHead()
{
  auto                 image = FloatImage::New();
  FloatImage::SizeType size = { { 180, 216, 180 } };
  image->SetRegions(FloatImage::RegionType(size));
  image->Allocate();
  // The fixed seed and the fixed voxel order give the same image in each run, so times of
  // different builds compare like with like.
  std::mt19937                    rng(7);
  std::normal_distribution<float> noise(0.0f, 20.0f);
  float *                         p = image->GetBufferPointer();
  for (unsigned int z = 0; z < size[2]; ++z)
    for (unsigned int y = 0; y < size[1]; ++y)
      for (unsigned int x = 0; x < size[0]; ++x)
      {
        const double r = std::sqrt(std::pow((x - 90.0) / 75.0, 2) + std::pow((y - 108.0) / 95.0, 2) +
                                   std::pow((z - 90.0) / 72.0, 2));
        // r is 1 on the surface with semi-axes of 75, 95 and 72 voxels. The centre has r = 0 and
        // gets 1000; x = 162 on the middle row has r = 72 / 75 = 0.96 and gets 300.
        const float value = r > 1.0 ? 0.0f : r > 0.9 ? 300.0f : r > 0.6 ? 700.0f : 1000.0f;
        *p++ = value > 0.0f ? value + noise(rng) : 0.0f;
      }
  return image;
}

double
Seconds(Clock::time_point from)
{
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Takes either filter through the same setters, so both face identical settings. The last run's
// output is returned, while best receives the shortest of the three times, perhaps from another
// run.
template <class TFilter>
FloatImage::Pointer
Smooth(FloatImage * input, unsigned int iterations, double & best)
{
  FloatImage::Pointer output;
  best = 1e30;
  for (int run = 0; run < 3; ++run)
  {
    // A fresh filter for each run: an ITK filter whose input and settings are unchanged skips the
    // work on a second Update(), and nothing would be timed.
    auto filter = TFilter::New();
    filter->SetInput(input);
    filter->SetNumberOfIterations(iterations);
    filter->SetTimeStep(0.01);
    const auto start = Clock::now();
    filter->Update();
    best = std::min(best, Seconds(start));
    // The smart pointer keeps the image alive when the filter goes at the end of the pass.
    output = filter->GetOutput();
  }
  return output;
}

} // namespace

int
main(int argc, char * argv[])
{
  unsigned int iterations = 1;
  for (int i = 1; i + 1 < argc; i += 2)
  {
    const std::string option = argv[i];
    if (option == "--threads")
    {
      // Has to come before Smooth makes its filters, since an ITK filter takes its number of work
      // units from this default when it is constructed.
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(static_cast<itk::ThreadIdType>(std::stoi(argv[i + 1])));
    }
    else if (option == "--iterations")
    {
      iterations = static_cast<unsigned int>(std::stoi(argv[i + 1]));
    }
    else
    {
      std::cerr << "usage: curvature_flow_bench [--threads N] [--iterations K]" << std::endl;
      return 1;
    }
  }

  auto input = MakeHead();
  double itkSeconds = 0.0, ownSeconds = 0.0;
  auto   expected = Smooth<itk::CurvatureFlowImageFilter<FloatImage, FloatImage>>(input, iterations, itkSeconds);
  auto   actual = Smooth<CurvatureFlowSmoother<FloatImage>>(input, iterations, ownSeconds);
  const std::size_t bytes = input->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(float);
  // Comparing bytes is stricter than comparing values: 0.0 and -0.0 count as different. With
  // 4-byte floats, 6,998,400 voxels make 27,993,600 bytes.
  const bool identical = std::memcmp(expected->GetBufferPointer(), actual->GetBufferPointer(), bytes) == 0;

  std::cout << "image                        180 x 216 x 180, time step 0.01, " << iterations << " iteration(s)\n"
            << "threads                      " << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() << "\n"
            << "itk::CurvatureFlowImageFilter " << itkSeconds << " s (best of 3)\n"
            << "CurvatureFlowSmoother         " << ownSeconds << " s (best of 3)\n"
            << "speed-up                     " << itkSeconds / ownSeconds << "\n"
            << "bit-identical                " << (identical ? "yes" : "no") << std::endl;
  // A status of 0 stands for bit-identical outputs, so a script can use the program as a check.
  return identical ? 0 : 1;
}
