#ifndef RegistrationCheck_h
#define RegistrationCheck_h

// Whether a registered image (the atlas template, or a further image of the
// subject) sits where it fits the first image best.
//
// The match is the normalised mutual information (H(A) + H(B)) / H(A, B) of
// the two images, 32 intensity bins each, both averaged over blocks of about
// 4 mm and read at one fixed random point in every other block. From the found
// pose, a downhill simplex search over shifts along, turns about and
// stretches along the three axes (through the head's centre) looks for the
// best match nearby; it starts with steps of 4 mm, 6 degrees and 6 % and
// stops when the simplex has shrunk to a tenth of that. The fit is good
// when the best pose it finds moves the head's voxels by at most Tolerance
// mm (root mean square) from the found pose. The level of the match falls
// with noise, bias, contrast and anatomical differences as much as with
// misalignment; where it peaks does not. A found pose at a local peak of the
// match far from the right one would be rated good: the check is for poses
// that are off by millimetres to a few centimetres.
//
// A further image of the subject also has to match the first image sharply:
// two images of one head and session match far more sharply than images of
// two heads, which an affine registration brings only to a broad, low peak.
// Its peak sharpness is the mean fall of the match when the best pose nearby
// moves by SharpnessShift mm along each axis, each way, relative to the
// match's height above 1 there; below SmallestSharpness the image may show
// another head and its fit is poor.

#include "itkImage.h"

#include <string>

class RegistrationCheck
{
public:
  using ImageType = itk::Image<float, 3>;

  // Largest distance (mm, root mean square over the head) between the found
  // pose and the best pose near it for a good fit.
  static constexpr double Tolerance = 3.5;

  // Smallest peak sharpness of a further image's match for a good fit, and
  // the move (mm) over which it is measured.
  static constexpr double SmallestSharpness = 0.2;
  static constexpr double SharpnessShift = 4.0;

  struct Rating
  {
    double match = 1.0;      // at the found pose
    double bestMatch = 1.0;  // at the best pose near it
    double distance = 0.0;   // mm between the two, root mean square over the head
    double shift[3] = { 0.0, 0.0, 0.0 };   // of the best pose, mm
    double turn[3] = { 0.0, 0.0, 0.0 };    // degrees
    double stretch[3] = { 0.0, 0.0, 0.0 }; // relative
    double sharpness = -1.0; // of the peak, further images only (negative when not measured)
    bool   sameHead = true;  // the peak is sharp enough for one head (further images only)
    bool   constant = false; // one of the images is constant
    bool   good = false;
  };

  // Rates registered, resampled on image's grid (sizes must agree), against
  // image. Moved poses are sampled from registered by linear interpolation,
  // as 0 outside its grid; values that are not finite count as the lowest
  // value of their image. The result does not depend on the number of threads.
  static Rating
  Rate(const ImageType * registered, const ImageType * image);

  // Rate, and a further image of the subject must also match image sharply
  // (peak sharpness at least SmallestSharpness) for a good fit.
  static Rating
  RateFurtherImage(const ImageType * registered, const ImageType * image);

  // "good" or "poor".
  static const char *
  Verdict(const Rating & rating);

  // The log line of the template, e.g. "Atlas registration check: template
  // match 1.302, best nearby 1.305 at 0.6 mm (good)\n".
  static std::string
  LogLine(const Rating & rating);

  // The log line of further image number (from 1) registered to image 1,
  // e.g. "Image registration check: image 2 (T2) to image 1: match 1.363, best
  // nearby 1.363 at 0.0 mm, peak sharpness 0.48 (good)\n".
  static std::string
  ImageLogLine(unsigned int number, const std::string & name, const Rating & rating);
};

#endif
