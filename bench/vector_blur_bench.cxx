// Times the vector blur (direct box sum and three 1-D passes) on a
// brain-sized displacement field at radius 3, and one iteration of the
// greedy fluid registration on images of the same size.

#include "SimpleGreedyFluidRegistration.h"
#include "VectorBlurImageFilter.h"

#include "itkImageRegionIterator.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <random>

namespace
{

using VectorImage = itk::Image<itk::Vector<float, 3>, 3>;
using FloatImage = itk::Image<float, 3>;
using BlurFilter = VectorBlurImageFilter<VectorImage, VectorImage>;

const unsigned int kSize[3] = { 180, 220, 180 };
// The wider z spacing makes index and millimetre differ along that axis.
const double       kSpacing[3] = { 1.0, 1.0, 1.2 };

// Gives an image of the common size and spacing with its origin at zero. Allocate does not
// initialise the pixels, so the caller has to write every voxel before reading one.
template <class TImage>
typename TImage::Pointer
NewImage()
{
  auto                         image = TImage::New();
  typename TImage::SizeType    size = { { kSize[0], kSize[1], kSize[2] } };
  typename TImage::SpacingType spacing;
  for (unsigned int d = 0; d < 3; ++d)
  {
    spacing[d] = kSpacing[d];
  }
  image->SetRegions(typename TImage::RegionType(size));
  image->SetSpacing(spacing);
  image->Allocate();
  return image;
}

double
Seconds(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs one blur on a newly made filter, so that Update really computes each time, and returns the
// time through seconds. Only Update lies between the two clock readings; creating and configuring
// the filter is left out. The returned smart pointer keeps the output alive once the filter is
// gone.
VectorImage::Pointer
TimedBlur(VectorImage * field, bool separable, double & seconds)
{
  auto filter = BlurFilter::New();
  filter->SetInput(field);
  BlurFilter::RadiusType radius;
  radius.Fill(3);
  filter->SetRadius(radius);
  filter->SetVariance(4.0);
  filter->SetUseSeparableKernel(separable);
  const auto start = std::chrono::steady_clock::now();
  filter->Update();
  seconds = Seconds(start);
  return filter->GetOutput();
}

// Smooth test image: a few overlapping Gaussian blobs, shifted by offset mm.
FloatImage::Pointer
Blobs(double offset)
{
  auto                                 image = NewImage<FloatImage>();
  itk::ImageRegionIterator<FloatImage> it(image, image->GetLargestPossibleRegion());
  // Centres are in millimetres, not voxels: z = 90 lies at index 75, since 75 * 1.2 = 90.
  const double                         centres[3][3] = { { 70, 90, 90 }, { 110, 120, 110 }, { 90, 150, 80 } };
  for (; !it.IsAtEnd(); ++it)
  {
    double value = 0.0;
    for (const auto & c : centres)
    {
      double r2 = 0.0;
      for (unsigned int d = 0; d < 3; ++d)
      {
        // The offset is applied along all three axes, so an offset of 2 moves the blobs by about
        // 3.46 mm along the diagonal.
        const double x = it.GetIndex()[d] * kSpacing[d] - c[d] - offset;
        r2 += x * x;
      }
      // Each blob has a variance of 400, a standard deviation of 20 mm: it adds 1000 at its centre
      // and about 607 at 20 mm from it.
      value += 1000.0 * std::exp(-0.5 * r2 / 400.0);
    }
    it.Set(static_cast<float>(value));
  }
  return image;
}

} // namespace

int
main()
{
  std::cout << "Field " << kSize[0] << " x " << kSize[1] << " x " << kSize[2] << ", spacing " << kSpacing[0] << " "
            << kSpacing[1] << " " << kSpacing[2] << ", radius 3, variance 4, "
            << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() << " threads" << std::endl;

  auto                                  field = NewImage<VectorImage>();
  // The fixed seed gives the same field in every run of the program, so timings and differences
  // can be compared between runs.
  std::mt19937                          rng(42);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  itk::ImageRegionIterator<VectorImage> it(field, field->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    itk::Vector<float, 3> v;
    v[0] = u(rng);
    v[1] = u(rng);
    v[2] = u(rng);
    it.Set(v);
  }

  // Starts above any realistic time, so the first run replaces it.
  double separableSeconds = 1e30;
  VectorImage::Pointer separable;
  for (int run = 0; run < 3; ++run)
  {
    double seconds = 0.0;
    separable = TimedBlur(field, true, seconds);
    separableSeconds = std::min(separableSeconds, seconds);
  }
  // The direct sum is timed once, so the printed speed-up sets a single run against the best of
  // three.
  double               directSeconds = 0.0;
  VectorImage::Pointer direct = TimedBlur(field, false, directSeconds);

  double                                     largest = 0.0;
  itk::ImageRegionIterator<VectorImage>      a(direct, direct->GetLargestPossibleRegion());
  itk::ImageRegionIterator<VectorImage>      b(separable, separable->GetLargestPossibleRegion());
  // Both images have the same region, so the iterators move in step and testing one for the end is
  // enough.
  for (; !a.IsAtEnd(); ++a, ++b)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      // Widening to double before subtracting keeps the difference itself from being rounded to
      // float. The result is printed but does not affect the exit status.
      largest = std::max(largest, std::fabs(double(a.Get()[c]) - double(b.Get()[c])));
    }
  }

  std::cout << "Blur, direct box sum:    " << directSeconds << " s" << std::endl;
  std::cout << "Blur, three 1-D passes:  " << separableSeconds << " s (best of 3)" << std::endl;
  std::cout << "Speed-up: " << directSeconds / separableSeconds << ", largest difference " << largest
            << " (input components in [-1, 1])" << std::endl;

  using Registration = SimpleGreedyFluidRegistration<float, 3>;
  DynArray<FloatImage::Pointer> fixedImages, movingImages;
  fixedImages.Append(Blobs(0.0));
  movingImages.Append(Blobs(2.0));
  // Set-up alone (copies, identity mapping) and a run of four iterations.
  double seconds[2] = { 0.0, 0.0 };
  // The run without iterations has to come first, as the report subtracts seconds[0] from
  // seconds[1] and divides by 4. With 1 s and 9 s, for example, an iteration takes (9 - 1) / 4 = 2
  // s.
  const unsigned int iterations[2] = { 0, 4 };
  for (unsigned int k = 0; k < 2; ++k)
  {
    // A new object per run keeps the second from starting with the result of the first.
    auto registration = Registration::New();
    registration->SetFixedImages(fixedImages);
    registration->SetMovingImages(movingImages);
    registration->SetIterations(iterations[k]);
    registration->SetMaxStep(1.0);
    registration->SetKernelWidth(2.0);
    registration->SetKernelRadius(3);
    const auto start = std::chrono::steady_clock::now();
    registration->Update();
    seconds[k] = Seconds(start);
  }
  std::cout << "Fluid registration: set-up " << seconds[0] << " s, one iteration "
            << (seconds[1] - seconds[0]) / iterations[1] << " s (mean of " << iterations[1] << ")" << std::endl;
  return 0;
}
