/*
 * Writes an image through an ITK file writer, which throws an exception when writing fails.
 */
#ifndef WriteImage_h
#define WriteImage_h

#include "itkImageFileWriter.h"

#include <string>

namespace quenra_test
{

// Writes image to name, in the format its extension names.
template <class TImage>
void
WriteImage(const TImage * image, const std::string & name, bool compress = false)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(name);
  writer->SetUseCompression(compress);
  writer->Update();
}

// Template deduction does not convert a smart pointer to a raw one, so this overload unwraps it.
template <class TImage>
void
WriteImage(const itk::SmartPointer<TImage> & image, const std::string & name, bool compress = false)
{
  WriteImage(image.GetPointer(), name, compress);
}

} // namespace quenra_test

#endif
