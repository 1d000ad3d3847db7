#ifndef ConnectedComponentsFilter_h
#define ConnectedComponentsFilter_h

#include "itkImageToImageFilter.h"

// Labels the 26-connected components of the non-zero voxels of a binary image
// and numbers them by decreasing size: the largest component gets label 1,
// the next one 2, and so on; background stays 0. Runs single-threaded on the
// whole image.
template <class TInputImage, class TOutputImage>
class ConnectedComponentsFilter : public itk::ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ConnectedComponentsFilter);

  using Self = ConnectedComponentsFilter;
  using Superclass = itk::ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(ConnectedComponentsFilter, ImageToImageFilter);

  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using InputPixelType = typename TInputImage::PixelType;
  using OutputPixelType = typename TOutputImage::PixelType;

  static_assert(TInputImage::ImageDimension == 3, "ConnectedComponentsFilter works on 3-D images");

protected:
  ConnectedComponentsFilter() = default;
  ~ConnectedComponentsFilter() override = default;

  // The whole input is needed and the whole output is produced.
  void GenerateInputRequestedRegion() override;
  void EnlargeOutputRequestedRegion(itk::DataObject * output) override;

  void GenerateData() override;
};

#ifndef ITK_MANUAL_INSTANTIATION
#  include "ConnectedComponentsFilter.hxx"
#endif

#endif
