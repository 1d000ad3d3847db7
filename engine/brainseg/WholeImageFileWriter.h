#ifndef WholeImageFileWriter_h
#define WholeImageFileWriter_h

#include "ImageHeaderMutex.h"
#include "WholeFile.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOFactory.h"
#include "itkMacro.h"

#include <cstring>
#include <mutex>
#include <string>

namespace whole_image_detail
{

// True when fileName reads back as exactly image: same size and the same
// bytes. ITK's writers report some stream failures (a full disk among
// them) only on the terminal, so a written file is read back before it
// takes its final name.
template <class TImage>
bool
ReadsBackAs(const TImage * image, const std::string & fileName)
{
  try
  {
    auto reader = itk::ImageFileReader<TImage>::New();
    reader->SetFileName(fileName);
    {
      std::lock_guard<std::mutex> lock(ImageHeaderMutex());
      reader->UpdateOutputInformation();
    }
    reader->Update();
    const TImage * read = reader->GetOutput();
    if (read->GetBufferedRegion().GetSize() != image->GetBufferedRegion().GetSize())
    {
      return false;
    }
    const size_t bytes = image->GetBufferedRegion().GetNumberOfPixels() * sizeof(typename TImage::PixelType);
    return std::memcmp(read->GetBufferPointer(), image->GetBufferPointer(), bytes) == 0;
  }
  catch (itk::ExceptionObject &)
  {
    return false;
  }
}

inline std::string
ShortWriteCauseFor(const std::string & fileName)
{
  const std::string::size_type slash = fileName.rfind('/');
  return ShortWriteCause(slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1));
}

} // namespace whole_image_detail

// Writes image to fileName with ITK's writer for its pixel type (the format
// follows the extension) under a temporary name and renames the finished
// file into place, so fileName never holds a partly written image. A failed
// write raises the writer's ITK exception with the final name in front and
// leaves no temporary file; a file that does not read back as the image
// (a full disk, say) raises one naming the file and the cause. An io given
// is used instead of the one ITK's factory picks for the name (it must be
// the one the factory gives for fileName's extension, see
// ImageIOForWriting). A finish given runs on the written temporary before
// the check (it may rewrite the file, keeping its voxels).
template <class TImage, class TFinish>
void
WriteWholeImageFile(const TImage * image, const std::string & fileName, bool compress, itk::ImageIOBase * io,
                    const TFinish & finish)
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
    // Some writers say that the write failed but not why: a full disk is
    // named when it is the cause.
    const std::string cause = whole_image_detail::ShortWriteCauseFor(fileName);
    throw itk::ExceptionObject(e.GetFile(), e.GetLine(),
                               "Cannot write " + fileName + ": " + (cause.empty() ? e.GetDescription() : cause),
                               e.GetLocation());
  }
  finish(file.GetName());
  if (!whole_image_detail::ReadsBackAs(image, file.GetName()))
  {
    std::string cause = whole_image_detail::ShortWriteCauseFor(fileName);
    if (cause.empty())
    {
      cause = "the file written does not read back as the image";
    }
    throw itk::ExceptionObject(__FILE__, __LINE__, "Cannot write " + fileName + ": " + cause, ITK_LOCATION);
  }
  file.Commit();
}

template <class TImage>
void
WriteWholeImageFile(const TImage * image, const std::string & fileName, bool compress,
                    itk::ImageIOBase * io = nullptr)
{
  WriteWholeImageFile<TImage>(image, fileName, compress, io, [](const std::string &) {});
}

// The writer ITK's factory picks for fileName, or null when none can write
// it (a write without io then raises the factory's error).
inline itk::ImageIOBase::Pointer
ImageIOForWriting(const std::string & fileName)
{
  return itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::IOFileModeEnum::WriteMode);
}

#endif
