#ifndef ResampleScanline_h
#define ResampleScanline_h

#include "itkContinuousIndex.h"
#include "itkImageBase.h"
#include "itkTransform.h"

#include <vector>

// The positions in the input of the voxels of one output scan line (along
// x, at y and z of the region), computed as itk::ResampleImageFilter computes
// them for a linear transform: the line's first voxel and the one past its
// last are mapped, and every voxel lies at its fraction of the way between
// the two. Every voxel is computed on its own, so any split of the lines
// over threads gives the same positions.
inline void
ResampleScanline(const itk::ImageBase<3> * output, const itk::ImageBase<3> * input,
                 const itk::Transform<double, 3, 3> * transform, const itk::ImageRegion<3> & region,
                 itk::IndexValueType y, itk::IndexValueType z, std::vector<itk::ContinuousIndex<double, 3>> & positions)
{
  using ContinuousIndexType = itk::ContinuousIndex<double, 3>;
  const itk::SizeValueType nx = region.GetSize(0);
  positions.resize(nx);
  itk::Index<3> index;
  index[0] = region.GetIndex(0);
  index[1] = y;
  index[2] = z;
  itk::Point<double, 3> point;
  ContinuousIndexType   startIndex, endIndex;
  output->TransformIndexToPhysicalPoint(index, point);
  input->TransformPhysicalPointToContinuousIndex(transform->TransformPoint(point), startIndex);
  index[0] += static_cast<itk::IndexValueType>(nx);
  output->TransformIndexToPhysicalPoint(index, point);
  input->TransformPhysicalPointToContinuousIndex(transform->TransformPoint(point), endIndex);
  for (itk::SizeValueType x = 0; x < nx; ++x)
  {
    const double        alpha = static_cast<double>(static_cast<itk::IndexValueType>(x)) / static_cast<double>(nx);
    ContinuousIndexType inputIndex(startIndex);
    for (unsigned int i = 0; i < 3; ++i)
    {
      inputIndex[i] += alpha * (endIndex[i] - startIndex[i]);
    }
    positions[x] = inputIndex;
  }
}

#endif
