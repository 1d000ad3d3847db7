/*
 * Resampling runs in two passes over each output scan line: the first maps the voxels into the
 * input grid and sorts them into outside, interior or border, and the second lets each image turn
 * those shared results into its own output line. The transform and grids are checked first, then
 * per-image outputs, interpolators and buffer pointers are set up in vectors that follow the order
 * of the inputs, and only then does the threaded loop start. Each slice keeps its scratch arrays
 * to itself and writes its own stretch of the output buffers, so the loop needs no locks.
 */
#ifndef SharedGridLinearResampler_hxx
#define SharedGridLinearResampler_hxx

#include "SharedGridLinearResampler.h"

#include "ResampleScanline.h"

#include "itkLinearInterpolateImageFunction.h"
#include "itkMacro.h"
#include "itkMultiThreaderBase.h"
#include "itkMath.h"
#include "itkNumericTraits.h"

// Equality is exact, without a tolerance, because one buffer offset and one set of distances per
// voxel serve all images. Both pointers are dereferenced, so neither may be null.
template <class TInputImage, class TOutputImage>
bool
SharedGridLinearResampler<TInputImage, TOutputImage>::SharesGrid(const InputImageType * a, const InputImageType * b)
{
  return a->GetBufferedRegion() == b->GetBufferedRegion() && a->GetOrigin() == b->GetOrigin() &&
         a->GetSpacing() == b->GetSpacing() && a->GetDirection() == b->GetDirection();
}

template <class TInputImage, class TOutputImage>
auto
SharedGridLinearResampler<TInputImage, TOutputImage>::Resample(const std::vector<const InputImageType *> & inputs,
                                                                const TransformType *      transform,
                                                                const ReferenceImageType * reference,
                                                                OutputPixelType            outside)
  -> std::vector<OutputImagePointer>
{
  using InterpolatorType = itk::LinearInterpolateImageFunction<InputImageType, double>;
  using ContinuousIndexType = typename InterpolatorType::ContinuousIndexType;
  using ValueType = typename InterpolatorType::OutputType;

  std::vector<OutputImagePointer> outputs;
  // An empty list returns before the transform or reference is touched, and inputs[0] below relies
  // on it.
  if (inputs.empty())
  {
    return outputs;
  }
  // The scan-line mapping transforms only the two ends of a line and spaces the voxels evenly
  // between them, which a curved transform would break.
  if (transform->GetTransformCategory() != TransformType::TransformCategoryEnum::Linear)
  {
    itkGenericExceptionMacro(<< "SharedGridLinearResampler needs a linear transform");
  }
  const InputImageType * first = inputs[0];
  for (const InputImageType * input : inputs)
  {
    if (!SharesGrid(first, input))
    {
      itkGenericExceptionMacro(<< "SharedGridLinearResampler needs inputs on one grid");
    }
  }

  // Only the geometry of the reference is read, so it needs no pixel data.
  const typename OutputImageType::RegionType region = reference->GetLargestPossibleRegion();
  std::vector<typename InterpolatorType::Pointer> interpolators;
  std::vector<OutputPixelType *>                  buffers;
  for (const InputImageType * input : inputs)
  {
    auto output = OutputImageType::New();
    output->SetOrigin(reference->GetOrigin());
    output->SetSpacing(reference->GetSpacing());
    output->SetDirection(reference->GetDirection());
    output->SetRegions(region);
    // The pixels are not initialised here; the loop below writes each one through one of its three
    // branches.
    output->Allocate();
    outputs.push_back(output);
    // The raw pointer stays valid because outputs holds a reference to the image.
    buffers.push_back(output->GetBufferPointer());
    auto interpolator = InterpolatorType::New();
    interpolator->SetInputImage(input);
    interpolators.push_back(interpolator);
  }
  // The first output and first interpolator can answer for all: the outputs share one geometry,
  // and the inside test depends on the buffered region, which the inputs share.
  const OutputImageType * grid = outputs[0];
  const InterpolatorType * inside = interpolators[0];
  const std::size_t        count = inputs.size();

  // The output value of an interpolated value, clamped to the pixel type's
  // range like the filter does.
  const auto cast = [](ValueType value) {
    constexpr auto low = itk::NumericTraits<OutputPixelType>::NonpositiveMin();
    constexpr auto high = itk::NumericTraits<OutputPixelType>::max();
    // The limits are tested before the conversion because converting an out-of-range
    // floating-point value to an integer is undefined. For unsigned char, 300.0 gives 255, -4.2
    // gives 0 and 99.7 is truncated to 99.
    return value <= static_cast<ValueType>(low)    ? low
           : value >= static_cast<ValueType>(high) ? high
                                                   : static_cast<OutputPixelType>(value);
  };

  const itk::SizeValueType   nx = region.GetSize(0);
  const itk::SizeValueType   ny = region.GetSize(1);
  const itk::SizeValueType   nz = region.GetSize(2);
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  // The buffer layout shared by the inputs, for the interpolation of
  // voxels whose eight neighbours all lie inside.
  const typename InputImageType::RegionType inputRegion = first->GetBufferedRegion();
  itk::IndexValueType                        inputStart[3], inputEnd[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    inputStart[d] = inputRegion.GetIndex(d);
    // The end is inclusive: start 0 and size 10 give 9.
    inputEnd[d] = inputStart[d] + static_cast<itk::IndexValueType>(inputRegion.GetSize(d)) - 1;
  }
  // Strides count pixels, not bytes: an input of 4 by 5 by n has strides 4 and 20.
  const itk::OffsetValueType strideY = static_cast<itk::OffsetValueType>(inputRegion.GetSize(0));
  const itk::OffsetValueType strideZ = strideY * static_cast<itk::OffsetValueType>(inputRegion.GetSize(1));
  std::vector<const typename InputImageType::PixelType *> pixels;
  for (const InputImageType * input : inputs)
  {
    pixels.push_back(input->GetBufferPointer());
  }

  enum : unsigned char
  {
    Outside,
    Interior, // all eight neighbours inside, every distance positive
    Border    // anything else: ITK's interpolator handles it
  };

  // The call returns only when all slices are done, so capturing locals by reference is sound.
  threader->ParallelizeArray(
    0,
    nz,
    [&](itk::SizeValueType z) {
      // The mapped positions of one scan line, shared by all images; each
      // image then walks the line on its own, which keeps the memory
      // streams few.
      std::vector<ContinuousIndexType>  positions;
      std::vector<unsigned char>        kinds(nx);
      std::vector<itk::OffsetValueType> offsets(nx);
      std::vector<double>               distances(3 * nx);
      for (itk::SizeValueType y = 0; y < ny; ++y)
      {
        ResampleScanline(grid, first, transform, region, region.GetIndex(1) + static_cast<itk::IndexValueType>(y),
                         region.GetIndex(2) + static_cast<itk::IndexValueType>(z), positions);
        for (itk::SizeValueType x = 0; x < nx; ++x)
        {
          const ContinuousIndexType & inputIndex = positions[x];
          // Qualified call: the interpolator's own test, without the
          // virtual dispatch.
          if (!inside->InterpolatorType::IsInsideBuffer(inputIndex))
          {
            // Offsets and distances keep stale values for this voxel, so the second pass must
            // check the kind before reading them.
            kinds[x] = Outside;
            continue;
          }
          // The base index and distances as the interpolator computes them.
          bool                 interior = true;
          itk::OffsetValueType offset = 0;
          for (unsigned int i = 0; i < 3; ++i)
          {
            // Floor, not truncation, keeps the distance in [0, 1) below zero too: -0.3 gives base
            // -1 and distance 0.7.
            const itk::IndexValueType base = itk::Math::Floor<itk::IndexValueType>(inputIndex[i]);
            const double              distance = inputIndex[i] - static_cast<double>(base);
            // The interior case reads the next pixel along each axis unconditionally. With an
            // input end of 9, position 8.5 qualifies, while 9.0 fails because base + 1 is 10. A
            // position exactly on a voxel plane has distance 0 and also goes to the border case.
            interior = interior && base >= inputStart[i] && base + 1 <= inputEnd[i] && distance > 0.0;
            distances[3 * x + i] = distance;
            // With strides 4 and 20 and starts at 0, base (2, 1, 3) gives 2 + 4 + 60 = 66.
            offset += (base - inputStart[i]) * (i == 0 ? 1 : i == 1 ? strideY : strideZ);
          }
          kinds[x] = interior ? Interior : Border;
          offsets[x] = offset;
        }

        // Here y and z count from 0, not from the region's start, matching the output buffer: nx
        // 10, ny 5, z 2 and y 3 give 130.
        const std::size_t line = (z * ny + y) * nx;
        for (std::size_t k = 0; k < count; ++k)
        {
          const InterpolatorType *                     interpolator = interpolators[k];
          const typename InputImageType::PixelType *   in = pixels[k];
          OutputPixelType *                            out = buffers[k] + line;
          for (itk::SizeValueType x = 0; x < nx; ++x)
          {
            if (kinds[x] == Interior)
            {
              // The interpolator's trilinear case, in its order of
              // operations.
              const auto * p = in + offsets[x];
              const double d0 = distances[3 * x];
              const double d1 = distances[3 * x + 1];
              const double d2 = distances[3 * x + 2];
              // The digits give the step along x, y and z, so val100 is the next pixel in x.
              const double val000 = p[0];
              const double val100 = p[1];
              const double val010 = p[strideY];
              const double val110 = p[strideY + 1];
              const double val001 = p[strideZ];
              const double val101 = p[strideZ + 1];
              const double val011 = p[strideZ + strideY];
              const double val111 = p[strideZ + strideY + 1];
              // Collapses x first, then y, then z: values 10 and 20 at distance 0.25 give 12.5.
              // Regrouping the terms could change the rounding and so the exact match with ITK.
              const double valx00 = val000 + (val100 - val000) * d0;
              const double valx10 = val010 + (val110 - val010) * d0;
              const double valxx0 = valx00 + (valx10 - valx00) * d1;
              const double valx01 = val001 + (val101 - val001) * d0;
              const double valx11 = val011 + (val111 - val011) * d0;
              const double valxx1 = valx01 + (valx11 - valx01) * d1;
              out[x] = cast(valxx0 + (valxx1 - valxx0) * d2);
            }
            else if (kinds[x] == Border)
            {
              out[x] = cast(interpolator->InterpolatorType::EvaluateAtContinuousIndex(positions[x]));
            }
            else
            {
              out[x] = outside;
            }
          }
        }
      }
    },
    nullptr);
  return outputs;
}

#endif
