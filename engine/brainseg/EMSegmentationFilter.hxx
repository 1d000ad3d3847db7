/*
 * The setters store their data and raise m_Modified, and the getters for labels, corrected images
 * and posteriors call Update, which reruns the segmentation only while that flag is set. SetPriors
 * has to precede SetPriorWeights, because it normalises the priors, resets the weights to 1 and
 * sizes the list of Gaussians per prior. That list defines the classes: a prior with n Gaussians
 * owns n consecutive classes, and m_PriorLookupTable leads from a class back to its prior. The
 * last prior stands apart as background: the mask, the tissue counts and the tissue posteriors
 * leave it out.
 */
#ifndef EMSegmentationFilter_hxx
#define EMSegmentationFilter_hxx

// Set-up of EMSegmentationFilter (inputs, checks, the classification mask and
// the order of the steps in Update); the steps themselves live in the files
// included at the end.

#include "EMSegmentationFilter.h"

#include "EMSegmentationFilterDetail.h"
#include "Log.h"
#include "MersenneTwisterRNG.h"
#include "muITKExceptionMacro.h"

#include "itkBinaryDilateImageFilter.h"
#include "itkBinaryErodeImageFilter.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <vector>

// Composes a progress text and hands it whole to the log.
#define emsLogMacro(x)                                                                                                 \
  do                                                                                                                   \
  {                                                                                                                    \
    std::ostringstream ems_log_text_;                                                                                  \
    ems_log_text_ << x;                                                                                                \
    Log::GetInstance()->WriteString(ems_log_text_.str());                                                              \
  } while (0)



// A new filter starts unmodified, so Update returns at once, without checking the inputs, until a
// setter raises the flag. The braces around the Gaussian count matter: { 1 } is one entry of value
// 1, which applies to every tissue, while (1) would make one entry of value 0. The sample spacing
// set here is replaced by Update with a value taken from the images.
template <class TInputImage, class TProbabilityImage>
EMSegmentationFilter<TInputImage, TProbabilityImage>::EMSegmentationFilter()
  : m_Modified(false)
  , m_SampleSpacing(2.0)
  , m_MaxBiasDegree(4)
  , m_BiasLikelihoodTolerance(0.001)
  , m_LikelihoodTolerance(0.00001)
  , m_MaximumIterations(40)
  , m_DoMSTSplit(false)
  , m_DoWarp(false)
  , m_WarpFluidIterations(10)
  , m_WarpLikelihoodTolerance(0.001)
  , m_ReconstructOpenedTissue(false)
  , m_TissueGaussianCounts{ 1 }
  , m_Threader(itk::MultiThreaderBase::New())
{}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SetInputImages(InputImageList data)
{
  // Checked before anything is cleared, so a rejected call leaves the earlier images in place.
  if (data.GetSize() == 0)
  {
    muITKExceptionMacro(<< "No input images");
  }
  m_InputImages.Clear();
  for (unsigned int i = 0; i < data.GetSize(); ++i)
  {
    m_InputImages.Append(data[i]);
  }
  m_CorrectedImages.Clear();
  for (unsigned int i = 0; i < data.GetSize(); ++i)
  {
    // Every corrected image takes the grid of the first input. Allocation does not initialise the
    // pixels, so they have to be written before they are read.
    m_CorrectedImages.Append(EMSegmentationFilterDetail::AllocateLike<InternalImageType>(m_InputImages[0]));
  }
  m_Modified = true;
}

// Clips negative prior values to 0 and scales the priors so that they sum to about 1 at each
// voxel, writing the result into the buffers of the images held in m_Priors. It then resets what
// depends on the number of priors: the weights and the Gaussians per prior.
template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SetPriors(ProbabilityImageList probs)
{
  m_Priors.Clear();
  for (unsigned int i = 0; i < probs.GetSize(); ++i)
  {
    m_Priors.Append(probs[i]);
  }
  const unsigned int numPriors = m_Priors.GetSize();

  // True only if every prior, the first included, is buffered over exactly the full region of the
  // first. One linear offset then addresses the same voxel in all the buffers, which the threaded
  // pass below relies on.
  bool sameGrid = numPriors > 0;
  for (unsigned int i = 0; i < numPriors && sameGrid; ++i)
  {
    sameGrid = m_Priors[i]->GetBufferedRegion() == m_Priors[0]->GetLargestPossibleRegion();
  }
  // Negative values become 0; on a shared grid that is done voxel by voxel
  // in the normalising pass below, just before the voxel's sum.
  for (unsigned int i = 0; i < numPriors && !sameGrid; ++i)
  {
    using PixelType = typename TProbabilityImage::PixelType;
    PixelType * p = m_Priors[i]->GetBufferPointer();
    const long  n = static_cast<long>(m_Priors[i]->GetBufferedRegion().GetNumberOfPixels());
    // The blocks are disjoint, so the threads write without locking. 150000 voxels, for example,
    // make three blocks, starting at 0, 65536 and 131072.
    EMSegmentationFilterDetail::ForEachBlock(m_Threader, n, [&](long, long begin, long end) {
      for (long k = begin; k < end; ++k)
      {
        if (p[k] < 0)
        {
          p[k] = 0;
        }
      }
    });
  }

  if (numPriors > 0)
  {
    const auto region = m_Priors[0]->GetLargestPossibleRegion();
    if (sameGrid)
    {
      std::vector<typename TProbabilityImage::PixelType *> buffers(numPriors);
      for (unsigned int i = 0; i < numPriors; ++i)
      {
        buffers[i] = m_Priors[i]->GetBufferPointer();
      }
      const long n = static_cast<long>(region.GetNumberOfPixels());
      EMSegmentationFilterDetail::ForEachBlock(m_Threader, n, [&](long, long begin, long end) {
        for (long k = begin; k < end; ++k)
        {
          double s = 0.0;
          for (unsigned int i = 0; i < numPriors; ++i)
          {
            // Clipping has to come before the addition. Priors of -0.2, 0.5 and 0.5 become 0, 0.5
            // and 0.5 with sum 1; with the negative value left in, the sum would be 0.8 and the
            // other two would each end up at 0.625.
            if (buffers[i][k] < 0)
            {
              buffers[i][k] = 0;
            }
            s += buffers[i][k];
          }
          // A voxel with practically no prior at all is left undivided, which avoids a division by
          // zero. Its tissue sum stays below the floor used in ComputeMask, so it does not enter
          // the mask before dilation.
          if (s >= 1e-10)
          {
            for (unsigned int i = 0; i < numPriors; ++i)
            {
              // The small addition keeps every prior above zero, so that no class is ruled out by
              // its prior alone. Values of 30, 10 and 0 become about 0.75, 0.25 and 1e-10.
              buffers[i][k] = static_cast<typename TProbabilityImage::PixelType>(buffers[i][k] / s + 1e-10);
            }
          }
        }
      });
    }
    else
    {
      // Priors on other grids are rejected by Update; normalise where every
      // prior has a voxel so that nothing is read out of bounds.
      itk::ImageRegionConstIteratorWithIndex<TProbabilityImage> it(m_Priors[0], region);
      for (; !it.IsAtEnd(); ++it)
      {
        const auto index = it.GetIndex();
        bool       inside = true;
        double     s = 0.0;
        // The loop stops at the first prior that lacks this voxel; the sum is then incomplete, and
        // the test below leaves the voxel unchanged in all priors.
        for (unsigned int i = 0; i < numPriors && inside; ++i)
        {
          inside = m_Priors[i]->GetBufferedRegion().IsInside(index);
          if (inside)
          {
            s += m_Priors[i]->GetPixel(index);
          }
        }
        if (inside && s >= 1e-10)
        {
          for (unsigned int i = 0; i < numPriors; ++i)
          {
            m_Priors[i]->SetPixel(index, static_cast<typename TProbabilityImage::PixelType>(
                                           m_Priors[i]->GetPixel(index) / s + 1e-10));
          }
        }
      }
    }
  }

  // Taken after the normalisation, because Update copies this list back into m_Priors at the start
  // of each run and does not normalise again.
  m_InitialPriors = m_Priors;

  // Weights given for earlier priors are dropped here, so SetPriorWeights has to be called again
  // after each SetPriors.
  m_PriorWeights.set_size(numPriors);
  m_PriorWeights.fill(1.0);

  m_PriorGaussianNumbers.Clear();
  for (unsigned int i = 0; i < numPriors; ++i)
  {
    // The last prior gets three Gaussians and the others one: four priors give 1, 1, 1, 3. The
    // call below then replaces the tissue entries and leaves the last one at 3, so a tissue count
    // of 2 gives 2, 2, 2, 3, or nine classes.
    m_PriorGaussianNumbers.Append(i + 1 == numPriors ? 3 : 1);
  }
  this->ApplyTissueGaussianCounts();

  m_Modified = true;
}

// Accepts either one count for all tissues or one count per tissue. It may be called before
// SetPriors, which applies the stored counts itself; whether their number fits the priors is
// checked in Update. Invalid counts throw before anything is stored.
template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SetTissueGaussianCounts(const std::vector<unsigned int> & counts)
{
  if (counts.empty())
  {
    muITKExceptionMacro(<< "No number of Gaussians per tissue is given");
  }
  for (unsigned int n : counts)
  {
    if (n == 0)
    {
      muITKExceptionMacro(<< "Number of Gaussians per tissue is zero");
    }
  }
  // Setting the same counts again keeps the finished result valid and avoids a new run.
  if (counts == m_TissueGaussianCounts)
  {
    return;
  }
  m_TissueGaussianCounts = counts;
  this->ApplyTissueGaussianCounts();
  // Modified() raises ITK's time stamp, but Update tests m_Modified, so the flag has to be set as
  // well.
  this->Modified();
  m_Modified = true;
}

// The entries are zero-based prior indices. They are stored unchecked because the priors may not
// be set yet; Update rejects an index that is not a tissue prior, so with four priors 0, 1 and 2
// are accepted.
template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SetSharedCovariancePriors(const std::vector<unsigned int> & priors)
{
  if (priors == m_SharedCovariancePriors)
  {
    return;
  }
  m_SharedCovariancePriors = priors;
  this->Modified();
  m_Modified = true;
}

// Gives the tissue priors their counts once the counts fit the priors; a list
// that does not fit leaves them as they are until Update reports it.
template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ApplyTissueGaussianCounts()
{
  // Without this test, the unsigned subtraction would wrap around to a huge number when no priors
  // are set.
  const unsigned int numTissues = m_PriorGaussianNumbers.GetSize() == 0 ? 0 : m_PriorGaussianNumbers.GetSize() - 1;
  if (m_TissueGaussianCounts.size() != 1 && m_TissueGaussianCounts.size() != numTissues)
  {
    return;
  }
  for (unsigned int i = 0; i < numTissues; ++i)
  {
    m_PriorGaussianNumbers[i] = m_TissueGaussianCounts.size() == 1 ? m_TissueGaussianCounts[0] : m_TissueGaussianCounts[i];
  }
}

// Priors beyond the end of w keep weight 1: with four priors, weights 2 and 0.5 give 2, 0.5, 1, 1.
// Since the allowed length is the current number of priors, a non-empty list is refused before
// SetPriors has been called.
template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SetPriorWeights(VectorType w)
{
  const unsigned int numPriors = m_Priors.GetSize();
  if (w.size() > numPriors)
  {
    muITKExceptionMacro(<< "Number of prior weights invalid");
  }
  m_PriorWeights.set_size(numPriors);
  m_PriorWeights.fill(1.0);
  for (unsigned int i = 0; i < w.size(); ++i)
  {
    if (w[i] == 0.0)
    {
      muITKExceptionMacro(<< "Prior weight " << i << " is zero");
    }
    m_PriorWeights[i] = w[i];
  }
  m_Modified = true;
}

// Runs the segmentation first if needed. The pointer returned is a plain one, so a caller that
// needs the labels beyond the filter's own reference has to hold them in a smart pointer.
template <class TInputImage, class TProbabilityImage>
typename EMSegmentationFilter<TInputImage, TProbabilityImage>::ByteImageType *
EMSegmentationFilter<TInputImage, TProbabilityImage>::GetOutput()
{
  this->Update();
  return m_Labels.GetPointer();
}

template <class TInputImage, class TProbabilityImage>
typename EMSegmentationFilter<TInputImage, TProbabilityImage>::InternalImageList
EMSegmentationFilter<TInputImage, TProbabilityImage>::GetCorrected()
{
  this->Update();
  return m_CorrectedImages;
}

// Adds the given class posteriors and maps 0..1 to 0..32767 with rounding: 0.5 gives 16383.5, plus
// 0.5, hence 16384. The list must hold at least one buffer, and each buffer must cover as many
// voxels as geometry.
template <class TInputImage, class TProbabilityImage>
typename EMSegmentationFilter<TInputImage, TProbabilityImage>::ShortImagePointer
EMSegmentationFilter<TInputImage, TProbabilityImage>::ScalePosterior(const std::vector<const float *> & classes,
                                                                     const ProbabilityImageType * geometry) const
{
  auto       image = EMSegmentationFilterDetail::AllocateLike<ShortImageType>(geometry);
  short *    out = image->GetBufferPointer();
  const long n = EMSegmentationFilterDetail::NumberOfVoxels(image);
  EMSegmentationFilterDetail::ForEachBlock(m_Threader, n, [&](long, long begin, long end) {
    for (long k = begin; k < end; ++k)
    {
      // A single class is scaled as it stands; several are added in class
      // order first.
      float p = classes[0][k];
      for (std::size_t c = 1; c < classes.size(); ++c)
      {
        p += classes[c][k];
      }
      const double v = std::floor(p * 32767.0 + 0.5);
      // The test is written so that NaN, for which the comparison is false, becomes 0 just as
      // negative values do. The upper cap catches sums slightly above 1, which would otherwise
      // overflow a short.
      out[k] = (v > 0.0) ? static_cast<short>(std::min(v, 32767.0)) : static_cast<short>(0);
    }
  });
  return image;
}

template <class TInputImage, class TProbabilityImage>
typename EMSegmentationFilter<TInputImage, TProbabilityImage>::ShortImageList
EMSegmentationFilter<TInputImage, TProbabilityImage>::GetPosteriors(unsigned int numClasses)
{
  this->Update();
  ShortImageList     result;
  // Asking for more classes than exist returns those that do, without an error.
  const unsigned int count = std::min(numClasses, m_Posteriors.GetSize());
  for (unsigned int c = 0; c < count; ++c)
  {
    result.Append(this->ScalePosterior({ m_Posteriors[c]->GetBufferPointer() }, m_Posteriors[c]));
  }
  return result;
}

// Returns one image per tissue prior, the sum of the posteriors of its classes. The classes are
// found through the lookup table, so they need not be adjacent. A prior without classes adds no
// image, and those after it move up by one.
template <class TInputImage, class TProbabilityImage>
typename EMSegmentationFilter<TInputImage, TProbabilityImage>::ShortImageList
EMSegmentationFilter<TInputImage, TProbabilityImage>::GetTissuePosteriors()
{
  this->Update();
  ShortImageList result;
  for (unsigned int p = 0; p + 1 < m_PriorGaussianNumbers.GetSize(); ++p)
  {
    std::vector<const float *> classes;
    unsigned int               first = 0;
    for (unsigned int c = 0; c < m_PriorLookupTable.GetSize(); ++c)
    {
      if (m_PriorLookupTable[c] == p)
      {
        first = classes.empty() ? c : first;
        classes.push_back(m_Posteriors[c]->GetBufferPointer());
      }
    }
    if (!classes.empty())
    {
      result.Append(this->ScalePosterior(classes, m_Posteriors[first]));
    }
  }
  return result;
}

// Adds up the Gaussians of the priors before this one. With counts 1, 1, 1, 3, prior 2 starts at
// class 2 and prior 3 at class 3. This matches the order in which ComputePriorLookupTable appends
// the classes.
template <class TInputImage, class TProbabilityImage>
unsigned int
EMSegmentationFilter<TInputImage, TProbabilityImage>::FirstClassOfPrior(unsigned int prior) const
{
  unsigned int first = 0;
  for (unsigned int j = 0; j < prior; ++j)
  {
    first += m_PriorGaussianNumbers[j];
  }
  return first;
}

template <class TInputImage, class TProbabilityImage>
unsigned int
EMSegmentationFilter<TInputImage, TProbabilityImage>::GetNumberOfClasses() const
{
  unsigned int k = 0;
  for (unsigned int i = 0; i < m_PriorGaussianNumbers.GetSize(); ++i)
  {
    k += m_PriorGaussianNumbers[i];
  }
  return k;
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::Update()
{
  if (!m_Modified)
  {
    return;
  }

  // A previous run may have left warped priors; every run starts from the
  // priors as they were set.
  m_Priors = m_InitialPriors;

  // Has to come before the checks below: it guarantees at least one input image and one prior, so
  // that the first image can be read and the number of priors minus 1 does not wrap around.
  this->CheckInput();
  if (m_TissueGaussianCounts.size() != 1 && m_TissueGaussianCounts.size() + 1 != m_Priors.GetSize())
  {
    muITKExceptionMacro(<< "The Gaussians per tissue are given for " << m_TissueGaussianCounts.size()
                        << " tissue priors, but there are " << m_Priors.GetSize() - 1
                        << " (every prior but the last)");
  }
  for (unsigned int p : m_SharedCovariancePriors)
  {
    if (p + 1 >= m_Priors.GetSize())
    {
      muITKExceptionMacro(<< "The Gaussians of tissue prior " << p + 1 << " are to share one covariance, but there are "
                          << m_Priors.GetSize() - 1 << " tissue priors (every prior but the last)");
    }
  }

  const auto spacing = m_InputImages[0]->GetSpacing();
  double     minSpacing = spacing[0];
  for (unsigned int d = 1; d < 3; ++d)
  {
    if (spacing[d] < minSpacing)
    {
      minSpacing = spacing[d];
    }
  }
  // The finest axis sets the sampling distance. Voxels of 1 x 1 x 3 give 2, which GetSampleSteps
  // turns into steps of 2, 2 and 1 voxels.
  m_SampleSpacing = 2.0 * minSpacing;

  this->ComputeMask();
  {
    const unsigned char * mask = m_Mask->GetBufferPointer();
    const long            n = EMSegmentationFilterDetail::NumberOfVoxels(m_Mask);
    // find_if returns the end pointer when no voxel is set. Stopping here keeps the iterations
    // from starting without a single voxel to classify.
    if (std::find_if(mask, mask + n, [](unsigned char m) { return m != 0; }) == mask + n)
    {
      muITKExceptionMacro(<< "Empty classification mask");
    }
  }

  this->ComputePriorLookupTable();
  this->EMLoop();
  this->ComputeLabels();
  this->CleanUp();

  // Cleared only after every step has finished, so a run that throws leaves the flag set and the
  // next call starts over.
  m_Modified = false;
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::CheckInput()
{
  if (m_MaximumIterations == 0)
  {
    muITKExceptionMacro(<< "Maximum iterations set to zero");
  }
  if (m_InputImages.GetSize() == 0)
  {
    muITKExceptionMacro(<< "No input images");
  }
  if (m_Priors.GetSize() == 0)
  {
    muITKExceptionMacro(<< "Must have one or more class probabilities");
  }
  // The first input is the reference for all sizes. Inputs, priors and mask are later read with
  // one shared linear voxel offset, so a different size would address the wrong voxels or run past
  // a buffer.
  const auto size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  for (unsigned int i = 1; i < m_InputImages.GetSize(); ++i)
  {
    if (m_InputImages[i]->GetLargestPossibleRegion().GetSize() != size)
    {
      muITKExceptionMacro(<< "Image data 3D size mismatch");
    }
  }
  for (unsigned int i = 0; i < m_Priors.GetSize(); ++i)
  {
    if (m_Priors[i]->GetLargestPossibleRegion().GetSize() != size)
    {
      muITKExceptionMacro(<< "Image data and prior 3D size mismatch");
    }
  }
}

// Marks the voxels with tissue prior, removes those outside the FOV mask if there is one, and
// dilates the rest by seven voxels. The radius counts voxels, not millimetres, so on anisotropic
// images the physical margin differs by axis.
template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeMask()
{
  const unsigned int numPriors = m_Priors.GetSize();
  // The new mask may leave out voxels where the posteriors still hold values from the previous
  // one, so they can no longer be taken as zero outside it.
  m_PosteriorsZeroOutsideMask = false;

  auto mask = EMSegmentationFilterDetail::AllocateLike<ByteImageType>(m_Priors[0]);
  const long n = EMSegmentationFilterDetail::NumberOfVoxels(mask);

  unsigned char * out = mask->GetBufferPointer();
  {
    std::vector<const typename TProbabilityImage::PixelType *> tissue;
    for (unsigned int i = 0; i + 1 < numPriors; ++i)
    {
      tissue.push_back(m_Priors[i]->GetBufferPointer());
    }
    // SetPriors adds 1e-10 to every normalised prior value, so a voxel whose
    // tissue priors are all zero in the atlas still sums to (P - 1) * 1e-10.
    // Only a sum above that floor counts as tissue; otherwise the mask would
    // cover every voxel where the background prior is set.
    const double floor = 1.5e-10 * static_cast<double>(tissue.size());
    EMSegmentationFilterDetail::ForEachBlock(m_Threader, n, [&](long, long begin, long end) {
      for (long k = begin; k < end; ++k)
      {
        double s = 0.0;
        for (const auto * p : tissue)
        {
          s += p[k];
        }
        // With three tissues the floor is 4.5e-10: an atlas voxel without tissue sums to about
        // 3e-10 and stays out, while a tissue prior of 0.01 is far above it.
        out[k] = (s > floor) ? 1 : 0;
      }
    });
  }

  if (m_FOVMask.IsNotNull())
  {
    if (m_FOVMask->GetLargestPossibleRegion().GetSize() != mask->GetLargestPossibleRegion().GetSize())
    {
      muITKExceptionMacro(<< "FOV mask size mismatch");
    }
    const unsigned char * fov = m_FOVMask->GetBufferPointer();
    EMSegmentationFilterDetail::ForEachBlock(m_Threader, n, [&](long, long begin, long end) {
      for (long k = begin; k < end; ++k)
      {
        // Applied before the dilation, so the ball can set voxels again that are cleared here.
        if (fov[k] == 0)
        {
          out[k] = 0;
        }
      }
    });
  }

  // Dilation by a ball of radius 7. It runs after every atlas warp, so the
  // exact distance-threshold form is used when the toolkit's ball has it.
  constexpr unsigned int radius = 7;
  // Examining the ball is done once, on the first call, since the result depends only on the fixed
  // radius. A negative value means the ball is no plain distance threshold, and the ITK filter
  // further down is used instead.
  static const long      squaredRadius = EMSegmentationFilterDetail::BallSquaredRadius(radius);
  if (squaredRadius >= 0)
  {
    const auto size = mask->GetLargestPossibleRegion().GetSize();
    // Each call puts a new image into m_Mask, so a buffer pointer taken from the earlier mask must
    // not be used afterwards.
    m_Mask = EMSegmentationFilterDetail::AllocateLike<ByteImageType>(mask);
    EMSegmentationFilterDetail::DilateByBall(out, m_Mask->GetBufferPointer(), static_cast<long>(size[0]),
                                             static_cast<long>(size[1]), static_cast<long>(size[2]), squaredRadius,
                                             m_Threader);
    return;
  }

  using BallType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  using DilateType = itk::BinaryDilateImageFilter<ByteImageType, ByteImageType, BallType>;
  BallType ball;
  ball.SetRadius(radius);
  ball.CreateStructuringElement();

  auto dilate = DilateType::New();
  dilate->SetInput(mask);
  dilate->SetKernel(ball);
  dilate->SetDilateValue(1);
  dilate->Update();
  m_Mask = dilate->GetOutput();
  // Detaches the mask from the local filter, so that it stands alone and a later pipeline update
  // cannot regenerate it.
  m_Mask->DisconnectPipeline();
}

// Lists the prior of each class, in prior order: counts 1, 1, 1, 3 give 0, 1, 2, 3, 3, 3. The
// table has to be rebuilt whenever the counts change.
template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputePriorLookupTable()
{
  m_PriorLookupTable.Clear();
  for (unsigned int i = 0; i < m_PriorGaussianNumbers.GetSize(); ++i)
  {
    for (unsigned int k = 0; k < m_PriorGaussianNumbers[i]; ++k)
    {
      m_PriorLookupTable.Append(i);
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::GetSampleSteps(long steps[3]) const
{
  const auto spacing = m_InputImages[0]->GetSpacing();
  for (unsigned int d = 0; d < 3; ++d)
  {
    // The cast rounds down, so the grid is never coarser than the sampling distance except where
    // one voxel already exceeds it: distance 2 at spacing 1.5 gives 1.33 and hence step 1.
    steps[d] = static_cast<long>(std::fabs(m_SampleSpacing / spacing[d]));
    if (steps[d] < 1)
    {
      // A step of 0 would keep a loop over the sample grid from advancing, so each axis moves by
      // at least one voxel.
      steps[d] = 1;
    }
  }
}

#include "EMSegmentationFilterIteration.hxx"
#include "EMSegmentationFilterPriorSplit.hxx"
#include "EMSegmentationFilterLabels.hxx"
#include "EMSegmentationFilterWarping.hxx"

#undef emsLogMacro

#endif
