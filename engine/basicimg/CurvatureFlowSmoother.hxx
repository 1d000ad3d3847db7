#ifndef CurvatureFlowSmoother_hxx
#define CurvatureFlowSmoother_hxx

#include "CurvatureFlowSmoother.h"

#include "itkMacro.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <memory>

namespace curvature_flow_detail
{

// The change of one voxel per unit time, rounded to the pixel type.
// rows[a][b] is the scan line at z + a - 1, y + b - 1 (already clamped to
// the image); xm and xp are the clamped columns beside x; s holds the
// per-axis scales and ss their squares. Pixel differences are taken in the
// pixel type and widened to double by the first double factor, in the order
// of operations of itk::CurvatureFlowFunction::ComputeUpdate.
template <class TPixel>
inline TPixel
Update(const TPixel * const rows[3][3], std::size_t xm, std::size_t x, std::size_t xp, const double s[3],
       const double ss[3])
{
  const TPixel * const line = rows[1][1];
  const TPixel         c = line[x];

  const double f0 = 0.5 * (line[xp] - line[xm]) * s[0];
  const double d0 = (line[xp] - 2 * c + line[xm]) * ss[0];
  const double f1 = 0.5 * (rows[1][2][x] - rows[1][0][x]) * s[1];
  const double d1 = (rows[1][2][x] - 2 * c + rows[1][0][x]) * ss[1];
  const double f2 = 0.5 * (rows[2][1][x] - rows[0][1][x]) * s[2];
  const double d2 = (rows[2][1][x] - 2 * c + rows[0][1][x]) * ss[2];

  // Each cross term as (- -) - (- +) - (+ -) + (+ +) along its two axes.
  const double c01 = 0.25 * (rows[1][0][xm] - rows[1][2][xm] - rows[1][0][xp] + rows[1][2][xp]) * s[0] * s[1];
  const double c02 = 0.25 * (rows[0][1][xm] - rows[2][1][xm] - rows[0][1][xp] + rows[2][1][xp]) * s[0] * s[2];
  const double c12 = 0.25 * (rows[0][0][x] - rows[2][0][x] - rows[0][2][x] + rows[2][2][x]) * s[1] * s[2];

  double magnitudeSqr = 0.0;
  magnitudeSqr += f0 * f0;
  magnitudeSqr += f1 * f1;
  magnitudeSqr += f2 * f2;
  if (magnitudeSqr < 1e-9)
  {
    return TPixel(0);
  }

  // Sums start from 0.0 as in ITK: 0.0 + x turns a negative zero positive.
  double update = 0.0;
  double temp = 0.0;
  temp += d1;
  temp += d2;
  update += temp * (f0 * f0);
  temp = 0.0;
  temp += d0;
  temp += d2;
  update += temp * (f1 * f1);
  temp = 0.0;
  temp += d0;
  temp += d1;
  update += temp * (f2 * f2);

  update -= 2 * f0 * f1 * c01;
  update -= 2 * f0 * f2 * c02;
  update -= 2 * f1 * f2 * c12;

  update /= magnitudeSqr;
  return static_cast<TPixel>(update);
}

// The new value of a voxel from its old value and its rounded change, as
// ITK's dense finite difference filter applies it.
template <class TPixel>
inline TPixel
Apply(TPixel value, TPixel change, double dt)
{
  value += static_cast<TPixel>(change * dt);
  return value;
}

} // namespace curvature_flow_detail

template <class TImage>
CurvatureFlowSmoother<TImage>::CurvatureFlowSmoother()
  : m_NumberOfIterations(0)
  // ITK's default, a float constant widened to double.
  , m_TimeStep(0.05f)
{}

template <class TImage>
void
CurvatureFlowSmoother<TImage>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfIterations: " << m_NumberOfIterations << std::endl;
  os << indent << "TimeStep: " << m_TimeStep << std::endl;
}

template <class TImage>
void
CurvatureFlowSmoother<TImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  auto * input = const_cast<ImageType *>(this->GetInput());
  if (input)
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

template <class TImage>
void
CurvatureFlowSmoother<TImage>::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}

template <class TImage>
void
CurvatureFlowSmoother<TImage>::GenerateData()
{
  const ImageType * input = this->GetInput();
  this->AllocateOutputs();
  ImageType *      output = this->GetOutput();
  const RegionType region = output->GetBufferedRegion();
  if (input->GetBufferedRegion() != region)
  {
    itkExceptionMacro(<< "The input must be buffered over its whole region");
  }
  const std::size_t count = region.GetNumberOfPixels();
  const PixelType * in = input->GetBufferPointer();
  PixelType *       out = output->GetBufferPointer();
  if (m_NumberOfIterations == 0 || count == 0)
  {
    std::copy(in, in + count, out);
    return;
  }

  // The derivative scales of ITK's finite difference functions: 1 / spacing
  // divided by the neighbourhood radius, which is 1.
  double scales[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    scales[d] = 1.0 / static_cast<double>(output->GetSpacing()[d]);
  }

  // Iterations alternate between the output and a second buffer, arranged
  // so that the last one writes the output; the first reads the input.
  std::unique_ptr<PixelType[]> spare;
  if (m_NumberOfIterations > 1)
  {
    spare.reset(new PixelType[count]);
  }
  const PixelType * source = in;
  for (itk::IdentifierType k = 0; k < m_NumberOfIterations; ++k)
  {
    PixelType * target = (m_NumberOfIterations - 1 - k) % 2 == 0 ? out : spare.get();
    this->Iterate(source, target, scales);
    source = target;
    this->UpdateProgress(static_cast<float>(k + 1) / static_cast<float>(m_NumberOfIterations));
  }
}

template <class TImage>
void
CurvatureFlowSmoother<TImage>::Iterate(const PixelType * source, PixelType * target, const double scales[3])
{
  using curvature_flow_detail::Apply;
  using curvature_flow_detail::Update;

  const RegionType  region = this->GetOutput()->GetBufferedRegion();
  const std::size_t nx = region.GetSize(0);
  const std::size_t ny = region.GetSize(1);
  const std::size_t nz = region.GetSize(2);
  const double      squares[3] = { scales[0] * scales[0], scales[1] * scales[1], scales[2] * scales[2] };
  const double      dt = m_TimeStep;

  this->GetMultiThreader()->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  this->GetMultiThreader()->ParallelizeArray(
    0,
    nz,
    [&](itk::SizeValueType z) {
      // Neighbours beyond a face are the face voxels themselves.
      const std::size_t zz[3] = { z > 0 ? z - 1 : 0, z, std::min<std::size_t>(z + 1, nz - 1) };
      for (std::size_t y = 0; y < ny; ++y)
      {
        const std::size_t yy[3] = { y > 0 ? y - 1 : 0, y, std::min<std::size_t>(y + 1, ny - 1) };
        const PixelType * rows[3][3];
        for (unsigned int a = 0; a < 3; ++a)
        {
          for (unsigned int b = 0; b < 3; ++b)
          {
            rows[a][b] = source + (zz[a] * ny + yy[b]) * nx;
          }
        }
        const PixelType * line = rows[1][1];
        PixelType *       result = target + (z * ny + y) * nx;

        const std::size_t last = nx - 1;
        result[0] = Apply(line[0], Update(rows, 0, 0, std::min<std::size_t>(1, last), scales, squares), dt);
        for (std::size_t x = 1; x < last; ++x)
        {
          result[x] = Apply(line[x], Update(rows, x - 1, x, x + 1, scales, squares), dt);
        }
        if (last > 0)
        {
          result[last] = Apply(line[last], Update(rows, last - 1, last, last, scales, squares), dt);
        }
      }
    },
    nullptr);
}

#endif
