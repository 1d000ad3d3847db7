#ifndef PhantomFiles_h
#define PhantomFiles_h

// Writes a generated phantom as a ready demonstration directory: the subject
// images and truth labels, the atlas directory and two parameter files.

#include "EMSParameters.h"
#include "Phantom.h"

#include <ostream>
#include <string>
#include <vector>

namespace phantom
{

struct PhantomFiles
{
  std::string directory; // absolute
  std::string subjectT1;
  std::string subjectT2; // empty when not written
  std::string subjectPD; // empty when not written
  std::string truthLabels;
  std::string atlasDirectory;
  std::string runDirectory; // output directory named in the parameter files
  std::string parametersT1;
  std::string parametersT1T2; // empty when there is no T2 image
  std::string parametersT1PD; // empty when there is no PD image
};

// A parameter record that segments the given images (orientation "RAI", like
// the atlas) into Meta files in the run directory.
EMSParameters::Pointer
MakeDemoParameters(const std::string & suffix, const std::string & atlasDirectory, const std::string & runDirectory,
                   const std::vector<std::string> & images);

// The subject's misalignment as text, for misalignment.txt and the terminal.
std::string
DescribeMisalignment(const PhantomData & data, const PhantomSettings & settings);

// Writes an atlas directory: template, priors 1 to 4 (WM, GM, CSF,
// background) with the given extension (".mha", ".nii.gz") and atlas.txt
// (last, with the comment lines of note), creating directory (one level).
void
WriteAtlasDirectory(const std::string & directory, const FloatImage * atlasTemplate,
                    const std::array<FloatImage::Pointer, 4> & priors, const std::string & extension,
                    const std::string & note, std::ostream & report);

// Creates directory (one level) with atlas/ and out/ in it and writes every
// file there; reports each file on report. Throws std::runtime_error or ITK
// exceptions on failure.
PhantomFiles
WritePhantomFiles(const std::string & directory, const PhantomData & data, const PhantomSettings & settings,
                  std::ostream & report);

} // namespace phantom

#endif
