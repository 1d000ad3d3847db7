/*
 * Computes one pair of means per class, sorts the pairs and maps the source through them. The
 * setters only store an input and raise m_Modified; Update does the work and GetOutput calls it
 * first, so several setters cost one computation. Update fills m_SourceMeans and m_TargetMeans
 * before it maps voxels, because MapIntensity reads its control points from these two parallel
 * arrays.
 */
#ifndef IntensityMatcher_hxx
#define IntensityMatcher_hxx

#include "Heap.h"
#include "muITKExceptionMacro.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"

#include <vector>

namespace IntensityMatcherDetail
{
// A control point's source intensity and its position before sorting.
struct ControlPoint
{
  double       value;
  unsigned int position;
  // Compares the source intensities alone, so equal ones get no order among themselves here.
  bool
  operator<(const ControlPoint & other) const
  {
    return value < other.value;
  }
};
} // namespace IntensityMatcherDetail

template <class TInputImage, class TOutputImage>
IntensityMatcher<TInputImage, TOutputImage>::IntensityMatcher()
  : m_Modified(false)
{}

template <class TInputImage, class TOutputImage>
void
IntensityMatcher<TInputImage, TOutputImage>::SetSourceImage(TInputImage * image)
{
  m_SourceImage = image;
  m_Modified = true;
}

template <class TInputImage, class TOutputImage>
void
IntensityMatcher<TInputImage, TOutputImage>::SetTargetImage(TInputImage * image)
{
  m_TargetImage = image;
  m_Modified = true;
}

template <class TInputImage, class TOutputImage>
void
IntensityMatcher<TInputImage, TOutputImage>::SetProbabilities(DynArray<InputImagePointer> probabilities)
{
  m_Probabilities = probabilities;
  m_Modified = true;
}

template <class TInputImage, class TOutputImage>
typename IntensityMatcher<TInputImage, TOutputImage>::OutputImagePointer
IntensityMatcher<TInputImage, TOutputImage>::GetOutput()
{
  this->Update();
  return m_Output;
}

template <class TInputImage, class TOutputImage>
void
IntensityMatcher<TInputImage, TOutputImage>::Update()
{
  // The flag follows the setters alone: changing the voxels of an image already set does not
  // trigger a new computation.
  if (!m_Modified)
  {
    return;
  }
  if (m_SourceImage.IsNull())
  {
    muITKExceptionMacro(<< "Source image is not set");
  }
  if (m_TargetImage.IsNull())
  {
    muITKExceptionMacro(<< "Target image is not set");
  }
  const unsigned int n = m_Probabilities.GetSize();
  for (unsigned int i = 0; i < n; ++i)
  {
    if (m_Probabilities[i].IsNull())
    {
      muITKExceptionMacro(<< "Probability image " << i << " is not set");
    }
  }

  // Every image is read at the indices of the first probability image (of
  // the source when there are none); the region iterators refuse a region
  // that an image does not hold.
  const typename TInputImage::RegionType region =
    n > 0 ? m_Probabilities[0]->GetLargestPossibleRegion() : m_SourceImage->GetLargestPossibleRegion();

  // The tiny starting weight keeps a class whose probabilities are all zero from dividing by zero:
  // its sums stay 0 and its means come out as 0 / 1e-20 = 0, a second pair at the origin. Beside
  // an ordinary weight it vanishes.
  std::vector<double> sourceSums(n, 0.0), targetSums(n, 0.0), weights(n, 1e-20);
  if (n > 0)
  {
    using ConstIterator = itk::ImageRegionConstIterator<TInputImage>;
    ConstIterator              source(m_SourceImage, region);
    ConstIterator              target(m_TargetImage, region);
    std::vector<ConstIterator> probabilities;
    for (unsigned int i = 0; i < n; ++i)
    {
      probabilities.emplace_back(m_Probabilities[i], region);
    }
    for (; !source.IsAtEnd(); ++source, ++target)
    {
      const double s = source.Get();
      const double t = target.Get();
      for (unsigned int i = 0; i < n; ++i)
      {
        const double p = probabilities[i].Get();
        // Each probability iterator must step exactly once per voxel to stay level with source and
        // target.
        ++probabilities[i];
        sourceSums[i] += s * p;
        targetSums[i] += t * p;
        weights[i] += p;
      }
    }
  }

  // Class means plus the origin, sorted jointly by source intensity.
  DynArray<double> sourceMeans, targetMeans;
  for (unsigned int i = 0; i < n; ++i)
  {
    sourceMeans.Append(sourceSums[i] / weights[i]);
    targetMeans.Append(targetSums[i] / weights[i]);
  }
  sourceMeans.Append(0.0);
  targetMeans.Append(0.0);

  Heap<IntensityMatcherDetail::ControlPoint> heap;
  heap.Allocate(n + 1);
  for (unsigned int i = 0; i <= n; ++i)
  {
    heap.Insert({ sourceMeans[i], i });
  }
  m_SourceMeans.Clear();
  m_TargetMeans.Clear();
  while (heap.GetSize() > 0)
  {
    // The position leads back to the unsorted arrays, so that a target mean stays with its source
    // mean. The target means themselves need not ascend.
    const IntensityMatcherDetail::ControlPoint point = heap.ExtractMinimum();
    m_SourceMeans.Append(sourceMeans[point.position]);
    m_TargetMeans.Append(targetMeans[point.position]);
  }

  OutputImagePointer output = TOutputImage::New();
  output->SetOrigin(m_SourceImage->GetOrigin());
  output->SetSpacing(m_SourceImage->GetSpacing());
  output->SetDirection(m_SourceImage->GetDirection());
  output->SetRegions(m_SourceImage->GetLargestPossibleRegion());
  output->Allocate();

  // Every source voxel is mapped, also where the probabilities (and so the
  // class means) do not reach.
  const typename TInputImage::RegionType whole = m_SourceImage->GetLargestPossibleRegion();
  itk::ImageRegionConstIterator<TInputImage> source(m_SourceImage, whole);
  itk::ImageRegionIterator<TOutputImage>     out(output, whole);
  for (; !source.IsAtEnd(); ++source, ++out)
  {
    out.Set(static_cast<typename TOutputImage::PixelType>(this->MapIntensity(source.Get())));
  }
  m_Output = output;

  // Lowered last: if a step above raises, the flag stays up and the next call tries again.
  m_Modified = false;
}

template <class TInputImage, class TOutputImage>
double
IntensityMatcher<TInputImage, TOutputImage>::MapIntensity(double x) const
{
  const unsigned int size = m_SourceMeans.GetSize();
  if (size == 0)
  {
    muITKExceptionMacro(<< "MapIntensity needs an update first");
  }
  const double * s = m_SourceMeans.GetRawArray();
  const double * t = m_TargetMeans.GetRawArray();
  const unsigned int last = size - 1;
  if (x < s[0])
  {
    return t[0];
  }
  if (x > s[last])
  {
    return t[last];
  }
  for (unsigned int i = 0; i < last; ++i)
  {
    if (s[i] <= x && x <= s[i + 1])
    {
      // With the pairs (0, 0), (50, 80) and (100, 200), x = 75 gives 80 + 120 / 50 * 25 = 140.
      // Where two source means coincide, 1e-20 avoids a division by zero; x then equals s[i], the
      // last factor is 0 and the result is t[i].
      return t[i] + (t[i + 1] - t[i]) / (s[i + 1] - s[i] + 1e-20) * (x - s[i]);
    }
  }
  // Reached with a single control point that x equals, as can happen without classes, and with a
  // NaN, which fails every comparison above.
  return t[last];
}

#endif
