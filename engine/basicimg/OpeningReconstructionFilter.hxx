/*
 * Rebuilds part of a component in three passes over flat voxel buffers. A parallel pass marks each
 * output voxel as Outside, Kept or Candidate; a serial scan then floods from candidates that touch
 * a kept voxel; a last loop clears the candidates left over. The output image itself holds the
 * marks, so the passes must run in this order. The region overrides ask for whole images, as the
 * flood can run across the volume.
 */
#ifndef OpeningReconstructionFilter_hxx
#define OpeningReconstructionFilter_hxx

#include "OpeningReconstructionFilter.h"

#include "muITKExceptionMacro.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkMultiThreaderBase.h"

#include <vector>

namespace OpeningReconstructionFilterDetail
{
// Marks in the output while the filter runs.
constexpr unsigned char Outside = 0;
constexpr unsigned char Kept = 1;
// Exists only until the last loop of GenerateData. The mask's pixel type must be able to tell 2
// from 1, which bool cannot.
constexpr unsigned char Candidate = 2;

// One step within the ball, held twice: as coordinates for the border test and as a distance in
// the buffer for the read. The distance alone would wrap: one step right from the end of a row
// lands in the next row.
struct Offset
{
  long dx, dy, dz;
  long linear;
};
} // namespace OpeningReconstructionFilterDetail

template <class TComponentImage, class TMaskImage>
OpeningReconstructionFilter<TComponentImage, TMaskImage>::OpeningReconstructionFilter()
  : m_Radius(2)
  , m_KeptLabel(1)
{
  // With both inputs required, the pipeline raises before GenerateData runs if one is absent, so
  // they are dereferenced there without a test.
  this->SetNumberOfRequiredInputs(2);
}

template <class TComponentImage, class TMaskImage>
void
OpeningReconstructionFilter<TComponentImage, TMaskImage>::SetForegroundImage(const TMaskImage * image)
{
  this->SetNthInput(1, const_cast<TMaskImage *>(image));
}

template <class TComponentImage, class TMaskImage>
const TMaskImage *
OpeningReconstructionFilter<TComponentImage, TMaskImage>::GetForegroundImage() const
{
  // Fetched through ProcessObject because the superclass's own accessor is typed for component
  // images, while input 1 is a mask.
  return static_cast<const TMaskImage *>(this->itk::ProcessObject::GetInput(1));
}

template <class TComponentImage, class TMaskImage>
void
OpeningReconstructionFilter<TComponentImage, TMaskImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  if (auto * components = const_cast<TComponentImage *>(this->GetInput()))
  {
    components->SetRequestedRegionToLargestPossibleRegion();
  }
  if (auto * foreground = const_cast<TMaskImage *>(this->GetForegroundImage()))
  {
    foreground->SetRequestedRegionToLargestPossibleRegion();
  }
}

template <class TComponentImage, class TMaskImage>
void
OpeningReconstructionFilter<TComponentImage, TMaskImage>::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}

template <class TComponentImage, class TMaskImage>
void
OpeningReconstructionFilter<TComponentImage, TMaskImage>::GenerateData()
{
  using namespace OpeningReconstructionFilterDetail;

  const TComponentImage * components = this->GetInput();
  const TMaskImage *      foreground = this->GetForegroundImage();
  const auto              region = components->GetLargestPossibleRegion();
  // The loops below index raw buffers, so each image must be held in memory whole; this also
  // raises when one is not. Only the sizes are compared between the two: start indices may differ,
  // and voxels are paired by their place in the buffer.
  if (foreground->GetLargestPossibleRegion().GetSize() != region.GetSize() ||
      components->GetBufferedRegion() != region ||
      foreground->GetBufferedRegion() != foreground->GetLargestPossibleRegion())
  {
    muITKExceptionMacro(<< "Foreground and component images differ in size");
  }

  TMaskImage * output = this->GetOutput();
  output->SetRegions(region);
  output->Allocate();

  const long nx = static_cast<long>(region.GetSize(0));
  const long ny = static_cast<long>(region.GetSize(1));
  const long nz = static_cast<long>(region.GetSize(2));
  const long sliceSize = nx * ny;

  const ComponentPixelType * comp = components->GetBufferPointer();
  const MaskPixelType *      fg = foreground->GetBufferPointer();
  MaskPixelType *            out = output->GetBufferPointer();
  const ComponentPixelType   kept = m_KeptLabel;

  // The ball of the opening, centre left out.
  using BallType = itk::BinaryBallStructuringElement<bool, 3>;
  BallType ball;
  ball.SetRadius(m_Radius);
  ball.CreateStructuringElement();
  std::vector<Offset> reach;
  for (unsigned int i = 0; i < ball.Size(); ++i)
  {
    const auto o = ball.GetOffset(i);
    if (ball[i] && (o[0] != 0 || o[1] != 0 || o[2] != 0))
    {
      // With nx = 10 and ny = 8 a slice has 80 voxels, so the offset (-1, 2, 1) is -1 + 20 + 80 =
      // 99 places away.
      reach.push_back({ o[0], o[1], o[2], o[0] + o[1] * nx + o[2] * sliceSize });
    }
  }

  // Kept voxels, and removed foreground voxels with a kept voxel within the
  // ball. Every voxel is written by the one work unit that owns its slice.
  itk::MultiThreaderBase * threader = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(this->GetNumberOfWorkUnits());
  threader->ParallelizeArray(
    0,
    static_cast<itk::SizeValueType>(nz),
    [&](itk::SizeValueType zz) {
      const long z = static_cast<long>(zz);
      for (long y = 0; y < ny; ++y)
      {
        long k = z * sliceSize + y * nx;
        for (long x = 0; x < nx; ++x, ++k)
        {
          if (comp[k] == kept)
          {
            out[k] = Kept;
            continue;
          }
          out[k] = Outside;
          if (comp[k] != 0 || fg[k] == 0)
          {
            continue;
          }
          for (const Offset & o : reach)
          {
            const long ox = x + o.dx, oy = y + o.dy, oz = z + o.dz;
            // The border tests come first, so comp is not read outside the volume. Neighbouring
            // slices are read from comp and not from out, which other threads are writing.
            if (ox >= 0 && ox < nx && oy >= 0 && oy < ny && oz >= 0 && oz < nz && comp[k + o.linear] == kept)
            {
              out[k] = Candidate;
              break;
            }
          }
        }
      }
    },
    nullptr);

  // Candidates 26-connected to the kept component through candidates join
  // it; the set reached does not depend on the order of the fill.
  std::vector<long> stack;
  // Looks at the 26 neighbours of k, and at k itself. Without fill it only reports whether one is
  // kept; with fill it also turns candidates into kept voxels and queues them.
  auto              spread = [&](long k, bool & touchesKept, bool fill) {
    const long x = k % nx, y = (k / nx) % ny, z = k / sliceSize;
    for (long dz = -1; dz <= 1; ++dz)
    {
      if (z + dz < 0 || z + dz >= nz)
      {
        continue;
      }
      for (long dy = -1; dy <= 1; ++dy)
      {
        if (y + dy < 0 || y + dy >= ny)
        {
          continue;
        }
        for (long dx = -1; dx <= 1; ++dx)
        {
          if (x + dx < 0 || x + dx >= nx)
          {
            continue;
          }
          const long n = k + dx + dy * nx + dz * sliceSize;
          if (out[n] == Kept)
          {
            touchesKept = true;
          }
          else if (fill && out[n] == Candidate)
          {
            // Marked before it is queued, so no voxel enters the stack twice.
            out[n] = Kept;
            stack.push_back(n);
          }
        }
      }
    }
  };
  const long numVoxels = sliceSize * nz;
  for (long k = 0; k < numVoxels; ++k)
  {
    if (out[k] != Candidate)
    {
      continue;
    }
    bool touchesKept = false;
    // k is still a Candidate here and cannot count as its own kept neighbour. A candidate passed
    // over now may join later: with candidates at x = 3 and 4 and a kept voxel at 5, the scan
    // skips 3, starts at 4, and the flood comes back to 3.
    spread(k, touchesKept, false);
    if (!touchesKept)
    {
      continue;
    }
    out[k] = Kept;
    stack.push_back(k);
    while (!stack.empty())
    {
      const long j = stack.back();
      stack.pop_back();
      spread(j, touchesKept, true);
    }
  }

  for (long k = 0; k < numVoxels; ++k)
  {
    // What is left lies within the ball's reach of a kept voxel but has no path of candidates to
    // one.
    if (out[k] == Candidate)
    {
      out[k] = Outside;
    }
  }
}

template <class TComponentImage, class TMaskImage>
void
OpeningReconstructionFilter<TComponentImage, TMaskImage>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Radius: " << m_Radius << std::endl;
  // The cast makes a label of a char type print as a number.
  os << indent << "KeptLabel: " << static_cast<long>(m_KeptLabel) << std::endl;
}

#endif
