#ifndef ReadImage_h
#define ReadImage_h

#include "itkImageFileReader.h"

#include <string>

namespace quenra_test
{

// Reads a whole image file; raises ITK's exception when it cannot.
template <class TImage>
typename TImage::Pointer
ReadImageFile(const std::string & file)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(file);
  reader->Update();
  return reader->GetOutput();
}

} // namespace quenra_test

#endif
