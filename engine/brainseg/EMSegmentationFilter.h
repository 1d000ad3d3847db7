#ifndef EMSegmentationFilter_h
#define EMSegmentationFilter_h

#include "DynArray.h"
#include "EMSegmentationFilterDetail.h"
#include "LLSBiasCorrector.h"

#include "itkImage.h"
#include "itkMultiThreaderBase.h"
#include "itkObject.h"
#include "itkObjectFactory.h"
#include "itkVector.h"

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <climits>

#include <type_traits>
#include <vector>

// Tissue classification of co-registered MR channels by expectation
// maximisation over a Gaussian mixture whose class priors come from an atlas.
// Each prior owns one or more consecutive Gaussian classes; the last prior is
// the background. While iterating, a polynomial bias field of rising degree is
// removed from the channels. The result is a label image (label k + 1 for
// tissue prior k, 0 elsewhere), the bias-corrected channels and the class
// posteriors.
//
// The class does not declare its own name: errors report "Object".
template <class TInputImage, class TProbabilityImage>
class EMSegmentationFilter : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(EMSegmentationFilter);

  using Self = EMSegmentationFilter;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  using InputImageType = TInputImage;
  using InputImagePointer = typename TInputImage::Pointer;
  using InputImageList = DynArray<InputImagePointer>;

  using ProbabilityImageType = TProbabilityImage;
  using ProbabilityImagePointer = typename TProbabilityImage::Pointer;
  using ProbabilityImageList = DynArray<ProbabilityImagePointer>;

  using InternalImageType = itk::Image<float, 3>;
  using InternalImagePointer = InternalImageType::Pointer;
  using InternalImageList = DynArray<InternalImagePointer>;

  using ByteImageType = itk::Image<unsigned char, 3>;
  using ByteImagePointer = ByteImageType::Pointer;

  using ShortImageType = itk::Image<short, 3>;
  using ShortImagePointer = ShortImageType::Pointer;
  using ShortImageList = DynArray<ShortImagePointer>;

  using DisplacementType = itk::Vector<float, 3>;
  using DeformationFieldType = itk::Image<DisplacementType, 3>;
  using DeformationFieldPointer = DeformationFieldType::Pointer;

  using MatrixType = vnl_matrix<double>;
  using VectorType = vnl_vector<double>;

  // Posteriors and priors are read and written through float buffers.
  static_assert(std::is_same<typename TProbabilityImage::PixelType, float>::value,
                "probability images must hold float");
  static_assert(TInputImage::ImageDimension == 3 && TProbabilityImage::ImageDimension == 3,
                "the classifier works on 3-D images");

  // Raises "No input images" for an empty list. Creates one corrected image
  // per channel on the grid of channel 0.
  void SetInputImages(InputImageList data);

  // Clamps negative values to 0 and normalises the priors voxel by voxel in
  // place; resets the prior weights to 1 and gives the last prior three
  // Gaussians, every other prior the number of tissue Gaussians.
  void SetPriors(ProbabilityImageList probs);

  // Gaussians of every tissue prior (all but the last): 1 (default) or more,
  // the extra ones started below the first's mean as the background's are.
  // Each Gaussian labels voxels with its tissue's label, and the tissue's
  // posterior output is the sum over its Gaussians.
  // Raises "Number of Gaussians per tissue is zero" for 0.
  void SetNumberOfTissueGaussians(unsigned int n) { this->SetTissueGaussianCounts({ n }); }
  // One count for every tissue prior, or one per tissue prior in the priors'
  // order; Update raises an error when a list's length is not the number of
  // tissue priors.
  void SetTissueGaussianCounts(const std::vector<unsigned int> & counts);
  const std::vector<unsigned int> & GetTissueGaussianCounts() const { return m_TissueGaussianCounts; }

  // Tissue priors (indices from 0) whose Gaussians share one covariance, the
  // posterior-weighted mean of theirs, at every M step: the extra Gaussians
  // then shift along the tissue's own spread instead of widening into a
  // neighbouring tissue's intensities. No effect on a prior with one
  // Gaussian; none by default. Update raises an error for an index that is
  // not a tissue prior.
  void SetSharedCovariancePriors(const std::vector<unsigned int> & priors);
  const std::vector<unsigned int> & GetSharedCovariancePriors() const { return m_SharedCovariancePriors; }

  // Must follow SetPriors. Missing trailing weights stay 1.
  void SetPriorWeights(VectorType w);

  void SetDoWarp(bool b) { m_DoWarp = b; }

  // Label clean-up: off (default) keeps the largest component of the opened
  // tissue; on also gives back tissue the opening removed within the ball's
  // reach of it (cortex crowns), see OpeningReconstructionFilter.
  itkSetMacro(ReconstructOpenedTissue, bool);
  itkGetConstMacro(ReconstructOpenedTissue, bool);

  itkSetMacro(MaxBiasDegree, unsigned int);
  itkGetConstMacro(MaxBiasDegree, unsigned int);
  itkSetMacro(BiasLikelihoodTolerance, double);
  itkGetConstMacro(BiasLikelihoodTolerance, double);
  itkSetMacro(LikelihoodTolerance, double);
  itkGetConstMacro(LikelihoodTolerance, double);
  itkSetMacro(MaximumIterations, unsigned int);
  itkGetConstMacro(MaximumIterations, unsigned int);
  itkSetMacro(SampleSpacing, double);
  itkGetConstMacro(SampleSpacing, double);
  virtual ByteImageType * GetFOVMask() { return m_FOVMask.GetPointer(); }
  itkSetObjectMacro(FOVMask, ByteImageType);
  itkGetConstMacro(DoMSTSplit, bool);
  itkSetMacro(DoMSTSplit, bool);
  virtual InternalImageType * GetTemplateImage() { return m_TemplateImage.GetPointer(); }
  itkSetObjectMacro(TemplateImage, InternalImageType);
  virtual DeformationFieldType * GetDeformationField() { return m_DeformationField.GetPointer(); }
  virtual InternalImageType * GetWarpedTemplateImage() { return m_WarpedTemplateImage.GetPointer(); }
  itkGetConstMacro(WarpFluidIterations, unsigned int);
  itkSetMacro(WarpFluidIterations, unsigned int);

  // Runs the whole classification when an input setter was called since the
  // last run; otherwise returns at once.
  void Update();

  // Label image; runs Update first.
  ByteImageType * GetOutput();

  // Bias-corrected channels, rescaled to 0 ... 32767; runs Update first.
  InternalImageList GetCorrected();

  // One image per class with posterior x 32767; runs Update first. With
  // numClasses, only the first that many classes (at most all).
  ShortImageList GetPosteriors(unsigned int numClasses = UINT_MAX);

  // One image per tissue prior (every prior but the background) with the
  // sum of its classes' posteriors x 32767, as GetPosteriors scales them;
  // runs Update first. With one Gaussian per tissue these are the first
  // posteriors of GetPosteriors.
  ShortImageList GetTissuePosteriors();

  // Gaussians of all priors together: the number of posteriors.
  unsigned int GetNumberOfClasses() const;

  // The classes' covariance matrices (channels x channels) as the last
  // M step left them; empty before Update.
  const DynArray<MatrixType> & GetCovariances() const { return m_Covariances; }

protected:
  EMSegmentationFilter();
  ~EMSegmentationFilter() override = default;

  void CheckInput();
  void ComputeMask();
  void ComputePriorLookupTable();
  void ApplyTissueGaussianCounts();

  void EMLoop();
  void ComputeInitialDistributions();
  void ComputeDistributions();
  void ComputePosteriors(bool fullResolution);
  // The E step on the chosen voxels with the current means and covariances;
  // zeroFirst clears the posteriors of the written classes beforehand. Given
  // logLikelihood, a sample-grid pass also normalises the posteriors there
  // and stores the sum of log(1e-20 + sum of posteriors) over the grid voxels
  // in the mask (per slice in voxel order, slices added in order). Only the
  // first numClasses classes are filled when that is smaller than their
  // number (every class is still checked); a class's values do not depend
  // on the others unless they are normalised.
  void ComputePosteriorVoxels(EMSegmentationFilterDetail::PosteriorVoxels which, bool zeroFirst,
                              double * logLikelihood = nullptr, unsigned int numClasses = UINT_MAX);
  void CorrectBias(unsigned int degree, bool fullResolution);

  // Deforms the atlas towards the subject: matches corrected channel 0 to the
  // warped template, extends the displacement field by a greedy fluid
  // registration, re-warps the initial priors and the template with it and
  // rebuilds the mask.
  void DoWarping();

  // One image per tissue prior (every prior but the background), the sum of
  // the posteriors of its classes. A prior with a single class is
  // represented by that class's posterior itself, not a copy.
  InternalImageList ComputeMergedPosteriors() const;

  // image warped by m_DeformationField onto its own grid (linear
  // interpolation, 0 outside).
  template <class TImage>
  typename TImage::Pointer WarpWithDeformationField(TImage * image) const;

  void SplitPrior(unsigned int prior);
  void SplitPriorMST(unsigned int prior);
  // Checks prior and, when it has more than one Gaussian, logs the split and
  // gives the index of its first Gaussian in first; false: nothing to split.
  bool BeginSplit(unsigned int prior, unsigned int & first);

  void ComputeLabels();
  void CleanUp();

  InputImageList          m_InputImages;
  InternalImageList       m_CorrectedImages;
  ProbabilityImageList    m_Priors;
  ProbabilityImageList    m_Posteriors;
  ByteImagePointer        m_Mask;
  ByteImagePointer        m_Labels;
  bool                    m_Modified;
  double                  m_SampleSpacing;
  unsigned int            m_MaxBiasDegree;
  double                  m_BiasLikelihoodTolerance;
  double                  m_LikelihoodTolerance;
  unsigned int            m_MaximumIterations;
  VectorType              m_PriorWeights;
  DynArray<unsigned int>  m_PriorGaussianNumbers;
  DynArray<unsigned int>  m_PriorLookupTable;
  MatrixType              m_Means;
  DynArray<MatrixType>    m_Covariances;
  ByteImagePointer        m_FOVMask;
  bool                    m_DoMSTSplit;
  InternalImagePointer    m_TemplateImage;
  InternalImagePointer    m_WarpedTemplateImage;
  ProbabilityImageList    m_InitialPriors;
  bool                    m_DoWarp;
  DeformationFieldPointer m_DeformationField;
  unsigned int            m_WarpFluidIterations;
  double                  m_WarpLikelihoodTolerance;
  bool                    m_ReconstructOpenedTissue;
  std::vector<unsigned int> m_TissueGaussianCounts;
  std::vector<unsigned int> m_SharedCovariancePriors;

private:
  // posterior x 32767, rounded and clamped to 0 ... 32767, as a short image.
  ShortImagePointer ScalePosterior(const std::vector<const float *> & classes,
                                   const ProbabilityImageType * geometry) const;

  // Steps of the sub-sampling grid along each axis.
  void GetSampleSteps(long steps[3]) const;


  // Normalises the posteriors on the sample grid inside the mask and gives
  // the log-likelihood there, sum of log(1e-20 + sum of posteriors).
  double NormaliseOnSampleGrid();

  // True when the bias corrector, while iterating at the working resolution,
  // reads posteriors on the sample grid only.
  bool BiasFitReadsSampleGridOnly() const;

  // Sums over the sample grid inside the mask, of every class's posterior
  // and of posterior x intensity; weights get epsilon added. With pack, the
  // values summed are also copied there.
  void SumWeightsAndMeans(VectorType & weights, MatrixType & weightedSums,
                          EMSegmentationFilterDetail::GridPack * pack = nullptr) const;

  // Covariances of all classes around the current means (with the fallback
  // for near-singular ones) from the given posterior sums. With pack, the
  // grid values are read from the copy the weight sums just made, from the
  // same posteriors and intensities.
  void ComputeCovariances(const VectorType & weights, EMSegmentationFilterDetail::GridPack * pack = nullptr);
  // The number of the first class of a prior: the classes of the priors
  // before it come first.
  unsigned int FirstClassOfPrior(unsigned int prior) const;
  // Replaces the covariances of each shared prior's Gaussians by their mean
  // weighted with the classes' posterior sums.
  void ShareCovariances(const VectorType & weights);

  // Runs body(slice, partial) on every listed slice in parallel, each with
  // its own zeroed partial array of the given width, and adds the partials
  // into result in slice order, so that sums do not depend on threading.
  template <class TBody>
  void ReduceOverSlices(const std::vector<long> & slices, unsigned int width, TBody body,
                        std::vector<double> & result) const;

  itk::MultiThreaderBase::Pointer m_Threader;
  // True while every posterior voxel outside the mask is known to hold 0:
  // from the start of the EM loop, whose first posteriors are 0 there, until
  // the mask is built again. The E step then leaves those voxels alone
  // instead of writing the same zeros again.
  bool m_PosteriorsZeroOutsideMask = false;
  // True while the corrected images hold 0 off the bias corrector's working
  // grid, as its last correction there left them.
  bool m_CorrectedZeroOffGrid = false;
  // Grid values copied by the weight sums for the covariance sums; kept
  // between EM iterations so that the buffer is not allocated every time.
  EMSegmentationFilterDetail::GridPack m_GridPack;
  // Kept between EM iterations: it keeps its basis and the fit's fixed
  // parts while the mask, degree and spacing stay the same.
  typename LLSBiasCorrector<TInputImage, TProbabilityImage>::Pointer m_BiasCorrector;
};

#ifndef ITK_MANUAL_INSTANTIATION
#  include "EMSegmentationFilter.hxx"
#endif

#endif
