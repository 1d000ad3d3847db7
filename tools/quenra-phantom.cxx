// quenra-phantom OUTDIR [--seed N] [--size small|full]
//
// Writes a synthetic subject (T1-like and T2-like images with bias and noise,
// slightly misaligned, plus its true labels), a matching atlas directory and
// two ready parameter files that segment the subject with that atlas.

#include "EMSParameters.h"
#include "EMSParametersXMLFile.h"
#include "PathUtilities.h"
#include "Phantom.h"

#include "itkImageFileWriter.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace
{

void
Usage()
{
  std::cerr << "usage: quenra-phantom OUTDIR [--seed N] [--size small|full]\n"
               "  Writes a synthetic head (subject_t1.mha, subject_t2.mha, truth_labels.mha),\n"
               "  an atlas (atlas/template.mha, atlas/1.mha ... atlas/4.mha) and the parameter\n"
               "  files params_t1.xml and params_t1t2.xml into OUTDIR.\n"
               "  --seed N   seed of the random shapes, misalignment, bias and noise (default 1)\n"
               "  --size S   small: 2 mm voxels, 90 x 110 x 90 (default); full: 1 mm, 180 x 220 x 180\n";
}

template <class TImage>
void
WriteVolume(const TImage * image, const std::string & fileName)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(fileName);
  writer->UseCompressionOn();
  writer->Update();
  std::cout << "  wrote " << fileName << "\n";
}

void
WriteParameters(const std::string & fileName, const std::string & suffix, const std::string & atlasDirectory,
                const std::string & outputDirectory, const std::vector<std::string> & images)
{
  auto record = EMSParameters::New();
  record->SetSuffix(suffix);
  record->SetAtlasDirectory(atlasDirectory);
  record->SetAtlasOrientation("RAI");
  record->SetOutputDirectory(outputDirectory);
  record->SetOutputFormat("Meta");
  for (const std::string & image : images)
  {
    record->AddImage(image, "RAI");
  }
  for (int k = 0; k < 4; ++k)
  {
    record->AddPriorWeight(1.0);
  }
  if (!WriteParameterFile(fileName.c_str(), record))
  {
    throw std::runtime_error("could not write the parameter file " + fileName);
  }
  std::cout << "  wrote " << fileName << "\n";
}

std::string
AbsolutePath(const std::string & path)
{
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr)
  {
    throw std::runtime_error("cannot resolve the directory " + path);
  }
  return resolved;
}

std::string
Describe(const phantom::Vector3 & v)
{
  std::ostringstream text;
  text << "(" << v[0] << ", " << v[1] << ", " << v[2] << ")";
  return text.str();
}

} // namespace

int
main(int argc, char * argv[])
{
  std::string   outputArgument;
  unsigned long seed = 1;
  std::string   size = "small";
  for (int i = 1; i < argc; ++i)
  {
    const std::string argument = argv[i];
    if ((argument == "--seed" || argument == "--size") && i + 1 < argc)
    {
      const std::string value = argv[++i];
      if (argument == "--size")
      {
        size = value;
        continue;
      }
      char * end = nullptr;
      seed = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || value[0] == '-' || seed > 0xffffffffUL)
      {
        std::cerr << "quenra-phantom: invalid seed \"" << value << "\"\n";
        return 2;
      }
    }
    else if (argument == "-h" || argument == "--help")
    {
      Usage();
      return 0;
    }
    else if (argument.empty() || argument[0] == '-' || !outputArgument.empty())
    {
      Usage();
      return 2;
    }
    else
    {
      outputArgument = argument;
    }
  }
  if (outputArgument.empty() || (size != "small" && size != "full"))
  {
    Usage();
    return 2;
  }

  try
  {
    const phantom::PhantomSettings settings = phantom::SettingsForSize(size);
    if (!MakeDirectory(outputArgument.c_str()))
    {
      throw std::runtime_error("cannot create the directory " + outputArgument);
    }
    const std::string outDir = AbsolutePath(outputArgument);
    const std::string atlasDir = outDir + "/atlas";
    const std::string runDir = outDir + "/out";
    if (!MakeDirectory(atlasDir.c_str()) || !MakeDirectory(runDir.c_str()))
    {
      throw std::runtime_error("cannot create the atlas or output directory in " + outDir);
    }

    const phantom::Grid & grid = settings.subjectGrid;
    std::cout << "quenra-phantom: seed " << seed << ", size " << size << ": " << grid.size[0] << " x " << grid.size[1]
              << " x " << grid.size[2] << " voxels of " << grid.spacing[0] << " mm\n";
    const phantom::PhantomData data = phantom::GeneratePhantom(static_cast<uint32_t>(seed), settings);

    const phantom::Misalignment & m = data.misalignment;
    std::ostringstream            misalignment;
    misalignment << "subject head relative to its grid centre (head point -> centre + translation + R S point):\n"
                 << "  rotation about x, y, z (degrees, applied in this order): " << Describe(m.rotationDegrees) << "\n"
                 << "  translation (mm): " << Describe(m.translation) << "\n"
                 << "  scaling: " << Describe(m.scaling) << "\n"
                 << "  T2 head shifted by (mm): " << Describe(settings.t2Shift) << "\n"
                 << "the atlas head is centred on its grid and differs in shape\n";
    std::cout << misalignment.str();
    {
      std::ofstream info(outDir + "/misalignment.txt");
      info << misalignment.str();
    }

    WriteVolume(data.subjectT1.GetPointer(), outDir + "/subject_t1.mha");
    WriteVolume(data.subjectT2.GetPointer(), outDir + "/subject_t2.mha");
    WriteVolume(data.truthLabels.GetPointer(), outDir + "/truth_labels.mha");
    WriteVolume(data.atlasTemplate.GetPointer(), atlasDir + "/template.mha");
    for (unsigned int k = 0; k < data.priors.size(); ++k)
    {
      WriteVolume(data.priors[k].GetPointer(), atlasDir + "/" + std::to_string(k + 1) + ".mha");
    }
    WriteParameters(outDir + "/params_t1.xml", "demo_t1", atlasDir, runDir, { outDir + "/subject_t1.mha" });
    WriteParameters(outDir + "/params_t1t2.xml", "demo_t1t2", atlasDir, runDir,
                    { outDir + "/subject_t1.mha", outDir + "/subject_t2.mha" });
    std::cout << "  wrote " << outDir << "/misalignment.txt\n"
              << "atlas priors: 1 white matter, 2 grey matter, 3 CSF, 4 background; truth labels: 1 WM, 2 GM, 3 CSF\n"
              << "label images of a run land in " << runDir << " (e.g. subject_t1_labels_demo_t1.mha);\n"
              << "compare them with: quenra-compare LABELS " << outDir << "/truth_labels.mha\n";
  }
  catch (const std::exception & e)
  {
    std::cerr << "quenra-phantom: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
