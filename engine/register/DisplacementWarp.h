#ifndef DisplacementWarp_h
#define DisplacementWarp_h

#include "itkContinuousIndex.h"
#include "itkImage.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkVectorLinearInterpolateImageFunction.h"
#include "itkWarpImageFilter.h"
#include "itkWarpVectorImageFilter.h"

#include <type_traits>

// Warps an image by a displacement field with linear interpolation, giving
// exactly what itk::WarpImageFilter (scalar pixels) or
// itk::WarpVectorImageFilter (vector pixels) give with their default linear
// interpolators and zero padding, on the output grid given by origin,
// spacing and direction and the field's region. Where the field lies on
// that grid with its whole region buffered, every voxel takes the same
// operations as in the filters, but the interpolator is called without
// virtual dispatch and the outermost slices are shared out among the worker
// threads; otherwise the filter itself runs.
template <class TImage, class TField>
typename TImage::Pointer
WarpByDisplacement(const TImage * image, const TField * field, const typename TImage::PointType & origin,
                   const typename TImage::SpacingType & spacing, const typename TImage::DirectionType & direction)
{
  constexpr unsigned int D = TImage::ImageDimension;
  using PixelType = typename TImage::PixelType;
  constexpr bool IsVector = !std::is_arithmetic<PixelType>::value;
  using InterpolatorType =
    typename std::conditional<IsVector, itk::VectorLinearInterpolateImageFunction<TImage, double>,
                              itk::LinearInterpolateImageFunction<TImage, double>>::type;
  using FilterType = typename std::conditional<IsVector, itk::WarpVectorImageFilter<TImage, TImage, TField>,
                                               itk::WarpImageFilter<TImage, TImage, TField>>::type;

  const auto & region = field->GetLargestPossibleRegion();
  const bool   onGrid = field->GetBufferedRegion() == region && field->GetOrigin() == origin &&
                      field->GetSpacing() == spacing && field->GetDirection() == direction &&
                      image->GetBufferedRegion().GetNumberOfPixels() > 0;
  if (!onGrid)
  {
    auto warp = FilterType::New();
    warp->SetInput(image);
    warp->SetDisplacementField(field);
    warp->SetOutputOrigin(origin);
    warp->SetOutputSpacing(spacing);
    warp->SetOutputDirection(direction);
    warp->Update();
    typename TImage::Pointer output = warp->GetOutput();
    output->DisconnectPipeline();
    return output;
  }

  typename TImage::Pointer output = TImage::New();
  output->SetOrigin(origin);
  output->SetSpacing(spacing);
  output->SetDirection(direction);
  output->SetRegions(region);
  output->Allocate();

  auto interpolator = InterpolatorType::New();
  interpolator->SetInputImage(image);
  const InterpolatorType * interpolate = interpolator.GetPointer();

  PixelType padding;
  if constexpr (IsVector)
  {
    padding.Fill(0);
  }
  else
  {
    padding = PixelType{};
  }

  const auto &             size = region.GetSize();
  itk::SizeValueType       sliceSize = 1;
  for (unsigned int d = 0; d + 1 < D; ++d)
  {
    sliceSize *= size[d];
  }
  const auto *        displacements = field->GetBufferPointer();
  PixelType *         out = output->GetBufferPointer();
  const TImage *      grid = output.GetPointer();
  const auto          start = region.GetIndex();
  itk::MultiThreaderBase::New()->ParallelizeArray(
    0,
    size[D - 1],
    [&](itk::SizeValueType z) {
      typename TImage::IndexType index = start;
      index[D - 1] += static_cast<itk::IndexValueType>(z);
      typename TImage::PointType                    point;
      typename InterpolatorType::ContinuousIndexType continuous;
      const itk::SizeValueType                      begin = z * sliceSize;
      for (itk::SizeValueType i = begin; i < begin + sliceSize; ++i)
      {
        grid->TransformIndexToPhysicalPoint(index, point);
        const auto displacement = displacements[i];
        for (unsigned int j = 0; j < D; ++j)
        {
          point[j] += displacement[j];
        }
        image->TransformPhysicalPointToContinuousIndex(point, continuous);
        if (interpolate->InterpolatorType::IsInsideBuffer(continuous))
        {
          const auto value = interpolate->InterpolatorType::EvaluateAtContinuousIndex(continuous);
          if constexpr (IsVector)
          {
            PixelType v;
            for (unsigned int k = 0; k < PixelType::Dimension; ++k)
            {
              v[k] = static_cast<typename PixelType::ValueType>(value[k]);
            }
            out[i] = v;
          }
          else
          {
            out[i] = static_cast<PixelType>(value);
          }
        }
        else
        {
          out[i] = padding;
        }
        for (unsigned int d = 0; d + 1 < D; ++d)
        {
          if (++index[d] < start[d] + static_cast<itk::IndexValueType>(size[d]))
          {
            break;
          }
          index[d] = start[d];
        }
      }
    },
    nullptr);
  return output;
}

#endif
