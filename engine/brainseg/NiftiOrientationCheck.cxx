/*
 * Derives a three-letter orientation code from a NIfTI file's header and words a warning when a
 * given code disagrees with it. The NIfTI library is asked first whether the header states a
 * transform at all; ITK then supplies the direction matrix, which is reduced to its nearest axis
 * code. Failures along the way give an empty string, which Warning takes as nothing to report.
 */
#include "NiftiOrientationCheck.h"

#include "ImageHeaderMutex.h"

#include "itkNiftiImageIO.h"
#include "nifti1_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>

namespace
{

// The strict size comparison means that a name consisting of the ending alone does not match.
bool
EndsWith(const std::string & name, const std::string & ending)
{
  return name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

// The code whose axis letters come closest to the direction's columns
// (direction[r][i]: component r of voxel axis i), in the letters of
// orientation codes: +x R, -x L, +y A, -y P, +z I, -z S.
std::string
CodeOfDirection(const std::array<std::array<double, 3>, 3> & direction)
{
  static const char positive[3] = { 'R', 'A', 'I' };
  static const char negative[3] = { 'L', 'P', 'S' };
  // Must start sorted, since next_permutation stops after the last ordering; from here all six are
  // tried. Using permutations gives each axis its own letter pair, even for oblique directions
  // where two columns lean the same way.
  std::array<int, 3> axes = { 0, 1, 2 };
  std::string        best;
  double             bestScore = -1.0;
  do
  {
    double score = 0.0;
    for (int i = 0; i < 3; ++i)
    {
      score += std::abs(direction[axes[i]][i]);
    }
    // On a tie the earlier ordering stays. The sign then picks the letter: a column of (-0.9, 0.1,
    // 0) matched to x gives L.
    if (score > bestScore)
    {
      bestScore = score;
      best.clear();
      for (int i = 0; i < 3; ++i)
      {
        best += direction[axes[i]][i] >= 0.0 ? positive[axes[i]] : negative[axes[i]];
      }
    }
  } while (std::next_permutation(axes.begin(), axes.end()));
  return best;
}

} // namespace

std::string
NiftiOrientationCheck::HeaderOrientation(const std::string & file)
{
  if (!EndsWith(file, ".nii") && !EndsWith(file, ".nii.gz"))
  {
    return std::string();
  }
  {
    struct Free
    {
      void operator()(nifti_image * image) const { nifti_image_free(image); }
    };
    // The 0 reads the header without the voxel data. The enclosing block frees it before ITK opens
    // the file.
    const std::unique_ptr<nifti_image, Free> header(nifti_image_read(file.c_str(), 0));
    if (!header || (header->qform_code <= 0 && header->sform_code <= 0))
    {
      return std::string();
    }
  }
  // ITK's own choice between the two transforms, as the orientation "file"
  // sees it.
  auto io = itk::NiftiImageIO::New();
  io->SetFileName(file);
  try
  {
    // Held only while ITK reads the header, and released also when that throws.
    std::lock_guard<std::mutex> lock(ImageHeaderMutex());
    io->ReadImageInformation();
  }
  catch (const itk::ExceptionObject &)
  {
    return std::string();
  }
  if (io->GetNumberOfDimensions() < 3)
  {
    return std::string();
  }
  std::array<std::array<double, 3>, 3> direction{};
  for (unsigned int i = 0; i < 3; ++i)
  {
    const std::vector<double> axis = io->GetDirection(i);
    for (unsigned int r = 0; r < 3 && r < axis.size(); ++r)
    {
      direction[r][i] = axis[r];
    }
  }
  return CodeOfDirection(direction);
}

std::string
NiftiOrientationCheck::Warning(unsigned int imageNumber, const std::string & file, const std::string & code)
{
  if (code == "file")
  {
    return std::string();
  }
  const std::string header = HeaderOrientation(file);
  std::string       given = code;
  for (char & c : given)
  {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (header.empty() || header == given)
  {
    return std::string();
  }
  return "Warning: input image " + std::to_string(imageNumber) + ", " + file + ", is read with the orientation " +
         given + " as given, but its NIfTI header says " + header +
         "; if the header is right, give the image's orientation as \"file\" (" + file +
         ":file) so that the atlas is not mirrored or turned against it\n";
}
