/*
 * Turns a label image into a table of voxel counts and volumes, and that table into CSV text. One
 * pass over the voxels fills a histogram, and the rows are then built from its bins in ascending
 * label order, with each name looked up by its position in the tissue list. The totals leave the
 * background out.
 */
#include "QCVolumes.h"

#include <iomanip>
#include <sstream>

namespace qc
{

// Empty parts are kept so that positions stay in step with labels: "WM,,CSF" gives three names,
// and an empty text gives one empty name.
std::vector<std::string>
SplitNames(const std::string & text)
{
  std::vector<std::string> names;
  std::string::size_type   start = 0;
  while (true)
  {
    const std::string::size_type comma = text.find(',', start);
    names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos)
    {
      return names;
    }
    start = comma + 1;
  }
}

namespace
{

// Label 0 is the background; label k stands for tissue prior k.
std::string
LabelName(unsigned int label, const std::vector<std::string> & names)
{
  if (label == 0)
  {
    return "background";
  }
  if (label <= names.size())
  {
    return names[label - 1];
  }
  return "tissue " + std::to_string(label);
}

} // namespace

VolumeTable
ComputeVolumes(const LabelImage * labels, unsigned int expectedTissueLabels, const std::vector<std::string> & names)
{
  // One bin for each value an unsigned char can hold, so no voxel indexes past the end.
  std::vector<std::uint64_t> counts(256, 0);
  const std::size_t          n = labels->GetBufferedRegion().GetNumberOfPixels();
  const unsigned char *      buffer = labels->GetBufferPointer();
  for (std::size_t i = 0; i < n; ++i)
  {
    ++counts[buffer[i]];
  }
  const auto   spacing = labels->GetSpacing();
  // Cubic millimetres to millilitres: a 1 x 1 x 2 mm voxel is 0.002 mL.
  const double voxelMillilitres = spacing[0] * spacing[1] * spacing[2] / 1000.0;

  VolumeTable table;
  for (unsigned int label = 0; label < 256; ++label)
  {
    // With expectedTissueLabels 3, labels 1 to 3 get a row even at zero, but label 7 only if a
    // voxel has it.
    if (label != 0 && counts[label] == 0 && label > expectedTissueLabels)
    {
      continue;
    }
    VolumeRow row;
    row.label = label;
    row.name = LabelName(label, names);
    row.voxels = counts[label];
    row.millilitres = static_cast<double>(counts[label]) * voxelMillilitres;
    table.rows.push_back(row);
    if (label != 0)
    {
      table.tissueVoxels += row.voxels;
    }
  }
  table.tissueMillilitres = static_cast<double>(table.tissueVoxels) * voxelMillilitres;
  return table;
}

namespace
{
std::string
CsvField(const std::string & text)
{
  // A name with a comma, quote or line break is quoted and its quotes doubled: a"b becomes "a""b".
  if (text.find_first_of(",\"\n") == std::string::npos)
  {
    return text;
  }
  std::string quoted = "\"";
  for (char c : text)
  {
    quoted += c;
    if (c == '"')
    {
      quoted += '"';
    }
  }
  return quoted + "\"";
}

} // namespace

std::string
FormatMillilitres(double value)
{
  std::ostringstream os;
  os << std::fixed << std::setprecision(3) << value;
  return os.str();
}

std::string
VolumesCsv(const VolumeTable & table)
{
  std::ostringstream os;
  os << "label,name,voxels,volume_mL\n";
  for (const VolumeRow & row : table.rows)
  {
    os << row.label << "," << CsvField(row.name) << "," << row.voxels << "," << FormatMillilitres(row.millilitres)
       << "\n";
  }
  os << "total,all tissues," << table.tissueVoxels << "," << FormatMillilitres(table.tissueMillilitres) << "\n";
  return os.str();
}

} // namespace qc
