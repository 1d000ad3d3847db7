#include "JointHistogramSampler.h"

#include "CpuFeatures.h"
#include "JointHistogramKernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace
{

using joint_histogram_detail::AddSample;
using joint_histogram_detail::AddSlicesInTurn;
using joint_histogram_detail::CellAccumulator;
using joint_histogram_detail::Count;
using joint_histogram_detail::LinearSampling;
using Matrix3 = JointHistogramSampler::Matrix3;
using Vector3 = JointHistogramSampler::Vector3;
using LinearTransformType = JointHistogramSampler::LinearTransformType;

// Direction times spacing: maps index offsets to physical offsets, as the
// image itself does.
Matrix3
IndexToPhysical(const JointHistogramSampler::BinImageType * image)
{
  Matrix3 scale;
  scale.Fill(0.0);
  for (unsigned int d = 0; d < 3; ++d)
  {
    scale[d][d] = image->GetSpacing()[d];
  }
  return image->GetDirection() * scale;
}

} // namespace

JointHistogramSampler::JointHistogramSampler(unsigned int bins)
  : m_NumberOfBins(0)
{
  this->SetNumberOfBins(bins);
  m_Threader = itk::MultiThreaderBase::New();
}

void
JointHistogramSampler::SetNumberOfBins(unsigned int n)
{
  const size_t               entries = static_cast<size_t>(n) * n;
  std::vector<double>        histogram(entries, 0.0);
  std::vector<unsigned char> rowUsed(n, 0);
  std::vector<double>        movingMarginal(n, 0.0);
  m_JointHistogram.swap(histogram);
  m_RowUsed.swap(rowUsed);
  m_MovingMarginal.swap(movingMarginal);
  m_PartialHistograms.clear();
  m_PartialRowUsed.clear();
  m_MergedCounts.clear();
  m_NumberOfBins = n;
  m_FixedBinImage = nullptr;
  m_MovingBinImage = nullptr;
  this->UpdateMovingBinBytes();
  this->InvalidateSamples();
}

void
JointHistogramSampler::SetFixedBinImage(const BinImageType * image)
{
  m_FixedBinImage = image;
  this->InvalidateSamples();
}

void
JointHistogramSampler::SetMovingBinImage(const BinImageType * image)
{
  m_MovingBinImage = image;
  this->UpdateMovingBinBytes();
}

void
JointHistogramSampler::SetJitterSamples(bool jitter)
{
  if (jitter != m_JitterSamples)
  {
    m_JitterSamples = jitter;
    this->InvalidateSamples();
  }
}

void
JointHistogramSampler::SamplingMap(const LinearTransformType & linear, const BinImageType * fixed,
                                   const BinImageType * moving, Matrix3 & M, Vector3 & t)
{
  const Matrix3 & A = linear.GetMatrix();
  const Vector3   o = linear.GetOffset();
  const Matrix3   Qf = IndexToPhysical(fixed);
  const Matrix3   Pm(IndexToPhysical(moving).GetInverse());
  Vector3         fixedOrigin;
  Vector3         movingOrigin;
  Vector3         fixedStart;
  for (unsigned int d = 0; d < 3; ++d)
  {
    fixedOrigin[d] = fixed->GetOrigin()[d];
    movingOrigin[d] = moving->GetOrigin()[d];
    fixedStart[d] = static_cast<double>(fixed->GetBufferedRegion().GetIndex(d));
  }
  M = Pm * A * Qf;
  t = Pm * (A * (fixedOrigin + Qf * fixedStart) + o - movingOrigin);
  for (unsigned int d = 0; d < 3; ++d)
  {
    t[d] -= static_cast<double>(moving->GetBufferedRegion().GetIndex(d));
  }
}

void
JointHistogramSampler::InvalidateSamples()
{
  for (std::vector<float> & offsets : m_FixedSampleOffsets)
  {
    offsets.clear();
  }
  m_FixedSampleBins.clear();
  m_FixedSamplesValid = false;
}

void
JointHistogramSampler::UpdateMovingBinBytes()
{
  // With at most 256 bins the moving bins fit into bytes: a quarter of the
  // memory traffic in the histogram's inner loop, same values.
  std::vector<unsigned char> bytes;
  if (m_MovingBinImage && m_NumberOfBins <= 256)
  {
    const unsigned int * in = m_MovingBinImage->GetBufferPointer();
    const size_t         count = m_MovingBinImage->GetBufferedRegion().GetNumberOfPixels();
    bytes.resize(count);
    for (size_t n = 0; n < count; ++n)
    {
      bytes[n] = static_cast<unsigned char>(in[n]);
    }
  }
  m_MovingBinBytes.swap(bytes);
}

namespace
{

// A well-mixed 64-bit function of a voxel's place (the finaliser of
// SplitMix64); the jitter of a sample depends on nothing else.
inline uint64_t
MixBits(uint64_t z)
{
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Offset in (-0.5, 0.5) from 21 bits; at the first and last index of an
// axis it points into the image.
inline float
JitterOf(uint64_t bits, size_t index, size_t size)
{
  const double u = (static_cast<double>(bits & 0x1fffff) + 0.5) / 2097152.0 - 0.5;
  if (size < 2)
  {
    return 0.0f;
  }
  if (index == 0)
  {
    return static_cast<float>(std::fabs(u));
  }
  if (index + 1 == size)
  {
    return static_cast<float>(-std::fabs(u));
  }
  return static_cast<float>(u);
}

} // namespace

void
JointHistogramSampler::UpdateFixedSamples(const int sampleSteps[3])
{
  // A copy the compiler can keep in registers while the samples are stored.
  const int steps[3] = { sampleSteps[0], sampleSteps[1], sampleSteps[2] };
  if (m_FixedSamplesValid && m_FixedSampleSteps[0] == steps[0] && m_FixedSampleSteps[1] == steps[1] &&
      m_FixedSampleSteps[2] == steps[2])
  {
    return;
  }
  // The samples of the sampling grid, in sample order, once per grid: the
  // fixed bin of each and, with jitter, its offset from its voxel, which
  // comes from the voxel's place alone. The offsets spread evenly over a
  // whole voxel, so the fractions of the mapped positions, and with them
  // the blur of the partial-volume weights, are alike at every pose.
  const BinImageType::SizeType size = m_FixedBinImage->GetBufferedRegion().GetSize();
  const unsigned int *         fixedBins = m_FixedBinImage->GetBufferPointer();
  const size_t                 sliceSize = size[0] * size[1];
  size_t                       count = 1;
  for (unsigned int d = 0; d < 3; ++d)
  {
    count *= (size[d] + steps[d] - 1) / steps[d];
  }
  m_FixedSampleBins.clear();
  m_FixedSampleBins.reserve(count);
  for (std::vector<float> & offsets : m_FixedSampleOffsets)
  {
    offsets.clear();
    if (m_JitterSamples)
    {
      offsets.reserve(count);
    }
    else
    {
      offsets.shrink_to_fit();
    }
  }
  for (size_t k = 0; k < size[2]; k += steps[2])
  {
    for (size_t j = 0; j < size[1]; j += steps[1])
    {
      for (size_t i = 0; i < size[0]; i += steps[0])
      {
        const size_t voxel = k * sliceSize + j * size[0] + i;
        m_FixedSampleBins.push_back(fixedBins[voxel]);
        if (m_JitterSamples)
        {
          const uint64_t bits = MixBits(voxel);
          m_FixedSampleOffsets[0].push_back(JitterOf(bits, i, size[0]));
          m_FixedSampleOffsets[1].push_back(JitterOf(bits >> 21, j, size[1]));
          m_FixedSampleOffsets[2].push_back(JitterOf(bits >> 42, k, size[2]));
        }
      }
    }
  }
  for (unsigned int d = 0; d < 3; ++d)
  {
    m_FixedSampleSteps[d] = steps[d];
  }
  m_FixedSamplesValid = true;
}

unsigned int
JointHistogramSampler::TailWorkers() const
{
  return std::max(1u, std::min(256u, static_cast<unsigned int>(m_Threader->GetMaximumNumberOfThreads())));
}

void
JointHistogramSampler::Fill(const TransformType * transform, const int steps[3])
{
  const unsigned int B = m_NumberOfBins;
  const size_t       cells = static_cast<size_t>(B) * B;

  const BinImageType::RegionType fixedRegion = m_FixedBinImage->GetBufferedRegion();
  const BinImageType::RegionType movingRegion = m_MovingBinImage->GetBufferedRegion();
  const long nf[3] = { static_cast<long>(fixedRegion.GetSize(0)), static_cast<long>(fixedRegion.GetSize(1)),
                       static_cast<long>(fixedRegion.GetSize(2)) };
  const long nm[3] = { static_cast<long>(movingRegion.GetSize(0)), static_cast<long>(movingRegion.GetSize(1)),
                       static_cast<long>(movingRegion.GetSize(2)) };
  const unsigned int * movingBins = m_MovingBinImage->GetBufferPointer();

  const auto * linear = dynamic_cast<const LinearTransformType *>(transform);

  // One partial histogram per worker, all zero between evaluations. One
  // worker per thread: the workers take sample slices from a shared
  // counter, which balances the load, so more workers would only add
  // partial histograms to fill and merge.
  const long         sampleSlices = (nf[2] + steps[2] - 1) / steps[2];
  const unsigned int workers =
    linear == nullptr ? 1u
                      : static_cast<unsigned int>(std::max<long>(
                          1, std::min<long>({ static_cast<long>(m_Threader->GetMaximumNumberOfThreads()),
                                              sampleSlices, 256 })));
  if (m_PartialHistograms.size() < workers * cells)
  {
    m_PartialHistograms.assign(workers * cells, 0);
  }
  if (m_PartialRowUsed.size() < workers * B)
  {
    m_PartialRowUsed.assign(workers * B, 0);
  }
  if (workers > 1 && m_MergedCounts.size() < cells)
  {
    m_MergedCounts.assign(cells, 0);
  }
  if (workers > 1 && m_RowLockCount < B)
  {
    m_RowLocks.reset(new std::mutex[B]);
    m_RowLockCount = B;
  }
  if (m_WorkerTotals.size() < workers)
  {
    m_WorkerTotals.assign(workers, 0);
  }

  if (linear != nullptr)
  {
    this->UpdateFixedSamples(steps);

    LinearSampling sampling;
    SamplingMap(*linear, m_FixedBinImage, m_MovingBinImage, sampling.M, sampling.t);
    for (unsigned int d = 0; d < 3; ++d)
    {
      sampling.nf[d] = nf[d];
      sampling.nm[d] = nm[d];
      sampling.steps[d] = steps[d];
      sampling.samples[d] = (nf[d] + steps[d] - 1) / steps[d];
    }
    sampling.bins = B;
    sampling.fixedBins = m_FixedSampleBins.data();
    for (unsigned int d = 0; d < 3; ++d)
    {
      sampling.offsets[d] = m_JitterSamples ? m_FixedSampleOffsets[d].data() : nullptr;
    }
    // The next row of samples lies M * (0, step, 0) further on, rounded to
    // whole voxels.
    sampling.nextRow = 0;
    for (unsigned int d = 3; d-- > 0;)
    {
      const double along = sampling.M[d][1] * steps[1];
      sampling.nextRow = sampling.nextRow * nm[d] +
                         (std::fabs(along) < 1e9 ? static_cast<long>(std::lround(along)) : 0L);
    }
    sampling.prefetchLimit = nm[0] * nm[1] * nm[2] - 1 - nm[0] * nm[1] - nm[0];

    const unsigned char * movingBytes = m_MovingBinBytes.empty() ? nullptr : m_MovingBinBytes.data();
    Count *               partials = m_PartialHistograms.data();
    unsigned char *       partialRows = m_PartialRowUsed.data();
    Count *               workerTotals = m_WorkerTotals.data();
    // Workers take sample slices in ascending order from a shared counter,
    // so a worker held up by other load leaves its slices to the others.
    // Which worker adds a slice does not change the merged integer sums.
    std::atomic<long> nextSlice(0);
    // Four samples at a time where the processor has AVX2 and the indices
    // fit into 32 bits; the same results either way.
    const bool vectorRows = m_VectorSampling && CpuHasAvx2() && nf[0] < (1L << 30) &&
                            nm[0] * nm[1] * nm[2] < (1L << 31);
    // With several workers, each adds its rows into the shared counts as
    // soon as its slices are done, one row at a time under that row's lock,
    // starting at a row of its own and passing over rows another worker
    // holds until the end; integer sums, so the order does not matter.
    Count *      shared = workers > 1 ? m_MergedCounts.data() : nullptr;
    std::mutex * rowLocks = m_RowLocks.get();
    auto work = [&sampling, &nextSlice, movingBytes, movingBins, partials, partialRows, workerTotals, cells, B,
                 vectorRows, shared, rowLocks, workers](itk::SizeValueType worker) {
      Count *         histogram = partials + worker * cells;
      unsigned char * rowUsed = partialRows + worker * B;
      workerTotals[worker] =
        movingBytes != nullptr
          ? AddSlicesInTurn(sampling, movingBytes, nextSlice, histogram, rowUsed, vectorRows)
          : AddSlicesInTurn(sampling, movingBins, nextSlice, histogram, rowUsed, vectorRows);
      if (shared == nullptr)
      {
        return;
      }
      auto addRow = [=](unsigned int f) {
        Count * own = histogram + static_cast<size_t>(f) * B;
        Count * sum = shared + static_cast<size_t>(f) * B;
        for (unsigned int m = 0; m < B; ++m)
        {
          sum[m] += own[m];
          own[m] = 0;
        }
      };
      const unsigned int firstRow = static_cast<unsigned int>(static_cast<uint64_t>(B) * worker / workers);
      std::vector<unsigned int> busy;
      for (unsigned int r = 0; r < B; ++r)
      {
        const unsigned int f = (firstRow + r) % B;
        if (!rowUsed[f])
        {
          continue;
        }
        if (rowLocks[f].try_lock())
        {
          addRow(f);
          rowLocks[f].unlock();
        }
        else
        {
          busy.push_back(f);
        }
      }
      for (unsigned int f : busy)
      {
        std::lock_guard<std::mutex> hold(rowLocks[f]);
        addRow(f);
      }
    };
    if (workers == 1)
    {
      work(0);
    }
    else
    {
      this->ForEachIndex(workers, workers, work);
    }
  }
  else
  {
    // Any other transform: map every sample point by point.
    this->UpdateFixedSamples(steps);
    Count *                           histogram = m_PartialHistograms.data();
    unsigned char *                   rowUsed = m_PartialRowUsed.data();
    CellAccumulator                   accumulator;
    size_t                            sample = 0;
    itk::ContinuousIndex<double, 3>   position;
    for (long k = 0; k < nf[2]; k += steps[2])
    {
      for (long j = 0; j < nf[1]; j += steps[1])
      {
        for (long i = 0; i < nf[0]; i += steps[0], ++sample)
        {
          const unsigned int f = m_FixedSampleBins[sample];
          if (f >= B)
          {
            continue;
          }
          BinImageType::PointType point;
          if (m_JitterSamples)
          {
            position[0] = fixedRegion.GetIndex(0) + i + static_cast<double>(m_FixedSampleOffsets[0][sample]);
            position[1] = fixedRegion.GetIndex(1) + j + static_cast<double>(m_FixedSampleOffsets[1][sample]);
            position[2] = fixedRegion.GetIndex(2) + k + static_cast<double>(m_FixedSampleOffsets[2][sample]);
            m_FixedBinImage->TransformContinuousIndexToPhysicalPoint(position, point);
          }
          else
          {
            BinImageType::IndexType index;
            index[0] = fixedRegion.GetIndex(0) + i;
            index[1] = fixedRegion.GetIndex(1) + j;
            index[2] = fixedRegion.GetIndex(2) + k;
            m_FixedBinImage->TransformIndexToPhysicalPoint(index, point);
          }
          const BinImageType::PointType mapped = transform->TransformPoint(point);
          const auto cindex = m_MovingBinImage->TransformPhysicalPointToContinuousIndex<double>(mapped);
          double     c[3];
          for (unsigned int d = 0; d < 3; ++d)
          {
            c[d] = cindex[d] - static_cast<double>(movingRegion.GetIndex(d));
          }
          if (AddSample(accumulator, histogram + static_cast<size_t>(f) * B, movingBins, nm, B, c))
          {
            rowUsed[f] = 1;
          }
        }
      }
    }
    accumulator.Flush();
    m_WorkerTotals[0] = accumulator.total;
  }

  // The total weight is a sum of integers, so the workers' own totals give
  // it before any row is merged.
  Count total = 0;
  for (unsigned int w = 0; w < workers; ++w)
  {
    total += m_WorkerTotals[w];
    m_WorkerTotals[w] = 0;
  }
  // A row is used when some worker filled it; the summed rows are
  // normalised by the total one block of columns per worker, leaving the
  // counts zero for the next evaluation. Each column of the moving marginal
  // is summed over the used rows in ascending row order within its block.
  double *        histogram = m_JointHistogram.data();
  // One worker's counts are the sums; several workers added theirs into the shared counts.
  Count *         countBase = workers > 1 ? m_MergedCounts.data() : m_PartialHistograms.data();
  unsigned char * partialRows = m_PartialRowUsed.data();
  unsigned char * rowUsed = m_RowUsed.data();
  m_NewRowUsed.resize(B);
  unsigned char * newRowUsed = m_NewRowUsed.data();
  for (unsigned int f = 0; f < B; ++f)
  {
    bool used = false;
    for (unsigned int w = 0; w < workers; ++w)
    {
      used = used || partialRows[w * B + f] != 0;
    }
    newRowUsed[f] = used ? 1 : 0;
  }
  const double sum = static_cast<double>(total);
  double *     pM = m_MovingMarginal.data();
  this->ForEachIndex(workers, workers, [=](unsigned int block) {
    const unsigned int first = static_cast<unsigned int>(static_cast<uint64_t>(B) * block / workers);
    const unsigned int last = static_cast<unsigned int>(static_cast<uint64_t>(B) * (block + 1) / workers);
    if (total != 0)
    {
      std::fill(pM + first, pM + last, 0.0);
    }
    for (unsigned int f = 0; f < B; ++f)
    {
      double * row = histogram + static_cast<size_t>(f) * B;
      if (!newRowUsed[f])
      {
        if (rowUsed[f])
        {
          std::fill(row + first, row + last, 0.0);
        }
        continue;
      }
      Count * merged = countBase + static_cast<size_t>(f) * B;
      if (total == 0)
      {
        continue;
      }
      for (unsigned int m = first; m < last; ++m)
      {
        row[m] = static_cast<double>(merged[m]) / sum;
        merged[m] = 0;
        pM[m] += row[m];
      }
    }
  });
  std::copy(newRowUsed, newRowUsed + B, rowUsed);
  std::fill(partialRows, partialRows + static_cast<size_t>(workers) * B, 0);
  if (total == 0)
  {
    // Nothing was merged: the moving marginal from the used rows.
    std::fill(pM, pM + B, 0.0);
    for (unsigned int i = 0; i < B; ++i)
    {
      if (!rowUsed[i])
      {
        continue;
      }
      const double * row = histogram + static_cast<size_t>(i) * B;
      for (unsigned int j = 0; j < B; ++j)
      {
        pM[j] += row[j];
      }
    }
  }
}
