#ifndef JointHistogramSampler_h
#define JointHistogramSampler_h

#include "itkImage.h"
#include "itkMatrix.h"
#include "itkMatrixOffsetTransformBase.h"
#include "itkMultiThreaderBase.h"
#include "itkTransform.h"
#include "itkVector.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The threaded sampling of NegativeHCImageMatchMetric: maps the samples of a
// regular grid over the fixed bin image into the moving bin image and
// spreads each sample's unit weight over the eight surrounding moving voxels
// (partial-volume interpolation) in a joint histogram of fixed bins (rows)
// by moving bins (columns), normalised to sum 1.
//
// Every worker adds into a histogram of its own, in integer fixed-point
// weights, and the workers' rows are summed into one; integer sums do not
// depend on their order, so the histogram is the same bit for bit on any
// number of threads. Under a linear transform the samples go a row at a
// time through the kernels of JointHistogramKernels.h (four at a time with
// AVX2 where the processor has it); any other transform maps them one by
// one.
class JointHistogramSampler
{
public:
  using BinImageType = itk::Image<unsigned int, 3>;
  using TransformType = itk::Transform<double, 3, 3>;
  using LinearTransformType = itk::MatrixOffsetTransformBase<double, 3, 3>;
  using Matrix3 = itk::Matrix<double, 3, 3>;
  using Vector3 = itk::Vector<double, 3>;

  // The workers follow ITK's default number of threads at construction.
  explicit JointHistogramSampler(unsigned int bins);

  JointHistogramSampler(const JointHistogramSampler &) = delete;
  JointHistogramSampler &
  operator=(const JointHistogramSampler &) = delete;

  // Sizes the histogram for bins x bins entries and drops both bin images
  // (they belong to the old number of bins). Throws std::bad_alloc, and
  // changes nothing, when the histogram cannot be allocated.
  void
  SetNumberOfBins(unsigned int bins);
  unsigned int
  GetNumberOfBins() const
  {
    return m_NumberOfBins;
  }

  // Bins below the number of bins; fixed samples with other bins are left
  // out.
  void
  SetFixedBinImage(const BinImageType * image);
  const BinImageType *
  GetFixedBinImage() const
  {
    return m_FixedBinImage;
  }
  void
  SetMovingBinImage(const BinImageType * image);
  const BinImageType *
  GetMovingBinImage() const
  {
    return m_MovingBinImage;
  }

  // Samples off the voxel centres, each moved by an offset drawn from its
  // voxel's place (see NegativeHCImageMatchMetric::SetJitterSamples).
  void
  SetJitterSamples(bool jitter);
  bool
  GetJitterSamples() const
  {
    return m_JitterSamples;
  }

  // Rows mapped four at a time with AVX2 where the processor has it; the
  // same bits either way.
  void
  SetVectorSampling(bool on)
  {
    m_VectorSampling = on;
  }
  bool
  GetVectorSampling() const
  {
    return m_VectorSampling;
  }

  // Moving continuous index of fixed buffer index i: c = M * i + t, with
  // M = P_m * A * Q_f and t = P_m * (A * (O_f + Q_f * start_f) + o - O_m) - start_m,
  // where Q_f maps fixed indices to physical offsets, P_m physical offsets
  // to moving indices, and A, o are the transform's matrix and offset.
  static void
  SamplingMap(const LinearTransformType & linear, const BinImageType * fixed, const BinImageType * moving, Matrix3 & M,
              Vector3 & t);

  // Fills the joint histogram and its moving marginal (each column summed
  // over the rows in ascending order) for the samples every steps[d]
  // voxels along axis d of the fixed image, seen through the transform.
  // Both bin images must be set. Entries are left all 0 when nothing maps
  // into the moving image.
  void
  Fill(const TransformType * transform, const int steps[3]);

  // The last histogram, bins x bins, row major; only rows marked in
  // GetRowUsed are non-zero.
  const double *
  GetJointHistogram() const
  {
    return m_JointHistogram.data();
  }
  const unsigned char *
  GetRowUsed() const
  {
    return m_RowUsed.data();
  }
  const double *
  GetMovingMarginal() const
  {
    return m_MovingMarginal.data();
  }

  // Workers for per-row work on the histogram.
  unsigned int
  TailWorkers() const;

  // Calls function(i) for i = 0 .. count - 1, spread over the workers when
  // there are several; each call must touch only its own results.
  template <typename TFunction>
  void
  ForEachIndex(unsigned int count, unsigned int workers, const TFunction & function) const;

private:
  void
  InvalidateSamples();
  void
  UpdateMovingBinBytes();
  // The samples of the sampling grid with the given steps, in sample order.
  void
  UpdateFixedSamples(const int steps[3]);

  unsigned int                 m_NumberOfBins;
  BinImageType::ConstPointer   m_FixedBinImage;
  BinImageType::ConstPointer   m_MovingBinImage;
  bool                         m_JitterSamples = false;
  bool                         m_VectorSampling = true;

  // Dense B x B joint histogram, row major, reused between evaluations.
  // Only rows marked in m_RowUsed are non-zero.
  std::vector<double>        m_JointHistogram;
  std::vector<unsigned char> m_RowUsed;
  std::vector<double>        m_MovingMarginal;
  // Per row: whether the histogram being made uses it.
  std::vector<unsigned char> m_NewRowUsed;

  // Per sampling grid, in sample order: the samples' fixed bins and, off
  // the voxel centres, their offsets from their voxels along each axis, in
  // voxels (empty on the centres).
  std::vector<unsigned int> m_FixedSampleBins;
  std::vector<float>        m_FixedSampleOffsets[3];
  bool                      m_FixedSamplesValid = false;
  int                       m_FixedSampleSteps[3] = { 0, 0, 0 };

  // Each worker's histogram of integer partial-volume weights (B x B, row
  // major) and the rows it filled; all zero between evaluations.
  std::vector<uint64_t>      m_PartialHistograms;
  std::vector<unsigned char> m_PartialRowUsed;
  // With several workers, the sums of their histograms (B x B), all zero
  // between evaluations, and a lock per row for adding into them.
  std::vector<uint64_t>         m_MergedCounts;
  std::unique_ptr<std::mutex[]> m_RowLocks;
  unsigned int                  m_RowLockCount = 0;
  // Each worker's total of the weights it added in the last evaluation.
  std::vector<uint64_t> m_WorkerTotals;

  // The moving bins as bytes when there are at most 256 bins, else empty.
  std::vector<unsigned char> m_MovingBinBytes;

  itk::MultiThreaderBase::Pointer m_Threader;
};

#include "JointHistogramSampler.hxx"

#endif
