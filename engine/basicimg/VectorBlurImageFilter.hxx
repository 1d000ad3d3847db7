/*
 * Computes each output voxel as a Gaussian-weighted mean of the input voxels around it. The
 * pipeline first asks for the input region, which is the output request grown by the radius and
 * cut to the image. Each thread then fills its own output region, through either the box sum or
 * the three 1-D passes. Both paths read the same radius, variance and input spacing and keep their
 * working buffers local to the call, so threads share only the input, the settings and an output
 * they write in separate regions.
 */
#ifndef VectorBlurImageFilter_hxx
#define VectorBlurImageFilter_hxx

#include "itkConstNeighborhoodIterator.h"
#include "itkImageRegionIterator.h"
#include "itkNeighborhoodAlgorithm.h"
#include "itkProgressReporter.h"
#include "itkZeroFluxNeumannBoundaryCondition.h"

#include <algorithm>
#include <cmath>
#include <string>

template <class TInputImage, class TOutputImage>
VectorBlurImageFilter<TInputImage, TOutputImage>::VectorBlurImageFilter()
  : m_Variance(1.0)
  , m_UseSeparableKernel(true)
{
  // A radius of 1 on each axis gives a 3 x 3 x 3 box.
  m_Radius.Fill(1);
  // Each call works on one fixed output region with its own thread number.
  this->DynamicMultiThreadingOff();
}

template <class TInputImage, class TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Radius: " << m_Radius << std::endl;
}

// Widens the input request so that neighbours just outside the output region are in memory. With
// radius 2, an output range of 0..9 along an axis of 64 voxels pads to -2..11 and is cropped to
// 0..11.
template <class TInputImage, class TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  // GetInput() returns a const image, yet setting a requested region is a change to it, hence the
  // cast.
  auto *       input = const_cast<TInputImage *>(this->GetInput());
  TOutputImage * output = this->GetOutput();
  if (!input || !output)
  {
    return;
  }

  typename TInputImage::RegionType requested = input->GetRequestedRegion();
  requested.PadByRadius(m_Radius);
  // Crop fails, and leaves the region as it was, only when the two regions do not overlap at all;
  // a partial overlap is cut and accepted.
  if (requested.Crop(input->GetLargestPossibleRegion()))
  {
    input->SetRequestedRegion(requested);
    return;
  }

  // The failing region is stored before the throw, so that the data object attached to the
  // exception shows what was asked for.
  input->SetRequestedRegion(requested);
  itk::InvalidRequestedRegionError e(__FILE__, __LINE__);
  e.SetLocation(std::string(this->GetNameOfClass()) + "::GenerateInputRequestedRegion()");
  e.SetDescription("Requested region is (at least partially) outside the largest possible region.");
  e.SetDataObject(input);
  throw e;
}

// Samples the Gaussian at whole-voxel offsets and divides by the sum. Radius 1, spacing 1 and
// variance 1 give 0.607, 1, 0.607 with sum 2.213, hence weights of about 0.274, 0.452, 0.274.
template <class TInputImage, class TOutputImage>
std::vector<float>
VectorBlurImageFilter<TInputImage, TOutputImage>::AxisWeights(unsigned int radius, double spacing, double variance)
{
  std::vector<double> w(2 * radius + 1, 0.0);
  // Written as a negation so that a NaN variance also ends up here and gives the identity kernel.
  if (!(variance > 0.0))
  {
    w[radius] = 1.0;
  }
  else
  {
    for (unsigned int i = 0; i < w.size(); ++i)
    {
      // The index becomes a double before the subtraction; in unsigned arithmetic an offset left
      // of the centre would wrap to a huge value.
      const double d = (static_cast<double>(i) - radius) * spacing;
      w[i] = std::exp(-0.5 * d * d / variance);
    }
  }
  double sum = 0.0;
  for (double v : w)
  {
    sum += v;
  }
  std::vector<float> result(w.size());
  for (unsigned int i = 0; i < w.size(); ++i)
  {
    result[i] = static_cast<float>(w[i] / (1e-20 + sum));
  }
  return result;
}

template <class TInputImage, class TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::ThreadedGenerateData(const OutputImageRegionType & region,
                                                                       itk::ThreadIdType             threadId)
{
  // The passes below may therefore assume at least one voxel along each axis.
  if (region.GetNumberOfPixels() == 0)
  {
    return;
  }
  if (m_UseSeparableKernel)
  {
    this->SeparableBlur(region, threadId);
  }
  else
  {
    this->DirectBlur(region, threadId);
  }
}

// Sums the whole box for each voxel, so the cost grows with the product of the three kernel
// widths.
template <class TInputImage, class TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::DirectBlur(const OutputImageRegionType & region,
                                                             itk::ThreadIdType             threadId)
{
  using BoundaryType = itk::ZeroFluxNeumannBoundaryCondition<TInputImage>;
  using NeighborhoodIteratorType = itk::ConstNeighborhoodIterator<TInputImage, BoundaryType>;
  using FacesCalculatorType = itk::NeighborhoodAlgorithm::ImageBoundaryFacesCalculator<TInputImage>;
  constexpr unsigned int Components = InputPixelType::Dimension;

  const TInputImage * input = this->GetInput();
  TOutputImage *      output = this->GetOutput();
  const auto          spacing = input->GetSpacing();

  typename NeighborhoodIteratorType::RadiusType radius;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    radius[d] = m_Radius[d];
  }

  itk::ProgressReporter progress(this, threadId, region.GetNumberOfPixels(), 100);

  FacesCalculatorType                           facesCalculator;
  // Splits the region into an interior, whose neighbourhoods lie wholly in the buffer, and
  // boundary faces. Only the faces need the boundary condition, and no voxel belongs to two of
  // them.
  typename FacesCalculatorType::FaceListType    faces = facesCalculator(input, region, radius);
  std::vector<float>                            weights;
  for (const auto & face : faces)
  {
    NeighborhoodIteratorType it(radius, input, face);
    itk::ImageRegionIterator<TOutputImage> out(output, face);

    const unsigned int n = it.Size();
    weights.assign(n, 0.0f);
    std::vector<double> w(n, 0.0);
    double              sum = 0.0;
    for (unsigned int k = 0; k < n; ++k)
    {
      const auto offset = it.GetOffset(k);
      double     d2 = 0.0;
      for (unsigned int d = 0; d < ImageDimension; ++d)
      {
        const double x = offset[d] * spacing[d];
        d2 += x * x;
      }
      if (m_Variance > 0.0)
      {
        w[k] = std::exp(-0.5 * d2 / m_Variance);
      }
      else
      {
        // Only the centre has distance 0, so this is the same identity kernel that AxisWeights
        // gives.
        w[k] = (d2 == 0.0) ? 1.0 : 0.0;
      }
      sum += w[k];
    }
    for (unsigned int k = 0; k < n; ++k)
    {
      weights[k] = static_cast<float>(w[k] / (1e-20 + sum));
    }

    for (it.GoToBegin(), out.GoToBegin(); !it.IsAtEnd(); ++it, ++out)
    {
      float acc[Components] = {};
      for (unsigned int k = 0; k < n; ++k)
      {
        const InputPixelType v = it.GetPixel(k);
        for (unsigned int c = 0; c < Components; ++c)
        {
          acc[c] += weights[k] * static_cast<float>(v[c]);
        }
      }
      OutputPixelType result;
      for (unsigned int c = 0; c < Components; ++c)
      {
        result[c] = acc[c];
      }
      out.Set(result);
      progress.CompletedPixel();
    }
  }
}

// Three 1-D passes over the thread's region, slice by slice: for every
// slice z of the region widened in z, along x into a buffer covering the
// region widened in y, then along y into a ring of 2 r_z + 1 slices; every
// output slice is summed along z from the ring as soon as the slices it
// needs are there. Neighbours beyond the input buffer are clamped to its
// edge, which matches the zero-flux boundary of the direct form.
template <class TInputImage, class TOutputImage>
void
VectorBlurImageFilter<TInputImage, TOutputImage>::SeparableBlur(const OutputImageRegionType & region,
                                                                itk::ThreadIdType             threadId)
{
  constexpr unsigned int C = InputPixelType::Dimension;
  // The passes treat pixel buffers as plain float arrays, which holds only if a pixel is exactly C
  // floats with no padding.
  static_assert(sizeof(InputPixelType) == C * sizeof(float), "input pixels must be packed float vectors");
  static_assert(sizeof(OutputPixelType) == C * sizeof(float), "output pixels must be packed float vectors");
  static_assert(OutputPixelType::Dimension == C, "input and output vectors must have equal length");

  const TInputImage * input = this->GetInput();
  TOutputImage *      output = this->GetOutput();
  const auto          spacing = input->GetSpacing();

  itk::ProgressReporter progress(this, threadId, region.GetNumberOfPixels(), 100);

  const auto & buffered = input->GetBufferedRegion();
  // Bounds are inclusive and signed, since start - r can be negative. For a buffer of 0..9, a
  // region of 0..3 and r = 2, padLo is 0 and padHi is 5.
  long         lo[3], hi[3], r[3], start[3], size[3], padLo[3], padHi[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    lo[d] = buffered.GetIndex(d);
    hi[d] = lo[d] + static_cast<long>(buffered.GetSize(d)) - 1;
    r[d] = static_cast<long>(m_Radius[d]);
    start[d] = region.GetIndex(d);
    size[d] = static_cast<long>(region.GetSize(d));
    padLo[d] = std::max(start[d] - r[d], lo[d]);
    padHi[d] = std::min(start[d] + size[d] - 1 + r[d], hi[d]);
  }
  auto clamp = [&](long i, unsigned int d) { return std::min(std::max(i, lo[d]), hi[d]); };

  const std::vector<float> wx = AxisWeights(m_Radius[0], spacing[0], m_Variance);
  const std::vector<float> wy = AxisWeights(m_Radius[1], spacing[1], m_Variance);
  const std::vector<float> wz = AxisWeights(m_Radius[2], spacing[2], m_Variance);

  const long rowLength = size[0] * C; // floats per row of the region
  const long ny1 = padHi[1] - padLo[1] + 1;
  // Output slice z reads slices z - r_z to z + r_z, so this many slices are enough.
  const long ring = 2 * r[2] + 1;
  const long sliceLength = rowLength * size[1];

  const float * in = reinterpret_cast<const float *>(input->GetBufferPointer());
  const long    inRow = static_cast<long>(buffered.GetSize(0));
  const long    inSlice = inRow * static_cast<long>(buffered.GetSize(1));
  // Indices are relative to the buffer's first voxel, which need not be at index 0.
  auto          inOffset = [&](long x, long y, long z) {
    return ((z - lo[2]) * inSlice + (y - lo[1]) * inRow + (x - lo[0])) * C;
  };

  std::vector<float> t1(static_cast<size_t>(rowLength * ny1));
  std::vector<float> t2(static_cast<size_t>(sliceLength * ring));
  // One row widened by r_x on both sides, with edge voxels repeated where the buffer ends, so that
  // the x pass itself needs no clamping.
  std::vector<float> scratch(static_cast<size_t>((size[0] + 2 * r[0]) * C));
  const long         nx = static_cast<long>(wx.size());
  const long         ny = static_cast<long>(wy.size());
  const long         nzw = static_cast<long>(wz.size());
  // Slice z replaces slice z - ring, which no output slice still to be written needs.
  auto               ringSlice = [&](long z) { return t2.data() + ((z - padLo[2]) % ring) * sliceLength; };
  // dst = w * src for the first weight of a sum, dst += w * src after it.
  auto addWeighted = [rowLength](float * dst, float w, const float * src, bool first) {
    // Overwriting on the first weight lets the reused buffers, and the output, go without
    // clearing.
    if (first)
    {
      for (long m = 0; m < rowLength; ++m)
      {
        dst[m] = w * src[m];
      }
      return;
    }
    for (long m = 0; m < rowLength; ++m)
    {
      dst[m] += w * src[m];
    }
  };

  // Along z from the ring into output slice z.
  auto emit = [&](long z) {
    for (long y = start[1]; y < start[1] + size[1]; ++y)
    {
      typename TOutputImage::IndexType index = { { start[0], y, z } };
      float * dst = reinterpret_cast<float *>(output->GetBufferPointer() + output->ComputeOffset(index));
      for (long o = 0; o < nzw; ++o)
      {
        // The clamped index stays within padLo..padHi, so its slice has been computed. At an image
        // edge the same slice is added under several weights.
        addWeighted(dst, wz[o], ringSlice(clamp(z - r[2] + o, 2)) + (y - start[1]) * rowLength, o == 0);
      }
      for (long i = 0; i < size[0]; ++i)
      {
        progress.CompletedPixel();
      }
    }
  };

  // Next output slice to write. With slices 0..3 in both region and buffer and r_z = 1, z = 1
  // emits slice 0, z = 2 emits 1, and z = 3 emits both 2 and 3.
  long nextOut = start[2];
  for (long z = padLo[2]; z <= padHi[2]; ++z)
  {
    // Along x: rows y in [padLo, padHi] of slice z.
    for (long y = padLo[1]; y <= padHi[1]; ++y)
    {
      for (long j = 0; j < size[0] + 2 * r[0]; ++j)
      {
        // Only x needs clamping here, as padLo and padHi already keep y and z inside the buffer.
        const float * p = in + inOffset(clamp(start[0] - r[0] + j, 0), y, z);
        for (unsigned int c = 0; c < C; ++c)
        {
          scratch[j * C + c] = p[c];
        }
      }
      float *       dst = t1.data() + (y - padLo[1]) * rowLength;
      const float * src = scratch.data();
      for (long o = 0; o < nx; ++o)
      {
        // Shifting the source by o voxels lines up neighbour x - r_x + o with every voxel x of the
        // row, so one call adds one weight's share to the whole row.
        addWeighted(dst, wx[o], src + o * C, o == 0);
      }
    }

    // Along y: rows y of the region, into the ring.
    float * slice = ringSlice(z);
    for (long y = start[1]; y < start[1] + size[1]; ++y)
    {
      float * dst = slice + (y - start[1]) * rowLength;
      for (long o = 0; o < ny; ++o)
      {
        // The clamped row lies within padLo..padHi, and subtracting padLo turns it into a row
        // number of t1.
        addWeighted(dst, wy[o], t1.data() + (clamp(y - r[1] + o, 1) - padLo[1]) * rowLength, o == 0);
      }
    }

    // Every output slice whose last needed slice is z.
    while (nextOut < start[2] + size[2] && std::min(nextOut + r[2], padHi[2]) <= z)
    {
      emit(nextOut);
      ++nextOut;
    }
  }
}

#endif
