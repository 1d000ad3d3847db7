#ifndef EMSegmentationFilterDetail_h
#define EMSegmentationFilterDetail_h

// Helpers shared by the steps of EMSegmentationFilter: buffer and slice
// lists, constants, image allocation, the ball dilation of the mask and the
// E step's per-slice kernel.

#include "ParallelForEachInTurn.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkImage.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace EMSegmentationFilterDetail
{

// Buffers of the first count images of a list, in list order.
template <class TPixel, class TImageList>
std::vector<TPixel *>
BufferPointers(const TImageList & images, unsigned int count)
{
  std::vector<TPixel *> buffers(count);
  for (unsigned int i = 0; i < count; ++i)
  {
    buffers[i] = images[i]->GetBufferPointer();
  }
  return buffers;
}

// Slices 0, step, 2 step, ... below nz.
inline std::vector<long>
SampledSlices(long nz, long step)
{
  std::vector<long> slices;
  for (long z = 0; z < nz; z += step)
  {
    slices.push_back(z);
  }
  return slices;
}
// Runs body(begin, end) on the worker threads over [0, count) cut into
// blocks of a fixed size, so that per-block results merged in block order do
// not depend on the number of threads.
constexpr long VoxelBlock = 1L << 16;

inline long
NumberOfBlocks(long count)
{
  return (count + VoxelBlock - 1) / VoxelBlock;
}

template <class TBody>
void
ForEachBlock(itk::MultiThreaderBase * threader, long count, TBody body)
{
  ParallelForEachInTurn(threader, NumberOfBlocks(count),
    [&](itk::SizeValueType b) {
      const long begin = static_cast<long>(b) * VoxelBlock;
      body(static_cast<long>(b), begin, std::min(count, begin + VoxelBlock));
    });
}

constexpr double Epsilon = 2.220446049250313e-16;
constexpr double TinyValue = 1e-20;
constexpr double TwoPi = 6.283185307179586;

inline long
NumberOfVoxels(const itk::ImageBase<3> * image)
{
  const auto size = image->GetLargestPossibleRegion().GetSize();
  return static_cast<long>(size[0] * size[1] * size[2]);
}

template <class TImage>
typename TImage::Pointer
AllocateLike(const itk::ImageBase<3> * reference)
{
  auto image = TImage::New();
  image->CopyInformation(reference);
  image->SetRegions(reference->GetLargestPossibleRegion());
  image->Allocate();
  return image;
}
// Squared-norm threshold T of ITK's binary ball of the given radius, whose
// active offsets are exactly those with |o|^2 <= T; -1 if the ball is not of
// that form.
inline long
BallSquaredRadius(unsigned int radius)
{
  itk::BinaryBallStructuringElement<unsigned char, 3> ball;
  ball.SetRadius(radius);
  ball.CreateStructuringElement();
  long inside = -1, outside = LONG_MAX;
  for (unsigned int i = 0; i < ball.Size(); ++i)
  {
    const auto o = ball.GetOffset(i);
    const long d = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
    if (ball[i])
    {
      inside = std::max(inside, d);
    }
    else
    {
      outside = std::min(outside, d);
    }
  }
  return inside < outside ? inside : -1;
}

// Binary dilation of a 0/1 mask by the ball {o : |o|^2 <= T} in index units,
// pixels outside the image counting as 0: a voxel is set when the nearest set
// voxel lies within squared distance T. The squared distance is separable,
// min over dz of (dz^2 + min over dy of (dy^2 + min over dx of dx^2)), and
// exact in integers, so the result equals the morphological dilation.
// Distances are capped at T + 1, so TDistance only has to hold 2 T + 1; the
// minima run over whole rows and slices, one offset at a time, so that they
// vectorise.
template <class TDistance>
void
DilateByBallWith(const unsigned char * in, unsigned char * out, long nx, long ny, long nz, long T,
                 itk::MultiThreaderBase * threader)
{
  const long      reach = static_cast<long>(std::floor(std::sqrt(static_cast<double>(T))));
  const TDistance beyond = static_cast<TDistance>(T + 1); // any squared distance above T
  const long      sliceSize = nx * ny;
  // Per voxel: min over dy, dx of dx^2 + dy^2 within the slice, capped.
  // Each slice's worker writes all of its part, so the buffer is not
  // cleared beforehand (which would be one thread's work).
  const std::unique_ptr<TDistance[]> planarBuffer(new TDistance[static_cast<std::size_t>(sliceSize * nz)]);
  TDistance * const                  planar = planarBuffer.get();
  ParallelForEachInTurn(threader, nz,
    [&](itk::SizeValueType zz) {
      const long             z = static_cast<long>(zz);
      std::vector<TDistance> rowDistance(static_cast<std::size_t>(sliceSize));
      const unsigned char *  slice = in + z * sliceSize;
      for (long y = 0; y < ny; ++y)
      {
        const unsigned char * row = slice + y * nx;
        TDistance *           d = rowDistance.data() + y * nx;
        long                  last = -(reach + 1) - 1;
        for (long x = 0; x < nx; ++x)
        {
          if (row[x])
          {
            last = x;
          }
          d[x] = static_cast<TDistance>(std::min<long>(x - last, beyond));
        }
        last = nx + reach + 1;
        for (long x = nx - 1; x >= 0; --x)
        {
          if (row[x])
          {
            last = x;
          }
          const long gap = std::min<long>(d[x], last - x);
          d[x] = static_cast<TDistance>(gap > reach ? beyond : gap * gap);
        }
      }
      TDistance * h = planar + z * sliceSize;
      for (long y = 0; y < ny; ++y)
      {
        TDistance * best = h + y * nx;
        std::fill(best, best + nx, beyond);
        for (long dy = std::max(-reach, -y); dy <= std::min(reach, ny - 1 - y); ++dy)
        {
          const TDistance * r = rowDistance.data() + (y + dy) * nx;
          const TDistance   dd = static_cast<TDistance>(dy * dy);
          for (long x = 0; x < nx; ++x)
          {
            const TDistance v = static_cast<TDistance>(r[x] + dd);
            best[x] = v < best[x] ? v : best[x];
          }
        }
      }
    });
  ParallelForEachInTurn(threader, nz,
    [&](itk::SizeValueType zz) {
      const long             z = static_cast<long>(zz);
      const long             dz0 = std::max(-reach, -z), dz1 = std::min(reach, nz - 1 - z);
      const TDistance        limit = static_cast<TDistance>(T);
      std::vector<TDistance> best(static_cast<std::size_t>(sliceSize), beyond);
      TDistance *            b = best.data();
      for (long dz = dz0; dz <= dz1; ++dz)
      {
        const TDistance * p = planar + (z + dz) * sliceSize;
        const TDistance   dd = static_cast<TDistance>(dz * dz);
        for (long o = 0; o < sliceSize; ++o)
        {
          const TDistance v = static_cast<TDistance>(p[o] + dd);
          b[o] = v < b[o] ? v : b[o];
        }
      }
      unsigned char * target = out + z * sliceSize;
      for (long o = 0; o < sliceSize; ++o)
      {
        target[o] = b[o] <= limit ? 1 : 0;
      }
    });
}

inline void
DilateByBall(const unsigned char * in, unsigned char * out, long nx, long ny, long nz, long T,
             itk::MultiThreaderBase * threader)
{
  if (2 * T + 1 <= INT16_MAX)
  {
    DilateByBallWith<int16_t>(in, out, nx, ny, nz, T, threader);
  }
  else
  {
    DilateByBallWith<int32_t>(in, out, nx, ny, nz, T, threader);
  }
}

// Everything the E step needs to fill one slice of the posteriors.
struct PosteriorJob
{
  unsigned int          n;          // channels
  unsigned int          numValid;   // classes computed
  unsigned int          numWritten; // classes written (a failing class is zeroed)
  long                  nx, ny, stepX, stepY, stepZ;
  const unsigned char * mask;
  const float * const * corrected;  // per channel
  float * const *       posteriors; // per class
  const float * const * priors;     // per class: its prior's buffer
  const double *        scale;      // per class: weight / normaliser
  const double *        expFloor;   // per class: see ExpFloor
  const double *        means;      // class-major, n per class
  const double *        inverses;   // class-major, n x n per class
  double *              logLikelihood; // per grid slice, or null; see PosteriorRun
  bool                  writeOutsideMask; // false: the posteriors hold 0 there already
};

// Exponent below which prior * scale * exp(exponent) converts to a float
// zero for every prior of magnitude at most 2: there the exact product is
// below 2^-150 / e (half the smallest float subnormal, with a factor e to
// spare for the rounding of the product, of exp and of this bound), so it
// rounds to 0.0f, as the product with exp replaced by 0 does. Never above
// -746, where exp itself gives 0.
inline double
ExpFloor(double scale)
{
  double floor = -746.0;
  if (scale > 0.0 && std::isfinite(scale))
  {
    floor = std::max(floor, std::log(0x1p-150 / (2.0 * scale)) - 1.0);
  }
  return floor;
}

// Which voxels an E step pass fills: every voxel, the voxels of the sample
// grid (steps of the job), or all voxels off that grid. AllNormalised fills
// every voxel and divides each one in the mask by its sum, as a separate
// pass over the filled posteriors would.
enum class PosteriorVoxels
{
  All,
  SampleGrid,
  OffSampleGrid,
  AllNormalised
};

// Unnormalised posteriors prior * weight * exp(-q / 2) / Z of the voxels
// row + begin, row + begin + step, ... below row + nx. x and y are scratch
// vectors of n values, v one of numWritten, g one of nx * numValid. NC is the number of channels,
// or 0 for any number. With Normalise, each voxel inside the mask is then
// divided by its sum s (from 1e-20) and, given logLikelihood, log(s) is
// added to it voxel by voxel.
// The run is done in three sweeps, each value computed by the same
// operations as voxel by voxel: the exponents, then exp where it is needed,
// then the products, stores and normalisation. The first sweep makes no
// call, and the second little else, so that the calls do not force the
// sums and constants of the others out of registers.
template <unsigned int NC, bool Normalise = false>
inline void
PosteriorRun(const PosteriorJob & job, long row, long begin, long step, double * x, double * y, double * v,
             double * g, double * logLikelihood = nullptr)
{
  const unsigned int    n = NC ? NC : job.n;
  const unsigned int    numValid = job.numValid;
  const unsigned int    numWritten = job.numWritten;
  const unsigned char * mask = job.mask + row;
  const long            nx = job.nx;

  double * e = g;
  for (long xx = begin; xx < nx; xx += step, e += numValid)
  {
    if (mask[xx] == 0)
    {
      continue;
    }
    for (unsigned int i = 0; i < n; ++i)
    {
      x[i] = job.corrected[i][row + xx];
    }
    for (unsigned int c = 0; c < numValid; ++c)
    {
      const double * mu = job.means + c * n;
      const double * inv = job.inverses + c * n * n;
      for (unsigned int i = 0; i < n; ++i)
      {
        y[i] = x[i] - mu[i];
      }
      double q = 0.0;
      for (unsigned int i = 0; i < n; ++i)
      {
        double t = 0.0;
        for (unsigned int j = 0; j < n; ++j)
        {
          t += inv[i * n + j] * y[j];
        }
        q += y[i] * t;
      }
      e[c] = -0.5 * q;
    }
  }

  // exp underflows to exactly 0 below -745.2, and below the class's floor a
  // prior of magnitude at most 2 makes the product round to a float zero of
  // the same sign anyway; skipping the call there changes no result.
  e = g;
  for (long xx = begin; xx < nx; xx += step, e += numValid)
  {
    if (mask[xx] == 0)
    {
      continue;
    }
    for (unsigned int c = 0; c < numValid; ++c)
    {
      const double exponent = e[c];
      const float  prior = job.priors[c][row + xx];
      e[c] = exponent < -746.0 || (exponent < job.expFloor[c] && std::fabs(prior) <= 2.0f) ? 0.0 : std::exp(exponent);
    }
  }

  double total = Normalise && logLikelihood != nullptr ? *logLikelihood : 0.0;
  e = g;
  for (long xx = begin; xx < nx; xx += step, e += numValid)
  {
    const long o = row + xx;
    if (mask[xx] == 0)
    {
      if (job.writeOutsideMask)
      {
        for (unsigned int c = 0; c < numWritten; ++c)
        {
          job.posteriors[c][o] = 0.0f;
        }
      }
      continue;
    }
    if (!Normalise)
    {
      for (unsigned int c = 0; c < numValid; ++c)
      {
        job.posteriors[c][o] = static_cast<float>(job.priors[c][o] * job.scale[c] * e[c]);
      }
      if (numValid < numWritten)
      {
        job.posteriors[numValid][o] = 0.0f;
      }
      continue;
    }
    // The float values (held exactly in v) are summed and divided as they
    // are, without a round trip through the posterior images; a failing
    // class adds its 0.
    double s = TinyValue;
    for (unsigned int c = 0; c < numValid; ++c)
    {
      v[c] = static_cast<float>(job.priors[c][o] * job.scale[c] * e[c]);
      s += v[c];
    }
    if (numValid < numWritten)
    {
      v[numValid] = 0.0f;
      s += v[numValid];
    }
    if (logLikelihood != nullptr)
    {
      total += std::log(s);
    }
    for (unsigned int c = 0; c < numWritten; ++c)
    {
      job.posteriors[c][o] = static_cast<float>(v[c] / s);
    }
  }
  if (Normalise && logLikelihood != nullptr)
  {
    *logLikelihood = total;
  }
}

// The voxels of slice z that the pass fills. Every voxel's value depends on
// that voxel alone, so splitting a slice into passes changes no result.
template <unsigned int NC, PosteriorVoxels Which>
void
PosteriorSlice(const PosteriorJob & job, long z)
{
  const unsigned int  n = NC ? NC : job.n;
  const bool          gridSlice = z % job.stepZ == 0;
  if (Which == PosteriorVoxels::SampleGrid && !gridSlice)
  {
    return;
  }
  std::vector<double> buffer(2 * n + job.numWritten + static_cast<std::size_t>(job.nx) * job.numValid);
  double *            x = buffer.data();
  double *            y = x + n;
  double *            v = y + n;
  double *            g = v + job.numWritten;
  for (long yy = 0; yy < job.ny; ++yy)
  {
    const long row = (z * job.ny + yy) * job.nx;
    const bool gridRow = gridSlice && yy % job.stepY == 0;
    switch (Which)
    {
      case PosteriorVoxels::All:
        PosteriorRun<NC>(job, row, 0, 1, x, y, v, g);
        break;
      case PosteriorVoxels::AllNormalised:
        PosteriorRun<NC, true>(job, row, 0, 1, x, y, v, g);
        break;
      case PosteriorVoxels::SampleGrid:
        if (gridRow && job.logLikelihood != nullptr)
        {
          PosteriorRun<NC, true>(job, row, 0, job.stepX, x, y, v, g, job.logLikelihood + z / job.stepZ);
        }
        else if (gridRow)
        {
          PosteriorRun<NC>(job, row, 0, job.stepX, x, y, v, g);
        }
        break;
      case PosteriorVoxels::OffSampleGrid:
        if (!gridRow)
        {
          PosteriorRun<NC>(job, row, 0, 1, x, y, v, g);
        }
        else
        {
          for (long first = 1; first < job.stepX; ++first)
          {
            PosteriorRun<NC>(job, row, first, job.stepX, x, y, v, g);
          }
        }
        break;
    }
  }
}
// Everything the M step's sums over one slice of the sample grid need.
struct GridSumJob
{
  unsigned int          n; // channels
  unsigned int          K; // classes
  long                  nx, ny, stepX, stepY;
  const unsigned char * mask;
  const float * const * posteriors; // per class
  const float * const * corrected;  // per channel
  const double *        means;      // class-major, n per class
};

// Adds, over the grid voxels of slice z inside the mask, each class's
// posterior p into acc[c] and p x intensity into acc[K + c n + i]; a zero
// posterior adds nothing. Every sum runs in voxel order.
// With pack, the posteriors and then the intensities of every voxel summed
// are also copied there, voxel after voxel, and their number is returned, so
// that a second pass over the same values can read them from contiguous
// memory.
template <unsigned int NC, unsigned int NK>
inline std::size_t
AccumulateWeightSums(const GridSumJob & job, long z, double * acc, float * pack)
{
  const unsigned int n = NC ? NC : job.n;
  const unsigned int K = NK ? NK : job.K;
  std::size_t        packed = 0;
  for (long y = 0; y < job.ny; y += job.stepY)
  {
    const long row = (z * job.ny + y) * job.nx;
    for (long x = 0; x < job.nx; x += job.stepX)
    {
      const long o = row + x;
      if (job.mask[o] == 0)
      {
        continue;
      }
      if (pack != nullptr)
      {
        for (unsigned int c = 0; c < K; ++c)
        {
          *pack++ = job.posteriors[c][o];
        }
        for (unsigned int i = 0; i < n; ++i)
        {
          *pack++ = job.corrected[i][o];
        }
        ++packed;
      }
      for (unsigned int c = 0; c < K; ++c)
      {
        const double p = job.posteriors[c][o];
        if (p == 0.0)
        {
          continue;
        }
        acc[c] += p;
        for (unsigned int i = 0; i < n; ++i)
        {
          acc[K + c * n + i] += p * job.corrected[i][o];
        }
      }
    }
  }
  return packed;
}

// Adds, over the grid voxels of slice z inside the mask, p d_i d_j with
// d = intensity - class mean into acc[c n n + i n + j] for j >= i.
// The same over count voxels copied by AccumulateWeightSums to pack: the
// same values in the same order.
template <unsigned int NC, unsigned int NK>
inline void
AccumulatePackedCovarianceSums(const GridSumJob & job, const float * pack, std::size_t count, double * acc)
{
  const unsigned int n = NC ? NC : job.n;
  const unsigned int K = NK ? NK : job.K;
  double             diffBuffer[NC ? NC : 1];
  std::vector<double> generic(NC ? 0 : n);
  double *           diff = NC ? diffBuffer : generic.data();
  for (std::size_t v = 0; v < count; ++v, pack += K + n)
  {
    const float * intensity = pack + K;
    for (unsigned int c = 0; c < K; ++c)
    {
      const double p = pack[c];
      if (p == 0.0)
      {
        continue;
      }
      for (unsigned int i = 0; i < n; ++i)
      {
        diff[i] = intensity[i] - job.means[c * n + i];
      }
      double * block = acc + c * n * n;
      for (unsigned int i = 0; i < n; ++i)
      {
        for (unsigned int j = i; j < n; ++j)
        {
          block[i * n + j] += p * diff[i] * diff[j];
        }
      }
    }
  }
}

template <unsigned int NC, unsigned int NK>
inline void
AccumulateCovarianceSums(const GridSumJob & job, long z, double * acc)
{
  const unsigned int n = NC ? NC : job.n;
  const unsigned int K = NK ? NK : job.K;
  double             diffBuffer[NC ? NC : 1];
  std::vector<double> generic(NC ? 0 : n);
  double *           diff = NC ? diffBuffer : generic.data();
  for (long y = 0; y < job.ny; y += job.stepY)
  {
    const long row = (z * job.ny + y) * job.nx;
    for (long x = 0; x < job.nx; x += job.stepX)
    {
      const long o = row + x;
      if (job.mask[o] == 0)
      {
        continue;
      }
      for (unsigned int c = 0; c < K; ++c)
      {
        const double p = job.posteriors[c][o];
        if (p == 0.0)
        {
          continue;
        }
        for (unsigned int i = 0; i < n; ++i)
        {
          diff[i] = job.corrected[i][o] - job.means[c * n + i];
        }
        double * block = acc + c * n * n;
        for (unsigned int i = 0; i < n; ++i)
        {
          for (unsigned int j = i; j < n; ++j)
          {
            block[i * n + j] += p * diff[i] * diff[j];
          }
        }
      }
    }
  }
}

// One slice's partial sums (zeroed on entry). With the channel and class
// counts fixed at compile time the sums run in local variables and are
// stored at the end: the same additions in the same order. A slice's voxels
// are either read from the images (pack null, or, for the weight sums, also
// copied to pack) or, for the covariance sums, from packCount voxels of pack.
template <unsigned int NC, unsigned int NK>
void
WeightSumSlice(const GridSumJob & job, long z, double * partial, float * pack, std::size_t & packCount)
{
  if constexpr (NK == 0)
  {
    packCount = AccumulateWeightSums<NC, NK>(job, z, partial, pack);
  }
  else
  {
    double acc[NK * (1 + NC)] = {};
    packCount = AccumulateWeightSums<NC, NK>(job, z, acc, pack);
    std::copy(acc, acc + NK * (1 + NC), partial);
  }
}

template <unsigned int NC, unsigned int NK>
void
CovarianceSumSlice(const GridSumJob & job, long z, double * partial, float * pack, std::size_t & packCount)
{
  if constexpr (NK == 0)
  {
    if (pack != nullptr)
    {
      AccumulatePackedCovarianceSums<NC, NK>(job, pack, packCount, partial);
    }
    else
    {
      AccumulateCovarianceSums<NC, NK>(job, z, partial);
    }
  }
  else
  {
    double acc[NK * NC * NC] = {};
    if (pack != nullptr)
    {
      AccumulatePackedCovarianceSums<NC, NK>(job, pack, packCount, acc);
    }
    else
    {
      AccumulateCovarianceSums<NC, NK>(job, z, acc);
    }
    std::copy(acc, acc + NK * NC * NC, partial);
  }
}

using GridSumFunction = void (*)(const GridSumJob &, long, double *, float *, std::size_t &);

// The posteriors and intensities of the grid voxels inside the mask, copied
// by the weight sums for the covariance sums that follow on the same
// images: slice i's voxels start at values + i * slotSize, counts[i] of
// them, K + n floats each.
struct GridPack
{
  std::vector<float>       values;
  std::vector<std::size_t> counts;
  std::size_t              slotSize = 0;
};

// One sample slice z's sums by the kernel: through pack's copy of the
// slice's voxels when there is a pack (the weight sums write it, the
// covariance sums read it), else from the images alone.
inline void
SliceSumsWithPack(GridSumFunction sliceSums, const GridSumJob & job, long z, long zStep, double * partial,
                  GridPack * pack)
{
  if (pack == nullptr)
  {
    std::size_t unused = 0;
    sliceSums(job, z, partial, nullptr, unused);
    return;
  }
  const std::size_t i = static_cast<std::size_t>(z / zStep);
  sliceSums(job, z, partial, pack->values.data() + i * pack->slotSize, pack->counts[i]);
}

// The kernel for n channels and K classes: fixed counts for one or two
// channels and four to nine classes (nine: three tissues of two Gaussians),
// the general one otherwise.
template <bool Covariance>
GridSumFunction
SelectGridSum(unsigned int n, unsigned int K)
{
#define EMS_GRID_SUM(NC, NK) (Covariance ? &CovarianceSumSlice<NC, NK> : &WeightSumSlice<NC, NK>)
  const GridSumFunction table[2][6] = {
    { EMS_GRID_SUM(1, 4), EMS_GRID_SUM(1, 5), EMS_GRID_SUM(1, 6), EMS_GRID_SUM(1, 7), EMS_GRID_SUM(1, 8),
      EMS_GRID_SUM(1, 9) },
    { EMS_GRID_SUM(2, 4), EMS_GRID_SUM(2, 5), EMS_GRID_SUM(2, 6), EMS_GRID_SUM(2, 7), EMS_GRID_SUM(2, 8),
      EMS_GRID_SUM(2, 9) },
  };
  const GridSumFunction general = EMS_GRID_SUM(0, 0);
#undef EMS_GRID_SUM
  if (n >= 1 && n <= 2 && K >= 4 && K <= 9)
  {
    return table[n - 1][K - 4];
  }
  return general;
}
} // namespace EMSegmentationFilterDetail

#endif
