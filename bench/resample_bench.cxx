// Times the resampling of 180 x 220 x 180 voxel images through an affine
// transform: linear for an atlas (template and four priors; ITK's
// ResampleImageFilter image by image, and SharedGridLinearResampler for all
// five at once) and order-5 B-spline for one further image (ITK's filter
// and QuinticBSplineResampler, with the kernel the processor runs and with
// the plain one). Prints the seconds of each (best of three) and whether the
// outputs agree bit for bit.
//
//   resample_bench [--threads N]

#include "QuinticBSplineResampler.h"
#include "SharedGridLinearResampler.h"

#include "itkBSplineInterpolateImageFunction.h"

#include "itkAffineTransform.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkResampleImageFilter.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using FloatImage = itk::Image<float, 3>;
using TransformType = itk::AffineTransform<double, 3>;
using Clock = std::chrono::steady_clock;

// Fills an image with concentric shells around voxel (90, 110, 90): the cosine of the scaled
// distance, with negative values cut to 0. The seed raises the frequency, so the five images
// differ: for seed 0 the value first reaches 0 at a distance of about 31 voxels, for seed 4 at
// about 6. Spacing and origin stay at ITK's defaults, so index and physical coordinates coincide.
FloatImage::Pointer
MakeImage(unsigned int seed)
{
  auto                 image = FloatImage::New();
  FloatImage::SizeType size = { { 180, 220, 180 } };
  image->SetRegions(FloatImage::RegionType(size));
  image->Allocate();
  float * p = image->GetBufferPointer();
  // With z outermost and x innermost the loops follow ITK's buffer order, which lets p advance by
  // one per voxel.
  for (unsigned int z = 0; z < size[2]; ++z)
    for (unsigned int y = 0; y < size[1]; ++y)
      for (unsigned int x = 0; x < size[0]; ++x)
      {
        const double r = std::hypot(std::hypot(x - 90.0, y - 110.0), z - 90.0);
        *p++ = static_cast<float>(std::max(0.0, std::cos(0.05 * r * (seed + 1))));
      }
  return image;
}

// The steady clock keeps a change of the system time during a run from distorting the duration.
double
Seconds(Clock::time_point from)
{
  return std::chrono::duration<double>(Clock::now() - from).count();
}

} // namespace

int
main(int argc, char * argv[])
{
  if (argc == 3 && std::string(argv[1]) == "--threads")
  {
    // Has to come before the filters are created, since ITK's threaders take up this default when
    // they are constructed. Other argument lists leave ITK's own default in place.
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(static_cast<itk::ThreadIdType>(std::stoi(argv[2])));
  }
  std::vector<FloatImage::Pointer>  images;
  std::vector<const FloatImage *>   raw;
  for (unsigned int k = 0; k < 5; ++k)
  {
    images.push_back(MakeImage(k));
    // raw holds plain pointers; images owns the references and has to outlive raw.
    raw.push_back(images.back());
  }
  // About the transform the atlas registration finds on the phantom.
  auto transform = TransformType::New();
  TransformType::ParametersType p(12);
  const double                  m[12] = { 1.03, 0.096, -0.079, -0.099, 0.95, 0.074, 0.078, -0.072, 0.99, 4.0, -4.2, 3.2 };
  for (unsigned int i = 0; i < 12; ++i)
    p[i] = m[i];
  // The first nine values are the matrix row by row, the last three the translation.
  transform->SetParameters(p);
  TransformType::InputPointType center;
  center[0] = 89.0;
  center[1] = 109.0;
  center[2] = 89.0;
  // The matrix acts about this centre: a point x goes to M(x - c) + c + t, so the centre itself
  // goes to (93, 104.8, 92.2). The resampling applies this to output points to find where to read
  // the input.
  transform->SetCenter(center);

  double                            itkBest = 1e30, sharedBest = 1e30;
  std::vector<FloatImage::Pointer> expected(images.size()), actual;
  for (int round = 0; round < 3; ++round)
  {
    Clock::time_point start = Clock::now();
    for (std::size_t k = 0; k < images.size(); ++k)
    {
      // Each round needs a new filter: Update on one that is already up to date would compute
      // nothing, and the round would time an idle call.
      auto resampler = itk::ResampleImageFilter<FloatImage, FloatImage, double, double>::New();
      resampler->SetInput(images[k]);
      resampler->SetTransform(transform);
      resampler->SetInterpolator(itk::LinearInterpolateImageFunction<FloatImage, double>::New());
      resampler->SetDefaultPixelValue(0);
      resampler->SetOutputParametersFromImage(images[0]);
      resampler->Update();
      expected[k] = resampler->GetOutput();
    }
    itkBest = std::min(itkBest, Seconds(start));
    start = Clock::now();
    // The grid of images[0] and the fill value 0 repeat the settings of the ITK filter above; the
    // comparison of bytes below depends on that.
    actual = SharedGridLinearResampler<FloatImage, FloatImage>::Resample(raw, transform, images[0], 0.0f);
    sharedBest = std::min(sharedBest, Seconds(start));
  }
  using Quintic = QuinticBSplineResampler<FloatImage, FloatImage>;
  double              itkSplineBest = 1e30, quinticBest = 1e30, plainBest = 1e30;
  FloatImage::Pointer splineExpected, splineActual, splinePlain;
  for (int round = 0; round < 3; ++round)
  {
    Clock::time_point start = Clock::now();
    // Created inside the timed span, so computing the spline coefficients counts towards ITK's
    // time in each round.
    auto              interpolator = itk::BSplineInterpolateImageFunction<FloatImage, double, double>::New();
    interpolator->SetSplineOrder(5);
    auto resampler = itk::ResampleImageFilter<FloatImage, FloatImage, double, double>::New();
    resampler->SetInput(images[1]);
    resampler->SetTransform(transform);
    resampler->SetInterpolator(interpolator);
    resampler->SetDefaultPixelValue(0);
    resampler->SetOutputParametersFromImage(images[0]);
    resampler->Update();
    splineExpected = resampler->GetOutput();
    itkSplineBest = std::min(itkSplineBest, Seconds(start));
    start = Clock::now();
    splineActual = Quintic::Resample(images[1], transform, images[0], 0.0f);
    quinticBest = std::min(quinticBest, Seconds(start));
    start = Clock::now();
    splinePlain = Quintic::Resample(images[1], transform, images[0], 0.0f, Quintic::Kernel::Plain);
    plainBest = std::min(plainBest, Seconds(start));
  }
  const std::size_t voxels = splineExpected->GetBufferedRegion().GetNumberOfPixels();
  // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different. The
  // outputs compared are those of the last round.
  bool              same =
    std::memcmp(splineExpected->GetBufferPointer(), splineActual->GetBufferPointer(), sizeof(float) * voxels) == 0 &&
    std::memcmp(splineExpected->GetBufferPointer(), splinePlain->GetBufferPointer(), sizeof(float) * voxels) == 0;
  for (std::size_t k = 0; k < images.size(); ++k)
  {
    same = same && std::memcmp(expected[k]->GetBufferPointer(), actual[k]->GetBufferPointer(),
                               sizeof(float) * expected[k]->GetBufferedRegion().GetNumberOfPixels()) == 0;
  }
  std::cout << "threads                      " << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() << "\n"
            << "ITK ResampleImageFilter x5   " << itkBest << " s\n"
            << "SharedGridLinearResampler    " << sharedBest << " s\n"
            << "ITK B-spline order 5         " << itkSplineBest << " s\n"
            << "QuinticBSplineResampler      " << quinticBest << " s"
            << (Quintic::AVX2Available() ? " (AVX2)" : " (plain)") << "\n"
            << "  with the plain kernel      " << plainBest << " s\n"
            << "outputs bit-identical        " << (same ? "yes" : "NO") << "\n";
  // A mismatch also shows in the exit status, so a calling script can detect it without reading
  // the text.
  return same ? 0 : 1;
}
