// Fuzz target for the parameter file reader. Every input is stored as a file
// and read with ReadParameterFile. A record that is read and passes
// CheckValues must survive a write and a second read unchanged (real values
// compared at the six significant digits the writer keeps).

#include "EMSParametersXMLFile.h"
#include "FuzzInputFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace
{

std::string
Digits6(double value)
{
  std::ostringstream text;
  text << static_cast<float>(value);
  return text.str();
}

// Every member in one text, so that two records compare by one string.
std::string
Describe(EMSParameters * p)
{
  std::ostringstream text;
  text << "suffix[" << p->GetSuffix() << "] atlas[" << p->GetAtlasDirectory() << "] atlas-orientation["
       << p->GetAtlasOrientation() << "] output[" << p->GetOutputDirectory() << "] format[" << p->GetOutputFormat()
       << "] method[" << p->GetFilterMethod() << "] atlas-map[" << p->GetAtlasLinearMapType() << "] image-map["
       << p->GetImageLinearMapType() << "]\n";
  const DynArray<std::string> images = p->GetImages();
  const DynArray<std::string> orientations = p->GetImageOrientations();
  for (unsigned int i = 0; i < images.GetSize(); ++i)
  {
    text << "image[" << images[i] << "] orientation[" << orientations[i] << "]\n";
  }
  text << "iterations " << p->GetFilterIterations() << " step " << Digits6(p->GetFilterTimeStep()) << " degree "
       << p->GetMaxBiasDegree() << " warp " << p->GetDoAtlasWarp() << " fluid " << p->GetAtlasWarpFluidIterations()
       << " grid " << p->GetAtlasWarpGridX() << ' ' << p->GetAtlasWarpGridY() << ' ' << p->GetAtlasWarpGridZ()
       << "\npriors";
  for (double w : p->GetPriorWeights())
  {
    text << ' ' << Digits6(w);
  }
  text << '\n';
  return text.str();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  quenra_fuzz::ScratchDirectory & scratch = quenra_fuzz::ScratchDirectory::Instance();
  const std::string               input = scratch.File("input.xml");
  const std::string               copy = scratch.File("copy.xml");
  scratch.Write(input, data, size);

  EMSParameters::Pointer record = ReadParameterFile(input.c_str());
  if (record.IsNull() || !record->CheckValues())
  {
    return 0;
  }
  if (!WriteParameterFile(copy.c_str(), record))
  {
    std::fprintf(stderr, "a valid record was not written\n");
    std::abort();
  }
  EMSParameters::Pointer again = ReadParameterFile(copy.c_str());
  if (again.IsNull())
  {
    std::fprintf(stderr, "the written copy of a valid record does not read back\n");
    std::abort();
  }
  const std::string before = Describe(record);
  const std::string after = Describe(again);
  if (before != after)
  {
    std::fprintf(stderr, "record changed on a write and read:\n%s---\n%s", before.c_str(), after.c_str());
    std::abort();
  }
  return 0;
}
