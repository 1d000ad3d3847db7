#include "DisplacementWarp.h"

#include "TestImages.h"

#include "itkMultiThreaderBase.h"
#include "itkWarpImageFilter.h"
#include "itkWarpVectorImageFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using quenra_test::FloatImage;
using VectorType = itk::Vector<float, 3>;
using VectorImage = itk::Image<VectorType, 3>;

struct WarpCase
{
  const char * name;
  double       spacing[3];
  double       origin[3];
  double       angle;       // rotation about z of the image and output grid
  double       fieldOrigin; // added to the field's origin; nonzero puts it off the grid
};

// Printed by name, so that test names stay the same from build to build.
void
PrintTo(const WarpCase & c, std::ostream * os)
{
  *os << c.name;
}

template <class TImage>
void
SetGeometry(TImage * image, const WarpCase & c, double originShift)
{
  typename TImage::SpacingType   spacing;
  typename TImage::PointType     origin;
  typename TImage::DirectionType direction;
  direction.SetIdentity();
  for (unsigned int d = 0; d < 3; ++d)
  {
    spacing[d] = c.spacing[d];
    origin[d] = c.origin[d] + originShift;
  }
  direction[0][0] = std::cos(c.angle);
  direction[0][1] = -std::sin(c.angle);
  direction[1][0] = std::sin(c.angle);
  direction[1][1] = std::cos(c.angle);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(direction);
}

// Displacements of up to a few voxels in every direction, some of them whole
// or half multiples of the spacing, so that points land on grid lines, on
// the edges of the buffer and beyond it.
VectorImage::Pointer
Field(unsigned int nx, unsigned int ny, unsigned int nz, const WarpCase & c)
{
  auto field = quenra_test::MakeImage<VectorImage>(nx, ny, nz, [&c](const VectorImage::IndexType & i) {
    VectorType v;
    const long k = i[0] * 7 + i[1] * 3 + i[2] * 5;
    for (unsigned int d = 0; d < 3; ++d)
    {
      const long pattern = (k + 2 * d) % 9;
      double     u = 0.0;
      if (pattern < 3)
      {
        u = static_cast<double>(pattern) - 1.0; // whole voxels
      }
      else if (pattern < 5)
      {
        u = static_cast<double>(pattern) - 3.5; // half voxels
      }
      else
      {
        u = 2.7 * std::sin(0.37 * k + d);
      }
      v[d] = static_cast<float>(u * c.spacing[d]);
    }
    return v;
  });
  SetGeometry(field.GetPointer(), c, c.fieldOrigin);
  return field;
}

template <class TImage>
bool
SameBits(const TImage * a, const TImage * b)
{
  if (a->GetLargestPossibleRegion() != b->GetLargestPossibleRegion() || a->GetOrigin() != b->GetOrigin() ||
      a->GetSpacing() != b->GetSpacing() || a->GetDirection() != b->GetDirection())
  {
    return false;
  }
  const std::size_t n = a->GetBufferedRegion().GetNumberOfPixels();
  return std::memcmp(a->GetBufferPointer(), b->GetBufferPointer(), n * sizeof(typename TImage::PixelType)) == 0;
}

class DisplacementWarpTest : public ::testing::TestWithParam<WarpCase>
{
protected:
  void
  TearDown() override
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(m_Threads);
  }
  const itk::ThreadIdType m_Threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
};

} // namespace

// Bit for bit what ITK's warp filters give, on 1 and on 4 threads.
TEST_P(DisplacementWarpTest, GivesWhatTheWarpFiltersGive)
{
  const WarpCase &   c = GetParam();
  const unsigned int nx = 11, ny = 9, nz = 7;
  auto               image = quenra_test::MakeImage<FloatImage>(nx, ny, nz, [](const FloatImage::IndexType & i) {
    return static_cast<float>(10.0 * std::sin(0.9 * i[0]) + 3.0 * i[1] - 0.25 * i[2] * i[2]);
  });
  SetGeometry(image.GetPointer(), c, 0.0);
  auto vectors = Field(nx, ny, nz, c);
  SetGeometry(vectors.GetPointer(), c, 0.0);
  auto field = Field(nx, ny, nz, c);

  using ScalarFilter = itk::WarpImageFilter<FloatImage, FloatImage, VectorImage>;
  auto scalarFilter = ScalarFilter::New();
  scalarFilter->SetInput(image);
  scalarFilter->SetDisplacementField(field);
  scalarFilter->SetOutputOrigin(image->GetOrigin());
  scalarFilter->SetOutputSpacing(image->GetSpacing());
  scalarFilter->SetOutputDirection(image->GetDirection());
  scalarFilter->Update();

  // The vector filter refuses a field off the output grid; the scalar one
  // interpolates the field there.
  const bool onGrid = c.fieldOrigin == 0.0;
  using VectorFilter = itk::WarpVectorImageFilter<VectorImage, VectorImage, VectorImage>;
  auto vectorFilter = VectorFilter::New();
  vectorFilter->SetInput(vectors);
  vectorFilter->SetDisplacementField(field);
  vectorFilter->SetOutputOrigin(image->GetOrigin());
  vectorFilter->SetOutputSpacing(image->GetSpacing());
  vectorFilter->SetOutputDirection(image->GetDirection());
  if (onGrid)
  {
    vectorFilter->Update();
  }

  // The fixture must reach past the buffer, or the padding is not tested.
  const float * expected = scalarFilter->GetOutput()->GetBufferPointer();
  ASSERT_TRUE(std::count(expected, expected + nx * ny * nz, 0.0f) > 0);

  for (const itk::ThreadIdType threads : { 1u, 4u })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    const auto scalar = WarpByDisplacement<FloatImage, VectorImage>(image, field, image->GetOrigin(),
                                                                    image->GetSpacing(), image->GetDirection());
    EXPECT_TRUE(SameBits<FloatImage>(scalar, scalarFilter->GetOutput())) << c.name << ", " << threads << " threads";
    if (!onGrid)
    {
      continue;
    }
    const auto vector = WarpByDisplacement<VectorImage, VectorImage>(vectors, field, image->GetOrigin(),
                                                                     image->GetSpacing(), image->GetDirection());
    EXPECT_TRUE(SameBits<VectorImage>(vector, vectorFilter->GetOutput())) << c.name << ", " << threads << " threads";
  }
}

// Several images of one grid warped in one pass give what one warp each
// gives; a spare buffer of the field's region takes an output, a spare that
// is one of the inputs is left alone.
TEST_P(DisplacementWarpTest, WarpingSeveralImagesGivesWhatOneWarpEachGives)
{
  const WarpCase &   c = GetParam();
  const unsigned int nx = 11, ny = 9, nz = 7;
  std::vector<FloatImage::Pointer> images;
  for (unsigned int k = 0; k < 3; ++k)
  {
    images.push_back(quenra_test::MakeImage<FloatImage>(nx, ny, nz, [k](const FloatImage::IndexType & i) {
      return static_cast<float>(std::cos(0.7 * i[0] + k) * (5.0 + i[1]) + 0.5 * k * i[2]);
    }));
    SetGeometry(images.back().GetPointer(), c, 0.0);
  }
  auto field = Field(nx, ny, nz, c);
  std::vector<const FloatImage *> inputs;
  for (const auto & image : images)
  {
    inputs.push_back(image);
  }
  const std::vector<float> input1(images[1]->GetBufferPointer(), images[1]->GetBufferPointer() + nx * ny * nz);
  auto                     spare = quenra_test::MakeImage<FloatImage>(nx, ny, nz, [](const FloatImage::IndexType &) {
    return -1.0f;
  });

  const auto warped = WarpAllByDisplacement<FloatImage, VectorImage>(inputs, field, { spare, images[1] });
  ASSERT_EQ(warped.size(), 3u);
  for (unsigned int k = 0; k < 3; ++k)
  {
    const auto single = WarpByDisplacement<FloatImage, VectorImage>(images[k], field, images[k]->GetOrigin(),
                                                                    images[k]->GetSpacing(), images[k]->GetDirection());
    EXPECT_TRUE(SameBits<FloatImage>(warped[k], single)) << c.name << ", image " << k;
  }
  if (c.fieldOrigin == 0.0)
  {
    EXPECT_EQ(warped[0].GetPointer(), spare.GetPointer());
  }
  EXPECT_NE(warped[1].GetPointer(), images[1].GetPointer());
  EXPECT_EQ(0, std::memcmp(images[1]->GetBufferPointer(), input1.data(), input1.size() * sizeof(float)));
}

INSTANTIATE_TEST_SUITE_P(Grids, DisplacementWarpTest,
                         ::testing::Values(WarpCase{ "unit", { 1, 1, 1 }, { 0, 0, 0 }, 0.0, 0.0 },
                                           WarpCase{ "anisotropic rotated", { 0.9, 1.3, 2.0 }, { -4, 2.5, 7 }, 0.3, 0.0 },
                                           WarpCase{ "field off the grid", { 1, 1.5, 1 }, { 1, 2, 3 }, 0.0, 0.4 }),
                         [](const ::testing::TestParamInfo<WarpCase> & info) {
                           std::string name = info.param.name;
                           for (char & ch : name)
                           {
                             if (ch == ' ')
                             {
                               ch = '_';
                             }
                           }
                           return name;
                         });
