#ifndef JointHistogramKernels_h
#define JointHistogramKernels_h

// The inner loops of JointHistogramSampler: fixed-point partial-volume
// weights, the accumulator that holds one histogram cell in a register, the
// one-sample path, and a worker's loop over sample slices under a linear
// transform (with its row kernels, plain and AVX2, in the .cxx).

#include "itkMatrix.h"
#include "itkVector.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace joint_histogram_detail
{

using Matrix3 = itk::Matrix<double, 3, 3>;
using Vector3 = itk::Vector<double, 3>;

// floor(v) for -1 < v < LONG_MAX, without a library call.
inline long
FloorOf(double v)
{
  long n = static_cast<long>(v); // truncates towards zero
  if (static_cast<double>(n) > v)
  {
    --n;
  }
  return n;
}

// Partial-volume weights in fixed point: each corner's weight is rounded to
// a multiple of 2^-32 and added as an integer. Sums of integers do not
// depend on their order, so workers fill histograms of their own, and
// merging them gives the same counts whatever the number of workers.
using Count = uint64_t;

// The weight is below 2^33, so converting through a signed 64-bit integer
// (a single instruction on x86-64) gives the same value as converting to an
// unsigned one directly.
inline Count
FixedPointWeight(double w)
{
  return static_cast<Count>(static_cast<int64_t>(w * 4294967296.0 + 0.5));
}

// Holds the histogram cell that received the last weight in a register, so
// that successive weights for the same cell (the common case: whole regions
// fall into one pair of bins) do not wait for a store and a reload.
struct CellAccumulator
{
  Count * cell = nullptr;
  Count   value = 0;
  Count   total = 0; // of all weights added, through Add or AddTotal

  void
  AddTotal(Count weight)
  {
    total += weight;
  }

  void
  Add(Count * target, Count weight)
  {
    if (target != cell)
    {
      if (cell != nullptr)
      {
        *cell = value;
      }
      cell = target;
      value = *target;
    }
    value += weight;
    total += weight;
  }

  void
  Flush()
  {
    if (cell != nullptr)
    {
      *cell = value;
      cell = nullptr;
    }
  }
};

// Adds one mapped sample at moving continuous index c (relative to the
// moving buffer) to the histogram row of its fixed bin; false when no corner
// lies inside the moving image.
template <typename TBin>
inline bool
AddSample(CellAccumulator & accumulator, Count * row, const TBin * movingBins, const long n[3], unsigned int bins,
          const double c[3])
{
  // Some corner is inside along an axis exactly when -1 < c < size; this also
  // rejects NaN and infinite positions.
  if (!(c[0] > -1.0 && c[0] < n[0] && c[1] > -1.0 && c[1] < n[1] && c[2] > -1.0 && c[2] < n[2]))
  {
    return false;
  }
  const long   x0 = FloorOf(c[0]);
  const long   y0 = FloorOf(c[1]);
  const long   z0 = FloorOf(c[2]);
  const double fx = c[0] - x0;
  const double fy = c[1] - y0;
  const double fz = c[2] - z0;
  const double wx[2] = { 1.0 - fx, fx };
  const double wy[2] = { 1.0 - fy, fy };
  const double wz[2] = { 1.0 - fz, fz };
  const long   sliceSize = n[0] * n[1];

  if (x0 >= 0 && y0 >= 0 && z0 >= 0 && x0 + 1 < n[0] && y0 + 1 < n[1] && z0 + 1 < n[2])
  {
    // All eight corners inside.
    const TBin *       p = movingBins + (z0 * n[1] + y0) * n[0] + x0;
    const TBin *       q = p + sliceSize;
    const unsigned int m[8] = { p[0], p[1], p[n[0]], p[n[0] + 1], q[0], q[1], q[n[0]], q[n[0] + 1] };
    const Count        w[8] = {
      FixedPointWeight(wx[0] * wy[0] * wz[0]), FixedPointWeight(wx[1] * wy[0] * wz[0]),
      FixedPointWeight(wx[0] * wy[1] * wz[0]), FixedPointWeight(wx[1] * wy[1] * wz[0]),
      FixedPointWeight(wx[0] * wy[0] * wz[1]), FixedPointWeight(wx[1] * wy[0] * wz[1]),
      FixedPointWeight(wx[0] * wy[1] * wz[1]), FixedPointWeight(wx[1] * wy[1] * wz[1])
    };
    if (m[0] == m[1] && m[0] == m[2] && m[0] == m[3] && m[0] == m[4] && m[0] == m[5] && m[0] == m[6] &&
        m[0] == m[7])
    {
      // One bin under the whole sample: one addition of the same total.
      if (m[0] < bins)
      {
        accumulator.Add(row + m[0], w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7]);
      }
      return true;
    }
    for (int corner = 0; corner < 8; ++corner)
    {
      if (m[corner] < bins)
      {
        accumulator.Add(row + m[corner], w[corner]);
      }
    }
    return true;
  }

  bool added = false;
  for (int dz = 0; dz < 2; ++dz)
  {
    const long z = z0 + dz;
    if (z < 0 || z >= n[2])
    {
      continue;
    }
    for (int dy = 0; dy < 2; ++dy)
    {
      const long y = y0 + dy;
      if (y < 0 || y >= n[1])
      {
        continue;
      }
      for (int dx = 0; dx < 2; ++dx)
      {
        const long x = x0 + dx;
        if (x < 0 || x >= n[0])
        {
          continue;
        }
        const unsigned int m = movingBins[(z * n[1] + y) * n[0] + x];
        if (m < bins)
        {
          accumulator.Add(row + m, FixedPointWeight(wx[dx] * wy[dy] * wz[dz]));
          added = true;
        }
      }
    }
  }
  return added;
}

// What a worker needs to add samples under a linear transform: the moving
// continuous index of fixed buffer index i is c = M * i + t.
struct LinearSampling
{
  Matrix3              M;
  Vector3              t;
  long                 nf[3];
  long                 nm[3];
  long                 steps[3];
  long                 samples[3]; // samples along each axis
  unsigned int         bins;
  const unsigned int * fixedBins; // the samples' bins, in sample order
  // The samples' offsets from their voxels along each axis, in sample
  // order; null on the voxel centres, where every offset is 0.
  const float * offsets[3];
  // Roughly the moving buffer offset from a sample's first corner to that
  // of the sample below it in the next row of samples, and the largest
  // first-corner offset whose four corner rows lie in the buffer (below 0
  // when none do); for asking the cache ahead only.
  long nextRow;
  long prefetchLimit;
};

// Adds sample slices to one worker's histogram, taking them in ascending
// order from nextSlice until none is left, row by row in two passes (the
// first maps the samples and finds where their corners lie, four at a time
// with AVX2 when vectorRows is set, which also gives the corner weights; the
// second gathers the moving bins and adds the weights). Marks in rowsFilled
// (s.bins entries) the rows it filled and returns the total of the weights
// it added. TBin is unsigned char (at most 256 bins) or unsigned int.
template <typename TBin>
Count
AddSlicesInTurn(const LinearSampling & s, const TBin * movingBins, std::atomic<long> & nextSlice, Count * histogram,
                unsigned char * rowsFilled, bool vectorRows);

} // namespace joint_histogram_detail

#endif
