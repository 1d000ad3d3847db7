/*
 * Scores how well two images correspond by comparing their separate intensity entropies with their
 * joint entropy. TemplateMatch makes two passes over the voxels, one for the intensity ranges and
 * one to fill the histograms that Entropy evaluates. Verdict and LogLine turn the score into text.
 */
#include "RegistrationCheck.h"

#include "itkMacro.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace
{

constexpr int Bins = 32;

// Entropy (nats) of a histogram of total count.
double
Entropy(const std::vector<std::uint64_t> & histogram, std::uint64_t total)
{
  double entropy = 0.0;
  for (const std::uint64_t count : histogram)
  {
    if (count > 0)
    {
      const double p = static_cast<double>(count) / static_cast<double>(total);
      entropy -= p * std::log(p);
    }
  }
  return entropy;
}

} // namespace

double
RegistrationCheck::TemplateMatch(const ImageType * registeredTemplate, const ImageType * image)
{
  const std::size_t n = image->GetBufferedRegion().GetNumberOfPixels();
  // Only the sizes are compared; voxels are then paired by buffer position, whatever the origins
  // or spacings.
  if (registeredTemplate->GetBufferedRegion().GetSize() != image->GetBufferedRegion().GetSize())
  {
    itkGenericExceptionMacro(<< "The registered template and the first image differ in size");
  }
  const float * a = registeredTemplate->GetBufferPointer();
  const float * b = image->GetBufferPointer();
  float         aLow = std::numeric_limits<float>::max(), aHigh = std::numeric_limits<float>::lowest();
  float         bLow = aLow, bHigh = aHigh;
  for (std::size_t v = 0; v < n; ++v)
  {
    if (std::isfinite(a[v]) && std::isfinite(b[v]))
    {
      aLow = std::min(aLow, a[v]);
      aHigh = std::max(aHigh, a[v]);
      bLow = std::min(bLow, b[v]);
      bHigh = std::max(bHigh, b[v]);
    }
  }
  // Also true when no voxel is finite in both images, since the ranges then keep their inverted
  // start values.
  if (!(aHigh > aLow) || !(bHigh > bLow))
  {
    return 1.0;
  }
  const double aScale = Bins / (static_cast<double>(aHigh) - aLow);
  const double bScale = Bins / (static_cast<double>(bHigh) - bLow);
  // The maximum lands on position 32 and is moved into bin 31. For a range of 0 to 64 the scale is
  // 0.5, so 10 falls in bin 5.
  const auto   bin = [](double position) { return std::min(Bins - 1, static_cast<int>(position)); };

  std::vector<std::uint64_t> joint(Bins * Bins, 0), aMarginal(Bins, 0), bMarginal(Bins, 0);
  std::uint64_t              total = 0;
  for (std::size_t v = 0; v < n; ++v)
  {
    if (std::isfinite(a[v]) && std::isfinite(b[v]))
    {
      const int i = bin((a[v] - aLow) * aScale);
      const int j = bin((b[v] - bLow) * bScale);
      ++joint[i * Bins + j];
      ++aMarginal[i];
      ++bMarginal[j];
      ++total;
    }
  }
  const double jointEntropy = Entropy(joint, total);
  if (!(jointEntropy > 0.0))
  {
    return 1.0;
  }
  // With two equally filled bins per image, identical images give (0.693 + 0.693) / 0.693 = 2;
  // independent ones fill four joint cells evenly and give 1.386 / 1.386 = 1.
  return (Entropy(aMarginal, total) + Entropy(bMarginal, total)) / jointEntropy;
}

// A match of 1.186 rounds to 119 and is good, while 1.184 rounds to 118 and is poor.
const char *
RegistrationCheck::Verdict(double match)
{
  // Compared at the two decimals the log line shows.
  return std::lround(match * 100.0) >= std::lround(GoodMatch * 100.0) ? "good" : "poor";
}

std::string
RegistrationCheck::LogLine(double match)
{
  char figure[32];
  std::snprintf(figure, sizeof(figure), "%.2f", match);
  return std::string("Atlas registration check: template match ") + figure + " (" + Verdict(match) + ")\n";
}
