#ifndef LLSBiasCorrector_h
#define LLSBiasCorrector_h

#include "DynArray.h"
#include "muITKExceptionMacro.h"

#include "itkImage.h"
#include "itkMultiThreaderBase.h"
#include "itkObject.h"
#include "itkObjectFactory.h"

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <cstddef>
#include <memory>
#include <vector>

// Estimates and removes a smooth multiplicative intensity inhomogeneity in
// one or more co-registered channels. The bias of every channel is a
// polynomial of total degree at most MaxDegree in the voxel indices, acting on
// y = 100 ln(1 + I); all channels are fitted together by one weighted linear
// least-squares problem whose weights and predicted intensities come from the
// class probabilities and from class statistics estimated here.
//
// The class does not declare its own name: it reports itself as "Object".
template <class TInputImage, class TProbabilityImage>
class LLSBiasCorrector : public itk::Object
{
public:
  using Self = LLSBiasCorrector;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  using InputImageType = TInputImage;
  using InputImagePointer = typename TInputImage::Pointer;
  using ProbabilityImageType = TProbabilityImage;
  using ProbabilityImagePointer = typename TProbabilityImage::Pointer;
  using OutputImageType = itk::Image<float, 3>;
  using OutputImagePointer = typename OutputImageType::Pointer;
  using MaskImageType = itk::Image<unsigned char, 3>;
  using MaskImagePointer = typename MaskImageType::Pointer;

  using InputImageList = DynArray<InputImagePointer>;
  using ProbabilityImageList = DynArray<ProbabilityImagePointer>;
  using OutputImageList = DynArray<OutputImagePointer>;

  using MatrixType = vnl_matrix<double>;
  using VectorType = vnl_vector<double>;

  // Re-applies the mask and the probabilities so that the basis follows the
  // new degree; if that fails the previous degree is restored.
  void SetMaxDegree(int d);
  itkGetConstMacro(MaxDegree, int);

  // Spacing of the estimation grid; re-applies mask and probabilities.
  void SetSampleSpacing(double s);
  itkGetConstMacro(SampleSpacing, double);

  itkSetMacro(WorkingSpacing, double);
  itkGetConstMacro(WorkingSpacing, double);
  itkSetMacro(ClampBias, bool);
  itkGetConstMacro(ClampBias, bool);
  itkSetMacro(MaximumBiasMagnitude, double);
  itkGetConstMacro(MaximumBiasMagnitude, double);
  itkSetMacro(ReferenceClassIndex, int);
  itkGetConstMacro(ReferenceClassIndex, int);
  // The caller's promise that the outputs already hold 0 off the working
  // grid (a correction on the same grid wrote them last and nothing has
  // written them since): a correction on the working grid then leaves those
  // voxels alone instead of clearing them. Off by default.
  itkSetMacro(OutputsZeroOffGrid, bool);
  itkGetConstMacro(OutputsZeroOffGrid, bool);

  // Builds the polynomial basis at the mask's estimation-grid voxels. A null
  // mask removes the mask; the basis of the last mask is kept, so that a
  // mask with the same sample voxels, set again at the same degree, finds
  // it (and the fit's fixed parts) ready.
  void SetMask(MaskImageType * mask);

  void SetProbabilities(ProbabilityImageList probabilities);

  // Writes the corrected version of every input into the image at the same
  // position of outputs. With fullRes every voxel is corrected; otherwise
  // only the working grid is, and the other voxels are 0.
  void CorrectImages(InputImageList & inputs, OutputImageList & outputs, bool fullRes);

  static unsigned int GetNumberOfTerms(int degree);

  // Log-domain coefficients (channels x terms) of the last CorrectImages.
  itkGetConstReferenceMacro(Coefficients, MatrixType);

protected:
  LLSBiasCorrector();
  ~LLSBiasCorrector() override = default;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

  void CheckInputs();
  void ComputeDistributions();

private:
  // Sets the current mask and probabilities again, so that what depends on
  // the degree and sample spacing is computed afresh.
  void ReapplyMaskAndProbabilities();

  // Builds Q = A R^-1 from the basis A of the fitted terms (A = QR), unless
  // it is already there for the current basis.
  void UpdateOrthogonalBasis();

  // Log-domain coefficients (channels x terms) of the fitted bias.
  MatrixType EstimateCoefficients();
  void       CorrectChannel(unsigned int channel, const MatrixType & coefficients, OutputImageType * output,
                            bool fullRes);

  InputImageList            m_InputImages;
  ProbabilityImageList      m_Probabilities;
  int                       m_MaxDegree;
  double                    m_SampleSpacing;
  double                    m_WorkingSpacing;
  bool                      m_ClampBias;
  bool                      m_OutputsZeroOffGrid = false;
  double                    m_MaximumBiasMagnitude;
  MatrixType                m_Means;
  MatrixType                m_Coefficients;
  DynArray<MatrixType>      m_Covariances;
  MaskImagePointer          m_Mask;
  MatrixType                m_Basis;
  int                       m_ReferenceClassIndex;
  double                    m_XMu[3];
  double                    m_XStd[3];

  // Buffer offsets of the basis rows' voxels, in row order.
  std::vector<std::size_t> m_SampleOffsets;
  // Terms the samples can determine: a term whose power along an axis is not
  // below the number of distinct sample coordinates on that axis (e.g. any z
  // term for a mask in one slice) is left out of the fit and gets 0.
  std::vector<unsigned int> m_FittedTerms;
  // Image size and degree the basis was built for: a mask that gives the
  // same sample voxels for them gives the same basis, which is then kept.
  std::size_t m_BasisSize[3];
  int         m_BasisDegree;

  // Basis columns of the fitted terms (empty when all terms are fitted, then
  // the basis itself is used) and its orthogonalisation Q = A R^-1, kept
  // transposed. Both depend on the basis only, so they are kept until the
  // basis changes.
  MatrixType m_FittedBasis;
  MatrixType m_OrthogonalTransposed;

  itk::MultiThreaderBase::Pointer m_Threader;

  // Log intensities and probabilities of the estimation-grid voxels, kept
  // between calls so that every EM iteration does not allocate and clear
  // them anew.
  std::vector<double>                                   m_GridLogs;
  std::vector<typename ProbabilityImageType::PixelType> m_GridProbabilities;

  // One voxel's terms of the reference-class means before and after the
  // correction: p_ref x corrected, p_ref and I.
  struct ReferenceTerm
  {
    double                                    weighted;
    typename ProbabilityImageType::PixelType probability;
    typename InputImageType::PixelType        intensity;
  };

  // Per-voxel terms of the reference means, kept between the corrections on
  // the working grid so that every EM iteration does not allocate and fault
  // in a new buffer; released after a full-resolution correction.
  std::unique_ptr<ReferenceTerm[]> m_WeightedTerms;
  std::size_t                      m_WeightedTermsSize = 0;
};

#include "LLSBiasCorrector.hxx"

#endif
