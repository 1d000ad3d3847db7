#ifndef SharedGridLinearResampler_h
#define SharedGridLinearResampler_h

#include "itkImage.h"
#include "itkTransform.h"

#include <vector>

// Resamples several images that lie on one grid through one linear
// (matrix and offset) transform onto the grid of a reference image, with
// linear interpolation and a fixed value outside the inputs. Each output
// voxel gets exactly the value itk::ResampleImageFilter with
// itk::LinearInterpolateImageFunction gives it: the same scan-line mapping
// of output indices into the input, the same inside test and the same
// interpolation code. The mapping into the input is computed once per voxel
// for all images, and the slices of the output are shared out over ITK's
// threads (every voxel is computed on its own, so the result does not depend
// on the number of threads).
//
// The inputs must share their buffered region, origin, spacing and
// direction exactly (see SharesGrid); the transform must be linear.
template <class TInputImage, class TOutputImage>
class SharedGridLinearResampler
{
public:
  static_assert(TInputImage::ImageDimension == 3 && TOutputImage::ImageDimension == 3, "3-D images only");
  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using OutputImagePointer = typename OutputImageType::Pointer;
  using OutputPixelType = typename OutputImageType::PixelType;
  using TransformType = itk::Transform<double, 3, 3>;
  using ReferenceImageType = itk::ImageBase<3>;

  // True when b can be resampled together with a.
  static bool
  SharesGrid(const InputImageType * a, const InputImageType * b);

  // One output per input, in order, on the reference's largest possible
  // region with its geometry.
  static std::vector<OutputImagePointer>
  Resample(const std::vector<const InputImageType *> & inputs, const TransformType * transform,
           const ReferenceImageType * reference, OutputPixelType outside);
};

#include "SharedGridLinearResampler.hxx"

#endif
