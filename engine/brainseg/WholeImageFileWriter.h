#ifndef WholeImageFileWriter_h
#define WholeImageFileWriter_h

#include "WholeFile.h"

#include "itkImageFileWriter.h"
#include "itkMacro.h"

#include <string>

// Writes image to fileName with ITK's writer for its pixel type (the format
// follows the extension) under a temporary name and renames the finished
// file into place, so fileName never holds a partly written image. A failed
// write raises the writer's ITK exception with the final name in front and
// leaves no temporary file.
template <class TImage>
void
WriteWholeImageFile(const TImage * image, const std::string & fileName, bool compress)
{
  PartialFile file(fileName);
  auto        writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(file.GetName());
  writer->SetUseCompression(compress);
  try
  {
    writer->Update();
  }
  catch (itk::ExceptionObject & e)
  {
    throw itk::ExceptionObject(e.GetFile(), e.GetLine(), "Cannot write " + fileName + ": " + e.GetDescription(),
                               e.GetLocation());
  }
  file.Commit();
}

#endif
