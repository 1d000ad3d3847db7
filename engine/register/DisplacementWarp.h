#ifndef DisplacementWarp_h
#define DisplacementWarp_h

#include "itkContinuousIndex.h"
#include "itkImage.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkVectorLinearInterpolateImageFunction.h"
#include "itkWarpImageFilter.h"
#include "itkWarpVectorImageFilter.h"

#include "itkMath.h"
#include "itkNumericTraits.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace DisplacementWarpDetail
{
// The buffer of a 3-D image as ITK's image functions see it: start and end
// index of the buffered region, the continuous bounds half a voxel beyond
// them, and the offset of one step along each axis.
struct BufferBounds
{
  itk::IndexValueType start[3];
  itk::IndexValueType end[3];
  double              startContinuous[3];
  double              endContinuous[3];
  itk::OffsetValueType stride[3];

  template <class TImage>
  explicit BufferBounds(const TImage * image)
  {
    const auto & region = image->GetBufferedRegion();
    const auto * table = image->GetOffsetTable();
    for (unsigned int j = 0; j < 3; ++j)
    {
      start[j] = region.GetIndex(j);
      end[j] = start[j] + static_cast<itk::IndexValueType>(region.GetSize(j)) - 1;
      startContinuous[j] = static_cast<double>(start[j] - 0.5);
      endContinuous[j] = static_cast<double>(end[j] + 0.5);
      stride[j] = table[j];
    }
  }

  // ImageFunction::IsInsideBuffer for a continuous index; NaN is outside.
  bool
  IsInside(const double * index) const
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      if (!(index[j] >= startContinuous[j] && index[j] < endContinuous[j]))
      {
        return false;
      }
    }
    return true;
  }

  itk::OffsetValueType
  Offset(const itk::IndexValueType * i) const
  {
    return (i[0] - start[0]) * stride[0] + (i[1] - start[1]) * stride[1] + (i[2] - start[2]) * stride[2];
  }
};

// itk::LinearInterpolateImageFunction<TImage, double>::EvaluateOptimized for
// three dimensions, branch by branch and operation by operation, on the raw
// buffer. The caller has checked that the index lies inside the buffer.
template <class TPixel>
inline double
LinearAt(const TPixel * values, const BufferBounds & b, const double * index)
{
  itk::IndexValueType basei[3];
  double              distance[3];
  for (unsigned int j = 0; j < 3; ++j)
  {
    basei[j] = itk::Math::Floor<itk::IndexValueType>(index[j]);
    if (basei[j] < b.start[j])
    {
      basei[j] = b.start[j];
    }
    distance[j] = index[j] - static_cast<double>(basei[j]);
  }
  const double distance0 = distance[0];
  const double distance1 = distance[1];
  const double distance2 = distance[2];
  if (distance0 > 0. && distance1 > 0. && distance2 > 0. && basei[0] < b.end[0] && basei[1] < b.end[1] &&
      basei[2] < b.end[2])
  {
    // All eight neighbours inside and no distance zero: the "xyz" branch
    // below without its edge tests, the same operations in the same order.
    const TPixel *             p = values + b.Offset(basei);
    const itk::OffsetValueType s0 = b.stride[0];
    const itk::OffsetValueType s1 = b.stride[1];
    const itk::OffsetValueType s2 = b.stride[2];
    const double               val000 = static_cast<double>(p[0]);
    const double               val100 = static_cast<double>(p[s0]);
    const double               val010 = static_cast<double>(p[s1]);
    const double               val110 = static_cast<double>(p[s0 + s1]);
    const double               val001 = static_cast<double>(p[s2]);
    const double               val101 = static_cast<double>(p[s0 + s2]);
    const double               val011 = static_cast<double>(p[s1 + s2]);
    const double               val111 = static_cast<double>(p[s0 + s1 + s2]);
    const double               valx00 = val000 + (val100 - val000) * distance0;
    const double               valx10 = val010 + (val110 - val010) * distance0;
    const double               valxx0 = valx00 + (valx10 - valx00) * distance1;
    const double               valx01 = val001 + (val101 - val001) * distance0;
    const double               valx11 = val011 + (val111 - val011) * distance0;
    const double               valxx1 = valx01 + (valx11 - valx01) * distance1;
    return valxx0 + (valxx1 - valxx0) * distance2;
  }
  const auto at = [&]() { return static_cast<double>(values[b.Offset(basei)]); };

  const double val000 = at();
  if (distance0 <= 0. && distance1 <= 0. && distance2 <= 0.)
  {
    return val000;
  }

  // The branches across one, two or three axes, which differ only in the
  // axes: a step to the next voxel along an axis is taken only where that
  // voxel is inside, else the interpolation goes on without that axis.
  // Along axis a alone.
  const auto acrossOne = [&](unsigned int a, double da) {
    ++basei[a];
    if (basei[a] > b.end[a])
    {
      return val000;
    }
    const double val1 = at();
    return val000 + (val1 - val000) * da;
  };
  // Axis c after axis a gave va0 (the index stands one step along a).
  const auto thenAcross = [&](unsigned int a, double da, unsigned int c, double dc, double va0) {
    ++basei[c];
    if (basei[c] > b.end[c])
    {
      return va0;
    }
    const double val11 = at();
    --basei[a];
    const double val01 = at();
    const double va1 = val01 + (val11 - val01) * da;
    return va0 + (va1 - va0) * dc;
  };
  // Along axes a and then c (a < c).
  const auto acrossTwo = [&](unsigned int a, double da, unsigned int c, double dc) {
    ++basei[a];
    if (basei[a] > b.end[a])
    {
      --basei[a];
      return acrossOne(c, dc);
    }
    const double val10 = at();
    return thenAcross(a, da, c, dc, val000 + (val10 - val000) * da);
  };

  if (distance2 <= 0.)
  {
    if (distance1 <= 0.)
    {
      return acrossOne(0, distance0);
    }
    if (distance0 <= 0.)
    {
      return acrossOne(1, distance1);
    }
    return acrossTwo(0, distance0, 1, distance1);
  }
  if (distance1 <= 0.)
  {
    if (distance0 <= 0.)
    {
      return acrossOne(2, distance2);
    }
    return acrossTwo(0, distance0, 2, distance2);
  }
  if (distance0 <= 0.)
  {
    return acrossTwo(1, distance1, 2, distance2);
  }

  // Across xyz.
  ++basei[0];
  if (basei[0] > b.end[0])
  {
    --basei[0];
    return acrossTwo(1, distance1, 2, distance2);
  }
  const double val100 = at();
  const double valx00 = val000 + (val100 - val000) * distance0;

  ++basei[1];
  if (basei[1] > b.end[1])
  {
    --basei[1];
    return thenAcross(0, distance0, 2, distance2, valx00);
  }
  const double val110 = at();

  --basei[0];
  const double val010 = at();
  const double valx10 = val010 + (val110 - val010) * distance0;
  const double valxx0 = valx00 + (valx10 - valx00) * distance1;

  ++basei[2];
  if (basei[2] > b.end[2]) // across xy
  {
    return valxx0;
  }
  const double val011 = at();

  ++basei[0];
  const double val111 = at();

  --basei[1];
  const double val101 = at();

  --basei[0];
  const double val001 = at();

  const double valx01 = val001 + (val101 - val001) * distance0;
  const double valx11 = val011 + (val111 - val011) * distance0;
  const double valxx1 = valx01 + (valx11 - valx01) * distance1;

  return valxx0 + (valxx1 - valxx0) * distance2;
}

// itk::VectorLinearInterpolateImageFunction<TImage, double>::
// EvaluateAtContinuousIndex for three dimensions on the raw buffer: the
// eight neighbours in the same order with the same overlaps, neighbours
// clamped to the buffer, zero overlaps skipped, and the early end once the
// overlaps sum to one. The result is rounded to float per component.
template <class TVector>
inline TVector
VectorLinearAt(const TVector * values, const BufferBounds & b, const double * index)
{
  constexpr unsigned int C = TVector::Dimension;
  itk::IndexValueType    baseIndex[3];
  double                 distance[3];
  for (unsigned int j = 0; j < 3; ++j)
  {
    baseIndex[j] = itk::Math::Floor<itk::IndexValueType>(index[j]);
    distance[j] = index[j] - static_cast<double>(baseIndex[j]);
  }
  double output[C];
  for (unsigned int k = 0; k < C; ++k)
  {
    output[k] = 0.0;
  }
  double totalOverlap = 0.0;
  // Adds one neighbour's share; true once the overlaps sum to one.
  const auto add = [&](const TVector & input, double overlap) {
    if (overlap)
    {
      for (unsigned int k = 0; k < C; ++k)
      {
        output[k] += overlap * static_cast<double>(input[k]);
      }
      totalOverlap += overlap;
    }
    return totalOverlap == 1.0;
  };
  const auto rounded = [&]() {
    TVector result;
    for (unsigned int k = 0; k < C; ++k)
    {
      result[k] = static_cast<typename TVector::ValueType>(output[k]);
    }
    return result;
  };
  if (baseIndex[0] >= b.start[0] && baseIndex[1] >= b.start[1] && baseIndex[2] >= b.start[2] &&
      baseIndex[0] < b.end[0] && baseIndex[1] < b.end[1] && baseIndex[2] < b.end[2])
  {
    // No neighbour needs clamping: the same overlaps and sums, with the
    // neighbours' offsets taken from the base voxel's.
    const TVector *            p = values + b.Offset(baseIndex);
    const itk::OffsetValueType step[3] = { b.stride[0], b.stride[1], b.stride[2] };
    for (unsigned int counter = 0; counter < 8; ++counter)
    {
      double               overlap = 1.0;
      itk::OffsetValueType offset = 0;
      for (unsigned int j = 0; j < 3; ++j)
      {
        if ((counter >> j) & 1)
        {
          offset += step[j];
          overlap *= distance[j];
        }
        else
        {
          overlap *= 1.0 - distance[j];
        }
      }
      if (add(p[offset], overlap))
      {
        break;
      }
    }
    return rounded();
  }
  for (unsigned int counter = 0; counter < 8; ++counter)
  {
    double              overlap = 1.0;
    unsigned int        upper = counter;
    itk::IndexValueType neighbour[3];
    for (unsigned int j = 0; j < 3; ++j)
    {
      if (upper & 1)
      {
        neighbour[j] = baseIndex[j] + 1;
        if (neighbour[j] > b.end[j])
        {
          neighbour[j] = b.end[j];
        }
        overlap *= distance[j];
      }
      else
      {
        neighbour[j] = baseIndex[j];
        if (neighbour[j] < b.start[j])
        {
          neighbour[j] = b.start[j];
        }
        overlap *= 1.0 - distance[j];
      }
      upper >>= 1;
    }
    if (add(values[b.Offset(neighbour)], overlap))
    {
      break;
    }
  }
  return rounded();
}

// Whether the fast paths below apply: a 3-D image of scalars whose real type
// is double, or of float vectors.
template <class TImage>
constexpr bool
HasRawPath()
{
  using PixelType = typename TImage::PixelType;
  if constexpr (TImage::ImageDimension != 3)
  {
    return false;
  }
  else if constexpr (std::is_arithmetic<PixelType>::value)
  {
    return std::is_same<typename itk::NumericTraits<PixelType>::RealType, double>::value;
  }
  else
  {
    return std::is_same<PixelType, itk::Vector<float, PixelType::Dimension>>::value;
  }
}

// Whether the field lies on the output grid with its whole region buffered,
// so that the warp can read it voxel by voxel.
template <class TImage, class TField>
bool
FieldOnGrid(const TImage * image, const TField * field, const typename TImage::PointType & origin,
            const typename TImage::SpacingType & spacing, const typename TImage::DirectionType & direction)
{
  return field->GetBufferedRegion() == field->GetLargestPossibleRegion() && field->GetOrigin() == origin &&
         field->GetSpacing() == spacing && field->GetDirection() == direction &&
         image->GetBufferedRegion().GetNumberOfPixels() > 0;
}

// A new image on the given grid, or reuse itself when it holds exactly
// that region (its buffer is then written over, which saves the pages of a
// fresh allocation).
template <class TImage>
typename TImage::Pointer
AllocateOutput(const typename TImage::RegionType & region, const typename TImage::PointType & origin,
               const typename TImage::SpacingType & spacing, const typename TImage::DirectionType & direction,
               TImage * reuse = nullptr)
{
  if (reuse != nullptr && reuse->GetLargestPossibleRegion() == region && reuse->GetBufferedRegion() == region)
  {
    reuse->SetOrigin(origin);
    reuse->SetSpacing(spacing);
    reuse->SetDirection(direction);
    return reuse;
  }
  typename TImage::Pointer output = TImage::New();
  output->SetOrigin(origin);
  output->SetSpacing(spacing);
  output->SetDirection(direction);
  output->SetRegions(region);
  output->Allocate();
  return output;
}

// Calls f(i, index, point, continuous) for every voxel i of the field's
// buffer: index is the voxel's index, point the output grid's physical
// point of it plus the displacement, continuous that point as a continuous
// index of the image. Each outermost slice is one work item on ITK's worker
// threads; every voxel is computed on its own.
template <class TImage, class TField, class TFunction>
void
ForEachDisplacedPoint(const TImage * image, const TImage * grid, const TField * field, TFunction f)
{
  constexpr unsigned int D = TImage::ImageDimension;
  const auto &           region = field->GetLargestPossibleRegion();
  const auto &           size = region.GetSize();
  itk::SizeValueType     sliceSize = 1;
  for (unsigned int d = 0; d + 1 < D; ++d)
  {
    sliceSize *= size[d];
  }
  const auto * displacements = field->GetBufferPointer();
  const auto   start = region.GetIndex();
  itk::MultiThreaderBase::New()->ParallelizeArray(
    0,
    size[D - 1],
    [&](itk::SizeValueType z) {
      typename TImage::IndexType index = start;
      index[D - 1] += static_cast<itk::IndexValueType>(z);
      typename TImage::PointType point;
      const itk::SizeValueType   begin = z * sliceSize;
      for (itk::SizeValueType i = begin; i < begin + sliceSize; ++i)
      {
        grid->TransformIndexToPhysicalPoint(index, point);
        const auto displacement = displacements[i];
        for (unsigned int j = 0; j < D; ++j)
        {
          point[j] += displacement[j];
        }
        const itk::ContinuousIndex<double, D> continuous =
          image->template TransformPhysicalPointToContinuousIndex<double>(point);
        f(i, index, point, continuous);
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
}
} // namespace DisplacementWarpDetail

// Warps an image by a displacement field with linear interpolation, giving
// exactly what itk::WarpImageFilter (scalar pixels) or
// itk::WarpVectorImageFilter (vector pixels) give with their default linear
// interpolators and zero padding, on the output grid given by origin,
// spacing and direction and the field's region. Where the field lies on
// that grid with its whole region buffered, every voxel takes the same
// operations as in the filters, but the interpolation runs inline on the
// raw buffer and the outermost slices are shared out among the worker
// threads; otherwise the filter itself runs.
//
// Where the displaced point lies outside the image's buffer, the voxel
// takes outside(index, point, continuous) instead of the zero padding (on
// the fast path only; callers check DisplacementWarpDetail::FieldOnGrid).
// An image given as reuse, distinct from image and field, receives the
// result there when its region is the field's.
template <class TImage, class TField, class TOutside>
typename TImage::Pointer
WarpByDisplacement(const TImage * image, const TField * field, const typename TImage::PointType & origin,
                   const typename TImage::SpacingType & spacing, const typename TImage::DirectionType & direction,
                   TOutside outside, TImage * reuse = nullptr)
{
  constexpr unsigned int D = TImage::ImageDimension;
  using PixelType = typename TImage::PixelType;
  constexpr bool IsVector = !std::is_arithmetic<PixelType>::value;
  using InterpolatorType =
    typename std::conditional<IsVector, itk::VectorLinearInterpolateImageFunction<TImage, double>,
                              itk::LinearInterpolateImageFunction<TImage, double>>::type;
  using FilterType = typename std::conditional<IsVector, itk::WarpVectorImageFilter<TImage, TImage, TField>,
                                               itk::WarpImageFilter<TImage, TImage, TField>>::type;

  if (!DisplacementWarpDetail::FieldOnGrid(image, field, origin, spacing, direction))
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

  if (static_cast<const void *>(reuse) == static_cast<const void *>(image) ||
      static_cast<const void *>(reuse) == static_cast<const void *>(field))
  {
    reuse = nullptr;
  }
  typename TImage::Pointer output = DisplacementWarpDetail::AllocateOutput<TImage>(
    field->GetLargestPossibleRegion(), origin, spacing, direction, reuse);
  PixelType * out = output->GetBufferPointer();

  if constexpr (DisplacementWarpDetail::HasRawPath<TImage>())
  {
    const DisplacementWarpDetail::BufferBounds bounds(image);
    const PixelType *                          values = image->GetBufferPointer();
    DisplacementWarpDetail::ForEachDisplacedPoint(
      image, output.GetPointer(), field,
      [&](itk::SizeValueType i, const typename TImage::IndexType & index, const typename TImage::PointType & point,
          const itk::ContinuousIndex<double, D> & continuous) {
        const double * c = continuous.GetDataPointer();
        if (!bounds.IsInside(c))
        {
          out[i] = outside(index, point, continuous);
        }
        else if constexpr (IsVector)
        {
          out[i] = DisplacementWarpDetail::VectorLinearAt(values, bounds, c);
        }
        else
        {
          out[i] = static_cast<PixelType>(DisplacementWarpDetail::LinearAt(values, bounds, c));
        }
      });
  }
  else
  {
    auto interpolator = InterpolatorType::New();
    interpolator->SetInputImage(image);
    const InterpolatorType * interpolate = interpolator.GetPointer();
    DisplacementWarpDetail::ForEachDisplacedPoint(
      image, output.GetPointer(), field,
      [&](itk::SizeValueType i, const typename TImage::IndexType & index, const typename TImage::PointType & point,
          const itk::ContinuousIndex<double, D> & continuous) {
        if (!interpolate->InterpolatorType::IsInsideBuffer(continuous))
        {
          out[i] = outside(index, point, continuous);
          return;
        }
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
      });
  }
  return output;
}

namespace DisplacementWarpDetail
{
// The filters' padding: zero for every voxel outside the image's buffer.
template <class TImage>
auto
ZeroOutside()
{
  using PixelType = typename TImage::PixelType;
  PixelType padding;
  if constexpr (!std::is_arithmetic<PixelType>::value)
  {
    padding.Fill(0);
  }
  else
  {
    padding = PixelType{};
  }
  return [padding](const typename TImage::IndexType &, const typename TImage::PointType &,
                   const itk::ContinuousIndex<double, TImage::ImageDimension> &) { return padding; };
}
} // namespace DisplacementWarpDetail

// The same with the filters' zero padding outside the image's buffer.
template <class TImage, class TField>
typename TImage::Pointer
WarpByDisplacement(const TImage * image, const TField * field, const typename TImage::PointType & origin,
                   const typename TImage::SpacingType & spacing, const typename TImage::DirectionType & direction)
{
  return WarpByDisplacement<TImage, TField>(image, field, origin, spacing, direction,
                                            DisplacementWarpDetail::ZeroOutside<TImage>());
}

// Warps several images of one grid by the same field, as WarpByDisplacement
// does each of them, reading the field and mapping each point once for all
// of them. Images of differing grids are warped one by one.
template <class TImage, class TField>
std::vector<typename TImage::Pointer>
WarpAllByDisplacement(const std::vector<const TImage *> & images, const TField * field,
                      std::vector<typename TImage::Pointer> reuse = {})
{
  constexpr unsigned int D = TImage::ImageDimension;
  using PixelType = typename TImage::PixelType;
  std::vector<typename TImage::Pointer> outputs;
  if (images.empty())
  {
    return outputs;
  }
  const TImage * first = images[0];
  bool           together = DisplacementWarpDetail::HasRawPath<TImage>() && std::is_arithmetic<PixelType>::value &&
                  DisplacementWarpDetail::FieldOnGrid(first, field, first->GetOrigin(), first->GetSpacing(),
                                                      first->GetDirection());
  for (const TImage * image : images)
  {
    together = together && image->GetBufferedRegion() == first->GetBufferedRegion() &&
               image->GetOrigin() == first->GetOrigin() && image->GetSpacing() == first->GetSpacing() &&
               image->GetDirection() == first->GetDirection();
  }
  if (!together)
  {
    for (const TImage * image : images)
    {
      outputs.push_back(WarpByDisplacement<TImage, TField>(image, field, image->GetOrigin(), image->GetSpacing(),
                                                            image->GetDirection()));
    }
    return outputs;
  }
  if constexpr (DisplacementWarpDetail::HasRawPath<TImage>() && std::is_arithmetic<PixelType>::value)
  {
    const std::size_t          n = images.size();
    std::vector<const PixelType *> values(n);
    std::vector<PixelType *>       out(n);
    for (std::size_t k = 0; k < n; ++k)
    {
      // Output k goes into reuse[k] where that is given and is no input.
      TImage * into = k < reuse.size() ? reuse[k].GetPointer() : nullptr;
      if (std::find(images.begin(), images.end(), into) != images.end())
      {
        into = nullptr;
      }
      outputs.push_back(DisplacementWarpDetail::AllocateOutput<TImage>(
        field->GetLargestPossibleRegion(), first->GetOrigin(), first->GetSpacing(), first->GetDirection(), into));
      values[k] = images[k]->GetBufferPointer();
      out[k] = outputs[k]->GetBufferPointer();
    }
    const DisplacementWarpDetail::BufferBounds bounds(first);
    DisplacementWarpDetail::ForEachDisplacedPoint(
      first, outputs[0].GetPointer(), field,
      [&](itk::SizeValueType i, const typename TImage::IndexType &, const typename TImage::PointType &,
          const itk::ContinuousIndex<double, D> & continuous) {
        const double * c = continuous.GetDataPointer();
        if (!bounds.IsInside(c))
        {
          for (std::size_t k = 0; k < n; ++k)
          {
            out[k][i] = PixelType{};
          }
          return;
        }
        for (std::size_t k = 0; k < n; ++k)
        {
          out[k][i] = static_cast<PixelType>(DisplacementWarpDetail::LinearAt(values[k], bounds, c));
        }
      });
  }
  return outputs;
}

#endif
