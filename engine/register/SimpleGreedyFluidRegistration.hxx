/*
 * Deforms moving images towards fixed images in many small smoothed steps. Update checks the
 * grids, sets up the mapping and repeats Step, which turns the remaining intensity differences
 * into a force, scales and blurs it to a velocity, composes that with the mapping and warps the
 * moving images anew. The mapping h(x) and the displacement h(x) - x describe the same state in
 * two forms and have to change together, and the warped images must match them before the next
 * force is formed. The voxel loops work on raw buffer offsets and are split by slices over
 * threads, so they rely on equal grids and on each voxel writing only its own entry.
 */
#ifndef SimpleGreedyFluidRegistration_hxx
#define SimpleGreedyFluidRegistration_hxx

#include "DisplacementWarp.h"
#include "VectorBlurImageFilter.h"
#include "muITKExceptionMacro.h"

#include "itkDerivativeOperator.h"
#include "itkImageDuplicator.h"
#include "itkMultiThreaderBase.h"
#include "itkVectorLinearInterpolateImageFunction.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace SimpleGreedyFluidRegistrationDetail
{
// Calls f(begin, end) for consecutive runs of buffer offsets that together
// cover [0, n), one run per outermost slice, on ITK's worker threads. Each
// offset is handled by exactly one call, so loops whose voxels are
// independent give the same result on any number of threads.
template <class TImage, class TFunction>
void
ForEachSlice(const TImage * image, TFunction f)
{
  constexpr unsigned int D = TImage::ImageDimension;
  const auto &           size = image->GetBufferedRegion().GetSize();
  // Product of the sizes of all axes but the last: a buffer of 256 x 256 x 100 gives 100 runs of
  // 65536 offsets.
  itk::SizeValueType     sliceSize = 1;
  for (unsigned int d = 0; d + 1 < D; ++d)
  {
    sliceSize *= size[d];
  }
  const itk::SizeValueType slices = size[D - 1];
  // Besides having nothing to do, an empty buffer must not reach the callbacks, some of which
  // divide by the length of their run.
  if (sliceSize == 0 || slices == 0)
  {
    return;
  }
  // The call returns only when the slices are done, so capturing f by reference is sound. Several
  // threads run f at the same time, so it may write only to entries of its own run or to storage
  // set aside for that slice.
  itk::MultiThreaderBase::New()->ParallelizeArray(
    0,
    slices,
    [&](itk::SizeValueType z) { f(z * sliceSize, (z + 1) * sliceSize); },
    nullptr);
}

// Calls f(offset, point) for every voxel of the image's buffer, with the
// voxel's physical point rounded to float. The outermost slices are shared
// out among the worker threads; every point is computed on its own.
template <class TImage, class TFunction>
void
ForEachPhysicalPoint(const TImage * image, TFunction f)
{
  constexpr unsigned int D = TImage::ImageDimension;
  const auto &           region = image->GetBufferedRegion();
  const auto &           origin = image->GetOrigin();
  const auto &           spacing = image->GetSpacing();
  const auto &           direction = image->GetDirection();
  double                 m[D][D];
  for (unsigned int r = 0; r < D; ++r)
  {
    for (unsigned int c = 0; c < D; ++c)
    {
      // Column c is the physical step for one voxel along axis c. With identity axes, origin 10
      // and spacing 0.5, index 4 lies at 12.
      m[r][c] = direction[r][c] * spacing[c];
    }
  }
  long start[D];
  long end[D];
  for (unsigned int d = 0; d < D; ++d)
  {
    start[d] = region.GetIndex(d);
    end[d] = start[d] + static_cast<long>(region.GetSize(d));
  }
  ForEachSlice(image, [&](itk::SizeValueType begin, itk::SizeValueType stop) {
    long index[D];
    for (unsigned int d = 0; d < D; ++d)
    {
      index[d] = start[d];
    }
    const itk::SizeValueType sliceSize = stop - begin;
    // A run is exactly one slice, so its start divided by its length is the slice number: 131072 /
    // 65536 is slice 2. The buffer's own start index is added because it need not be 0.
    index[D - 1] = start[D - 1] + static_cast<long>(begin / sliceSize);
    itk::Vector<float, D> point;
    for (itk::SizeValueType i = begin; i < stop; ++i)
    {
      for (unsigned int r = 0; r < D; ++r)
      {
        // Each point is computed from its index and not by adding steps, so rounding does not
        // build up along a row. Repeated calls on the same grid also give identical floats, so an
        // identity mapping minus these points is exactly zero.
        double p = origin[r];
        for (unsigned int c = 0; c < D; ++c)
        {
          p += m[r][c] * index[c];
        }
        point[r] = static_cast<float>(p);
      }
      f(i, point);
      // Counts up like an odometer, first axis fastest. The last axis is left out because the run
      // stays within one slice.
      for (unsigned int d = 0; d + 1 < D; ++d)
      {
        if (++index[d] < end[d])
        {
          break;
        }
        index[d] = start[d];
      }
    }
  });
}

// The first derivative along one axis in physical units, as
// itk::DerivativeImageFilter gives it with order 1 and image spacing on:
// the filter's own operator, its terms summed in double in operator order,
// neighbours beyond the edge clamped to it (zero flux).
template <class TImage>
class AxisDerivative
{
public:
  // The coefficients and offsets are worked out once here, so At does only arithmetic. No pointer
  // to the image is kept: the buffer later passed to At must have the size and layout of this
  // image.
  AxisDerivative(const TImage * image, unsigned int d)
  {
    constexpr unsigned int D = TImage::ImageDimension;
    const auto             spacing = image->GetSpacing()[d];
    if (spacing == 0.0)
    {
      itkGenericExceptionMacro(<< "Image spacing cannot be zero.");
    }
    itk::DerivativeOperator<double, D> op;
    op.SetDirection(d);
    op.SetOrder(1);
    op.CreateDirectional();
    // ITK builds the operator in the order for a convolution, while At multiplies neighbour by
    // neighbour. Without the flip the derivative would have the wrong sign.
    op.FlipAxes();
    // Turns a difference per voxel into one per physical unit. With spacing 2 the coefficients are
    // -0.25, 0 and 0.25, so the values 10, 14 and 18 give a slope of 2.
    op.ScaleCoefficients(1.0 / spacing);

    const auto & size = image->GetBufferedRegion().GetSize();
    // Distance in the buffer between neighbours along axis d: 1 for the first axis, 65536 for the
    // third in slices of 256 x 256.
    long         step = 1;
    for (unsigned int k = 0; k < d; ++k)
    {
      step *= static_cast<long>(size[k]);
    }
    m_Stride = step;
    m_Length = static_cast<long>(size[d]);
    const unsigned int terms = op.Size();
    m_Coefficient.resize(terms);
    m_Along.resize(terms);
    for (unsigned int k = 0; k < terms; ++k)
    {
      m_Coefficient[k] = op[k];
      m_Along[k] = op.GetOffset(k)[d];
    }
    // The operator of a first derivative has three terms, at -1, 0 and +1.
    m_Central = terms == 3 && m_Along[0] == -1 && m_Along[1] == 0 && m_Along[2] == 1;
    // Copies of the three terms for the short path in At, which reads them only when m_Central is
    // set; the zeros merely give them a defined value otherwise.
    m_C0 = m_Central ? m_Coefficient[0] : 0.0;
    m_C1 = m_Central ? m_Coefficient[1] : 0.0;
    m_C2 = m_Central ? m_Coefficient[2] : 0.0;
  }

  // The derivative at buffer offset i, whose index along the axis is j.
  template <class TPixel>
  float
  At(const TPixel * values, itk::SizeValueType i, long j) const
  {
    double sum = 0.0;
    // Both neighbours must exist for the short path, so an axis of one or two voxels takes the
    // clamped path throughout.
    if (m_Central && j > 0 && j + 1 < m_Length)
    {
      // Away from the edges: the three terms in the same order, unclamped.
      const TPixel * v = values + i;
      sum += static_cast<double>(m_C0 * static_cast<double>(v[-m_Stride]));
      sum += static_cast<double>(m_C1 * static_cast<double>(v[0]));
      sum += static_cast<double>(m_C2 * static_cast<double>(v[m_Stride]));
    }
    else
    {
      for (std::size_t k = 0; k < m_Coefficient.size(); ++k)
      {
        // At j = 0 the neighbour at -1 becomes voxel 0, so the result is half of the one-sided
        // difference v[1] - v[0], divided by the spacing. On an axis of length 1 the three terms
        // read the same voxel and cancel to 0.
        const long n = std::min(std::max(j + m_Along[k], 0L), m_Length - 1);
        sum += static_cast<double>(m_Coefficient[k] *
                                   static_cast<double>(values[static_cast<long>(i) + (n - j) * m_Stride]));
      }
    }
    return static_cast<float>(sum);
  }

private:
  std::vector<double> m_Coefficient;
  std::vector<long>   m_Along;
  bool                m_Central;
  double              m_C0, m_C1, m_C2;
  long                m_Stride;
  long                m_Length;
};

// Calls f(i, index) for every voxel of the image's buffer with its index
// relative to the buffer's start, counted up voxel by voxel; the outermost
// slices are shared out among the worker threads.
template <class TImage, class TFunction>
void
ForEachIndex(const TImage * image, TFunction f)
{
  constexpr unsigned int D = TImage::ImageDimension;
  const auto &           size = image->GetBufferedRegion().GetSize();
  ForEachSlice(image, [&](itk::SizeValueType begin, itk::SizeValueType end) {
    long               index[D];
    // Splits the offset into indices by repeated division, fastest axis first. For a size of 256 x
    // 256 x 100, offset 65536 gives (0, 0, 1).
    itk::SizeValueType rest = begin;
    for (unsigned int k = 0; k < D; ++k)
    {
      index[k] = static_cast<long>(rest % size[k]);
      rest /= size[k];
    }
    for (itk::SizeValueType i = begin; i < end; ++i)
    {
      // The callback gets a pointer to const, since the counting below continues from this same
      // array. The array belongs to the run and changes after the call, so the pointer must not be
      // kept.
      f(i, static_cast<const long *>(index));
      for (unsigned int k = 0; k < D; ++k)
      {
        if (++index[k] < static_cast<long>(size[k]))
        {
          break;
        }
        index[k] = 0;
      }
    }
  });
}

// The first derivative along axis d of every voxel i into out[i].
template <class TImage>
void
FirstDerivative(const TImage * image, unsigned int d, float * out)
{
  const AxisDerivative<TImage> derivative(image, d);
  const auto *                 values = image->GetBufferPointer();
  ForEachIndex(image, [&](itk::SizeValueType i, const long * index) { out[i] = derivative.At(values, i, index[d]); });
}
} // namespace SimpleGreedyFluidRegistrationDetail

// With the flag off, Update returns at once and GetDisplacementField gives a null pointer until
// images have been set.
template <class TPixel, unsigned int Dimension>
SimpleGreedyFluidRegistration<TPixel, Dimension>::SimpleGreedyFluidRegistration()
  : m_Iterations(10)
  , m_MaxStep(0.5)
  , m_KernelWidth(1.0)
  , m_KernelRadius(3)
  , m_Delta(0.0)
  , m_Modified(false)
{}

template <class TPixel, unsigned int Dimension>
void
SimpleGreedyFluidRegistration<TPixel, Dimension>::SetFixedImages(DynArray<ImagePointer> images)
{
  m_FixedImages = images;
  m_Modified = true;
}

template <class TPixel, unsigned int Dimension>
void
SimpleGreedyFluidRegistration<TPixel, Dimension>::SetMovingImages(DynArray<ImagePointer> images)
{
  m_MovingImages = images;
  m_Modified = true;
}

template <class TPixel, unsigned int Dimension>
void
SimpleGreedyFluidRegistration<TPixel, Dimension>::SetInitialDisplacementField(VectorImageType * field)
{
  // Does not raise the flag: a field set after a run takes effect only once images are set again.
  // The pointer is kept, and the field's contents are read during Update.
  m_InitialDisplacementField = field;
}

template <class TPixel, unsigned int Dimension>
typename SimpleGreedyFluidRegistration<TPixel, Dimension>::VectorImagePointer
SimpleGreedyFluidRegistration<TPixel, Dimension>::GetDisplacementField()
{
  if (m_Modified)
  {
    this->Update();
  }
  return m_DisplacementField;
}

template <class TPixel, unsigned int Dimension>
void
SimpleGreedyFluidRegistration<TPixel, Dimension>::Update()
{
  // The flag follows the image setters alone. Changing the iterations, step or kernel after a run
  // does not start another one by itself.
  if (!m_Modified)
  {
    return;
  }
  const unsigned int channels = m_FixedImages.GetSize();
  if (channels != m_MovingImages.GetSize())
  {
    muITKExceptionMacro(<< "Number of channels must match");
  }
  if (channels == 0)
  {
    muITKExceptionMacro(<< "At least one fixed and one moving image are needed");
  }

  // The force is formed voxel by voxel on whole buffers, so every image
  // must hold exactly the fixed grid.
  if (m_FixedImages[0].IsNull())
  {
    muITKExceptionMacro(<< "Fixed image 0 is not set");
  }
  const typename ImageType::RegionType region = m_FixedImages[0]->GetLargestPossibleRegion();
  for (unsigned int c = 0; c < channels; ++c)
  {
    for (const ImageType * image : { m_FixedImages[c].GetPointer(), m_MovingImages[c].GetPointer() })
    {
      if (!image)
      {
        muITKExceptionMacro(<< "Image of channel " << c << " is not set");
      }
      // Both regions are compared because the loops run over buffers: offset i has to mean the
      // same voxel in each image, which a partly buffered image would break.
      if (image->GetLargestPossibleRegion() != region || image->GetBufferedRegion() != region)
      {
        muITKExceptionMacro(<< "Image of channel " << c << " does not lie on the grid of fixed image 0");
      }
    }
  }
  if (m_InitialDisplacementField.IsNotNull() && (m_InitialDisplacementField->GetLargestPossibleRegion() != region ||
                                                 m_InitialDisplacementField->GetBufferedRegion() != region))
  {
    muITKExceptionMacro(<< "Initial displacement field does not lie on the grid of fixed image 0");
  }

  // With a starting field the moving images are warped right away, so the
  // copies are only needed without one.
  m_WarpedImages.Clear();
  for (unsigned int c = 0; c < channels && m_InitialDisplacementField.IsNull(); ++c)
  {
    using DuplicatorType = itk::ImageDuplicator<ImageType>;
    auto duplicator = DuplicatorType::New();
    // Copies are taken because entries of m_WarpedImages may later be written over in place, while
    // the moving images must stay unwarped as the source of each later warp. With zero iterations
    // these copies are also the result.
    duplicator->SetInputImage(m_MovingImages[c]);
    duplicator->Update();
    m_WarpedImages.Append(duplicator->GetOutput());
  }

  const ImageType * fixed = m_FixedImages[0];
  // The buffer is allocated without initial values, so each caller has to fill the field
  // completely before it is read.
  auto              makeField = [&]() {
    VectorImagePointer field = VectorImageType::New();
    field->SetOrigin(fixed->GetOrigin());
    field->SetSpacing(fixed->GetSpacing());
    field->SetDirection(fixed->GetDirection());
    field->SetRegions(region);
    field->Allocate();
    return field;
  };

  // The mapping starts as the identity, h(x) = x, which goes with a displacement of zero.
  m_HField = makeField();
  VectorType * h = m_HField->GetBufferPointer();
  SimpleGreedyFluidRegistrationDetail::ForEachPhysicalPoint(
    m_HField.GetPointer(), [h](itk::SizeValueType i, const VectorType & point) { h[i] = point; });

  m_DisplacementField = makeField();
  if (m_InitialDisplacementField.IsNull())
  {
    VectorType zero;
    zero.Fill(0.0f);
    m_DisplacementField->FillBuffer(zero);
  }
  else
  {
    const VectorType * initial = m_InitialDisplacementField->GetBufferPointer();
    VectorType *       displacement = m_DisplacementField->GetBufferPointer();
    SimpleGreedyFluidRegistrationDetail::ForEachSlice(
      m_HField.GetPointer(), [=](itk::SizeValueType begin, itk::SizeValueType end) {
        for (itk::SizeValueType i = begin; i < end; ++i)
        {
          // Copying the field and adding it to h in the same pass keeps h(x) - x equal to the
          // displacement from the start.
          displacement[i] = initial[i];
          h[i] += initial[i];
        }
      });
    // The first force is formed from the warped images, so they must already reflect the starting
    // field.
    this->WarpMovingImages();
  }

  // Zero stands for "not chosen yet"; the reset gives each run a scale of its own.
  m_Delta = 0.0;
  for (unsigned int i = 0; i < m_Iterations; ++i)
  {
    this->Step();
  }
  m_SpareField = nullptr;
  m_Blur = nullptr;
  // Cleared only at the end, so that after an exception the next call starts the registration
  // again from the beginning.
  m_Modified = false;
}

// Expects the mapping, the displacement and the warped images to agree and leaves them so. The
// early returns come before any of the three is touched, so a step without a usable force changes
// nothing in them.
template <class TPixel, unsigned int Dimension>
void
SimpleGreedyFluidRegistration<TPixel, Dimension>::Step()
{
  const ImageType * fixed0 = m_FixedImages[0];
  const auto        region = fixed0->GetLargestPossibleRegion();
  const auto        spacing = fixed0->GetSpacing();
  // Step length and blur width are both measured in the smallest spacing, so on voxels of 1 x 1 x
  // 3 they follow the 1.
  double            smin = spacing[0];
  for (unsigned int d = 1; d < Dimension; ++d)
  {
    smin = std::min(smin, spacing[d]);
  }
  const itk::SizeValueType n = region.GetNumberOfPixels();
  if (n == 0)
  {
    return;
  }

  // Sum-of-squared-differences force, accumulated over the channels; the
  // first channel's terms are added to zero.
  VectorImagePointer force = m_SpareField;
  // The spare buffer is taken out of the member, so that a single owner remains while it is
  // refilled; at the end of the step the buffer of the previous mapping can take its place.
  m_SpareField = nullptr;
  if (force.IsNull() || force->GetLargestPossibleRegion() != region || force->GetBufferedRegion() != region)
  {
    force = VectorImageType::New();
    force->SetRegions(region);
    force->Allocate();
  }
  // A newly allocated field has default origin, spacing and axes; this gives it the geometry of
  // the mapping before the blur takes it as input.
  force->CopyInformation(m_HField);
  VectorType * f = force->GetBufferPointer();
  for (unsigned int c = 0; c < m_FixedImages.GetSize(); ++c)
  {
    using Derivative = SimpleGreedyFluidRegistrationDetail::AxisDerivative<ImageType>;
    const ImageType * warped = m_WarpedImages[c].GetPointer();
    const Derivative  derivatives[3] = { Derivative(warped, 0), Derivative(warped, 1), Derivative(warped, 2) };
    const TPixel *    fixedValues = m_FixedImages[c]->GetBufferPointer();
    const TPixel *    warpedValues = warped->GetBufferPointer();
    const bool        first = c == 0;
    SimpleGreedyFluidRegistrationDetail::ForEachIndex(warped, [&](itk::SizeValueType i, const long * index) {
      // A positive difference moves the sampling point up the gradient, towards brighter values.
      // With 120 fixed, 100 warped and a slope of 2 the term is 40. Converting to double first
      // keeps unsigned pixel types from wrapping around below zero.
      const double difference = static_cast<double>(fixedValues[i]) - static_cast<double>(warpedValues[i]);
      for (unsigned int d = 0; d < Dimension; ++d)
      {
        const float term = static_cast<float>(difference * derivatives[d].At(warpedValues, i, index[d]));
        // A recycled buffer still holds old vectors, so the first channel has to overwrite instead
        // of add; this saves a separate pass to clear it.
        f[i][d] = (first ? 0.0f : f[i][d]) + term;
      }
    });
  }

  // The first iteration fixes the scale for the run. A force that vanishes
  // everywhere leaves the scale unset and the mapping as it is.
  if (m_Delta == 0.0)
  {
    // The largest of the slices' largest norms: a maximum does not depend
    // on the order in which the parts are taken.
    const itk::SizeValueType slices = region.GetSize(Dimension - 1);
    // One entry per slice lets each worker store its result without a lock. The division below is
    // defined because an empty region has already returned.
    std::vector<double>      sliceLargest(slices, 0.0);
    const itk::SizeValueType sliceSize = n / slices;
    SimpleGreedyFluidRegistrationDetail::ForEachSlice(
      force.GetPointer(), [&sliceLargest, f, sliceSize](itk::SizeValueType begin, itk::SizeValueType end) {
        double largest = 0.0;
        for (itk::SizeValueType i = begin; i < end; ++i)
        {
          // With the arguments in this order, a NaN norm compares false and is passed over, so it
          // cannot become the maximum.
          largest = std::max(largest, static_cast<double>(f[i].GetNorm()));
        }
        sliceLargest[begin / sliceSize] = largest;
      });
    double largest = 0.0;
    for (const double l : sliceLargest)
    {
      largest = std::max(largest, l);
    }
    if (largest > 0.0 && std::isfinite(largest))
    {
      // With a MaxStep of 0.5, smallest spacing 1 and a largest norm of 40 the scale is 0.0125,
      // and the longest vector becomes 0.5. The limit holds before the blur and in this iteration
      // only: later steps keep the scale, so their length follows the size of the force.
      m_Delta = m_MaxStep * smin / largest;
    }
  }
  // Also catches a scale of zero from a MaxStep of zero and one that overflowed on a tiny force.
  // Resetting it keeps an infinite scale from being taken as already chosen in the next iteration.
  if (m_Delta == 0.0 || !std::isfinite(m_Delta))
  {
    m_Delta = 0.0;
    return;
  }
  const float scale = static_cast<float>(m_Delta);
  SimpleGreedyFluidRegistrationDetail::ForEachSlice(
    force.GetPointer(), [f, scale](itk::SizeValueType begin, itk::SizeValueType end) {
      for (itk::SizeValueType i = begin; i < end; ++i)
      {
        f[i] *= scale;
      }
    });

  // The blur stays from one iteration to the next, and with it its output
  // buffer.
  if (m_Blur.IsNull())
  {
    m_Blur = BlurType::New();
  }
  typename BlurType::RadiusType radius;
  radius.Fill(m_KernelRadius);
  m_Blur->SetInput(force);
  m_Blur->SetRadius(radius);
  // The width counts smallest spacings: width 1 at spacing 0.8 gives a variance of 0.64. The
  // radius set above is the same number on each axis, so a larger width may need a larger radius,
  // or the kernel is cut off early.
  const double sigma = m_KernelWidth * smin;
  m_Blur->SetVariance(sigma * sigma);
  // The force was written through a raw pointer, which ITK's time stamps do not notice. Without
  // this call the update could take its old output as still valid.
  m_Blur->Modified();
  m_Blur->Update();
  // The blur owns this field, so the pointer may be used only until the blur runs again or is
  // released.
  const VectorImageType * velocity = m_Blur->GetOutput();

  // h_new(x) = h(x + v(x)), into the force's buffer, which is free now; the
  // previous mapping's buffer takes the next iteration's force.
  const VectorImagePointer previous = m_HField;
  // If the velocity shares the mapping's grid, one pass does both the composition and the
  // continuation. The mapping cannot be written over while it is being read, so the result goes
  // into the force's buffer. Two buffers thus take turns: the old mapping holds the next force,
  // and that force the mapping after it. The blur still refers to the force as its input, but its
  // output is already finished.
  if (DisplacementWarpDetail::FieldOnGrid(previous.GetPointer(), velocity, previous->GetOrigin(),
                                          previous->GetSpacing(), previous->GetDirection()))
  {
    m_HField = this->ComposeContinuingPastTheGrid(previous, velocity, force);
    m_SpareField = previous;
  }
  else
  {
    m_HField = WarpByDisplacement<VectorImageType, VectorImageType>(previous, velocity, previous->GetOrigin(),
                                                                    previous->GetSpacing(), previous->GetDirection());
    // Here the warp has already padded with zeros, so the affected voxels are put right
    // afterwards. No buffer is set aside in this branch, and the next step allocates a new one.
    this->ContinuePastTheGrid(previous, velocity, m_HField);
  }
  force = nullptr;

  const VectorType * h = m_HField->GetBufferPointer();
  VectorType *       displacement = m_DisplacementField->GetBufferPointer();
  // Brings the displacement back in line with the new mapping; the warp of the moving images below
  // reads the displacement, so this has to come first.
  SimpleGreedyFluidRegistrationDetail::ForEachPhysicalPoint(
    m_HField.GetPointer(),
    [h, displacement](itk::SizeValueType i, const VectorType & point) { displacement[i] = h[i] - point; });

  this->WarpMovingImages();
}

template <class TPixel, unsigned int Dimension>
typename SimpleGreedyFluidRegistration<TPixel, Dimension>::VectorImagePointer
SimpleGreedyFluidRegistration<TPixel, Dimension>::ComposeContinuingPastTheGrid(const VectorImageType * previous,
                                                                              const VectorImageType * velocity,
                                                                              VectorImageType *       reuse)
{
  using InterpolatorType = itk::VectorLinearInterpolateImageFunction<VectorImageType, double>;
  using PointType = typename VectorImageType::PointType;
  using ContinuousIndexType = typename InterpolatorType::ContinuousIndexType;
  auto interpolator = InterpolatorType::New();
  interpolator->SetInputImage(previous);
  const InterpolatorType * interpolate = interpolator.GetPointer();

  const auto & region = previous->GetBufferedRegion();
  double       lower[Dimension], upper[Dimension];
  for (unsigned int d = 0; d < Dimension; ++d)
  {
    // These are the indices of the first and last voxel centres: an axis of 100 voxels from index
    // 0 gives 0 and 99, although the buffer reaches half a voxel further on both sides.
    lower[d] = static_cast<double>(region.GetIndex(d));
    upper[d] = lower[d] + static_cast<double>(region.GetSize(d)) - 1.0;
  }
  // The warp hands over exactly the voxels whose point x + v(x) lies
  // outside the buffer, with that point and its continuous index.
  const auto outside = [&](const typename VectorImageType::IndexType &, const PointType & point,
                           const ContinuousIndexType & continuous) {
    ContinuousIndexType nearest = continuous;
    for (unsigned int d = 0; d < Dimension; ++d)
    {
      // The negated comparisons also catch NaN, which ends up at the lower bound instead of
      // reaching the interpolator as an index.
      if (!(nearest[d] >= lower[d]))
      {
        nearest[d] = lower[d];
      }
      else if (!(nearest[d] <= upper[d]))
      {
        nearest[d] = upper[d];
      }
    }
    // Naming the class in the call skips the virtual dispatch for each voxel. The interpolator is
    // shared by the calls and only read here.
    const typename InterpolatorType::OutputType h = interpolate->InterpolatorType::EvaluateAtContinuousIndex(nearest);
    PointType                                   q;
    previous->TransformContinuousIndexToPhysicalPoint(nearest, q);
    VectorType value;
    for (unsigned int d = 0; d < Dimension; ++d)
    {
      // The displacement at the nearest grid point is carried on. On a one-dimensional grid from 0
      // to 99 with spacing 1, a point at 101.2 has q = 99; if h there is 99.4, the result is 101.2
      // + 0.4 = 101.6.
      value[d] = static_cast<float>(point[d] + (h[d] - q[d]));
    }
    return value;
  };
  return WarpByDisplacement<VectorImageType, VectorImageType>(previous, velocity, previous->GetOrigin(),
                                                              previous->GetSpacing(), previous->GetDirection(), outside,
                                                              reuse);
}

template <class TPixel, unsigned int Dimension>
void
SimpleGreedyFluidRegistration<TPixel, Dimension>::ContinuePastTheGrid(const VectorImageType * previous,
                                                                     const VectorImageType * velocity,
                                                                     VectorImageType *       composed)
{
  using InterpolatorType = itk::VectorLinearInterpolateImageFunction<VectorImageType, double>;
  using PointType = typename VectorImageType::PointType;
  using ContinuousIndexType = typename InterpolatorType::ContinuousIndexType;
  auto interpolator = InterpolatorType::New();
  interpolator->SetInputImage(previous);

  const auto & region = previous->GetBufferedRegion();
  double       lower[Dimension], upper[Dimension];
  for (unsigned int d = 0; d < Dimension; ++d)
  {
    lower[d] = static_cast<double>(region.GetIndex(d));
    upper[d] = lower[d] + static_cast<double>(region.GetSize(d)) - 1.0;
  }
  // Physical vector to index vector, for a quick test of the voxels that
  // stay well inside; the others take the warp filter's own test.
  const auto & inverseDirection = previous->GetInverseDirection();
  const auto & spacing = previous->GetSpacing();
  double       toIndex[Dimension][Dimension];
  for (unsigned int r = 0; r < Dimension; ++r)
  {
    for (unsigned int k = 0; k < Dimension; ++k)
    {
      // Undoes the axes first and then divides by the spacing of the index axis: along an aligned
      // axis with spacing 2, a step of 1 is half a voxel.
      toIndex[r][k] = inverseDirection[r][k] / spacing[r];
    }
  }
  // Slightly less than the half voxel by which the buffer extends past the outer centres. Points
  // this close to the border go on to the exact test, so a rounding difference in the quick one
  // cannot pass over a voxel that the warp padded with zero.
  const double margin = 0.5 - 1e-6;

  // Every voxel on its own, so the parts may run in any order and on any
  // number of threads with the same result.
  const VectorType * steps = velocity->GetBufferPointer();
  VectorType *       values = composed->GetBufferPointer();
  const auto &       composedRegion = composed->GetBufferedRegion();
  const auto         fix = [&](itk::SizeValueType begin, itk::SizeValueType end) {
    // Index of voxel i, counted up voxel by voxel from the slice's first.
    typename VectorImageType::IndexType index = composedRegion.GetIndex();
    itk::SizeValueType                  rest = begin;
    for (unsigned int d = 0; d < Dimension; ++d)
    {
      index[d] += static_cast<itk::IndexValueType>(rest % composedRegion.GetSize(d));
      rest /= composedRegion.GetSize(d);
    }
    for (itk::SizeValueType i = begin; i < end; ++i)
    {
      // The index moves on at the top of the loop because the continue statements below would skip
      // an increment at its end.
      if (i > begin)
      {
        for (unsigned int d = 0; d < Dimension; ++d)
        {
          if (++index[d] < composedRegion.GetIndex(d) + static_cast<itk::IndexValueType>(composedRegion.GetSize(d)))
          {
            break;
          }
          index[d] = composedRegion.GetIndex(d);
        }
      }
      const VectorType step = steps[i];
      bool             inside = true;
      for (unsigned int r = 0; r < Dimension && inside; ++r)
      {
        double c = static_cast<double>(index[r]);
        for (unsigned int k = 0; k < Dimension; ++k)
        {
          c += toIndex[r][k] * step[k];
        }
        // The position in index units, voxel plus step, has to pass on each axis. For bounds 0 and
        // 99, a value of 99.3 passes and 99.6 does not; a NaN fails as well and goes on to the
        // exact test.
        inside = c > lower[r] - margin && c < upper[r] + margin;
      }
      if (inside)
      {
        continue;
      }
      PointType point;
      composed->TransformIndexToPhysicalPoint(index, point);
      for (unsigned int d = 0; d < Dimension; ++d)
      {
        point[d] += step[d];
      }
      // Points inside the buffer were interpolated properly by the warp and keep their value.
      if (interpolator->IsInsideBuffer(point))
      {
        continue;
      }
      ContinuousIndexType nearest;
      // The return value only tells whether the point is inside, which is known by now; the
      // continuous index is filled in either way.
      previous->TransformPhysicalPointToContinuousIndex(point, nearest);
      for (unsigned int d = 0; d < Dimension; ++d)
      {
        if (!(nearest[d] >= lower[d]))
        {
          nearest[d] = lower[d];
        }
        else if (!(nearest[d] <= upper[d]))
        {
          nearest[d] = upper[d];
        }
      }
      const typename InterpolatorType::OutputType h = interpolator->EvaluateAtContinuousIndex(nearest);
      PointType                                   q;
      previous->TransformContinuousIndexToPhysicalPoint(nearest, q);
      VectorType value;
      for (unsigned int d = 0; d < Dimension; ++d)
      {
        // The same formula as in ComposeContinuingPastTheGrid. The two have to stay alike, or the
        // result would depend on which branch Step takes.
        value[d] = static_cast<float>(point[d] + (h[d] - q[d]));
      }
      values[i] = value;
    }
  };
  SimpleGreedyFluidRegistrationDetail::ForEachSlice(composed, fix);
}

template <class TPixel, unsigned int Dimension>
void
SimpleGreedyFluidRegistration<TPixel, Dimension>::WarpMovingImages()
{
  // A warped image that nobody else holds is written over in place.
  DynArray<ImagePointer> previous = m_WarpedImages;
  m_WarpedImages.Clear();
  for (unsigned int c = 0; c < m_MovingImages.GetSize(); ++c)
  {
    ImagePointer reuse;
    if (c < previous.GetSize())
    {
      reuse = previous[c];
      previous[c] = nullptr;
      // The member array was cleared and the local entry set to null, so a count of 1 means that
      // this pointer is the last owner. A caller still holding an image from GetWarpedImages
      // raises the count, and its image is left untouched.
      if (reuse.IsNotNull() && reuse->GetReferenceCount() != 1)
      {
        reuse = nullptr;
      }
    }
    // The source is the original moving image with the total displacement, not the last warped
    // image, so interpolation smooths the data once and not again in each iteration. On the first
    // call with a starting field there are no earlier images, and reuse is null.
    m_WarpedImages.Append(WarpByDisplacement<ImageType, VectorImageType>(
      m_MovingImages[c], m_DisplacementField, m_HField->GetOrigin(), m_HField->GetSpacing(), m_HField->GetDirection(),
      DisplacementWarpDetail::ZeroOutside<ImageType>(), reuse.GetPointer()));
  }
}

#endif
