#ifndef LLSBiasCorrector_hxx
#define LLSBiasCorrector_hxx

#include "LLSBiasCorrector.h"

#include "HouseholderR.h"
#include "LLSBiasNormalEquations.h"
#include "ParallelForEachInTurn.h"
#include "WorkAndConsumeInOrder.h"

#include "itkMultiThreaderBase.h"

#include <vnl/algo/vnl_qr.h>
#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace lls_bias_detail
{

constexpr double Epsilon = 2.220446049250313e-16;

// 1 + I is raised to this value before taking its logarithm, so that
// intensities of -1 or below still give a finite log value.
constexpr double MinimumLogArgument = 1e-6;

inline double
LogArgument(double intensity)
{
  const double a = 1.0 + intensity;
  return a >= MinimumLogArgument ? a : MinimumLogArgument;
}

inline double
LogIntensity(double intensity)
{
  return 100.0 * std::log(LogArgument(intensity));
}

// Grid step along each axis: the integer part of |spacing / voxel spacing|,
// at least 1.
template <class TSpacing>
void
ComputeGridSteps(double spacing, const TSpacing & voxelSpacing, std::size_t steps[3])
{
  for (unsigned int d = 0; d < 3; ++d)
  {
    const double v = std::floor(std::fabs(spacing / voxelSpacing[d]));
    if (v >= 1e9)
    {
      steps[d] = 1000000000;
    }
    else
    {
      steps[d] = v >= 1.0 ? static_cast<std::size_t>(v) : 1;
    }
  }
}

// Powers of x, y and z of every term, in term order: by total order, then by
// the x power, then by the y power.
inline void
TermPowers(int degree, std::vector<unsigned int> & px, std::vector<unsigned int> & py, std::vector<unsigned int> & pz)
{
  px.clear();
  py.clear();
  pz.clear();
  for (int order = 0; order <= degree; ++order)
  {
    for (int j = 0; j <= order; ++j)
    {
      for (int k = 0; k <= order - j; ++k)
      {
        px.push_back(j);
        py.push_back(k);
        pz.push_back(order - j - k);
      }
    }
  }
}

inline void
FillPowers(double v, int degree, double * powers)
{
  powers[0] = 1.0;
  for (int i = 1; i <= degree; ++i)
  {
    powers[i] = powers[i - 1] * v;
  }
}

template <class TImage>
bool
IsFullyBuffered(const TImage * image)
{
  return image->GetBufferedRegion() == image->GetLargestPossibleRegion();
}

// Weighted mean and covariance of one class over the grid voxels, each sum
// taken over the voxels in their order. N > 0 fixes the channel count at
// compile time so that the sums stay in registers; N = 0 takes it from
// numChannels. covariance receives the upper triangle, row by row.
template <unsigned int N, class TProbability>
void
ClassStatistics(const double * logs, const TProbability * prob, std::size_t numGrid, unsigned int numChannels,
                double * mean, double * covariance, double & weight)
{
  constexpr unsigned int Max = N > 0 ? N : 1;
  const unsigned int     nc = N > 0 ? N : numChannels;
  double                 fixedSums[Max] = {};
  std::vector<double>    dynamicSums(N > 0 ? 0 : nc, 0.0);
  double *               sums = N > 0 ? fixedSums : dynamicSums.data();
  double                 sumP = 0.0;
  for (std::size_t g = 0; g < numGrid; ++g)
  {
    const double   p = prob[g];
    const double * y = logs + g * nc;
    sumP += p;
    for (unsigned int i = 0; i < nc; ++i)
    {
      sums[i] += y[i] * p;
    }
  }
  weight = Epsilon + sumP;
  for (unsigned int i = 0; i < nc; ++i)
  {
    mean[i] = sums[i] / weight;
  }

  const unsigned int  numPairs = nc * (nc + 1) / 2;
  double              fixedCov[Max * (Max + 1) / 2] = {};
  double              fixedDev[Max] = {};
  std::vector<double> dynamicCov(N > 0 ? 0 : numPairs, 0.0);
  std::vector<double> dynamicDev(N > 0 ? 0 : nc, 0.0);
  double *            cov = N > 0 ? fixedCov : dynamicCov.data();
  double *            dev = N > 0 ? fixedDev : dynamicDev.data();
  for (std::size_t g = 0; g < numGrid; ++g)
  {
    const double   p = prob[g];
    const double * y = logs + g * nc;
    for (unsigned int i = 0; i < nc; ++i)
    {
      dev[i] = y[i] - mean[i];
    }
    unsigned int k = 0;
    for (unsigned int u = 0; u < nc; ++u)
    {
      for (unsigned int w = u; w < nc; ++w, ++k)
      {
        cov[k] += dev[u] * dev[w] * p;
      }
    }
  }
  std::copy(cov, cov + numPairs, covariance);
}

// The buffers of a list of images, in order.
template <class TPixel, class TImageList>
std::vector<TPixel *>
BufferPointers(const TImageList & list)
{
  std::vector<TPixel *> buffers(list.GetSize());
  for (unsigned int i = 0; i < list.GetSize(); ++i)
  {
    buffers[i] = list[i]->GetBufferPointer();
  }
  return buffers;
}

} // namespace lls_bias_detail

template <class TInputImage, class TProbabilityImage>
LLSBiasCorrector<TInputImage, TProbabilityImage>::LLSBiasCorrector()
  : m_MaxDegree(4)
  , m_SampleSpacing(4.0)
  , m_WorkingSpacing(1.0)
  , m_ClampBias(false)
  , m_MaximumBiasMagnitude(5.0)
  , m_ReferenceClassIndex(0)
  , m_BasisSize{ 0, 0, 0 }
  , m_BasisDegree(-1)
  , m_Threader(itk::MultiThreaderBase::New())
{
  for (unsigned int d = 0; d < 3; ++d)
  {
    m_XMu[d] = 0.0;
    m_XStd[d] = 1.0;
  }
}

template <class TInputImage, class TProbabilityImage>
unsigned int
LLSBiasCorrector<TInputImage, TProbabilityImage>::GetNumberOfTerms(int degree)
{
  if (degree < 0)
  {
    return 0;
  }
  const unsigned int d = degree;
  return (d + 1) * (d + 2) * (d + 3) / 6;
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::ReapplyMaskAndProbabilities()
{
  if (m_Mask.IsNotNull())
  {
    const MaskImagePointer mask = m_Mask;
    this->SetMask(mask);
  }
  if (m_Probabilities.GetSize() > 0)
  {
    this->SetProbabilities(ProbabilityImageList(m_Probabilities));
  }
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::SetMaxDegree(int d)
{
  if (d < 0)
  {
    muITKExceptionMacro(<< "Polynomial degree must be zero or more, got " << d);
  }
  const int previous = m_MaxDegree;
  m_MaxDegree = d;
  try
  {
    this->ReapplyMaskAndProbabilities();
  }
  catch (...)
  {
    m_MaxDegree = previous;
    throw;
  }
  if (d != previous)
  {
    this->Modified();
  }
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::SetSampleSpacing(double s)
{
  const double previous = m_SampleSpacing;
  m_SampleSpacing = s;
  try
  {
    this->ReapplyMaskAndProbabilities();
  }
  catch (...)
  {
    m_SampleSpacing = previous;
    throw;
  }
  if (s != previous)
  {
    this->Modified();
  }
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::SetMask(MaskImageType * mask)
{
  if (mask == nullptr)
  {
    m_Mask = nullptr;
    this->Modified();
    return;
  }
  if (!lls_bias_detail::IsFullyBuffered(mask))
  {
    muITKExceptionMacro(<< "Mask image is not fully buffered");
  }

  const typename MaskImageType::SizeType size = mask->GetLargestPossibleRegion().GetSize();
  const std::size_t                      n[3] = { size[0], size[1], size[2] };
  std::size_t                            steps[3];
  lls_bias_detail::ComputeGridSteps(m_SampleSpacing, mask->GetSpacing(), steps);

  // Sample voxels: estimation-grid voxels inside the mask, in grid order.
  const unsigned char *    maskBuffer = mask->GetBufferPointer();
  std::vector<std::size_t> offsets;
  offsets.reserve(m_SampleOffsets.size());
  for (std::size_t z = 0; z < n[2]; z += steps[2])
  {
    for (std::size_t y = 0; y < n[1]; y += steps[1])
    {
      const std::size_t row = (z * n[1] + y) * n[0];
      for (std::size_t x = 0; x < n[0]; x += steps[0])
      {
        if (maskBuffer[row + x] != 0)
        {
          offsets.push_back(row + x);
        }
      }
    }
  }

  const std::size_t  numSamples = offsets.size();
  const unsigned int numTerms = GetNumberOfTerms(m_MaxDegree);
  if (numSamples < numTerms)
  {
    muITKExceptionMacro(<< "Number of unknowns exceed number of equations");
  }

  // The basis is a function of the image size, the degree and the sample
  // voxels only: when they are those of the current basis, it and what was
  // derived from it stay.
  if (m_Basis.rows() != 0 && m_BasisDegree == m_MaxDegree && m_BasisSize[0] == n[0] && m_BasisSize[1] == n[1] &&
      m_BasisSize[2] == n[2] && offsets == m_SampleOffsets)
  {
    m_Mask = mask;
    this->Modified();
    return;
  }

  std::vector<unsigned int> coords(3 * numSamples);
  for (std::size_t s = 0; s < numSamples; ++s)
  {
    const std::size_t o = offsets[s];
    coords[3 * s] = static_cast<unsigned int>(o % n[0]);
    coords[3 * s + 1] = static_cast<unsigned int>((o / n[0]) % n[1]);
    coords[3 * s + 2] = static_cast<unsigned int>(o / (n[0] * n[1]));
  }

  // Coordinate normalisation; an axis without spread (a mask in one slice)
  // keeps a spread of 1 so that the basis stays finite.
  double mu[3] = { 0.0, 0.0, 0.0 };
  double sd[3] = { 0.0, 0.0, 0.0 };
  for (std::size_t s = 0; s < numSamples; ++s)
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      mu[d] += coords[3 * s + d];
    }
  }
  for (unsigned int d = 0; d < 3; ++d)
  {
    mu[d] /= static_cast<double>(numSamples);
  }
  for (std::size_t s = 0; s < numSamples; ++s)
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      const double dev = coords[3 * s + d] - mu[d];
      sd[d] += dev * dev;
    }
  }
  for (unsigned int d = 0; d < 3; ++d)
  {
    sd[d] = std::sqrt(sd[d] / static_cast<double>(numSamples));
    if (!(sd[d] > 0.0))
    {
      sd[d] = 1.0;
    }
  }

  // Number of distinct sample coordinates per axis: a polynomial in one
  // axis with that many distinct points can determine powers below it.
  std::size_t distinct[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    std::vector<bool> seen(n[d], false);
    distinct[d] = 0;
    for (std::size_t s = 0; s < numSamples; ++s)
    {
      const unsigned int c = coords[3 * s + d];
      if (!seen[c])
      {
        seen[c] = true;
        ++distinct[d];
      }
    }
  }
  std::vector<unsigned int> px, py, pz;
  lls_bias_detail::TermPowers(m_MaxDegree, px, py, pz);
  std::vector<unsigned int> fitted;
  for (unsigned int t = 0; t < numTerms; ++t)
  {
    if (px[t] < distinct[0] && py[t] < distinct[1] && pz[t] < distinct[2])
    {
      fitted.push_back(t);
    }
  }

  MatrixType          basis(static_cast<unsigned int>(numSamples), numTerms);
  std::vector<double> xp(m_MaxDegree + 1), yp(m_MaxDegree + 1), zp(m_MaxDegree + 1);
  for (std::size_t s = 0; s < numSamples; ++s)
  {
    lls_bias_detail::FillPowers((coords[3 * s] - mu[0]) / sd[0], m_MaxDegree, xp.data());
    lls_bias_detail::FillPowers((coords[3 * s + 1] - mu[1]) / sd[1], m_MaxDegree, yp.data());
    lls_bias_detail::FillPowers((coords[3 * s + 2] - mu[2]) / sd[2], m_MaxDegree, zp.data());
    double * row = basis[static_cast<unsigned int>(s)];
    for (unsigned int t = 0; t < numTerms; ++t)
    {
      row[t] = xp[px[t]] * yp[py[t]] * zp[pz[t]];
    }
  }

  m_Mask = mask;
  m_Basis.swap(basis);
  m_SampleOffsets.swap(offsets);
  m_FittedTerms.swap(fitted);
  for (unsigned int d = 0; d < 3; ++d)
  {
    m_BasisSize[d] = n[d];
  }
  m_BasisDegree = m_MaxDegree;
  m_FittedBasis.set_size(0, 0);
  m_OrthogonalTransposed.set_size(0, 0);
  for (unsigned int d = 0; d < 3; ++d)
  {
    m_XMu[d] = mu[d];
    m_XStd[d] = sd[d];
  }
  itkDebugMacro(<< "Bias basis: " << numSamples << " samples, " << numTerms << " terms, " << m_FittedTerms.size()
                << " fitted");
  this->Modified();
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::SetProbabilities(ProbabilityImageList probabilities)
{
  if (probabilities.GetSize() == 0)
  {
    muITKExceptionMacro(<< "Need one or more probabilities");
  }
  for (unsigned int j = 0; j < probabilities.GetSize(); ++j)
  {
    if (probabilities[j].IsNull())
    {
      muITKExceptionMacro(<< "One of input probabilities not initialized");
    }
  }
  m_Probabilities = probabilities;
  this->Modified();
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::CheckInputs()
{
  if (m_InputImages.GetSize() == 0)
  {
    muITKExceptionMacro(<< "No input image specified");
  }
  if (m_Probabilities.GetSize() == 0)
  {
    muITKExceptionMacro(<< "Must have one or more class probabilities");
  }
  for (unsigned int i = 0; i < m_InputImages.GetSize(); ++i)
  {
    if (m_InputImages[i].IsNull())
    {
      muITKExceptionMacro(<< "One of input images not initialized");
    }
  }
  const typename InputImageType::SizeType size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  for (unsigned int i = 1; i < m_InputImages.GetSize(); ++i)
  {
    if (m_InputImages[i]->GetLargestPossibleRegion().GetSize() != size)
    {
      muITKExceptionMacro(<< "Image sizes do not match");
    }
  }
  for (unsigned int j = 0; j < m_Probabilities.GetSize(); ++j)
  {
    const typename ProbabilityImageType::SizeType psize = m_Probabilities[j]->GetLargestPossibleRegion().GetSize();
    for (unsigned int d = 0; d < 3; ++d)
    {
      if (psize[d] != size[d])
      {
        muITKExceptionMacro(<< "Image data and probabilities 3D size mismatch");
      }
    }
  }
  // The correction reads the image buffers directly.
  for (unsigned int i = 0; i < m_InputImages.GetSize(); ++i)
  {
    if (!lls_bias_detail::IsFullyBuffered(m_InputImages[i].GetPointer()))
    {
      muITKExceptionMacro(<< "Input image " << i << " is not fully buffered");
    }
  }
  for (unsigned int j = 0; j < m_Probabilities.GetSize(); ++j)
  {
    if (!lls_bias_detail::IsFullyBuffered(m_Probabilities[j].GetPointer()))
    {
      muITKExceptionMacro(<< "Probability image " << j << " is not fully buffered");
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::CorrectImages(InputImageList & inputs, OutputImageList & outputs,
                                                                bool fullRes)
{
  if (inputs.GetSize() != outputs.GetSize())
  {
    muITKExceptionMacro(<< "Number of output images != input images");
  }
  m_InputImages = inputs;
  try
  {
    this->CheckInputs();
    if (m_Mask.IsNull() || m_Basis.rows() == 0)
    {
      muITKExceptionMacro(<< "No mask specified: call SetMask before CorrectImages");
    }
    const typename InputImageType::SizeType size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
    const typename MaskImageType::SizeType  maskSize = m_Mask->GetLargestPossibleRegion().GetSize();
    for (unsigned int d = 0; d < 3; ++d)
    {
      if (maskSize[d] != size[d])
      {
        muITKExceptionMacro(<< "Mask and image sizes do not match");
      }
    }
    if (m_ReferenceClassIndex < 0 || static_cast<unsigned int>(m_ReferenceClassIndex) >= m_Probabilities.GetSize())
    {
      muITKExceptionMacro(<< "Reference class index " << m_ReferenceClassIndex << " is out of range for "
                        << m_Probabilities.GetSize() << " probabilities");
    }
    for (unsigned int i = 0; i < outputs.GetSize(); ++i)
    {
      if (outputs[i].IsNull())
      {
        muITKExceptionMacro(<< "One of output images not initialized");
      }
      for (unsigned int k = 0; k < m_InputImages.GetSize(); ++k)
      {
        if (static_cast<const void *>(outputs[i].GetPointer()) ==
            static_cast<const void *>(m_InputImages[k].GetPointer()))
        {
          muITKExceptionMacro(<< "An output image must not be one of the input images");
        }
      }
    }

    this->ComputeDistributions();
    m_Coefficients = this->EstimateCoefficients();
    for (unsigned int a = 0; a < m_InputImages.GetSize(); ++a)
    {
      this->CorrectChannel(a, m_Coefficients, outputs[a], fullRes);
    }
  }
  catch (...)
  {
    m_InputImages.Clear();
    throw;
  }
  m_InputImages.Clear();
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::ComputeDistributions()
{
  using lls_bias_detail::Epsilon;

  const unsigned int numChannels = m_InputImages.GetSize();
  const unsigned int numClasses = m_Probabilities.GetSize();

  m_Means.set_size(numChannels, numClasses);
  m_Means.fill(0.0);
  m_Covariances.Clear();

  const typename ProbabilityImageType::SizeType size = m_Probabilities[0]->GetLargestPossibleRegion().GetSize();
  const std::size_t                             n[3] = { size[0], size[1], size[2] };
  std::size_t                                   steps[3];
  lls_bias_detail::ComputeGridSteps(m_SampleSpacing, m_InputImages[0]->GetSpacing(), steps);

  // Grid voxels in z, y, x order; every grid slice holds the same number.
  const std::size_t gx = (n[0] + steps[0] - 1) / steps[0];
  const std::size_t gy = (n[1] + steps[1] - 1) / steps[1];
  const std::size_t gz = (n[2] + steps[2] - 1) / steps[2];
  const std::size_t perSlice = gx * gy;
  const std::size_t numGrid = perSlice * gz;

  // Log intensities (channel fastest) and probabilities (class by class) of
  // the grid voxels, gathered in parallel, slice by slice, into contiguous
  // arrays. The arrays are kept between calls: every entry is written here
  // before it is read.
  const std::vector<const typename InputImageType::PixelType *> images =
    lls_bias_detail::BufferPointers<const typename InputImageType::PixelType>(m_InputImages);
  const std::vector<const typename ProbabilityImageType::PixelType *> probabilities =
    lls_bias_detail::BufferPointers<const typename ProbabilityImageType::PixelType>(m_Probabilities);
  m_GridLogs.resize(numGrid * numChannels);
  m_GridProbabilities.resize(numGrid * numClasses);
  double * const                                   logs = m_GridLogs.data();
  typename ProbabilityImageType::PixelType * const probs = m_GridProbabilities.data();
  ParallelForEachInTurn(m_Threader, gz,
    [&](itk::SizeValueType zi) {
      const std::size_t z = zi * steps[2];
      std::size_t       g = zi * perSlice;
      for (std::size_t y = 0; y < n[1]; y += steps[1])
      {
        const std::size_t row = (z * n[1] + y) * n[0];
        for (std::size_t x = 0; x < n[0]; x += steps[0], ++g)
        {
          const std::size_t o = row + x;
          for (unsigned int i = 0; i < numChannels; ++i)
          {
            logs[g * numChannels + i] = lls_bias_detail::LogIntensity(static_cast<double>(images[i][o]));
          }
          for (unsigned int j = 0; j < numClasses; ++j)
          {
            probs[j * numGrid + g] = probabilities[j][o];
          }
        }
      }
    });

  // Every class's mean and covariance are summed over the grid in its order
  // by one work unit.
  std::vector<MatrixType> covariances(numClasses);
  ParallelForEachInTurn(m_Threader, numClasses,
    [&](itk::SizeValueType unit) {
      const unsigned int                               j = static_cast<unsigned int>(unit);
      const typename ProbabilityImageType::PixelType * prob = &probs[j * numGrid];
      std::vector<double>                              mean(numChannels);
      std::vector<double>                              upper(numChannels * (numChannels + 1) / 2);
      double                                           weight = 0.0;
      switch (numChannels)
      {
        case 1:
          lls_bias_detail::ClassStatistics<1>(logs, prob, numGrid, numChannels, mean.data(), upper.data(),
                                              weight);
          break;
        case 2:
          lls_bias_detail::ClassStatistics<2>(logs, prob, numGrid, numChannels, mean.data(), upper.data(),
                                              weight);
          break;
        case 3:
          lls_bias_detail::ClassStatistics<3>(logs, prob, numGrid, numChannels, mean.data(), upper.data(),
                                              weight);
          break;
        default:
          lls_bias_detail::ClassStatistics<0>(logs, prob, numGrid, numChannels, mean.data(), upper.data(),
                                              weight);
          break;
      }
      MatrixType covariance(numChannels, numChannels, 0.0);
      {
        unsigned int k = 0;
        for (unsigned int u = 0; u < numChannels; ++u)
        {
          for (unsigned int w = u; w < numChannels; ++w, ++k)
          {
            covariance(u, w) = upper[k];
          }
        }
      }
      for (unsigned int u = 0; u < numChannels; ++u)
      {
        for (unsigned int w = u; w < numChannels; ++w)
        {
          covariance(u, w) /= weight;
          covariance(w, u) = covariance(u, w);
        }
        covariance(u, u) += 1e-10;
      }
      for (unsigned int i = 0; i < numChannels; ++i)
      {
        m_Means(i, j) = mean[i];
      }
      covariances[j].swap(covariance);
    });
  for (unsigned int j = 0; j < numClasses; ++j)
  {
    m_Covariances.Append(covariances[j]);
  }
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::UpdateOrthogonalBasis()
{
  const unsigned int numTerms = m_Basis.columns();
  const unsigned int numFitted = static_cast<unsigned int>(m_FittedTerms.size());
  const unsigned int numSamples = m_Basis.rows();
  if (m_OrthogonalTransposed.rows() == numFitted && m_OrthogonalTransposed.columns() == numSamples)
  {
    return;
  }

  if (numFitted != numTerms)
  {
    m_FittedBasis.set_size(numSamples, numFitted);
    for (unsigned int r = 0; r < numSamples; ++r)
    {
      for (unsigned int s = 0; s < numFitted; ++s)
      {
        m_FittedBasis(r, s) = m_Basis(r, m_FittedTerms[s]);
      }
    }
  }
  const MatrixType & A = numFitted == numTerms ? m_Basis : m_FittedBasis;
  MatrixType         Rinv;
  {
    const MatrixType R = HouseholderR(A, m_Threader);
    Rinv = vnl_svd<double>(R, 0.0).inverse();
  }

  // Q = A Rinv, every entry summed over j from 0 in order as a matrix
  // product does; the rows are shared out among the threads. Q is kept
  // transposed, as the normal equations read it column by column.
  MatrixType         QT(numFitted, numSamples);
  const unsigned int rowsPerUnit = 1024;
  ParallelForEachInTurn(m_Threader, (numSamples + rowsPerUnit - 1) / rowsPerUnit,
    [&](itk::SizeValueType unit) {
      const unsigned int r0 = static_cast<unsigned int>(unit) * rowsPerUnit;
      const unsigned int r1 = std::min(numSamples, r0 + rowsPerUnit);
      for (unsigned int r = r0; r < r1; ++r)
      {
        const double * x = A[r];
        for (unsigned int k = 0; k < numFitted; ++k)
        {
          double sum = 0.0;
          for (unsigned int j = 0; j < numFitted; ++j)
          {
            sum += x[j] * Rinv[j][k];
          }
          QT[k][r] = sum;
        }
      }
    });
  m_OrthogonalTransposed.swap(QT);
}

template <class TInputImage, class TProbabilityImage>
typename LLSBiasCorrector<TInputImage, TProbabilityImage>::MatrixType
LLSBiasCorrector<TInputImage, TProbabilityImage>::EstimateCoefficients()
{
  using lls_bias_detail::Epsilon;

  const unsigned int numChannels = m_InputImages.GetSize();
  const unsigned int numClasses = m_Probabilities.GetSize();
  const unsigned int numTerms = m_Basis.columns();
  const unsigned int numFitted = static_cast<unsigned int>(m_FittedTerms.size());
  const unsigned int numSamples = m_Basis.rows();

  DynArray<MatrixType> inverses;
  for (unsigned int j = 0; j < numClasses; ++j)
  {
    inverses.Append(vnl_svd<double>(m_Covariances[j], 0.0).inverse());
  }

  this->UpdateOrthogonalBasis();
  const MatrixType & A = numFitted == numTerms ? m_Basis : m_FittedBasis;
  const MatrixType & QT = m_OrthogonalTransposed;

  // Per sample: the weighted residual of the predicted log intensity of
  // every channel a, and the weight of every channel pair (a, b). Each is
  // its own small sum, so the samples can be shared out in any way.
  const unsigned int  numPairs = numChannels * numChannels;
  std::vector<double> lambdas(static_cast<std::size_t>(numPairs) * numClasses);
  std::vector<double> means(static_cast<std::size_t>(numChannels) * numClasses);
  for (unsigned int a = 0; a < numChannels; ++a)
  {
    for (unsigned int b = 0; b < numChannels; ++b)
    {
      for (unsigned int j = 0; j < numClasses; ++j)
      {
        lambdas[(a * numChannels + b) * numClasses + j] = inverses[j](a, b);
      }
    }
    for (unsigned int j = 0; j < numClasses; ++j)
    {
      means[a * numClasses + j] = m_Means(a, j);
    }
  }
  const std::vector<const typename InputImageType::PixelType *> images =
    lls_bias_detail::BufferPointers<const typename InputImageType::PixelType>(m_InputImages);
  const std::vector<const typename ProbabilityImageType::PixelType *> probabilities =
    lls_bias_detail::BufferPointers<const typename ProbabilityImageType::PixelType>(m_Probabilities);
  std::vector<double> residuals(static_cast<std::size_t>(numChannels) * numSamples);
  std::vector<double> weights(static_cast<std::size_t>(numPairs) * numSamples);
  const unsigned int  samplesPerUnit = 4096;
  ParallelForEachInTurn(m_Threader, (numSamples + samplesPerUnit - 1) / samplesPerUnit,
    [&](itk::SizeValueType unit) {
      std::vector<double> y(numChannels);
      std::vector<double> p(numClasses);
      const unsigned int  r0 = static_cast<unsigned int>(unit) * samplesPerUnit;
      const unsigned int  r1 = std::min(numSamples, r0 + samplesPerUnit);
      for (unsigned int r = r0; r < r1; ++r)
      {
        const std::size_t offset = m_SampleOffsets[r];
        for (unsigned int i = 0; i < numChannels; ++i)
        {
          y[i] = lls_bias_detail::LogIntensity(static_cast<double>(images[i][offset]));
        }
        for (unsigned int j = 0; j < numClasses; ++j)
        {
          p[j] = probabilities[j][offset];
        }
        for (unsigned int a = 0; a < numChannels; ++a)
        {
          double residual = 0.0;
          for (unsigned int i = 0; i < numChannels; ++i)
          {
            const double * l = &lambdas[(a * numChannels + i) * numClasses];
            const double * mu = &means[i * numClasses];
            double         sumW = 0.0;
            double         sumWMu = 0.0;
            for (unsigned int j = 0; j < numClasses; ++j)
            {
              const double lambda = p[j] * l[j];
              sumW += lambda;
              sumWMu += lambda * mu[j];
            }
            const double U = Epsilon + sumW;
            const double M = sumWMu / U;
            residual += (y[i] - M) * U;
          }
          residuals[static_cast<std::size_t>(a) * numSamples + r] = residual;
        }
        for (unsigned int ab = 0; ab < numPairs; ++ab)
        {
          const double * l = &lambdas[ab * numClasses];
          double         w = Epsilon;
          for (unsigned int j = 0; j < numClasses; ++j)
          {
            w += p[j] * l[j];
          }
          weights[static_cast<std::size_t>(ab) * numSamples + r] = w;
        }
      }
    });

  // Normal equations of the channels' coefficients in the orthogonal basis:
  // block (a, b) of H is Q^T diag(w_ab) A and part a of g is Q^T residual_a.
  // Every entry is summed over the samples in their order by one work unit
  // (a unit owns 4 rows of one block, or of a band of its columns, and the
  // rows of g when b = 0 and the band is the first), so no sum depends on
  // the threads.
  const unsigned int unknowns = numChannels * numFitted;
  VectorType         g(unknowns, 0.0);
  MatrixType         H(unknowns, unknowns, 0.0);
  const unsigned int rowsPerUnit = lls_bias_detail::BlockRowGroup;
  const unsigned int rowGroups = (numFitted + rowsPerUnit - 1) / rowsPerUnit;
  // Bands cost extra reads of Q and A, so a block is cut into bands only
  // when its rows alone leave threads idle. An entry's sum is the same
  // whichever unit takes it, so this choice changes no result.
  const unsigned int workUnits = std::max(1U, m_Threader->GetNumberOfWorkUnits());
  const unsigned int columnsPerUnit = numPairs * rowGroups < 2 * workUnits ? 16 : std::max(1U, numFitted);
  const unsigned int columnGroups = (numFitted + columnsPerUnit - 1) / columnsPerUnit;
  const unsigned int groups = rowGroups * columnGroups;
  ParallelForEachInTurn(m_Threader, numPairs * groups,
    [&](itk::SizeValueType unit) {
      const unsigned int        ab = static_cast<unsigned int>(unit) / groups;
      const unsigned int        a = ab / numChannels;
      const unsigned int        b = ab % numChannels;
      const unsigned int        rowGroup = (static_cast<unsigned int>(unit) % groups) / columnGroups;
      const unsigned int        columnGroup = (static_cast<unsigned int>(unit) % groups) % columnGroups;
      lls_bias_detail::BlockRows job;
      job.QT = QT.data_block();
      job.A = A.data_block();
      job.w = &weights[static_cast<std::size_t>(ab) * numSamples];
      job.residual =
        b == 0 && columnGroup == 0 ? &residuals[static_cast<std::size_t>(a) * numSamples] : nullptr;
      job.numSamples = numSamples;
      job.numFitted = numFitted;
      job.s0 = rowGroup * rowsPerUnit;
      job.s1 = std::min(numFitted, job.s0 + rowsPerUnit);
      job.t0 = columnGroup * columnsPerUnit;
      job.t1 = std::min(numFitted, job.t0 + columnsPerUnit);
      job.out = H[a * numFitted] + b * numFitted;
      job.outStride = unknowns;
      job.g = g.data_block() + a * numFitted;
      lls_bias_detail::ComputeBlockRows(job);
    });

  const VectorType solution = vnl_qr<double>(H).solve(g);

  MatrixType coefficients(numChannels, numTerms, 0.0);
  for (unsigned int a = 0; a < numChannels; ++a)
  {
    for (unsigned int s = 0; s < numFitted; ++s)
    {
      coefficients(a, m_FittedTerms[s]) = solution[a * numFitted + s];
    }
  }
  itkDebugMacro(<< "Bias coefficients:\n" << coefficients);
  return coefficients;
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::CorrectChannel(unsigned int channel, const MatrixType & coefficients,
                                                                 OutputImageType * output, bool fullRes)
{
  const InputImageType * input = m_InputImages[channel];
  const typename InputImageType::RegionType region = input->GetLargestPossibleRegion();
  const std::size_t n[3] = { region.GetSize()[0], region.GetSize()[1], region.GetSize()[2] };

  std::size_t steps[3] = { 1, 1, 1 };
  if (!fullRes)
  {
    lls_bias_detail::ComputeGridSteps(m_WorkingSpacing, m_InputImages[0]->GetSpacing(), steps);
  }

  const typename ProbabilityImageType::PixelType * reference =
    m_Probabilities[m_ReferenceClassIndex]->GetBufferPointer();
  const typename InputImageType::PixelType * in = input->GetBufferPointer();

  typename OutputImageType::RegionType outRegion;
  typename OutputImageType::SizeType   outSize;
  typename OutputImageType::IndexType  outIndex;
  for (unsigned int d = 0; d < 3; ++d)
  {
    outSize[d] = region.GetSize()[d];
    outIndex[d] = region.GetIndex()[d];
  }
  outRegion.SetSize(outSize);
  outRegion.SetIndex(outIndex);
  output->SetRegions(outRegion);
  output->SetOrigin(input->GetOrigin());
  output->SetSpacing(input->GetSpacing());
  output->SetDirection(input->GetDirection());
  const float * previousBuffer = output->GetBufferPointer();
  output->Allocate();
  float * out = output->GetBufferPointer();
  // A buffer the allocation replaced holds nothing known.
  const bool clearOffGrid = !fullRes && (!m_OutputsZeroOffGrid || out != previousBuffer);

  // The working grid's slices are shared out among the worker threads; every
  // slice is done by one of them whatever their number. Sums that run over
  // the whole grid keep their voxel order (see below).
  std::vector<std::size_t> slices;
  for (std::size_t z = 0; z < n[2]; z += steps[2])
  {
    slices.push_back(z);
  }

  // Bias at every working-grid voxel, kept in the output buffer for now;
  // bmin and bmax track its range inside the mask (per slice, then merged:
  // a minimum and a maximum do not depend on the order).
  const int            degree = m_MaxDegree;
  const unsigned int   numTerms = coefficients.columns();
  const double *       c = coefficients[channel];
  std::vector<unsigned int> px, py, pz;
  lls_bias_detail::TermPowers(degree, px, py, pz);
  std::vector<double> xn(n[0]);
  for (std::size_t x = 0; x < n[0]; ++x)
  {
    xn[x] = (static_cast<double>(x) - m_XMu[0]) / m_XStd[0];
  }
  const double          clampLimit = 100.0 * std::log(1.0 + m_MaximumBiasMagnitude);
  const bool            clampBias = m_ClampBias;
  const unsigned char * mask = m_Mask->GetBufferPointer();
  const double          xMu[3] = { m_XMu[0], m_XMu[1], m_XMu[2] };
  const double          xStd[3] = { m_XStd[0], m_XStd[1], m_XStd[2] };
  std::vector<double>   sliceMin(slices.size(), 0.0), sliceMax(slices.size(), 0.0);
  const std::size_t     sliceSize = n[0] * n[1];
  ParallelForEachInTurn(m_Threader, slices.size(),
    [&](itk::SizeValueType i) {
      const std::size_t z = slices[i];
      if (clearOffGrid)
      {
        // Voxels off the working grid are 0: the slices up to the next grid
        // slice are cleared, then the grid voxels written.
        const std::size_t end = std::min(n[2], z + steps[2]);
        std::fill(out + z * sliceSize, out + end * sliceSize, 0.0f);
      }
      std::vector<double> yp(degree + 1), zp(degree + 1), e(degree + 1);
      double              bmin = 0.0;
      double              bmax = 0.0;
      lls_bias_detail::FillPowers((static_cast<double>(z) - xMu[2]) / xStd[2], degree, zp.data());
      for (std::size_t y = 0; y < n[1]; y += steps[1])
      {
        lls_bias_detail::FillPowers((static_cast<double>(y) - xMu[1]) / xStd[1], degree, yp.data());
        // Along the row the bias is a polynomial in xn with these coefficients.
        std::fill(e.begin(), e.end(), 0.0);
        for (unsigned int t = 0; t < numTerms; ++t)
        {
          e[px[t]] += c[t] * yp[py[t]] * zp[pz[t]];
        }
        const std::size_t row = (z * n[1] + y) * n[0];
        for (std::size_t x = 0; x < n[0]; x += steps[0])
        {
          const double v = xn[x];
          double       b = e[degree];
          for (int j = degree - 1; j >= 0; --j)
          {
            b = b * v + e[j];
          }
          if (clampBias)
          {
            if (b > clampLimit)
            {
              b = clampLimit;
            }
            else if (b < -clampLimit)
            {
              b = -clampLimit;
            }
          }
          if (!std::isfinite(b))
          {
            b = 0.0;
          }
          if (mask[row + x] != 0)
          {
            bmax = std::max(bmax, b);
            bmin = std::min(bmin, b);
          }
          out[row + x] = static_cast<float>(b);
        }
      }
      sliceMin[i] = bmin;
      sliceMax[i] = bmax;
    });
  double bmin = 0.0;
  double bmax = 0.0;
  for (std::size_t i = 0; i < slices.size(); ++i)
  {
    bmin = std::min(bmin, sliceMin[i]);
    bmax = std::max(bmax, sliceMax[i]);
  }

  // Corrected intensity exp((100 ln(1 + I) - b) / 100) - 1, written as
  // (1 + I) exp(-b / 100) - 1, with the bias limited to its in-mask range.
  // The reference-class mean before and after correction needs three sums
  // over the working grid in voxel order: p_ref, p_ref x I and p_ref x
  // corrected. The threads keep, slice by slice, the voxels whose terms are
  // not all zero (adding a zero leaves such a sum as it is, as it never
  // holds -0), and the terms are added up slice after slice in voxel order,
  // as a single thread would, from contiguous memory.
  const std::size_t rowLength = (n[0] + steps[0] - 1) / steps[0];
  const std::size_t sliceRows = (n[1] + steps[1] - 1) / steps[1];
  const std::size_t sliceTerms = rowLength * sliceRows;
  // Every kept term is written by its slice's worker before it is added
  // up, so the buffer is not cleared.
  if (m_WeightedTermsSize < slices.size() * sliceTerms)
  {
    m_WeightedTerms.reset();
    m_WeightedTermsSize = slices.size() * sliceTerms;
    m_WeightedTerms.reset(new ReferenceTerm[m_WeightedTermsSize]);
  }
  ReferenceTerm * const    terms = m_WeightedTerms.get();
  std::vector<std::size_t> sliceKept(slices.size(), 0);
  double                   sumP = 0.0;
  double                   sumPI = 0.0;
  double                   sumPCorrected = 0.0;
  WorkAndConsumeInOrder(
    m_Threader,
    slices.size(),
    [&](std::size_t i) {
      // Local copies, so that the loop does not reload them after every
      // store and call.
      const std::size_t                                nx = n[0], ny = n[1], sx = steps[0], sy = steps[1];
      const double                                     lo = bmin, hi = bmax;
      const typename InputImageType::PixelType *       source = in;
      const typename ProbabilityImageType::PixelType * p = reference;
      float *                                          target = out;
      const std::size_t                                z = slices[i];
      ReferenceTerm * const                            first = terms + i * sliceTerms;
      ReferenceTerm *                                  w = first;
      for (std::size_t y = 0; y < ny; y += sy)
      {
        const std::size_t row = (z * ny + y) * nx;
        for (std::size_t x = 0; x < nx; x += sx)
        {
          const std::size_t k = row + x;
          const double      b = std::min(std::max(static_cast<double>(target[k]), lo), hi);
          double corrected = lls_bias_detail::LogArgument(static_cast<double>(source[k])) * std::exp(-0.01 * b) - 1.0;
          if (!std::isfinite(corrected))
          {
            corrected = 0.0;
          }
          target[k] = static_cast<float>(corrected);
          const double pk = p[k];
          const double weighted = pk * corrected;
          if (pk != 0.0 || pk * static_cast<double>(source[k]) != 0.0 || weighted != 0.0)
          {
            w->weighted = weighted;
            w->probability = p[k];
            w->intensity = source[k];
            ++w;
          }
        }
      }
      sliceKept[i] = static_cast<std::size_t>(w - first);
    },
    [&](std::size_t i) {
      const ReferenceTerm * w = terms + i * sliceTerms;
      const std::size_t     kept = sliceKept[i];
      for (std::size_t k = 0; k < kept; ++k)
      {
        const double pk = w[k].probability;
        sumP += pk;
        sumPI += pk * static_cast<double>(w[k].intensity);
        sumPCorrected += w[k].weighted;
      }
    });
  const double meanBefore = sumPI / (1e-20 + sumP);
  if (fullRes)
  {
    m_WeightedTerms.reset();
    m_WeightedTermsSize = 0;
  }

  // Keep the reference class's mean intensity.
  double scale = meanBefore / (sumPCorrected / (1e-20 + sumP));
  if (!std::isfinite(scale))
  {
    scale = 1.0;
  }
  ParallelForEachInTurn(m_Threader, slices.size(),
    [&](itk::SizeValueType i) {
      const std::size_t z = slices[i];
      for (std::size_t y = 0; y < n[1]; y += steps[1])
      {
        const std::size_t row = (z * n[1] + y) * n[0];
        for (std::size_t x = 0; x < n[0]; x += steps[0])
        {
          const float v = static_cast<float>(out[row + x] * scale);
          out[row + x] = std::isfinite(v) ? v : 0.0f;
        }
      }
    });
}

template <class TInputImage, class TProbabilityImage>
void
LLSBiasCorrector<TInputImage, TProbabilityImage>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "MaxDegree: " << m_MaxDegree << std::endl;
  os << indent << "SampleSpacing: " << m_SampleSpacing << std::endl;
  os << indent << "WorkingSpacing: " << m_WorkingSpacing << std::endl;
  os << indent << "ClampBias: " << m_ClampBias << std::endl;
  os << indent << "MaximumBiasMagnitude: " << m_MaximumBiasMagnitude << std::endl;
  os << indent << "ReferenceClassIndex: " << m_ReferenceClassIndex << std::endl;
  os << indent << "OutputsZeroOffGrid: " << m_OutputsZeroOffGrid << std::endl;
  os << indent << "Basis: " << m_Basis.rows() << " x " << m_Basis.columns() << std::endl;
}

#endif
