/*
 * Labels components in two passes over the raw buffers, with the output image itself holding the
 * provisional labels. The first pass gives each foreground voxel a label from its already labelled
 * neighbours and records in a table which labels belong together. The second replaces each label
 * by its representative and counts voxels, after which a heap ranks the representatives by size
 * and a last sweep writes the ranks. The output pixel type therefore has to hold the provisional
 * labels, which can far outnumber the final components.
 */
#ifndef ConnectedComponentsFilter_hxx
#define ConnectedComponentsFilter_hxx

#include "ConnectedComponentsFilter.h"

#include "Heap.h"
#include "muITKExceptionMacro.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ConnectedComponentsFilterDetail
{
// Largest provisional label; later components reuse it.
constexpr uint32_t MaxLabel = 65534;

// One entry per provisional label. parent names the representative, and a label that is its own
// parent is one; count and finalLabel are filled in for representatives only. Entry 0 stands for
// background and keeps parent 0.
struct Record
{
  uint32_t parent;
  uint32_t finalLabel;
  uint32_t count;
};

// Heap entry: a record and its voxel count; a larger count comes first.
struct RankEntry
{
  uint32_t index;
  uint32_t count;
  // The comparison is reversed on purpose: ExtractMinimum then delivers the largest component
  // first.
  bool     operator<(const RankEntry & other) const { return count > other.count; }
};
} // namespace ConnectedComponentsFilterDetail

template <class TInputImage, class TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();
  auto * input = const_cast<TInputImage *>(this->GetInput());
  if (input)
  {
    input->SetRequestedRegionToLargestPossibleRegion();
  }
}

template <class TInputImage, class TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::EnlargeOutputRequestedRegion(itk::DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}

template <class TInputImage, class TOutputImage>
void
ConnectedComponentsFilter<TInputImage, TOutputImage>::GenerateData()
{
  using namespace ConnectedComponentsFilterDetail;

  const TInputImage * input = this->GetInput();
  TOutputImage *      output = this->GetOutput();

  const typename TInputImage::RegionType region = input->GetLargestPossibleRegion();
  // The code below indexes the buffer from the region's sizes, so a partly buffered input would
  // give wrong offsets.
  if (input->GetBufferedRegion() != region)
  {
    muITKExceptionMacro(<< "Input must be buffered over its largest possible region");
  }

  output->SetLargestPossibleRegion(region);
  output->SetBufferedRegion(region);
  output->SetRequestedRegion(region);
  output->Allocate();
  // The zeros are needed during the first pass too, where 0 marks a voxel as not yet labelled.
  output->FillBuffer(0);

  const long nx = static_cast<long>(region.GetSize(0));
  const long ny = static_cast<long>(region.GetSize(1));
  const long nz = static_cast<long>(region.GetSize(2));
  const long sliceSize = nx * ny;
  const long numVoxels = sliceSize * nz;

  const InputPixelType * in = input->GetBufferPointer();
  OutputPixelType *      out = output->GetBufferPointer();

  std::vector<Record> table(MaxLabel + 1);
  for (uint32_t i = 0; i <= MaxLabel; ++i)
  {
    table[i].parent = i;
    table[i].finalLabel = 0;
    table[i].count = 0;
  }
  uint32_t numLabels = 0;

  // Folds the label read at one neighbour into the running label t.
  auto visitNeighbor = [&](uint32_t neighborLabel, uint32_t & t) {
    // Background and unlabelled voxels lead to entry 0, whose parent is 0, and are skipped.
    const uint32_t v = table[neighborLabel].parent;
    if (v == 0)
    {
      return;
    }
    if (t == 0)
    {
      t = v;
    }
    uint32_t keep, merged;
    if (table[t].parent == t)
    {
      keep = t;
      merged = v;
    }
    else
    {
      keep = v;
      merged = t;
    }
    if (keep != merged)
    {
      // Every parent stays a representative label.
      for (uint32_t j = 1; j <= numLabels; ++j)
      {
        if (table[j].parent == merged)
        {
          table[j].parent = keep;
        }
      }
    }
    t = keep;
  };

  // First pass in raster order. The 3x3x3 neighbourhood is read in its
  // natural order (x fastest); positions beyond the border repeat the nearest
  // voxel inside it. Positions from the centre on are not yet labelled and read
  // 0, so away from the border only the 13 preceding positions matter.
  long predecessorOffsets[13];
  {
    unsigned int k = 0;
    for (long dz = -1; dz <= 0; ++dz)
    {
      for (long dy = -1; dy <= 1; ++dy)
      {
        for (long dx = -1; dx <= 1; ++dx)
        {
          // Takes nine positions from the slice before, three from the row before and one from the
          // voxel before, then stops short of the centre.
          if (k < 13)
          {
            predecessorOffsets[k++] = dz * sliceSize + dy * nx + dx;
          }
        }
      }
    }
  }

  for (long z = 0; z < nz; ++z)
  {
    const bool zBorder = (z == 0 || z == nz - 1);
    for (long y = 0; y < ny; ++y)
    {
      const bool yzBorder = zBorder || y == 0 || y == ny - 1;
      long       offset = z * sliceSize + y * nx;
      for (long x = 0; x < nx; ++x, ++offset)
      {
        if (in[offset] == 0)
        {
          continue;
        }
        uint32_t t = table[out[offset]].parent;
        // Only here do all 26 neighbours lie inside the image, so the fixed offsets need no
        // clamping.
        if (!yzBorder && x > 0 && x < nx - 1)
        {
          for (long d : predecessorOffsets)
          {
            visitNeighbor(out[offset + d], t);
          }
        }
        else
        {
          for (long dz = -1; dz <= 1; ++dz)
          {
            // Clamping leads to the voxel itself or a true neighbour, so it can't join separate
            // components. A label met twice is already merged and changes nothing.
            const long zz = std::min(std::max(z + dz, 0L), nz - 1);
            for (long dy = -1; dy <= 1; ++dy)
            {
              const long yy = std::min(std::max(y + dy, 0L), ny - 1);
              for (long dx = -1; dx <= 1; ++dx)
              {
                const long xx = std::min(std::max(x + dx, 0L), nx - 1);
                visitNeighbor(out[zz * sliceSize + yy * nx + xx], t);
              }
            }
          }
        }
        if (t == 0)
        {
          if (numLabels < MaxLabel)
          {
            ++numLabels;
          }
          t = numLabels;
        }
        out[offset] = static_cast<OutputPixelType>(t);
      }
    }
  }

  // Resolve chains of equivalences to their representative.
  for (uint32_t i = 1; i <= numLabels; ++i)
  {
    uint32_t r = table[i].parent;
    if (r == i)
    {
      continue;
    }
    // The step limit guarantees that the walk ends.
    for (uint32_t steps = 0; table[r].parent != r && steps <= numLabels; ++steps)
    {
      r = table[r].parent;
    }
    table[i].parent = r;
  }

  for (long i = 0; i < numVoxels; ++i)
  {
    if (out[i] != 0)
    {
      // The label has to be replaced before counting, so that the voxel is credited to the
      // representative.
      out[i] = static_cast<OutputPixelType>(table[out[i]].parent);
      ++table[out[i]].count;
    }
  }

  // Rank the components by size.
  Heap<RankEntry> heap;
  for (uint32_t i = 0; i <= numLabels; ++i)
  {
    // Labels merged into another have a count of 0 and take no rank.
    if (table[i].count != 0)
    {
      heap.Insert(RankEntry{ i, table[i].count });
    }
  }
  // k is the rank: if labels 1, 2 and 5 have 40, 900 and 7 voxels, they get the final labels 2, 1
  // and 3.
  for (uint32_t k = 1; heap.GetSize() > 0 && k <= numLabels; ++k)
  {
    const RankEntry entry = heap.ExtractMinimum();
    const uint32_t  p = table[entry.index].parent;
    if (p != 0 && table[p].finalLabel == 0)
    {
      table[p].finalLabel = k;
    }
  }

  for (long i = 0; i < numVoxels; ++i)
  {
    if (out[i] != 0)
    {
      // By now the image holds representatives only, so each lookup finds an entry that was
      // ranked.
      out[i] = static_cast<OutputPixelType>(table[out[i]].finalLabel);
    }
  }
}

#endif
