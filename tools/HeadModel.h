#ifndef HeadModel_h
#define HeadModel_h

// A tissue model of one real head, made from the T1-weighted scans of the
// Debian package mricron-data: the 0.5 mm brain-extracted scan (grey and
// white matter, with CSF where it is zero inside the brain), its 1 mm
// brain mask and the 1 mm whole-head scan (scalp, skull, eyes and the rest).
//
// The model is a label image on a 0.5 mm grid with identity direction in
// ITK's physical space (x to the left, y to the back, z up), holding Tissue
// values plus VentricleLabel for the CSF of the ventricles. Making it takes
// a few seconds; it is kept in a cache folder of the build and checked
// against its source files before it is reused.

#include "Phantom.h"

#include <ostream>
#include <string>

namespace phantom
{

// Model label of ventricular CSF (CSF in the truth and in the images).
constexpr unsigned char VentricleLabel = TissueCount;

struct HeadModel
{
  LabelImage::Pointer labels;
  Vector3             centre{ 0, 0, 0 }; // physical point that is the head frame's origin
};

// The folder of the mricron-data templates: $QUENRA_MRICRON_DIR, or the
// package's folder.
std::string
TemplatesDirectory();

// Makes the model from the three scans in templatesDirectory. Throws
// std::runtime_error naming the package to install when a file is missing.
HeadModel
BuildHeadModel(const std::string & templatesDirectory, std::ostream & report);

// The model from the cache folder (made and stored there first when it is
// missing or was made from other files or by another version of this code).
// A cache that cannot be written is reported and the model used anyway.
HeadModel
LoadHeadModel(std::ostream & report);

} // namespace phantom

#endif
