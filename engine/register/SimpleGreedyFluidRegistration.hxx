#ifndef SimpleGreedyFluidRegistration_hxx
#define SimpleGreedyFluidRegistration_hxx

#include "VectorBlurImageFilter.h"
#include "muITKExceptionMacro.h"

#include "itkDerivativeImageFilter.h"
#include "itkImageDuplicator.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"
#include "itkVectorLinearInterpolateImageFunction.h"
#include "itkWarpImageFilter.h"
#include "itkWarpVectorImageFilter.h"

#include <algorithm>
#include <cmath>

namespace SimpleGreedyFluidRegistrationDetail
{
// Calls f(offset, point) for every voxel of the image's buffer in memory
// order, with the voxel's physical point rounded to float.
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
      m[r][c] = direction[r][c] * spacing[c];
    }
  }
  const itk::SizeValueType n = region.GetNumberOfPixels();
  long                     index[D];
  for (unsigned int d = 0; d < D; ++d)
  {
    index[d] = region.GetIndex(d);
  }
  itk::Vector<float, D> point;
  for (itk::SizeValueType i = 0; i < n; ++i)
  {
    for (unsigned int r = 0; r < D; ++r)
    {
      double p = origin[r];
      for (unsigned int c = 0; c < D; ++c)
      {
        p += m[r][c] * index[c];
      }
      point[r] = static_cast<float>(p);
    }
    f(i, point);
    for (unsigned int d = 0; d < D; ++d)
    {
      if (++index[d] < region.GetIndex(d) + static_cast<long>(region.GetSize(d)))
      {
        break;
      }
      index[d] = region.GetIndex(d);
    }
  }
}
} // namespace SimpleGreedyFluidRegistrationDetail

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

  m_WarpedImages.Clear();
  for (unsigned int c = 0; c < channels; ++c)
  {
    using DuplicatorType = itk::ImageDuplicator<ImageType>;
    auto duplicator = DuplicatorType::New();
    duplicator->SetInputImage(m_MovingImages[c]);
    duplicator->Update();
    m_WarpedImages.Append(duplicator->GetOutput());
  }

  const ImageType * fixed = m_FixedImages[0];
  auto              makeField = [&]() {
    VectorImagePointer field = VectorImageType::New();
    field->SetOrigin(fixed->GetOrigin());
    field->SetSpacing(fixed->GetSpacing());
    field->SetDirection(fixed->GetDirection());
    field->SetRegions(region);
    field->Allocate();
    return field;
  };

  m_HField = makeField();
  VectorType * h = m_HField->GetBufferPointer();
  SimpleGreedyFluidRegistrationDetail::ForEachPhysicalPoint(
    m_HField.GetPointer(), [h](itk::SizeValueType i, const VectorType & point) { h[i] = point; });

  m_DisplacementField = makeField();
  VectorType zero;
  zero.Fill(0.0f);
  m_DisplacementField->FillBuffer(zero);

  if (m_InitialDisplacementField.IsNotNull())
  {
    const VectorType *       initial = m_InitialDisplacementField->GetBufferPointer();
    VectorType *             displacement = m_DisplacementField->GetBufferPointer();
    const itk::SizeValueType n = region.GetNumberOfPixels();
    for (itk::SizeValueType i = 0; i < n; ++i)
    {
      displacement[i] = initial[i];
      h[i] += initial[i];
    }
    this->WarpMovingImages();
  }

  m_Delta = 0.0;
  for (unsigned int i = 0; i < m_Iterations; ++i)
  {
    this->Step();
  }
  m_Modified = false;
}

template <class TPixel, unsigned int Dimension>
void
SimpleGreedyFluidRegistration<TPixel, Dimension>::Step()
{
  using RealImageType = itk::Image<float, Dimension>;

  const ImageType * fixed0 = m_FixedImages[0];
  const auto        region = fixed0->GetLargestPossibleRegion();
  const auto        spacing = fixed0->GetSpacing();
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

  // Sum-of-squared-differences force, accumulated over the channels.
  VectorImagePointer force = VectorImageType::New();
  force->CopyInformation(m_HField);
  force->SetRegions(region);
  force->Allocate();
  VectorType zero;
  zero.Fill(0.0f);
  force->FillBuffer(zero);
  VectorType * f = force->GetBufferPointer();

  for (unsigned int c = 0; c < m_FixedImages.GetSize(); ++c)
  {
    const TPixel * fixedValues = m_FixedImages[c]->GetBufferPointer();
    const TPixel * warpedValues = m_WarpedImages[c]->GetBufferPointer();
    for (unsigned int d = 0; d < Dimension; ++d)
    {
      using DerivativeType = itk::DerivativeImageFilter<ImageType, RealImageType>;
      auto derivative = DerivativeType::New();
      derivative->SetInput(m_WarpedImages[c]);
      derivative->SetDirection(d);
      derivative->SetOrder(1);
      derivative->SetUseImageSpacingOn();
      derivative->Update();
      const float * gradient = derivative->GetOutput()->GetBufferPointer();
      for (itk::SizeValueType i = 0; i < n; ++i)
      {
        const double difference = static_cast<double>(fixedValues[i]) - static_cast<double>(warpedValues[i]);
        f[i][d] += static_cast<float>(difference * gradient[i]);
      }
    }
  }

  // The first iteration fixes the scale for the run. A force that vanishes
  // everywhere leaves the scale unset and the mapping as it is.
  if (m_Delta == 0.0)
  {
    double largest = 0.0;
    for (itk::SizeValueType i = 0; i < n; ++i)
    {
      largest = std::max(largest, static_cast<double>(f[i].GetNorm()));
    }
    if (largest > 0.0 && std::isfinite(largest))
    {
      m_Delta = m_MaxStep * smin / largest;
    }
  }
  if (m_Delta == 0.0 || !std::isfinite(m_Delta))
  {
    m_Delta = 0.0;
    return;
  }
  const float scale = static_cast<float>(m_Delta);
  for (itk::SizeValueType i = 0; i < n; ++i)
  {
    f[i] *= scale;
  }

  using BlurType = VectorBlurImageFilter<VectorImageType, VectorImageType>;
  auto                        blur = BlurType::New();
  typename BlurType::RadiusType radius;
  radius.Fill(m_KernelRadius);
  blur->SetInput(force);
  blur->SetRadius(radius);
  const double sigma = m_KernelWidth * smin;
  blur->SetVariance(sigma * sigma);
  blur->Update();
  VectorImagePointer velocity = blur->GetOutput();
  velocity->DisconnectPipeline();
  force = nullptr;

  // h_new(x) = h(x + v(x)).
  const VectorImagePointer previous = m_HField;
  using ComposeType = itk::WarpVectorImageFilter<VectorImageType, VectorImageType, VectorImageType>;
  auto compose = ComposeType::New();
  compose->SetInput(m_HField);
  compose->SetDisplacementField(velocity);
  compose->SetOutputOrigin(m_HField->GetOrigin());
  compose->SetOutputSpacing(m_HField->GetSpacing());
  compose->SetOutputDirection(m_HField->GetDirection());
  compose->Update();
  m_HField = compose->GetOutput();
  m_HField->DisconnectPipeline();
  this->ContinuePastTheGrid(previous, velocity, m_HField);

  const VectorType * h = m_HField->GetBufferPointer();
  VectorType *       displacement = m_DisplacementField->GetBufferPointer();
  SimpleGreedyFluidRegistrationDetail::ForEachPhysicalPoint(
    m_HField.GetPointer(),
    [h, displacement](itk::SizeValueType i, const VectorType & point) { displacement[i] = h[i] - point; });

  this->WarpMovingImages();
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
      toIndex[r][k] = inverseDirection[r][k] / spacing[r];
    }
  }
  const double margin = 0.5 - 1e-6;

  // Every voxel on its own, so the parts may run in any order and on any
  // number of threads with the same result.
  const auto fix = [&](const typename VectorImageType::RegionType & part) {
    itk::ImageRegionConstIterator<VectorImageType>     v(velocity, part);
    itk::ImageRegionIteratorWithIndex<VectorImageType> out(composed, part);
    for (; !out.IsAtEnd(); ++out, ++v)
    {
      const VectorType                          step = v.Get();
      const typename VectorImageType::IndexType index = out.GetIndex();
      bool                                      inside = true;
      for (unsigned int r = 0; r < Dimension && inside; ++r)
      {
        double c = static_cast<double>(index[r]);
        for (unsigned int k = 0; k < Dimension; ++k)
        {
          c += toIndex[r][k] * step[k];
        }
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
      if (interpolator->IsInsideBuffer(point))
      {
        continue;
      }
      ContinuousIndexType nearest;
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
        value[d] = static_cast<float>(point[d] + (h[d] - q[d]));
      }
      out.Set(value);
    }
  };
  itk::MultiThreaderBase::New()->template ParallelizeImageRegion<Dimension>(composed->GetBufferedRegion(), fix,
                                                                            nullptr);
}

template <class TPixel, unsigned int Dimension>
void
SimpleGreedyFluidRegistration<TPixel, Dimension>::WarpMovingImages()
{
  m_WarpedImages.Clear();
  for (unsigned int c = 0; c < m_MovingImages.GetSize(); ++c)
  {
    using WarpType = itk::WarpImageFilter<ImageType, ImageType, VectorImageType>;
    auto warp = WarpType::New();
    warp->SetInput(m_MovingImages[c]);
    warp->SetDisplacementField(m_DisplacementField);
    warp->SetOutputOrigin(m_HField->GetOrigin());
    warp->SetOutputSpacing(m_HField->GetSpacing());
    warp->SetOutputDirection(m_HField->GetDirection());
    warp->Update();
    ImagePointer warped = warp->GetOutput();
    warped->DisconnectPipeline();
    m_WarpedImages.Append(warped);
  }
}

#endif
