#ifndef OpeningReconstructionFilter_h
#define OpeningReconstructionFilter_h

#include "itkImageToImageFilter.h"

// Gives back to one component of an opened binary image the voxels that the
// opening removed next to it.
//
// Input 0 is the component labelling of the opened foreground (0 outside the
// opening); the foreground image is the binary image before the opening. The
// output is 1 on the kept component (label KeptLabel) and on every removed
// voxel (foreground, component 0) that lies within the opening's ball of a
// kept voxel and is 26-connected to the kept component through such voxels;
// 0 elsewhere. Removed voxels thus come back only within the ball's reach:
// a thin crest on the kept component returns, while another component and
// the far part of a thin bridge to it stay out.
//
// The ball is ITK's binary ball of the given radius, the same element the
// opening uses. The reach test runs slice by slice on several threads and
// writes each voxel once; the connection step is a flood fill, whose result
// does not depend on its visiting order. The output is therefore the same
// for any number of threads.
template <class TComponentImage, class TMaskImage>
class OpeningReconstructionFilter : public itk::ImageToImageFilter<TComponentImage, TMaskImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(OpeningReconstructionFilter);

  using Self = OpeningReconstructionFilter;
  using Superclass = itk::ImageToImageFilter<TComponentImage, TMaskImage>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(OpeningReconstructionFilter, ImageToImageFilter);

  using ComponentImageType = TComponentImage;
  using MaskImageType = TMaskImage;
  using ComponentPixelType = typename TComponentImage::PixelType;
  using MaskPixelType = typename TMaskImage::PixelType;

  static_assert(TComponentImage::ImageDimension == 3, "OpeningReconstructionFilter works on 3-D images");

  // The binary image before the opening (non-zero: foreground).
  void                  SetForegroundImage(const TMaskImage * image);
  const TMaskImage *    GetForegroundImage() const;

  // Radius in voxels of the ball the opening used (default 2).
  itkSetMacro(Radius, unsigned int);
  itkGetConstMacro(Radius, unsigned int);

  // Component label of the piece that is kept (default 1, the largest).
  itkSetMacro(KeptLabel, ComponentPixelType);
  itkGetConstMacro(KeptLabel, ComponentPixelType);

protected:
  OpeningReconstructionFilter();
  ~OpeningReconstructionFilter() override = default;

  // The whole inputs are needed and the whole output is produced.
  void GenerateInputRequestedRegion() override;
  void EnlargeOutputRequestedRegion(itk::DataObject * output) override;

  void GenerateData() override;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  unsigned int       m_Radius;
  ComponentPixelType m_KeptLabel;
};

#ifndef ITK_MANUAL_INSTANTIATION
#  include "OpeningReconstructionFilter.hxx"
#endif

#endif
