#ifndef NegativeHCImageMatchMetric_h
#define NegativeHCImageMatchMetric_h

#include "itkArray.h"
#include "itkImage.h"
#include "itkImageToImageMetric.h"
#include "itkMultiThreaderBase.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Negative Havrda-Charvat mutual information of order alpha between a fixed
// image and a moving image seen through the transform. Both images are
// quantised once into bins; every fixed voxel of a regular sampling grid,
// taken at a fixed offset within the voxel (see SetJitterSamples), is
// mapped into the moving image and spreads its unit weight over the eight
// surrounding moving voxels (partial-volume interpolation) in a joint
// histogram. Lower values mean a better match.
//
// The base class's interpolator, masks, region and gradient are not used, and
// no Initialize call is needed: set the images and the transform, then call
// GetValue.
class NegativeHCImageMatchMetric : public itk::ImageToImageMetric<itk::Image<float, 3>, itk::Image<float, 3>>
{
public:
  using Self = NegativeHCImageMatchMetric;
  using Superclass = itk::ImageToImageMetric<itk::Image<float, 3>, itk::Image<float, 3>>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(NegativeHCImageMatchMetric, ImageToImageMetric);

  using ImageType = itk::Image<float, 3>;
  using BinImageType = itk::Image<unsigned int, 3>;
  using ParametersType = Superclass::ParametersType;
  using DerivativeType = Superclass::DerivativeType;
  using MeasureType = Superclass::MeasureType;
  using StepLengthsType = itk::Array<double>;

  virtual double
  GetSampleSpacing() const
  {
    return m_SampleSpacing;
  }
  virtual const StepLengthsType &
  GetDerivativeStepLengths() const
  {
    return m_DerivativeStepLengths;
  }
  virtual void
  SetDerivativeStepLengths(const StepLengthsType & steps);
  virtual unsigned int
  GetNumberOfBins() const
  {
    return m_NumberOfBins;
  }
  virtual double
  GetAlpha() const
  {
    return m_Alpha;
  }
  // Orders 0 and 1 (and non-finite ones) make the measure undefined and are
  // rejected.
  virtual void
  SetAlpha(double alpha);

  unsigned int
  GetNumberOfParameters() const override;

  // Sets the transform's parameters and evaluates the metric. A request
  // that maps the samples exactly as one of the last few did (same matrix
  // and offset from fixed to moving indices, bit for bit) since the images
  // and settings last changed gets that evaluation's value again without
  // recomputing it; the joint histogram then stays that of the last
  // evaluation that was computed.
  MeasureType
  GetValue(const ParametersType & parameters) const override;

  // Central differences, one pair of evaluations per parameter.
  void
  GetDerivative(const ParametersType & parameters, DerivativeType & derivative) const override;

  void
  GetValueAndDerivative(const ParametersType & parameters, MeasureType & value,
                        DerivativeType & derivative) const override;

  // Simultaneous perturbation of all parameters by +-step (signs drawn from
  // the shared generator); two evaluations in all.
  void
  GetStochasticDerivative(const ParametersType & parameters, DerivativeType & derivative) const;

  // Setting an image quantises it with the current number of bins.
  void
  SetFixedImage(const ImageType * image) override;
  void
  SetMovingImage(const ImageType * image) override;

  // Bins per image, at least 2 and at most 4294967294 (clamped with a warning).
  void
  SetNumberOfBins(unsigned int n);

  // Distance between samples in physical units; the voxel step along each
  // axis of the fixed image is trunc(spacing / voxel spacing), at least 1.
  void
  SetSampleSpacing(double spacing);

  const int *
  GetSampleSteps() const
  {
    return m_SampleSteps;
  }
  const BinImageType *
  GetFixedBinImage() const
  {
    return m_FixedBinImage;
  }
  const BinImageType *
  GetMovingBinImage() const
  {
    return m_MovingBinImage;
  }

  // Fills the joint histogram for the transform as currently set: rows are
  // fixed bins, columns moving bins, entries normalised to sum 1 (left all 0
  // when nothing maps into the moving image).
  void
  ComputeJointHistogram() const;

  // Entry (fixedBin, movingBin) of the last joint histogram.
  double
  GetJointHistogramValue(unsigned int fixedBin, unsigned int movingBin) const
  {
    if (fixedBin >= m_NumberOfBins || movingBin >= m_NumberOfBins)
    {
      return 0.0;
    }
    return m_JointHistogram[static_cast<size_t>(fixedBin) * m_NumberOfBins + movingBin];
  }

  // Havrda-Charvat mutual information of the current joint histogram (computes
  // it first).
  double
  ComputeHCValue() const;

  // Samples off the voxel centres (off by default). Each sample of the
  // sampling grid is moved from its voxel's centre by an offset of less
  // than half a voxel along each axis, drawn from the voxel's place (the
  // same in every run), and keeps its voxel's fixed bin.
  // On the voxel centres, a moving image on the same grid gives its sharpest
  // histogram wherever the samples fall onto moving voxel centres, and the
  // search stays at such a pose.
  void
  SetJitterSamples(bool jitter);
  bool
  GetJitterSamples() const
  {
    return m_JitterSamples;
  }

  // Rows of samples mapped four at a time with AVX2 where the processor has
  // it (on by default); off takes the plain path. Both give the same bits.
  void
  SetVectorSampling(bool on)
  {
    if (on != m_VectorSampling)
    {
      m_VectorSampling = on;
      this->Modified();
    }
  }
  bool
  GetVectorSampling() const
  {
    return m_VectorSampling;
  }

protected:
  NegativeHCImageMatchMetric();
  ~NegativeHCImageMatchMetric() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

  // Bin image of the given image: intensities mapped linearly so that the
  // lowest and highest 0.5 % of the sampled range fall into the end bins.
  BinImageType::Pointer
  QuantizeImage(const ImageType * image, unsigned int bins) const;

private:
  void
  ComputeSampleSteps(const ImageType * image, int steps[3]) const;

  void
  CheckReady() const;

  // Workers for the per-row steps after the samples are added.
  unsigned int
  TailWorkers() const;
  // Calls function(i) for i = 0 .. count - 1, spread over the workers when
  // there are several; each call must touch only its own results.
  template <typename TFunction>
  void
  ForEachIndex(unsigned int count, unsigned int workers, const TFunction & function) const;

  // Drops the remembered values of GetValue; called by every setting that
  // changes what an evaluation gives.
  void
  ForgetValues() const;

  void
  InvalidateFixedSamples();
  void
  UpdateMovingBinBytes();
  // The samples of the current sampling grid, in sample order.
  void
  UpdateFixedSamples() const;

  unsigned int          m_NumberOfBins;
  BinImageType::Pointer m_FixedBinImage;
  BinImageType::Pointer m_MovingBinImage;
  double                m_SampleSpacing;
  int                   m_SampleSteps[3];
  double                m_Alpha;
  StepLengthsType       m_DerivativeStepLengths;
  bool                  m_JitterSamples = false;
  bool                  m_VectorSampling = true;

  // Dense B x B joint histogram, row major, reused between evaluations, with
  // work arrays of its size. Only rows marked in m_RowUsed are non-zero.
  mutable std::vector<double>        m_JointHistogram;
  mutable std::vector<unsigned char> m_RowUsed;
  mutable std::vector<double>        m_FixedMarginal;
  mutable std::vector<double>        m_MovingMarginal;
  mutable bool                       m_MovingMarginalValid = false; // computed with the last histogram
  mutable std::vector<unsigned int>  m_MovingColumns;
  // Per row: whether the histogram being made uses it, and its terms of
  // the measure in column order.
  mutable std::vector<unsigned char> m_NewRowUsed;
  mutable std::vector<double>       m_Terms;
  mutable std::vector<unsigned int> m_TermCounts;

  // Per sampling grid, in sample order: the samples' fixed bins and, off
  // the voxel centres, their offsets from their voxels along each axis, in
  // voxels (empty on the centres).
  mutable std::vector<unsigned int> m_FixedSampleBins;
  mutable std::vector<float>        m_FixedSampleOffsets[3];
  mutable bool                      m_FixedSamplesValid = false;
  mutable int                       m_FixedSampleSteps[3] = { 0, 0, 0 };

  // Each worker's histogram of integer partial-volume weights (B x B, row
  // major) and the rows it filled; all zero between evaluations.
  mutable std::vector<uint64_t>      m_PartialHistograms;
  mutable std::vector<unsigned char> m_PartialRowUsed;
  // With several workers, the sums of their histograms (B x B), all zero
  // between evaluations, and a lock per row for adding into them.
  mutable std::vector<uint64_t>         m_MergedCounts;
  mutable std::unique_ptr<std::mutex[]> m_RowLocks;
  mutable unsigned int                  m_RowLockCount = 0;
  // Each worker's total of the weights it added in the last evaluation.
  mutable std::vector<uint64_t> m_WorkerTotals;

  // Recent values of GetValue under a linear transform, keyed by the
  // sampling map (row-major matrix, then offset); a ring of at most
  // ValueMemoSize entries.
  struct RememberedValue
  {
    double      map[12];
    MeasureType value;
  };
  static constexpr size_t              ValueMemoSize = 16;
  mutable std::vector<RememberedValue> m_ValueMemo;
  mutable size_t                       m_ValueMemoNext = 0;

  // The moving bins as bytes when there are at most 256 bins, else empty.
  std::vector<unsigned char> m_MovingBinBytes;

  // Workers of the joint histogram; their number follows ITK's default
  // number of threads when the metric is made.
  itk::MultiThreaderBase::Pointer m_HistogramThreader;
};

#endif
