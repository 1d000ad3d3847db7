#ifndef QCVolumes_h
#define QCVolumes_h

// The report's table of tissue volumes: voxel counts and millilitres per
// label, and the same table as CSV.

#include "QCImages.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qc
{

// Tissue names from a comma-separated list ("WM,GM,CSF").
std::vector<std::string>
SplitNames(const std::string & text);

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

// A volume in millilitres as the table shows it (three decimals).
std::string
FormatMillilitres(double value);

std::string
VolumesCsv(const VolumeTable & table);

} // namespace qc

#endif
