#ifndef FractionSampling_h
#define FractionSampling_h

// The loops that both heads (analytic and real) sample their tissue fractions
// with: over the voxels of a grid, a z slice at a time in parallel, and over
// the n x n x n supersampling points of a voxel. Templates, so that the
// per-voxel and per-point work of each head is inlined into them.

#include "Phantom.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>

namespace phantom
{

// Supersampling points of a voxel: n per axis, at the centres of n equal
// parts of the voxel.
class Supersampling
{
public:
  explicit Supersampling(unsigned int supersampling)
    : m_Count(std::max(1u, supersampling))
    , m_Offsets(m_Count)
  {
    for (unsigned int k = 0; k < m_Count; ++k)
      m_Offsets[k] = (k + 0.5) / m_Count - 0.5;
  }

  // Points per axis (at least 1).
  unsigned int
  Count() const
  {
    return m_Count;
  }

  // Calls point(p) for every point of the voxel centred at centre, x fastest.
  template <typename PointFunction>
  void
  ForEachPoint(const Vector3 & centre, const Vector3 & spacing, PointFunction && point) const
  {
    // Locals, so that the loops need not read them again after every call.
    const unsigned int n = m_Count;
    const double *     offsets = m_Offsets.data();
    for (unsigned int k = 0; k < n; ++k)
      for (unsigned int j = 0; j < n; ++j)
        for (unsigned int i = 0; i < n; ++i)
          point(Vector3{ centre[0] + offsets[i] * spacing[0], centre[1] + offsets[j] * spacing[1],
                         centre[2] + offsets[k] * spacing[2] });
  }

private:
  unsigned int        m_Count;
  std::vector<double> m_Offsets; // fractions of the spacing from the centre
};

// Fraction images of grid, all 0, filled by voxel(centre, buffers, index)
// for every voxel: centre is its physical centre, buffers[t][index] its
// fraction of tissue t. The slices run in parallel and each voxel is
// computed on its own, so the result does not depend on the threads.
template <typename VoxelFunction>
TissueFractions
SampleFractions(const Grid & grid, VoxelFunction && voxel)
{
  TissueFractions fractions;
  for (unsigned int t = 0; t < TissueCount; ++t)
    fractions.images[t] = AllocateImage<FloatImage>(grid, 0.0f);
  std::array<float *, TissueCount> buffers;
  for (unsigned int t = 0; t < TissueCount; ++t)
    buffers[t] = fractions.images[t]->GetBufferPointer();

  const size_t nx = grid.size[0], ny = grid.size[1];
  auto         slice = [&](itk::SizeValueType z) {
    for (size_t y = 0; y < ny; ++y)
      for (size_t x = 0; x < nx; ++x)
      {
        const size_t  index = (size_t(z) * ny + y) * nx + x;
        const Vector3 centre{ grid.origin[0] + x * grid.spacing[0], grid.origin[1] + y * grid.spacing[1],
                              grid.origin[2] + z * grid.spacing[2] };
        voxel(centre, buffers, index);
      }
  };
  auto threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(0, grid.size[2], slice, nullptr);
  return fractions;
}

} // namespace phantom

#endif
