#ifndef NegativeHCImageMatchMetric_h
#define NegativeHCImageMatchMetric_h

#include "JointHistogramSampler.h"

#include "itkArray.h"
#include "itkImage.h"
#include "itkImageToImageMetric.h"

#include <cstddef>
#include <vector>

// Negative Havrda-Charvat mutual information of order alpha between a fixed
// image and a moving image seen through the transform. Both images are
// quantised once into bins; every fixed voxel of a regular sampling grid,
// taken at a fixed offset within the voxel (see SetJitterSamples), is
// mapped into the moving image and spreads its unit weight over the eight
// surrounding moving voxels (partial-volume interpolation) in a joint
// histogram (made by a JointHistogramSampler, which holds the threaded
// sampling). Lower values mean a better match.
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
  using BinImageType = JointHistogramSampler::BinImageType;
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
    return m_Sampler.GetFixedBinImage();
  }
  const BinImageType *
  GetMovingBinImage() const
  {
    return m_Sampler.GetMovingBinImage();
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
    return m_Sampler.GetJointHistogram()[static_cast<size_t>(fixedBin) * m_NumberOfBins + movingBin];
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
    return m_Sampler.GetJitterSamples();
  }

  // Rows of samples mapped four at a time with AVX2 where the processor has
  // it (on by default); off takes the plain path. Both give the same bits.
  void
  SetVectorSampling(bool on)
  {
    if (on != m_Sampler.GetVectorSampling())
    {
      m_Sampler.SetVectorSampling(on);
      this->Modified();
    }
  }
  bool
  GetVectorSampling() const
  {
    return m_Sampler.GetVectorSampling();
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

  // Drops the remembered values of GetValue; called by every setting that
  // changes what an evaluation gives.
  void
  ForgetValues() const;

  unsigned int    m_NumberOfBins;
  double          m_SampleSpacing;
  int             m_SampleSteps[3];
  double          m_Alpha;
  StepLengthsType m_DerivativeStepLengths;

  // The bin images, the joint histogram and its moving marginal.
  mutable JointHistogramSampler m_Sampler;
  // The fixed marginal, the moving bins with some weight, and per row the
  // terms of the measure in column order.
  mutable std::vector<double>       m_FixedMarginal;
  mutable std::vector<unsigned int> m_MovingColumns;
  mutable std::vector<double>       m_Terms;
  mutable std::vector<unsigned int> m_TermCounts;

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
};

#endif
