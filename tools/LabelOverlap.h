#ifndef LabelOverlap_h
#define LabelOverlap_h

// Overlap of two label images: the Dice coefficient 2 |A and B| / (|A| + |B|)
// of every non-zero label that occurs in the reference (truth) image.

#include "itkImage.h"

#include <cstddef>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

struct LabelDice
{
  long   label = 0;
  size_t truthCount = 0; // voxels with the label in the truth
  size_t labelCount = 0; // voxels with the label in the compared image
  size_t overlap = 0;    // voxels with the label in both
  double dice = 0.0;
};

// One entry per non-zero label of truth, in increasing label order.
template <class TPixel>
std::vector<LabelDice>
ComputeLabelDice(const TPixel * labels, const TPixel * truth, size_t count)
{
  std::map<long, LabelDice> table;
  for (size_t v = 0; v < count; ++v)
  {
    const long t = static_cast<long>(truth[v]);
    if (t != 0)
    {
      LabelDice & entry = table[t];
      ++entry.truthCount;
      if (static_cast<long>(labels[v]) == t)
      {
        ++entry.overlap;
      }
    }
  }
  for (size_t v = 0; v < count; ++v)
  {
    const auto found = table.find(static_cast<long>(labels[v]));
    if (found != table.end())
    {
      ++found->second.labelCount;
    }
  }
  std::vector<LabelDice> result;
  for (auto & item : table)
  {
    LabelDice & entry = item.second;
    entry.label = item.first;
    entry.dice = 2.0 * static_cast<double>(entry.overlap) / static_cast<double>(entry.truthCount + entry.labelCount);
    result.push_back(entry);
  }
  return result;
}

// Both images must have the same size; throws std::invalid_argument otherwise.
template <class TImage>
std::vector<LabelDice>
ComputeLabelDice(const TImage * labels, const TImage * truth)
{
  if (labels == nullptr || truth == nullptr)
  {
    throw std::invalid_argument("missing label image");
  }
  const auto labelSize = labels->GetBufferedRegion().GetSize();
  const auto truthSize = truth->GetBufferedRegion().GetSize();
  if (labelSize != truthSize)
  {
    std::ostringstream message;
    message << "the label images differ in size: " << labelSize << " and " << truthSize;
    throw std::invalid_argument(message.str());
  }
  return ComputeLabelDice(labels->GetBufferPointer(), truth->GetBufferPointer(),
                          truth->GetBufferedRegion().GetNumberOfPixels());
}

// Mean Dice over the entries; 0 for none.
inline double
MeanDice(const std::vector<LabelDice> & entries)
{
  if (entries.empty())
  {
    return 0.0;
  }
  double sum = 0.0;
  for (const LabelDice & entry : entries)
  {
    sum += entry.dice;
  }
  return sum / static_cast<double>(entries.size());
}

#endif
