#ifndef RegistrationCheck_h
#define RegistrationCheck_h

// How well the registered atlas template fits the first image: the
// normalised mutual information (H(A) + H(B)) / H(A, B) of the two images on
// the first image's grid, 32 intensity bins each between their extremes.
// It is 1 for unrelated images and 2 for images that determine each other,
// whatever the contrasts, and it falls steadily as the template moves away
// from the subject. On the synthetic head, registered atlases gave 1.30 to
// 1.33 at 1 and 2 mm voxels (1.26 at 4 mm); at 2 mm, shifts of 3 mm gave 1.22
// to 1.24, of 6 mm 1.18 to 1.20, of 9 mm 1.16 to 1.18, and rotations of 15
// and 25 degrees 1.21 and 1.18 to 1.19. The overlap of the atlas's brain with
// the labelled brain did not fall with the displacement (the labels follow
// the displaced priors), so it is no check.

#include "itkImage.h"

#include <string>

class RegistrationCheck
{
public:
  using ImageType = itk::Image<float, 3>;

  // Matches below this are reported as poor.
  static constexpr double GoodMatch = 1.19;

  // The normalised mutual information of the two images, which must share
  // one grid; 1 when either is constant. Values that are not finite are left out.
  static double
  TemplateMatch(const ImageType * registeredTemplate, const ImageType * image);

  // "good" or "poor".
  static const char *
  Verdict(double match);

  // The log line, e.g. "Atlas registration check: template match 1.30 (good)\n".
  static std::string
  LogLine(double match);
};

#endif
