#ifndef QCReport_h
#define QCReport_h

// Quality-control report of a finished segmentation run: a table of tissue
// volumes, a mosaic of slices with the labels over the first image, and one
// self-contained HTML page that gathers both with the run's parameters, its
// durations and the log-likelihood of every EM iteration.

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qc
{

using LabelImage = itk::Image<unsigned char, 3>;
using GreyImage = itk::Image<float, 3>;
using RGBPixel = itk::RGBPixel<unsigned char>;
using MosaicImage = itk::Image<RGBPixel, 2>;

// Tissue names from a comma-separated list ("WM,GM,CSF").
std::vector<std::string>
SplitNames(const std::string & text);

// Texts of the run's log that the report looks for.
constexpr const char * TotalTimeLead = "All segmentation processes took ";
constexpr const char * RegistrationTimeLead = "Registration took ";

struct VolumeRow
{
  unsigned int  label = 0;
  std::string   name;
  std::uint64_t voxels = 0;
  double        millilitres = 0.0;
};

struct VolumeTable
{
  std::vector<VolumeRow> rows; // background first, then tissue labels in order
  std::uint64_t          tissueVoxels = 0;
  double                 tissueMillilitres = 0.0;
};

// Voxel counts and volumes for the background, every label present and every
// tissue label up to expectedTissueLabels (listed with zero when absent).
VolumeTable
ComputeVolumes(const LabelImage * labels, unsigned int expectedTissueLabels, const std::vector<std::string> & names);

std::string
VolumesCsv(const VolumeTable & table);

struct LikelihoodPoint
{
  unsigned int iteration = 0;
  double       value = 0.0;
};

struct Duration
{
  bool found = false;
  int  hours = 0;
  int  minutes = 0;
  int  seconds = 0;
};

// The log-likelihood of every EM iteration, from the lines that start with
// "log(likelihood) = ", numbered by the "EM iteration" line before them.
// Values that are not finite numbers are left out.
std::vector<LikelihoodPoint>
ParseLogLikelihoods(const std::string & logText);

// The last duration in the log that follows the given lead text.
Duration
ParseDuration(const std::string & logText, const std::string & lead);

// Fixed colours of labels 1, 2, ...; repeats after the last entry.
RGBPixel
LabelColour(unsigned int label);

// Rows of five axial, coronal and sagittal slices spread over the labelled
// region, the grey image (windowed) under half-transparent label colours.
// Display pixels are square in millimetres, so anisotropic voxels are
// stretched accordingly. grey may be null (labels over black); otherwise it
// must have the labels' size.
MosaicImage::Pointer
MakeMosaic(const LabelImage * labels, const GreyImage * grey);

std::string
Base64Encode(const std::string & bytes);

std::string
ColourCss(const RGBPixel & c);

bool
ReadTextFile(const std::string & path, std::string & text);

// The run's atlas registration check, from its log line
// "Atlas registration check: FIGURE (VERDICT)".
constexpr const char * RegistrationCheckLead = "Atlas registration check: ";
struct RegistrationCheckLine
{
  bool        found = false;
  std::string text;    // everything after the lead
  std::string verdict; // the word in the closing parentheses
};
RegistrationCheckLine
ParseRegistrationCheck(const std::string & logText);

// Tissue names in prior order from the atlas directory's atlas.txt (lines
// "NUMBER NAME", lines starting with # ignored); priors the file leaves out
// are named "tissue K". Empty when there is no readable atlas.txt.
std::vector<std::string>
ReadAtlasNames(const std::string & atlasDirectory);

// One row of an axial, a coronal and a sagittal slice through the middle of
// the template's head, the grey image (windowed) with the outline of the
// template drawn over it. Both images must share one grid.
MosaicImage::Pointer
MakeOutlineRow(const GreyImage * grey, const GreyImage * templateImage);

std::string
ExtensionOfFormat(const std::string & format);

} // namespace qc

// Writes suffix + "_volumes.csv", suffix + "_qc.png" and suffix +
// "_report.html" into the output directory of a finished run. An empty suffix
// means the one of the only parameter copy there. names are the tissue names
// in prior order; when empty, they come from atlas.txt of the run's atlas
// directory if it has one. On failure error says why, the function returns
// false and none of the three files is created or replaced.
bool
WriteQCReport(const std::string & outputDirectory, const std::string & suffix, const std::vector<std::string> & names,
              std::string & error);

#endif
