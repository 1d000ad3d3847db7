#ifndef ImageDirectionStandardizer_h
#define ImageDirectionStandardizer_h

#include "itkObject.h"
#include "itkObjectFactory.h"

#include <string>

// Brings a volume into the voxel-axis orientation of a target, described by a
// three-letter code (one of R/L, A/P, I/S per voxel axis, e.g. "RAI", "ASR")
// or by the word "file" (trust the direction cosines stored in the image).
// The axes are permuted and flipped by itk::OrientImageFilter; no resampling.
//
// The class declares no name of its own, so its errors read "Object(...)".
template <class TImage>
class ImageDirectionStandardizer : public itk::Object
{
public:
  using Self = ImageDirectionStandardizer;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  using ImageType = TImage;
  using ImagePointer = typename TImage::Pointer;
  using DirectionType = typename TImage::DirectionType;

  // The target orientation: the reference image's code, or "file" to use the
  // reference image's direction cosines.
  void SetTarget(TImage * reference, std::string code);

  // A new image holding the voxels of image, whose own orientation is code
  // (or "file"), rearranged into the target orientation.
  ImagePointer Standardize(TImage * image, std::string code);

  // The direction matrix of an orientation code. The code is upper-cased in
  // place. Raises itk::ExceptionObject for a malformed code.
  DirectionType _GetDirectionFromString(std::string & code);

protected:
  ImageDirectionStandardizer();
  ~ImageDirectionStandardizer() override = default;

private:
  DirectionType m_TargetDirection;
  std::string   m_TargetOrientation;
};

#include "ImageDirectionStandardizer.hxx"

#endif
