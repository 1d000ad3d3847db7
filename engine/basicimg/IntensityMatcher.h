#ifndef IntensityMatcher_h
#define IntensityMatcher_h

#include "DynArray.h"

#include "itkObject.h"
#include "itkObjectFactory.h"

// Maps the intensities of a source image onto the scale of a target image of
// the same anatomy. For every class it takes the probability-weighted mean
// intensity of both images; the output is the source put through the
// piecewise-linear function through the pairs of means and the origin,
// clamped beyond the outermost pairs.
template <class TInputImage, class TOutputImage>
class IntensityMatcher : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_ASSIGN(IntensityMatcher);

  using Self = IntensityMatcher;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  using InputImagePointer = typename TInputImage::Pointer;
  using OutputImagePointer = typename TOutputImage::Pointer;

  void
  SetSourceImage(TInputImage * image);
  void
  SetTargetImage(TInputImage * image);

  // One probability image per class, read at the indices of the first.
  void
  SetProbabilities(DynArray<InputImagePointer> probabilities);

  // Recomputes the means and the output when an input changed.
  void
  Update();

  OutputImagePointer
  GetOutput();

  // The piecewise-linear mapping of one intensity; needs an update first.
  double
  MapIntensity(double x) const;

  // The control points after an update, ascending in source intensity.
  const DynArray<double> &
  GetSourceMeans() const
  {
    return m_SourceMeans;
  }
  const DynArray<double> &
  GetTargetMeans() const
  {
    return m_TargetMeans;
  }

protected:
  IntensityMatcher();
  ~IntensityMatcher() override = default;

private:
  InputImagePointer           m_SourceImage;
  InputImagePointer           m_TargetImage;
  DynArray<InputImagePointer> m_Probabilities;
  DynArray<double>            m_SourceMeans;
  DynArray<double>            m_TargetMeans;
  bool                        m_Modified;
  OutputImagePointer          m_Output;
};

#include "IntensityMatcher.hxx"

#endif
