#ifndef CurvatureFlowSmoother_h
#define CurvatureFlowSmoother_h

#include "itkImageToImageFilter.h"

// Curvature flow smoothing of a 3-D scalar image: each iteration moves every
// voxel by time step * (mean curvature * gradient magnitude) of the current
// image, from central differences in physical units (the derivatives along
// an axis are scaled by 1 / spacing). Outside the image a neighbour takes the
// value of the nearest image voxel. A voxel whose squared gradient magnitude
// is below 1e-9 does not move.
//
// The output is bit for bit that of itk::CurvatureFlowImageFilter with the
// same number of iterations and time step (and its other settings at their
// defaults): every derivative, product and sum is evaluated in the same
// precision and order, the update is rounded to the pixel type before it is
// scaled by the time step, and zero iterations give a copy of the input. The
// neighbours are read straight from the buffer (clamped indices only on the
// border rows and columns), and each iteration shares the slices out over
// ITK's threads; every voxel depends only on the previous iteration, so the
// result does not depend on the number of threads.
template <class TImage>
class CurvatureFlowSmoother : public itk::ImageToImageFilter<TImage, TImage>
{
public:
  ITK_DISALLOW_COPY_AND_ASSIGN(CurvatureFlowSmoother);

  using Self = CurvatureFlowSmoother;
  using Superclass = itk::ImageToImageFilter<TImage, TImage>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(CurvatureFlowSmoother, ImageToImageFilter);

  using ImageType = TImage;
  using PixelType = typename TImage::PixelType;
  using RegionType = typename TImage::RegionType;
  using TimeStepType = double;

  static constexpr unsigned int ImageDimension = TImage::ImageDimension;
  static_assert(ImageDimension == 3, "CurvatureFlowSmoother works on 3-D images");

  itkSetMacro(NumberOfIterations, itk::IdentifierType);
  itkGetConstMacro(NumberOfIterations, itk::IdentifierType);
  itkSetMacro(TimeStep, TimeStepType);
  itkGetConstMacro(TimeStep, TimeStepType);

protected:
  CurvatureFlowSmoother();
  ~CurvatureFlowSmoother() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

  // The whole input is needed and the whole output is made.
  void
  GenerateInputRequestedRegion() override;
  void
  EnlargeOutputRequestedRegion(itk::DataObject * output) override;

  void
  GenerateData() override;

private:
  // One iteration from source into target, both laid out like the output.
  void
  Iterate(const PixelType * source, PixelType * target, const double scales[3]);

  itk::IdentifierType m_NumberOfIterations;
  TimeStepType        m_TimeStep;
};

#include "CurvatureFlowSmoother.hxx"

#endif
