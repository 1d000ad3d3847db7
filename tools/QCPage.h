#ifndef QCPage_h
#define QCPage_h

// The report's self-contained HTML page: the registration check and row, the
// mosaic with its legend, the volumes, a plot of the EM log-likelihood, the
// durations and the run's parameters, with the pictures inlined as base64.

#include "QCImages.h"
#include "QCLog.h"
#include "QCVolumes.h"

#include <string>
#include <vector>

class EMSParameters;

namespace qc
{

std::string
Base64Encode(const std::string & bytes);

std::string
ColourCss(const RGBPixel & c);

// Everything the page shows.
struct ReportContent
{
  std::string                  suffix;
  const EMSParameters *        parameters = nullptr;
  std::vector<std::string>     tissueNames; // in prior order; may be empty or name only some
  VolumeTable                  volumes;
  std::string                  pngBytes;
  std::vector<LikelihoodPoint> likelihoods;
  Duration                     registration;
  Duration                     total;
  std::string                  note; // shown above the mosaic when not empty
  RegistrationCheckLine        check;
  std::vector<RegistrationCheckLine> imageChecks; // of the further images, in order
  std::string                  outlinePngBytes; // the registration row, empty when not drawn
  std::string                  outlineNote;     // why it is not drawn
};

std::string
ReportHtml(const ReportContent & content);

} // namespace qc

#endif
