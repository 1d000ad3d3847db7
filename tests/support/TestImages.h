#ifndef TestImages_h
#define TestImages_h

// Small synthetic fixtures shared by the tests.

#include "itkImage.h"
#include "itkImageRegionIteratorWithIndex.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace quenra_test
{

using FloatImage = itk::Image<float, 3>;
using ByteImage = itk::Image<unsigned char, 3>;

// An image of the given size and spacing (origin 0, identity direction),
// every voxel set to value(index).
template <class TImage, class TFunction>
typename TImage::Pointer
MakeImage(unsigned int nx, unsigned int ny, unsigned int nz, TFunction value, double sx = 1.0, double sy = 1.0,
          double sz = 1.0)
{
  auto                          image = TImage::New();
  typename TImage::SizeType     size = { { nx, ny, nz } };
  typename TImage::RegionType   region(size);
  typename TImage::SpacingType  spacing;
  spacing[0] = sx;
  spacing[1] = sy;
  spacing[2] = sz;
  image->SetRegions(region);
  image->SetSpacing(spacing);
  image->Allocate();
  itk::ImageRegionIteratorWithIndex<TImage> it(image, region);
  for (; !it.IsAtEnd(); ++it)
  {
    it.Set(static_cast<typename TImage::PixelType>(value(it.GetIndex())));
  }
  return image;
}

template <class TImage>
typename TImage::Pointer
MakeConstantImage(unsigned int nx, unsigned int ny, unsigned int nz, typename TImage::PixelType v)
{
  return MakeImage<TImage>(nx, ny, nz, [v](const typename TImage::IndexType &) { return v; });
}

// A fresh empty directory under the system's temporary folder, removed with
// its contents when the object goes out of scope.
class TemporaryDirectory
{
public:
  TemporaryDirectory()
  {
    char pattern[] = "/tmp/quenra-test-XXXXXX";
    const char * made = ::mkdtemp(pattern);
    m_Path = made ? made : "";
  }
  ~TemporaryDirectory()
  {
    if (!m_Path.empty())
    {
      const std::string command = "rm -rf '" + m_Path + "'";
      if (std::system(command.c_str()) != 0)
      {
        std::fprintf(stderr, "could not remove %s\n", m_Path.c_str());
      }
    }
  }
  const std::string & Path() const { return m_Path; }
  std::string         File(const std::string & name) const { return m_Path + "/" + name; }

private:
  std::string m_Path;
};

} // namespace quenra_test

#endif
