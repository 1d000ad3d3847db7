// quenra-compare LABELS TRUTH
//
// Prints the Dice overlap of every non-zero label of the truth image with the
// same label in LABELS, and their mean.

#include "LabelOverlap.h"
#include "VersionOption.h"

#include "itkImageFileReader.h"

#include <cmath>
#include <exception>
#include <iomanip>
#include <iostream>
#include <string>

namespace
{

using LabelImage = itk::Image<long, 3>;

// Update does the reading, so file errors surface here and not at a later use of the image. They
// are rethrown with the file name, and main prints them as one line. The returned smart pointer
// keeps the image alive after the reader is gone.
LabelImage::Pointer
ReadLabels(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<LabelImage>::New();
  reader->SetFileName(fileName);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    std::string detail = e.GetDescription();
    // Trims blanks and newlines from both ends: "\n abc \n" gives first 2 and last 4, so substr(2,
    // 3) keeps "abc". A description of blanks alone gives npos and becomes an empty string.
    const size_t first = detail.find_first_not_of(" \n");
    const size_t last = detail.find_last_not_of(" \n");
    detail = first == std::string::npos ? std::string() : detail.substr(first, last - first + 1);
    throw std::runtime_error("cannot read " + fileName + ": " + detail);
  }
  return reader->GetOutput();
}

// Tolerances scale with the spacing of a: at 2 mm, spacings may differ by 0.0002 mm and origins by
// 0.002 mm. Spacing and origin are the only things compared.
bool
SameGeometry(const LabelImage * a, const LabelImage * b)
{
  for (unsigned int i = 0; i < 3; ++i)
  {
    if (std::abs(a->GetSpacing()[i] - b->GetSpacing()[i]) > 1e-4 * std::abs(a->GetSpacing()[i]) ||
        std::abs(a->GetOrigin()[i] - b->GetOrigin()[i]) > 1e-3 * std::abs(a->GetSpacing()[i]))
    {
      return false;
    }
  }
  return true;
}

} // namespace

int
main(int argc, char * argv[])
{
  if (PrintVersionIfAsked(argc, argv, "quenra-compare"))
  {
    return 0;
  }
  if (argc != 3)
  {
    std::cerr << "usage: quenra-compare LABELS TRUTH\n"
                 "  Prints the Dice overlap of each non-zero label of TRUTH with LABELS and their mean.\n";
    return 2;
  }
  try
  {
    const LabelImage::Pointer labels = ReadLabels(argv[1]);
    const LabelImage::Pointer truth = ReadLabels(argv[2]);
    const std::vector<LabelDice> entries = ComputeLabelDice(labels.GetPointer(), truth.GetPointer());
    // A mismatch does not stop the run, and the warning goes to standard error, so standard output
    // carries just the scores.
    if (!SameGeometry(labels, truth))
    {
      std::cerr << "quenra-compare: warning: the images differ in origin or spacing; comparing voxel by voxel\n";
    }
    // Stops before a mean over no entries is asked for; the handler below turns this into exit
    // code 1.
    if (entries.empty())
    {
      throw std::runtime_error(std::string("the truth image ") + argv[2] + " holds no non-zero label");
    }
    std::cout << std::fixed << std::setprecision(3);
    for (const LabelDice & entry : entries)
    {
      std::cout << "label " << entry.label << ": dice " << entry.dice << " (truth " << entry.truthCount
                << " voxels, labels " << entry.labelCount << ", overlap " << entry.overlap << ")\n";
    }
    std::cout << "mean dice " << MeanDice(entries) << " over " << entries.size() << " labels\n";
  }
  catch (const std::exception & e)
  {
    std::cerr << "quenra-compare: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
