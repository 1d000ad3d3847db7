#ifndef EMSegmentationFilter_hxx
#define EMSegmentationFilter_hxx

#include "EMSegmentationFilter.h"

#include "ConnectedComponentsFilter.h"
#include "FastMCDSampleFilter.h"
#include "IntensityMatcher.h"
#include "LLSBiasCorrector.h"
#include "Log.h"
#include "MSTClustering.h"
#include "MersenneTwisterRNG.h"
#include "SimpleGreedyFluidRegistration.h"
#include "muITKExceptionMacro.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkBinaryDilateImageFilter.h"
#include "itkBinaryErodeImageFilter.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkWarpImageFilter.h"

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
inline void
DilateByBall(const unsigned char * in, unsigned char * out, long nx, long ny, long nz, long T,
             itk::MultiThreaderBase * threader)
{
  const long reach = static_cast<long>(std::floor(std::sqrt(static_cast<double>(T))));
  const long beyond = T + 1; // any squared distance above T
  const long sliceSize = nx * ny;
  // Per voxel: min over dy, dx of dx^2 + dy^2 within the slice, capped.
  std::vector<int32_t> planar(static_cast<std::size_t>(sliceSize * nz));
  threader->ParallelizeArray(
    0,
    nz,
    [&](itk::SizeValueType zz) {
      const long          z = static_cast<long>(zz);
      std::vector<int32_t> rowDistance(static_cast<std::size_t>(sliceSize));
      const unsigned char * slice = in + z * sliceSize;
      for (long y = 0; y < ny; ++y)
      {
        const unsigned char * row = slice + y * nx;
        int32_t *             d = rowDistance.data() + y * nx;
        long                  last = -(reach + 1) - 1;
        for (long x = 0; x < nx; ++x)
        {
          if (row[x])
          {
            last = x;
          }
          d[x] = static_cast<int32_t>(std::min(x - last, beyond));
        }
        last = nx + reach + 1;
        for (long x = nx - 1; x >= 0; --x)
        {
          if (row[x])
          {
            last = x;
          }
          const long gap = std::min<long>(d[x], last - x);
          d[x] = static_cast<int32_t>(gap > reach ? beyond : gap * gap);
        }
      }
      int32_t * h = planar.data() + z * sliceSize;
      for (long y = 0; y < ny; ++y)
      {
        for (long x = 0; x < nx; ++x)
        {
          long best = beyond;
          for (long dy = std::max(-reach, -y); dy <= std::min(reach, ny - 1 - y); ++dy)
          {
            best = std::min<long>(best, rowDistance[(y + dy) * nx + x] + dy * dy);
          }
          h[y * nx + x] = static_cast<int32_t>(best);
        }
      }
    },
    nullptr);
  threader->ParallelizeArray(
    0,
    nz,
    [&](itk::SizeValueType zz) {
      const long z = static_cast<long>(zz);
      const long dz0 = std::max(-reach, -z), dz1 = std::min(reach, nz - 1 - z);
      for (long o = 0; o < sliceSize; ++o)
      {
        long best = beyond;
        for (long dz = dz0; dz <= dz1 && best > T; ++dz)
        {
          best = std::min<long>(best, planar[(z + dz) * sliceSize + o] + dz * dz);
        }
        out[z * sliceSize + o] = best <= T ? 1 : 0;
      }
    },
    nullptr);
}

// Everything the E step needs to fill one slice of the posteriors.
struct PosteriorJob
{
  unsigned int          n;          // channels
  unsigned int          numValid;   // classes computed
  unsigned int          numWritten; // classes written (a failing class is zeroed)
  long                  nx, ny, stepX, stepY;
  const unsigned char * mask;
  const float * const * corrected;  // per channel
  float * const *       posteriors; // per class
  const float * const * priors;     // per class: its prior's buffer
  const double *        scale;      // per class: weight / normaliser
  const double *        means;      // class-major, n per class
  const double *        inverses;   // class-major, n x n per class
};

// Unnormalised posteriors prior * weight * exp(-q / 2) / Z of one slice z.
// NC is the number of channels, or 0 for any number.
template <unsigned int NC>
void
PosteriorSlice(const PosteriorJob & job, long z)
{
  const unsigned int  n = NC ? NC : job.n;
  std::vector<double> xBuffer(n), yBuffer(n);
  double *            x = xBuffer.data();
  double *            y = yBuffer.data();
  for (long yy = 0; yy < job.ny; yy += job.stepY)
  {
    const long row = (z * job.ny + yy) * job.nx;
    for (long xx = 0; xx < job.nx; xx += job.stepX)
    {
      const long o = row + xx;
      if (job.mask[o] == 0)
      {
        for (unsigned int c = 0; c < job.numWritten; ++c)
        {
          job.posteriors[c][o] = 0.0f;
        }
        continue;
      }
      for (unsigned int i = 0; i < n; ++i)
      {
        x[i] = job.corrected[i][o];
      }
      for (unsigned int c = 0; c < job.numValid; ++c)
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
        // exp underflows to exactly 0 below -745.2; skipping the call there
        // avoids the slow underflow path without changing any result.
        const double exponent = -0.5 * q;
        const double g = exponent < -746.0 ? 0.0 : std::exp(exponent);
        job.posteriors[c][o] = static_cast<float>(job.priors[c][o] * job.scale[c] * g);
      }
      if (job.numValid < job.numWritten)
      {
        job.posteriors[job.numValid][o] = 0.0f;
      }
    }
  }
}
} // namespace EMSegmentationFilterDetail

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
  , m_Threader(itk::MultiThreaderBase::New())
{}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SetInputImages(InputImageList data)
{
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
    m_CorrectedImages.Append(EMSegmentationFilterDetail::AllocateLike<InternalImageType>(m_InputImages[0]));
  }
  m_Modified = true;
}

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

  for (unsigned int i = 0; i < numPriors; ++i)
  {
    using PixelType = typename TProbabilityImage::PixelType;
    PixelType * p = m_Priors[i]->GetBufferPointer();
    const long  n = static_cast<long>(m_Priors[i]->GetBufferedRegion().GetNumberOfPixels());
    for (long k = 0; k < n; ++k)
    {
      if (p[k] < 0)
      {
        p[k] = 0;
      }
    }
  }

  if (numPriors > 0)
  {
    const auto region = m_Priors[0]->GetLargestPossibleRegion();
    bool       sameGrid = true;
    for (unsigned int i = 0; i < numPriors; ++i)
    {
      sameGrid = sameGrid && m_Priors[i]->GetBufferedRegion() == region;
    }
    if (sameGrid)
    {
      std::vector<typename TProbabilityImage::PixelType *> buffers(numPriors);
      for (unsigned int i = 0; i < numPriors; ++i)
      {
        buffers[i] = m_Priors[i]->GetBufferPointer();
      }
      const long n = static_cast<long>(region.GetNumberOfPixels());
      for (long k = 0; k < n; ++k)
      {
        double s = 0.0;
        for (unsigned int i = 0; i < numPriors; ++i)
        {
          s += buffers[i][k];
        }
        if (s >= 1e-10)
        {
          for (unsigned int i = 0; i < numPriors; ++i)
          {
            buffers[i][k] = static_cast<typename TProbabilityImage::PixelType>(buffers[i][k] / s + 1e-10);
          }
        }
      }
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

  m_InitialPriors = m_Priors;

  m_PriorWeights.set_size(numPriors);
  m_PriorWeights.fill(1.0);

  m_PriorGaussianNumbers.Clear();
  for (unsigned int i = 0; i < numPriors; ++i)
  {
    m_PriorGaussianNumbers.Append(i + 1 == numPriors ? 3 : 1);
  }

  m_Modified = true;
}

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

template <class TInputImage, class TProbabilityImage>
typename EMSegmentationFilter<TInputImage, TProbabilityImage>::ShortImageList
EMSegmentationFilter<TInputImage, TProbabilityImage>::GetPosteriors()
{
  this->Update();
  ShortImageList result;
  for (unsigned int c = 0; c < m_Posteriors.GetSize(); ++c)
  {
    auto         image = EMSegmentationFilterDetail::AllocateLike<ShortImageType>(m_Posteriors[c]);
    const auto * post = m_Posteriors[c]->GetBufferPointer();
    short *      out = image->GetBufferPointer();
    const long   n = EMSegmentationFilterDetail::NumberOfVoxels(image);
    for (long k = 0; k < n; ++k)
    {
      const double v = std::floor(post[k] * 32767.0 + 0.5);
      out[k] = (v > 0.0) ? static_cast<short>(std::min(v, 32767.0)) : static_cast<short>(0);
    }
    result.Append(image);
  }
  return result;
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

  this->CheckInput();

  const auto spacing = m_InputImages[0]->GetSpacing();
  double     minSpacing = spacing[0];
  for (unsigned int d = 1; d < 3; ++d)
  {
    if (spacing[d] < minSpacing)
    {
      minSpacing = spacing[d];
    }
  }
  m_SampleSpacing = 2.0 * minSpacing;

  this->ComputeMask();
  {
    const unsigned char * mask = m_Mask->GetBufferPointer();
    const long            n = EMSegmentationFilterDetail::NumberOfVoxels(m_Mask);
    if (std::find_if(mask, mask + n, [](unsigned char m) { return m != 0; }) == mask + n)
    {
      muITKExceptionMacro(<< "Empty classification mask");
    }
  }

  this->ComputePriorLookupTable();
  this->EMLoop();
  this->ComputeLabels();
  this->CleanUp();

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

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeMask()
{
  const unsigned int numPriors = m_Priors.GetSize();

  auto mask = EMSegmentationFilterDetail::AllocateLike<ByteImageType>(m_Priors[0]);
  const long n = EMSegmentationFilterDetail::NumberOfVoxels(mask);

  unsigned char * out = mask->GetBufferPointer();
  std::fill(out, out + n, static_cast<unsigned char>(0));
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
    for (long k = 0; k < n; ++k)
    {
      double s = 0.0;
      for (const auto * p : tissue)
      {
        s += p[k];
      }
      out[k] = (s > floor) ? 1 : 0;
    }
  }

  if (m_FOVMask.IsNotNull())
  {
    if (m_FOVMask->GetLargestPossibleRegion().GetSize() != mask->GetLargestPossibleRegion().GetSize())
    {
      muITKExceptionMacro(<< "FOV mask size mismatch");
    }
    const unsigned char * fov = m_FOVMask->GetBufferPointer();
    for (long k = 0; k < n; ++k)
    {
      if (fov[k] == 0)
      {
        out[k] = 0;
      }
    }
  }

  // Dilation by a ball of radius 7. It runs after every atlas warp, so the
  // exact distance-threshold form is used when the toolkit's ball has it.
  constexpr unsigned int radius = 7;
  static const long      squaredRadius = EMSegmentationFilterDetail::BallSquaredRadius(radius);
  if (squaredRadius >= 0)
  {
    const auto size = mask->GetLargestPossibleRegion().GetSize();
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
  m_Mask->DisconnectPipeline();
}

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
    steps[d] = static_cast<long>(std::fabs(m_SampleSpacing / spacing[d]));
    if (steps[d] < 1)
    {
      steps[d] = 1;
    }
  }
}

template <class TInputImage, class TProbabilityImage>
template <class TBody>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ReduceOverSlices(const std::vector<long> & slices,
                                                                       unsigned int width, TBody body,
                                                                       std::vector<double> & result) const
{
  std::vector<double> partials(slices.size() * width, 0.0);
  m_Threader->ParallelizeArray(
    0,
    slices.size(),
    [&](itk::SizeValueType i) { body(slices[i], partials.data() + i * width); },
    nullptr);
  result.assign(width, 0.0);
  for (std::size_t i = 0; i < slices.size(); ++i)
  {
    for (unsigned int k = 0; k < width; ++k)
    {
      result[k] += partials[i * width + k];
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SumWeightsAndMeans(VectorType & weights,
                                                                         MatrixType & weightedSums) const
{
  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();
  const auto         size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long         nx = size[0], ny = size[1], nz = size[2];
  long               steps[3];
  this->GetSampleSteps(steps);

  const std::vector<const float *> post =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_Posteriors, K);
  const std::vector<const float *> corrected =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_CorrectedImages, n);
  const unsigned char * mask = m_Mask->GetBufferPointer();

  const std::vector<long> slices = EMSegmentationFilterDetail::SampledSlices(nz, steps[2]);

  // Partial layout: K posterior sums, then K x n sums of posterior x intensity.
  const unsigned int  width = K * (1 + n);
  std::vector<double> sums;
  this->ReduceOverSlices(
    slices,
    width,
    [&](long z, double * partial) {
      for (long y = 0; y < ny; y += steps[1])
      {
        const long row = (z * ny + y) * nx;
        for (long x = 0; x < nx; x += steps[0])
        {
          const long o = row + x;
          if (mask[o] == 0)
          {
            continue;
          }
          for (unsigned int c = 0; c < K; ++c)
          {
            const double p = post[c][o];
            if (p == 0.0)
            {
              continue;
            }
            partial[c] += p;
            for (unsigned int i = 0; i < n; ++i)
            {
              partial[K + c * n + i] += p * corrected[i][o];
            }
          }
        }
      }
    },
    sums);

  weights.set_size(K);
  weightedSums.set_size(n, K);
  for (unsigned int c = 0; c < K; ++c)
  {
    weights[c] = sums[c] + EMSegmentationFilterDetail::Epsilon;
    for (unsigned int i = 0; i < n; ++i)
    {
      weightedSums(i, c) = sums[K + c * n + i];
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeCovariances(const VectorType & weights)
{
  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();
  const auto         size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long         nx = size[0], ny = size[1], nz = size[2];
  long               steps[3];
  this->GetSampleSteps(steps);

  // Matrices kept when the new estimate is near singular.
  DynArray<MatrixType> fallback = m_Covariances;
  if (fallback.GetSize() != K)
  {
    fallback.Clear();
    MatrixType identity(n, n, 0.0);
    identity.fill_diagonal(1e-10);
    for (unsigned int c = 0; c < K; ++c)
    {
      fallback.Append(identity);
    }
  }

  const std::vector<const float *> post =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_Posteriors, K);
  const std::vector<const float *> corrected =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_CorrectedImages, n);
  const unsigned char * mask = m_Mask->GetBufferPointer();
  std::vector<double>   means(K * n);
  for (unsigned int c = 0; c < K; ++c)
  {
    for (unsigned int i = 0; i < n; ++i)
    {
      means[c * n + i] = m_Means(i, c);
    }
  }

  const std::vector<long> slices = EMSegmentationFilterDetail::SampledSlices(nz, steps[2]);

  // Partial layout: K blocks of n x n sums, upper triangle used.
  const unsigned int  width = K * n * n;
  std::vector<double> sums;
  this->ReduceOverSlices(
    slices,
    width,
    [&](long z, double * partial) {
      std::vector<double> diff(n);
      for (long y = 0; y < ny; y += steps[1])
      {
        const long row = (z * ny + y) * nx;
        for (long x = 0; x < nx; x += steps[0])
        {
          const long o = row + x;
          if (mask[o] == 0)
          {
            continue;
          }
          for (unsigned int c = 0; c < K; ++c)
          {
            const double p = post[c][o];
            if (p == 0.0)
            {
              continue;
            }
            for (unsigned int i = 0; i < n; ++i)
            {
              diff[i] = corrected[i][o] - means[c * n + i];
            }
            double * block = partial + c * n * n;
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
    },
    sums);

  m_Covariances.Clear();
  for (unsigned int c = 0; c < K; ++c)
  {
    MatrixType cov(n, n);
    for (unsigned int i = 0; i < n; ++i)
    {
      for (unsigned int j = i; j < n; ++j)
      {
        double v = sums[c * n * n + i * n + j] / weights[c];
        if (i == j)
        {
          v += EMSegmentationFilterDetail::TinyValue;
        }
        cov(i, j) = v;
        cov(j, i) = v;
      }
    }
    if (vnl_determinant(cov) < EMSegmentationFilterDetail::TinyValue)
    {
      m_Covariances.Append(fallback[c]);
    }
    else
    {
      m_Covariances.Append(cov);
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeInitialDistributions()
{
  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();
  const long         numVoxels = EMSegmentationFilterDetail::NumberOfVoxels(m_Posteriors[0]);

  VectorType weights;
  MatrixType unusedSums;
  this->SumWeightsAndMeans(weights, unusedSums);

  m_Means.set_size(n, K);
  m_Means.fill(0.0);

  const std::vector<const float *> corrected =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_CorrectedImages, n);
  const unsigned char * mask = m_Mask->GetBufferPointer();

  std::vector<uint32_t> candidates;
  for (unsigned int c = 0; c < K; ++c)
  {
    const float * post = m_Posteriors[c]->GetBufferPointer();

    double maxPosterior = 0.0;
    for (long k = 0; k < numVoxels; ++k)
    {
      if (post[k] > maxPosterior)
      {
        maxPosterior = post[k];
      }
    }
    const double tau = 0.8 * maxPosterior;

    candidates.clear();
    for (long k = 0; k < numVoxels; ++k)
    {
      if (mask[k] != 0 && post[k] >= tau)
      {
        candidates.push_back(static_cast<uint32_t>(k));
      }
    }
    const uint32_t numCandidates = static_cast<uint32_t>(candidates.size());
    if (numCandidates == 0)
    {
      muITKExceptionMacro(<< "No candidate voxels for class " << c);
    }

    const uint32_t numSamples = std::min<uint32_t>(numCandidates / 2 + 1, 100000);

    std::vector<char> marked(numCandidates, numSamples < numCandidates ? 0 : 1);
    if (numSamples < numCandidates)
    {
      uint32_t * chosen = MersenneTwisterRNG::GetGlobalInstance()->GenerateIntegerSequence(numSamples, numCandidates - 1);
      for (uint32_t s = 0; s < numSamples; ++s)
      {
        marked[chosen[s]] = 1;
      }
      delete[] chosen;
    }

    vnl_matrix<float> samples(numSamples, n, 0.0f);
    uint32_t          row = 0;
    for (uint32_t j = 0; j < numCandidates && row < numSamples; ++j)
    {
      if (!marked[j])
      {
        continue;
      }
      for (unsigned int i = 0; i < n; ++i)
      {
        samples(row, i) = corrected[i][candidates[j]];
      }
      ++row;
    }

    FastMCDSampleFilter mcd;
    mcd.SetTolerance(0.0001);
    mcd.SetSubsetFraction(0.5);
    mcd.SetNumberOfStarts(100);
    mcd.SetMaxCStepIterations(10);
    vnl_vector<float> mean;
    vnl_matrix<float> covariance;
    mcd.GetRobustEstimate(mean, covariance, samples);
    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, c) = mean[i];
    }
  }

  this->ComputeCovariances(weights);
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeDistributions()
{
  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();

  VectorType weights;
  MatrixType sums;
  this->SumWeightsAndMeans(weights, sums);

  m_Means.set_size(n, K);
  for (unsigned int c = 0; c < K; ++c)
  {
    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, c) = sums(i, c) / weights[c];
    }
  }
  // The last background Gaussian models the dark voxels around the head.
  for (unsigned int i = 0; i < n; ++i)
  {
    m_Means(i, K - 1) = 0.0;
  }

  this->ComputeCovariances(weights);
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputePosteriors(bool fullResolution)
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();
  const auto         size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long         nx = size[0], ny = size[1], nz = size[2];

  long steps[3] = { 1, 1, 1 };
  if (fullResolution)
  {
    Log::GetInstance()->WriteString("Computing posteriors at full resolution\n");
  }
  else
  {
    this->GetSampleSteps(steps);
  }

  // Per-class constants, computed once per call. A class whose covariance
  // has no positive determinant stops the step: the classes before it are
  // computed, its own posterior is zeroed and the error is raised.
  std::vector<double>       scale(K), means(K * n), inverses(K * n * n);
  std::vector<const float *> priors(K);
  unsigned int              numValid = K;
  double                    badDeterminant = 0.0;
  for (unsigned int c = 0; c < K; ++c)
  {
    const double det = vnl_determinant(m_Covariances[c]);
    if (!(det > 0.0))
    {
      numValid = c;
      badDeterminant = det;
      break;
    }
    const double     normaliser = std::pow(TwoPi, n / 2.0) * std::sqrt(det) + Epsilon;
    const MatrixType inverse = vnl_svd<double>(m_Covariances[c], 0.0).inverse();
    const unsigned   p = m_PriorLookupTable[c];
    scale[c] = (m_PriorWeights[p] / m_PriorGaussianNumbers[p]) / normaliser;
    priors[c] = m_Priors[p]->GetBufferPointer();
    for (unsigned int i = 0; i < n; ++i)
    {
      means[c * n + i] = m_Means(i, c);
      for (unsigned int j = 0; j < n; ++j)
      {
        inverses[c * n * n + i * n + j] = inverse(i, j);
      }
    }
  }
  // Classes written by this call: the valid ones, plus the failing one (zeroed).
  const unsigned int numWritten = std::min(K, numValid + 1);

  const std::vector<float *> post =
    EMSegmentationFilterDetail::BufferPointers<float>(m_Posteriors, K);
  const std::vector<const float *> corrected =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_CorrectedImages, n);
  const unsigned char * mask = m_Mask->GetBufferPointer();

  if (!fullResolution)
  {
    const long numVoxels = nx * ny * nz;
    for (unsigned int c = 0; c < numWritten; ++c)
    {
      std::fill(post[c], post[c] + numVoxels, 0.0f);
    }
  }

  const std::vector<long> slices = EMSegmentationFilterDetail::SampledSlices(nz, steps[2]);

  PosteriorJob job;
  job.n = n;
  job.numValid = numValid;
  job.numWritten = numWritten;
  job.nx = nx;
  job.ny = ny;
  job.stepX = steps[0];
  job.stepY = steps[1];
  job.mask = mask;
  job.corrected = corrected.data();
  job.posteriors = post.data();
  job.priors = priors.data();
  job.scale = scale.data();
  job.means = means.data();
  job.inverses = inverses.data();

  // The channel count is fixed at compile time for the usual cases so that
  // the small vector loops unroll.
  void (*sliceFunction)(const PosteriorJob &, long) = &PosteriorSlice<0>;
  switch (n)
  {
    case 1:
      sliceFunction = &PosteriorSlice<1>;
      break;
    case 2:
      sliceFunction = &PosteriorSlice<2>;
      break;
    case 3:
      sliceFunction = &PosteriorSlice<3>;
      break;
    default:
      break;
  }
  m_Threader->ParallelizeArray(
    0, slices.size(), [&](itk::SizeValueType s) { sliceFunction(job, slices[s]); }, nullptr);

  if (numValid < K)
  {
    muITKExceptionMacro(<< "Determinant of covariance for class " << numValid << " is <= 0.0 (" << badDeterminant
                        << "), covariance matrix:\n"
                        << m_Covariances[numValid]);
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::CorrectBias(unsigned int degree, bool fullResolution)
{
  emsLogMacro("Bias correction, polynomial degree = " << degree << "\n");
  if (degree == 0)
  {
    return;
  }

  const unsigned int   K = m_Posteriors.GetSize();
  ProbabilityImageList probabilities;
  for (unsigned int c = 0; c + 1 < K; ++c)
  {
    probabilities.Append(m_Posteriors[c]);
  }

  using BiasCorrectorType = LLSBiasCorrector<TInputImage, TProbabilityImage>;
  auto corrector = BiasCorrectorType::New();
  corrector->SetClampBias(false);
  corrector->SetMaximumBiasMagnitude(5.0);
  corrector->SetMaxDegree(degree);
  corrector->SetSampleSpacing(2.0 * m_SampleSpacing);
  corrector->SetWorkingSpacing(m_SampleSpacing);
  corrector->SetMask(m_Mask);
  corrector->SetProbabilities(probabilities);
  if (this->GetDebug())
  {
    corrector->DebugOn();
  }
  corrector->CorrectImages(m_InputImages, m_CorrectedImages, fullResolution);
}

template <class TInputImage, class TProbabilityImage>
typename EMSegmentationFilter<TInputImage, TProbabilityImage>::InternalImageList
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeMergedPosteriors() const
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int K = m_Posteriors.GetSize();
  const unsigned int numPriors = m_Priors.GetSize();
  const auto         size = m_Posteriors[0]->GetLargestPossibleRegion().GetSize();
  const long         sliceSize = static_cast<long>(size[0] * size[1]);
  const long         nz = static_cast<long>(size[2]);

  InternalImageList merged;
  for (unsigned int p = 0; p + 1 < numPriors; ++p)
  {
    std::vector<const float *> members;
    unsigned int               single = 0;
    for (unsigned int c = 0; c < K; ++c)
    {
      if (m_PriorLookupTable[c] == p)
      {
        members.push_back(m_Posteriors[c]->GetBufferPointer());
        single = c;
      }
    }
    if constexpr (std::is_same<TProbabilityImage, InternalImageType>::value)
    {
      // Adding one posterior to zeros gives the posterior itself; the
      // matcher only reads the list, so it can be shared.
      if (members.size() == 1)
      {
        merged.Append(m_Posteriors[single]);
        continue;
      }
    }
    InternalImagePointer image = AllocateLike<InternalImageType>(m_Posteriors[0]);
    float *              out = image->GetBufferPointer();
    m_Threader->ParallelizeArray(
      0,
      nz,
      [&](itk::SizeValueType z) {
        const long begin = static_cast<long>(z) * sliceSize;
        const long end = begin + sliceSize;
        std::fill(out + begin, out + end, 0.0f);
        for (const float * post : members)
        {
          for (long o = begin; o < end; ++o)
          {
            out[o] += post[o];
          }
        }
      },
      nullptr);
    merged.Append(image);
  }
  return merged;
}

template <class TInputImage, class TProbabilityImage>
template <class TImage>
typename TImage::Pointer
EMSegmentationFilter<TInputImage, TProbabilityImage>::WarpWithDeformationField(TImage * image) const
{
  using WarpType = itk::WarpImageFilter<TImage, TImage, DeformationFieldType>;
  auto warp = WarpType::New();
  warp->SetInput(image);
  warp->SetDisplacementField(m_DeformationField);
  warp->SetOutputSpacing(image->GetSpacing());
  warp->SetOutputOrigin(image->GetOrigin());
  warp->SetOutputDirection(image->GetDirection());
  warp->Update();
  typename TImage::Pointer output = warp->GetOutput();
  output->DisconnectPipeline();
  return output;
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::DoWarping()
{
  emsLogMacro("Computing fluid warping with " << m_WarpFluidIterations << " iterations\n");
  if (m_WarpFluidIterations == 0)
  {
    return;
  }
  if (m_TemplateImage.IsNull())
  {
    muITKExceptionMacro(<< "Atlas warping needs a template image");
  }

  // Corrected channel 0 on the intensity scale of the current template.
  InternalImagePointer matched;
  {
    using MatcherType = IntensityMatcher<InternalImageType, InternalImageType>;
    auto matcher = MatcherType::New();
    matcher->SetSourceImage(m_CorrectedImages[0]);
    matcher->SetTargetImage(m_WarpedTemplateImage);
    matcher->SetProbabilities(this->ComputeMergedPosteriors());
    matched = matcher->GetOutput();
  }

  {
    using FluidType = SimpleGreedyFluidRegistration<float, 3>;
    auto                 fluid = FluidType::New();
    DynArray<InternalImagePointer> fixedImages, movingImages;
    fixedImages.Append(matched);
    movingImages.Append(m_WarpedTemplateImage);
    fluid->SetFixedImages(fixedImages);
    fluid->SetMovingImages(movingImages);
    fluid->SetInitialDisplacementField(m_DeformationField);
    fluid->SetIterations(m_WarpFluidIterations);
    fluid->SetMaxStep(1.0);
    fluid->SetKernelWidth(2.0);
    fluid->SetKernelRadius(3);
    fluid->Update();
    m_DeformationField = fluid->GetDisplacementField();
  }
  matched = nullptr;

  // Always from the unwarped priors with the accumulated field, so that no
  // prior is interpolated twice.
  m_Priors.Clear();
  for (unsigned int i = 0; i < m_InitialPriors.GetSize(); ++i)
  {
    m_Priors.Append(this->WarpWithDeformationField<TProbabilityImage>(m_InitialPriors[i]));
  }

  this->ComputeMask();
  {
    const unsigned char * mask = m_Mask->GetBufferPointer();
    const long            n = EMSegmentationFilterDetail::NumberOfVoxels(m_Mask);
    if (std::find_if(mask, mask + n, [](unsigned char m) { return m != 0; }) == mask + n)
    {
      muITKExceptionMacro(<< "Empty classification mask after atlas warping");
    }
  }

  m_WarpedTemplateImage = this->WarpWithDeformationField<InternalImageType>(m_TemplateImage);
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::EMLoop()
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = this->GetNumberOfClasses();
  const auto         size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long         nx = size[0], ny = size[1], nz = size[2];
  const long         sliceSize = nx * ny;
  const long         numVoxels = sliceSize * nz;

  m_Posteriors.Clear();
  for (unsigned int c = 0; c < K; ++c)
  {
    m_Posteriors.Append(AllocateLike<TProbabilityImage>(m_InputImages[0]));
  }

  const unsigned char * mask = m_Mask->GetBufferPointer();
  {
    std::vector<float *>       post(K);
    std::vector<const float *> priors(K);
    std::vector<double>        weight(K);
    for (unsigned int c = 0; c < K; ++c)
    {
      const unsigned int p = m_PriorLookupTable[c];
      post[c] = m_Posteriors[c]->GetBufferPointer();
      priors[c] = m_Priors[p]->GetBufferPointer();
      weight[c] = m_PriorWeights[p] / m_PriorGaussianNumbers[p];
    }
    m_Threader->ParallelizeArray(
      0,
      nz,
      [&](itk::SizeValueType z) {
        const long begin = static_cast<long>(z) * sliceSize;
        for (long o = begin; o < begin + sliceSize; ++o)
        {
          for (unsigned int c = 0; c < K; ++c)
          {
            post[c][o] = mask[o] != 0 ? static_cast<float>(priors[c][o] * weight[c]) : 0.0f;
          }
        }
      },
      nullptr);
  }

  for (unsigned int i = 0; i < n; ++i)
  {
    const auto * in = m_InputImages[i]->GetBufferPointer();
    float *      out = m_CorrectedImages[i]->GetBufferPointer();
    for (long k = 0; k < numVoxels; ++k)
    {
      out[k] = static_cast<float>(in[k]);
    }
  }

  this->ComputeInitialDistributions();

  Log::GetInstance()->WriteString("Splitting distributions with same prior\n");
  for (unsigned int i = 0; i < m_PriorGaussianNumbers.GetSize(); ++i)
  {
    if (m_PriorGaussianNumbers[i] > 1)
    {
      if (m_DoMSTSplit)
      {
        this->SplitPriorMST(i);
      }
      else
      {
        this->SplitPrior(i);
      }
    }
  }

  this->ComputePosteriors(true);

  m_WarpedTemplateImage = m_TemplateImage;
  m_DeformationField = nullptr;

  long steps[3];
  this->GetSampleSteps(steps);
  std::vector<long> gridSlices;
  for (long z = 0; z < nz; z += steps[2])
  {
    gridSlices.push_back(z);
  }

  unsigned int iteration = 0;
  unsigned int degree = 0;
  double       logLikelihood = 1.0 / Epsilon;
  double       delta = 1.0;

  while (true)
  {
    ++iteration;
    emsLogMacro("\n\nEM iteration " << iteration << "\n");
    Log::GetInstance()->WriteString("---------------------\n");
    for (unsigned int c = 0; c < K; ++c)
    {
      emsLogMacro("Class " << c + 1 << " mean: ");
      for (unsigned int i = 0; i < n; ++i)
      {
        emsLogMacro(m_Means(i, c) << "\t");
      }
      Log::GetInstance()->WriteString("\n");
    }

    const bool warp = m_DoWarp && m_WarpLikelihoodTolerance > delta;

    if (m_MaxBiasDegree > 0)
    {
      if (m_BiasLikelihoodTolerance > delta && degree < m_MaxBiasDegree)
      {
        ++degree;
      }
      this->CorrectBias(degree, warp);
    }

    if (warp)
    {
      this->DoWarping();
    }

    this->ComputeDistributions();
    this->ComputePosteriors(true);

    // Log-likelihood over the sample grid, normalising the posteriors there.
    double previous = logLikelihood;
    if (previous == 0.0)
    {
      previous = Epsilon;
    }
    {
      const std::vector<float *> post =
        EMSegmentationFilterDetail::BufferPointers<float>(m_Posteriors, K);
      mask = m_Mask->GetBufferPointer();
      std::vector<double> total;
      this->ReduceOverSlices(
        gridSlices,
        1,
        [&](long z, double * partial) {
          for (long y = 0; y < ny; y += steps[1])
          {
            const long row = (z * ny + y) * nx;
            for (long x = 0; x < nx; x += steps[0])
            {
              const long o = row + x;
              if (mask[o] == 0)
              {
                continue;
              }
              double s = TinyValue;
              for (unsigned int c = 0; c < K; ++c)
              {
                s += post[c][o];
              }
              partial[0] += std::log(s);
              for (unsigned int c = 0; c < K; ++c)
              {
                post[c][o] = static_cast<float>(post[c][o] / s);
              }
            }
          }
        },
        total);
      logLikelihood = total[0];
    }

    emsLogMacro("log(likelihood) = " << logLikelihood << "\n");
    delta = std::fabs((logLikelihood - previous) / previous);
    emsLogMacro("delta log(likelihood) = " << delta << "\n");

    if (iteration >= m_MaximumIterations)
    {
      break;
    }
    if (m_LikelihoodTolerance > delta && degree == m_MaxBiasDegree)
    {
      break;
    }
  }

  emsLogMacro("Done computing posteriors with " << iteration << " iterations\n");

  if (m_MaxBiasDegree > 0)
  {
    this->CorrectBias(degree, true);
    this->ComputeDistributions();
  }

  this->ComputePosteriors(true);

  {
    const std::vector<float *> post =
      EMSegmentationFilterDetail::BufferPointers<float>(m_Posteriors, K);
    mask = m_Mask->GetBufferPointer();
    m_Threader->ParallelizeArray(
      0,
      nz,
      [&](itk::SizeValueType z) {
        const long begin = static_cast<long>(z) * sliceSize;
        for (long o = begin; o < begin + sliceSize; ++o)
        {
          if (mask[o] == 0)
          {
            continue;
          }
          double s = TinyValue;
          for (unsigned int c = 0; c < K; ++c)
          {
            s += post[c][o];
          }
          for (unsigned int c = 0; c < K; ++c)
          {
            post[c][o] = static_cast<float>(post[c][o] / s);
          }
        }
      },
      nullptr);
  }
}

template <class TInputImage, class TProbabilityImage>
bool
EMSegmentationFilter<TInputImage, TProbabilityImage>::BeginSplit(unsigned int prior, unsigned int & first)
{
  if (prior >= m_Priors.GetSize())
  {
    muITKExceptionMacro(<< "Invalid prior index");
  }
  if (m_PriorGaussianNumbers[prior] == 1)
  {
    return false;
  }
  emsLogMacro("Splitting distributions for prior " << prior + 1 << "\n");

  first = 0;
  for (unsigned int j = 0; j < prior; ++j)
  {
    first += m_PriorGaussianNumbers[j];
  }
  return true;
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SplitPrior(unsigned int prior)
{
  unsigned int first = 0;
  if (!this->BeginSplit(prior, first))
  {
    return;
  }
  const unsigned int numGaussians = m_PriorGaussianNumbers[prior];
  const unsigned int n = m_Means.rows();
  const unsigned int K = m_Means.cols();

  for (unsigned int k = 0; k < numGaussians; ++k)
  {
    const double factor = 1.0 / std::pow(1.25, static_cast<double>(k));
    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, first + k) *= factor;
    }
  }
  for (unsigned int i = 0; i < n; ++i)
  {
    m_Means(i, K - 1) = 0.0;
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SplitPriorMST(unsigned int prior)
{
  using namespace EMSegmentationFilterDetail;

  unsigned int first = 0;
  if (!this->BeginSplit(prior, first))
  {
    return;
  }
  const unsigned int numGaussians = m_PriorGaussianNumbers[prior];
  const unsigned int n = m_CorrectedImages.GetSize();
  const unsigned int K = m_Means.cols();

  const auto size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long nx = size[0], ny = size[1], nz = size[2];
  long       steps[3];
  this->GetSampleSteps(steps);

  const float *         priorValues = m_Priors[prior]->GetBufferPointer();
  const unsigned char * mask = m_Mask->GetBufferPointer();
  const long            numVoxels = nx * ny * nz;

  double maxPrior = 0.0;
  for (long k = 0; k < numVoxels; ++k)
  {
    if (mask[k] != 0 && priorValues[k] > maxPrior)
    {
      maxPrior = priorValues[k];
    }
  }
  const double tau = 0.85 * maxPrior;
  emsLogMacro("Sampling with threshold tau = " << tau << "\n");

  std::vector<uint32_t> candidates;
  for (long z = 0; z < nz; z += steps[2])
  {
    for (long y = 0; y < ny; y += steps[1])
    {
      for (long x = 0; x < nx; x += steps[0])
      {
        const long o = (z * ny + y) * nx + x;
        if (mask[o] != 0 && priorValues[o] >= tau)
        {
          candidates.push_back(static_cast<uint32_t>(o));
        }
      }
    }
  }
  const uint32_t numCandidates = static_cast<uint32_t>(candidates.size());
  const uint32_t numSamples = std::min<uint32_t>(numCandidates, 20000);
  emsLogMacro("  Selecting " << numSamples << " / " << numCandidates << "\n");
  if (numCandidates == 0)
  {
    muITKExceptionMacro(<< "Failed clustering prior " << prior + 1);
  }

  // A generator of its own, so that every call draws the same samples.
  MersenneTwisterRNG rng;
  std::vector<char>  marked(numCandidates, numSamples < numCandidates ? 0 : 1);
  if (numSamples < numCandidates)
  {
    uint32_t numMarked = 0;
    while (numMarked < numSamples)
    {
      const uint32_t r = rng.GenerateUniformIntegerUpToK(numCandidates - 1);
      if (!marked[r])
      {
        marked[r] = 1;
        ++numMarked;
      }
    }
  }

  Log::GetInstance()->WriteString("  Finding samples...\n");
  std::vector<const float *>  correctedList(n);
  DynArray<vnl_vector<float>> samples;
  samples.Allocate(numSamples);
  for (unsigned int i = 0; i < n; ++i)
  {
    correctedList[i] = m_CorrectedImages[i]->GetBufferPointer();
  }
  for (uint32_t j = 0; j < numCandidates; ++j)
  {
    if (!marked[j])
    {
      continue;
    }
    vnl_vector<float> sample(n);
    for (unsigned int i = 0; i < n; ++i)
    {
      sample[i] = correctedList[i][candidates[j]];
    }
    samples.Append(sample);
  }

  Log::GetInstance()->WriteString("  Create MST...\n");
  MSTClustering clustering;
  clustering.SetInputVertices(samples);
  clustering.SetSortFlag(true);

  Log::GetInstance()->WriteString("  Allocate maps...\n");
  std::vector<unsigned int> labels(numSamples, 0);

  double T = 2.0;
  while (true)
  {
    emsLogMacro("  MST clustering, T = " << T << "\n");
    const unsigned int numClusters = clustering.GetClusters(labels.data(), static_cast<float>(T));
    bool               accepted = numClusters >= numGaussians;
    if (accepted)
    {
      std::vector<unsigned int> counts(numGaussians, 0);
      for (unsigned int label : labels)
      {
        if (label < numGaussians)
        {
          ++counts[label];
        }
      }
      for (unsigned int count : counts)
      {
        accepted = accepted && count >= 10;
      }
    }
    if (accepted)
    {
      break;
    }
    T -= 0.01;
    if (!(T >= 1.0))
    {
      muITKExceptionMacro(<< "Failed clustering prior " << prior + 1);
    }
  }

  for (unsigned int j = 0; j < numGaussians; ++j)
  {
    const unsigned int c = first + j;
    unsigned int       count = 0;
    VectorType         mean(n, 0.0);
    for (uint32_t s = 0; s < numSamples; ++s)
    {
      if (labels[s] != j)
      {
        continue;
      }
      ++count;
      for (unsigned int i = 0; i < n; ++i)
      {
        mean[i] += samples[s][i];
      }
    }
    emsLogMacro("  Estimating Gaussian parameters for class " << c);
    emsLogMacro(" with " << count << " samples\n");
    mean /= static_cast<double>(count);

    MatrixType cov(n, n, 0.0);
    for (uint32_t s = 0; s < numSamples; ++s)
    {
      if (labels[s] != j)
      {
        continue;
      }
      for (unsigned int k = 0; k < n; ++k)
      {
        for (unsigned int l = k; l < n; ++l)
        {
          cov(k, l) += (samples[s][k] - mean[k]) * (samples[s][l] - mean[l]);
        }
      }
    }
    for (unsigned int k = 0; k < n; ++k)
    {
      for (unsigned int l = k; l < n; ++l)
      {
        double v = cov(k, l) / ((count - 1.0) + Epsilon);
        if (k == l)
        {
          v += TinyValue;
        }
        cov(k, l) = v * 1.2;
        cov(l, k) = v * 1.2;
      }
    }

    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, c) = mean[i];
    }
    m_Covariances[c] = cov;
  }

  if (prior + 1 == m_Priors.GetSize())
  {
    // The darkest background class gives its place to the zero-mean one.
    unsigned int darkest = first;
    double       darkestNorm = m_Means.get_column(first).squared_magnitude();
    for (unsigned int j = 1; j < numGaussians; ++j)
    {
      const double norm = m_Means.get_column(first + j).squared_magnitude();
      if (norm < darkestNorm)
      {
        darkestNorm = norm;
        darkest = first + j;
      }
    }
    if (darkest != K - 1)
    {
      emsLogMacro("  Replacing " << m_Means.get_column(darkest) << " with zero\n");
      m_Means.set_column(darkest, m_Means.get_column(K - 1));
    }
    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, K - 1) = 0.0;
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeLabels()
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int K = m_Posteriors.GetSize();
  const unsigned int numTissueClasses = K - m_PriorGaussianNumbers[m_PriorGaussianNumbers.GetSize() - 1];

  m_Labels = AllocateLike<ByteImageType>(m_InputImages[0]);
  m_Labels->FillBuffer(0);
  auto foreground = AllocateLike<ByteImageType>(m_InputImages[0]);
  foreground->FillBuffer(0);

  const long            numVoxels = NumberOfVoxels(m_Labels);
  unsigned char *       labels = m_Labels->GetBufferPointer();
  unsigned char *       fg = foreground->GetBufferPointer();
  const unsigned char * mask = m_Mask->GetBufferPointer();
  const std::vector<const float *> post =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_Posteriors, K);

  for (long k = 0; k < numVoxels; ++k)
  {
    if (mask[k] == 0)
    {
      continue;
    }
    unsigned int best = 0;
    float        bestValue = post[0][k];
    for (unsigned int c = 1; c < K; ++c)
    {
      if (post[c][k] > bestValue)
      {
        bestValue = post[c][k];
        best = c;
      }
    }
    if (bestValue > 0.0f && best < numTissueClasses)
    {
      labels[k] = static_cast<unsigned char>(best + 1);
      fg[k] = 1;
    }
  }

  // Opening removes structures thinner than the ball; then only the largest
  // connected piece of tissue is kept.
  using BallType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  using ErodeType = itk::BinaryErodeImageFilter<ByteImageType, ByteImageType, BallType>;
  using DilateType = itk::BinaryDilateImageFilter<ByteImageType, ByteImageType, BallType>;
  using ComponentImageType = itk::Image<unsigned short, 3>;
  using ComponentsType = ConnectedComponentsFilter<ByteImageType, ComponentImageType>;

  BallType ball;
  ball.SetRadius(2);
  ball.CreateStructuringElement();

  auto erode = ErodeType::New();
  erode->SetInput(foreground);
  erode->SetKernel(ball);
  erode->SetErodeValue(1);

  auto dilate = DilateType::New();
  dilate->SetInput(erode->GetOutput());
  dilate->SetKernel(ball);
  dilate->SetDilateValue(1);

  auto components = ComponentsType::New();
  components->SetInput(dilate->GetOutput());
  components->Update();

  const unsigned short * component = components->GetOutput()->GetBufferPointer();
  for (long k = 0; k < numVoxels; ++k)
  {
    if (component[k] != 1)
    {
      labels[k] = 0;
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::CleanUp()
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int    K = m_Posteriors.GetSize();
  const unsigned int    numTissueClasses = K - m_PriorGaussianNumbers[m_PriorGaussianNumbers.GetSize() - 1];
  const long            numVoxels = NumberOfVoxels(m_Labels);
  const unsigned char * labels = m_Labels->GetBufferPointer();
  const unsigned char * mask = m_Mask->GetBufferPointer();

  for (unsigned int i = 0; i < m_CorrectedImages.GetSize(); ++i)
  {
    float * values = m_CorrectedImages[i]->GetBufferPointer();
    float   minValue = FLT_MAX;
    float   maxValue = -FLT_MAX;
    for (long k = 0; k < numVoxels; ++k)
    {
      if (labels[k] == 0)
      {
        continue;
      }
      if (values[k] < minValue)
      {
        minValue = values[k];
      }
      if (values[k] > maxValue)
      {
        maxValue = values[k];
      }
    }
    const double range = static_cast<double>(maxValue) - static_cast<double>(minValue);
    if (!(range > 0.0) || !std::isfinite(range))
    {
      // No labelled voxel, or a flat image: there is no scale to map.
      std::fill(values, values + numVoxels, 0.0f);
      continue;
    }
    for (long k = 0; k < numVoxels; ++k)
    {
      double v = values[k];
      if (!(v > minValue))
      {
        v = minValue;
      }
      else if (v > maxValue)
      {
        v = maxValue;
      }
      values[k] = static_cast<float>(std::floor((v - minValue) / range * 32767.0 + 0.5));
    }
  }

  for (unsigned int c = 0; c < numTissueClasses; ++c)
  {
    float * post = m_Posteriors[c]->GetBufferPointer();
    for (long k = 0; k < numVoxels; ++k)
    {
      if (labels[k] == 0)
      {
        post[k] = 0.0f;
      }
    }
  }

  const std::vector<float *> post =
    EMSegmentationFilterDetail::BufferPointers<float>(m_Posteriors, K);
  for (long k = 0; k < numVoxels; ++k)
  {
    if (mask[k] == 0)
    {
      continue;
    }
    double s = TinyValue;
    for (unsigned int c = 0; c < K; ++c)
    {
      s += post[c][k];
    }
    for (unsigned int c = 0; c < K; ++c)
    {
      post[c][k] = static_cast<float>(post[c][k] / s);
    }
  }
}

#undef emsLogMacro

#endif
