#ifndef InputImageReader_h
#define InputImageReader_h

// Reads a 3-D scalar image file into an image of TImage's pixel type and
// refuses what cannot be segmented: a missing or unreadable file, a file cut
// short, an image that is not 3-D or has several components per voxel, an
// axis shorter than MinimumInputImageSize, unusable geometry (spacing that is
// not positive, a singular direction), non-finite voxel values and, when
// asked, an image holding one value only.
//
// ITK's readers report some damage only as a remark on the error stream (a
// Meta file cut inside its data reads back without an error), so such a
// remark during the read counts as a failure (the reading thread's remarks
// only: other threads may write to the error stream meanwhile), and the
// buffer is prefilled with a marker: the data counts as complete only when
// the reader has overwritten the last byte.

#include "ErrorStreamCapture.h"
#include "ImageHeaderMutex.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"
#include "vnl/algo/vnl_determinant.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace input_image_reader_detail
{

template <class TIn, class TOut>
void
ConvertBuffer(const char * raw, TOut * out, size_t count)
{
  const TIn * in = reinterpret_cast<const TIn *>(raw);
  for (size_t i = 0; i < count; ++i)
  {
    out[i] = static_cast<TOut>(in[i]);
  }
}

// Converts count values of the file's component type (every scalar type
// but long double).
template <class TOut>
void
ConvertFrom(itk::IOComponentEnum type, const char * raw, TOut * out, size_t count)
{
  using C = itk::IOComponentEnum;
  switch (type)
  {
    case C::UCHAR:
      ConvertBuffer<unsigned char>(raw, out, count);
      return;
    case C::CHAR:
      ConvertBuffer<signed char>(raw, out, count);
      return;
    case C::USHORT:
      ConvertBuffer<unsigned short>(raw, out, count);
      return;
    case C::SHORT:
      ConvertBuffer<short>(raw, out, count);
      return;
    case C::UINT:
      ConvertBuffer<unsigned int>(raw, out, count);
      return;
    case C::INT:
      ConvertBuffer<int>(raw, out, count);
      return;
    case C::ULONG:
      ConvertBuffer<unsigned long>(raw, out, count);
      return;
    case C::LONG:
      ConvertBuffer<long>(raw, out, count);
      return;
    case C::ULONGLONG:
      ConvertBuffer<unsigned long long>(raw, out, count);
      return;
    case C::LONGLONG:
      ConvertBuffer<long long>(raw, out, count);
      return;
    case C::FLOAT:
      ConvertBuffer<float>(raw, out, count);
      return;
    case C::DOUBLE:
      ConvertBuffer<double>(raw, out, count);
      return;
    default:
      return;
  }
}

// The first line of text that is not blank, "" when there is none.
inline std::string
FirstLine(const std::string & text)
{
  const std::string::size_type start = text.find_first_not_of(" \t\n");
  if (start == std::string::npos)
  {
    return std::string();
  }
  return text.substr(start, text.find('\n', start) - start);
}

// Reads the whole image into buffer (size bytes). False when the reader
// complained on the error stream (its first line goes to complaint) or left
// the last byte untouched under two different markers.
inline bool
ReadComplete(itk::ImageIOBase * io, char * buffer, size_t size, std::string & complaint)
{
  const unsigned char markers[2] = { 0xA5, 0x5A };
  for (unsigned char marker : markers)
  {
    std::memset(buffer, marker, size);
    std::string text;
    {
      ErrorStreamCapture capture;
      io->Read(buffer);
      text = capture.Text();
    }
    // ITK's own warnings ("WARNING: In ...") are passed on, not counted.
    if (text.find("WARNING") == text.find_first_not_of(" \t\n"))
    {
      std::cerr << text;
      text.clear();
    }
    complaint = FirstLine(text);
    if (!complaint.empty())
    {
      return false;
    }
    if (static_cast<unsigned char>(buffer[size - 1]) != marker)
    {
      return true;
    }
  }
  return false;
}

} // namespace input_image_reader_detail

// The shortest axis, in voxels, that the registration and the classifier
// can work with.
constexpr unsigned int MinimumInputImageSize = 4;

// Reads fileName into image. On failure returns false, leaves image as it
// was and sets error to a one-line reason that names the file.
template <class TImage>
bool
ReadInputImage(const std::string & fileName, bool rejectConstant, typename TImage::Pointer & image,
               std::string & error)
{
  static_assert(TImage::ImageDimension == 3, "3-D images only");
  using PixelType = typename TImage::PixelType;
  std::ostringstream reason;
  reason << fileName << ": ";

  struct stat info;
  if (::stat(fileName.c_str(), &info) != 0)
  {
    error = reason.str() + "no such file";
    return false;
  }
  if (!S_ISREG(info.st_mode))
  {
    error = reason.str() + "not a regular file";
    return false;
  }

  // The readers explain a header they cannot parse on the error stream; the
  // first line of that goes into the message instead.
  itk::ImageIOBase::Pointer io;
  bool                      headerRead = false;
  std::string               complaint;
  {
    std::lock_guard<std::mutex> headerLock(ImageHeaderMutex());
    ErrorStreamCapture          capture;
    io = itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
    if (io.IsNotNull())
    {
      io->SetFileName(fileName);
      try
      {
        io->ReadImageInformation();
        headerRead = true;
      }
      catch (itk::ExceptionObject &)
      {
        // ITK's own text adds little here (the Meta reader blames a
        // missing file for any header it cannot parse).
      }
    }
    complaint = input_image_reader_detail::FirstLine(capture.Text());
  }
  if (!headerRead)
  {
    error = reason.str() + (io.IsNull() ? "not an image file of a known format" : "the image header cannot be read");
    if (!complaint.empty())
    {
      error += " (" + complaint + ")";
    }
    return false;
  }

  const unsigned int dimensions = io->GetNumberOfDimensions();
  if (dimensions < 3)
  {
    reason << "a " << dimensions << "-D image; a 3-D image is needed";
    error = reason.str();
    return false;
  }
  for (unsigned int d = 3; d < dimensions; ++d)
  {
    if (io->GetDimensions(d) > 1)
    {
      reason << "a " << dimensions << "-D image; a 3-D image is needed";
      error = reason.str();
      return false;
    }
  }
  if (io->GetNumberOfComponents() != 1)
  {
    reason << io->GetNumberOfComponents() << " values per voxel; one is needed";
    error = reason.str();
    return false;
  }

  typename TImage::SizeType      size;
  typename TImage::SpacingType   spacing;
  typename TImage::PointType     origin;
  typename TImage::DirectionType direction;
  for (unsigned int d = 0; d < 3; ++d)
  {
    size[d] = io->GetDimensions(d);
    spacing[d] = io->GetSpacing(d);
    origin[d] = io->GetOrigin(d);
    const std::vector<double> column = io->GetDirection(d);
    for (unsigned int r = 0; r < 3; ++r)
    {
      direction[r][d] = r < column.size() ? column[r] : 0.0;
    }
  }
  if (size[0] < MinimumInputImageSize || size[1] < MinimumInputImageSize || size[2] < MinimumInputImageSize)
  {
    reason << size[0] << " x " << size[1] << " x " << size[2] << " voxels is too small (at least "
           << MinimumInputImageSize << " along every axis)";
    error = reason.str();
    return false;
  }
  bool geometryFinite = true;
  for (unsigned int d = 0; d < 3; ++d)
  {
    geometryFinite = geometryFinite && std::isfinite(spacing[d]) && spacing[d] > 0 && std::isfinite(origin[d]);
    for (unsigned int r = 0; r < 3; ++r)
    {
      geometryFinite = geometryFinite && std::isfinite(direction[r][d]);
    }
  }
  if (!geometryFinite)
  {
    reason << "voxel spacing " << spacing << ", origin " << origin << " are not usable";
    error = reason.str();
    return false;
  }
  const double determinant = vnl_determinant(direction.GetVnlMatrix().as_ref());
  if (!(std::fabs(determinant) > 1e-6))
  {
    error = reason.str() + "the direction matrix is singular";
    return false;
  }

  auto result = TImage::New();
  result->SetRegions(typename TImage::RegionType(size));
  result->SetSpacing(spacing);
  result->SetOrigin(origin);
  result->SetDirection(direction);
  result->Allocate();
  PixelType *  pixels = result->GetBufferPointer();
  const size_t count = result->GetBufferedRegion().GetNumberOfPixels();

  itk::ImageIORegion ioRegion(dimensions);
  for (unsigned int d = 0; d < dimensions; ++d)
  {
    ioRegion.SetIndex(d, 0);
    ioRegion.SetSize(d, io->GetDimensions(d));
  }
  io->SetIORegion(ioRegion);

  const itk::IOComponentEnum type = io->GetComponentType();
  if (type == itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE || type == itk::IOComponentEnum::LDOUBLE)
  {
    error = reason.str() + "voxel type " + itk::ImageIOBase::GetComponentTypeAsString(type) + " is not supported";
    return false;
  }
  const size_t bytes = static_cast<size_t>(io->GetImageSizeInBytes());
  if (bytes != count * io->GetComponentSize())
  {
    error = reason.str() + "the image data size does not match its header";
    return false;
  }
  try
  {
    bool        complete = false;
    std::string complaint;
    if (type == itk::ImageIOBase::MapPixelType<PixelType>::CType)
    {
      complete = input_image_reader_detail::ReadComplete(io, reinterpret_cast<char *>(pixels), bytes, complaint);
    }
    else
    {
      std::vector<char> raw(bytes);
      complete = input_image_reader_detail::ReadComplete(io, raw.data(), bytes, complaint);
      input_image_reader_detail::ConvertFrom(type, raw.data(), pixels, count);
    }
    if (!complete)
    {
      error = reason.str() + "the image data is incomplete or damaged";
      if (!complaint.empty())
      {
        error += " (" + complaint + ")";
      }
      return false;
    }
  }
  catch (itk::ExceptionObject & e)
  {
    error = reason.str() + "cannot read the image data: " + e.GetDescription();
    return false;
  }

  size_t firstBad = count;
  for (size_t i = 0; i < count && firstBad == count; ++i)
  {
    if (!std::isfinite(static_cast<double>(pixels[i])))
    {
      firstBad = i;
    }
  }
  if (firstBad < count)
  {
    const size_t x = firstBad % size[0];
    const size_t y = (firstBad / size[0]) % size[1];
    const size_t z = firstBad / (size[0] * size[1]);
    reason << "holds a value that is not finite (" << pixels[firstBad] << " at voxel " << x << ", " << y << ", " << z
           << ")";
    error = reason.str();
    return false;
  }
  if (rejectConstant)
  {
    bool constant = true;
    for (size_t i = 1; i < count && constant; ++i)
    {
      constant = pixels[i] == pixels[0];
    }
    if (constant)
    {
      reason << "every voxel holds the same value (" << pixels[0] << ")";
      error = reason.str();
      return false;
    }
  }

  image = result;
  return true;
}

#endif
