#ifndef WholeImageFileWriter_h
#define WholeImageFileWriter_h

#include "WholeFile.h"

#include "itkImageFileWriter.h"
#include "itkImageIOFactory.h"
#include "itkMacro.h"

#include <string>

// Writes image to fileName with ITK's writer for its pixel type (the format
// follows the extension) under a temporary name and renames the finished
// file into place, so fileName never holds a partly written image. A failed
// write raises the writer's ITK exception with the final name in front and
// leaves no temporary file. An io given is used instead of the one ITK's
// factory picks for the name (it must be the one the factory gives for
// fileName's extension, see ImageIOForWriting).
template <class TImage>
void
WriteWholeImageFile(const TImage * image, const std::string & fileName, bool compress,
                    itk::ImageIOBase * io = nullptr)
{
  PartialFile file(fileName);
  auto        writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  if (io != nullptr)
  {
    writer->SetImageIO(io);
  }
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

// The writer ITK's factory picks for fileName, or null when none can write
// it (a write without io then raises the factory's error).
inline itk::ImageIOBase::Pointer
ImageIOForWriting(const std::string & fileName)
{
  return itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::IOFileModeEnum::WriteMode);
}

#endif
