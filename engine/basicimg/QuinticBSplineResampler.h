#ifndef QuinticBSplineResampler_h
#define QuinticBSplineResampler_h

#include "itkImage.h"
#include "itkTransform.h"

// Resamples an image through a linear (matrix and offset) transform onto
// the grid of a reference image with B-spline interpolation of order 5 and
// a fixed value outside the input. Each output voxel gets exactly the value
// itk::ResampleImageFilter with an itk::BSplineInterpolateImageFunction of
// order 5 (double coordinates and coefficients) gives it: the same
// coefficients (computed line by line as ITK's decomposition filter computes
// them), scan-line mapping, inside test, support, weights, mirror boundary
// and sum of the 216 terms in ITK's order. The speed comes from evaluating a
// few voxels side by side (in the lanes of AVX2 vectors where the processor
// has them), each with its own sum in that order, from x rows of
// coefficients padded with their mirrored values, and from
// sharing the coefficient lines and the output slices out over ITK's threads
// (every line and every voxel is computed on its own, so the result does not
// depend on the number of threads).
template <class TInputImage, class TOutputImage>
class QuinticBSplineResampler
{
public:
  static_assert(TInputImage::ImageDimension == 3 && TOutputImage::ImageDimension == 3, "3-D images only");
  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using OutputImagePointer = typename OutputImageType::Pointer;
  using OutputPixelType = typename OutputImageType::PixelType;
  using TransformType = itk::Transform<double, 3, 3>;
  using ReferenceImageType = itk::ImageBase<3>;

  // How the sums are computed: with AVX2 where the processor has it, or
  // plainly. Both give the same bits; the choice is there for tests and
  // benchmarks.
  enum class Kernel
  {
    Automatic,
    Plain,
    AVX2
  };

  // The output on the reference's largest possible region with its
  // geometry.
  static OutputImagePointer
  Resample(const InputImageType * input, const TransformType * transform, const ReferenceImageType * reference,
           OutputPixelType outside, Kernel kernel = Kernel::Automatic);

  // Whether this processor runs the AVX2 kernel.
  static bool
  AVX2Available();
};

#include "QuinticBSplineResampler.hxx"

#endif
