#ifndef VectorBlurImageFilter_h
#define VectorBlurImageFilter_h

#include "itkImageToImageFilter.h"
#include "itkSize.h"

#include <vector>

// Smooths a 3-D image of 3-component float vectors with a normalised Gaussian
// kernel over a box of (2r + 1) voxels per axis. The variance is in physical
// units, so anisotropic voxels are weighted by their true distance. Outside
// the image a neighbour takes the value of the nearest image voxel.
//
// The Gaussian over a box is a product of per-axis Gaussians and so is its
// normalisation, so by default the filter runs three 1-D passes, which give
// the full box kernel up to float rounding at a fraction of the cost. The
// direct box form is kept (SetUseSeparableKernel(false)) as the reference.
template <class TInputImage, class TOutputImage>
class VectorBlurImageFilter : public itk::ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_ASSIGN(VectorBlurImageFilter);

  using Self = VectorBlurImageFilter;
  using Superclass = itk::ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(VectorBlurImageFilter, ImageToImageFilter);

  using InputImageType = TInputImage;
  using OutputImageType = TOutputImage;
  using InputPixelType = typename TInputImage::PixelType;
  using OutputPixelType = typename TOutputImage::PixelType;
  using OutputImageRegionType = typename TOutputImage::RegionType;
  using RadiusType = itk::Size<3>;

  static constexpr unsigned int ImageDimension = TInputImage::ImageDimension;
  static_assert(ImageDimension == 3, "VectorBlurImageFilter works on 3-D images");

  itkSetMacro(Radius, RadiusType);
  itkSetMacro(Variance, double);
  itkGetConstReferenceMacro(Radius, RadiusType);

  // Chooses the three 1-D passes (default) or the direct box sum.
  void
  SetUseSeparableKernel(bool on)
  {
    if (m_UseSeparableKernel != on)
    {
      m_UseSeparableKernel = on;
      this->Modified();
    }
  }
  bool
  GetUseSeparableKernel() const
  {
    return m_UseSeparableKernel;
  }
  double
  GetVariance() const
  {
    return m_Variance;
  }

  // Normalised 1-D weights for offsets -radius ... radius at the given
  // spacing, as float. A variance that is not positive gives the identity.
  static std::vector<float>
  AxisWeights(unsigned int radius, double spacing, double variance);

protected:
  VectorBlurImageFilter();
  ~VectorBlurImageFilter() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

  void
  GenerateInputRequestedRegion() override;

  void
  ThreadedGenerateData(const OutputImageRegionType & region, itk::ThreadIdType threadId) override;

private:
  void
  DirectBlur(const OutputImageRegionType & region, itk::ThreadIdType threadId);
  void
  SeparableBlur(const OutputImageRegionType & region, itk::ThreadIdType threadId);

  double     m_Variance;
  RadiusType m_Radius;
  bool       m_UseSeparableKernel;
};

#include "VectorBlurImageFilter.hxx"

#endif
