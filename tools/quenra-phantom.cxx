// quenra-phantom OUTDIR [--seed N] [--size small|full]
//
// Writes a synthetic subject (T1-like and T2-like images with bias and noise,
// slightly misaligned, plus its true labels), a matching atlas directory and
// two ready parameter files that segment the subject with that atlas.

#include "PhantomFiles.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace
{

// Reads the arguments, then runs one chain: SettingsForSize chooses the grids, GeneratePhantom
// makes the data from seed and settings, and WritePhantomFiles stores it and returns the paths
// quoted in the closing hints. Generation starts only after the whole command line is accepted.
// Bad usage returns 2, an exception in the chain returns 1.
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
    // An option in last place has no value, so it fails this test and falls through to the
    // leading-dash branch, which prints the usage and returns 2.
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
      // An empty value would also leave end at the terminator, hence its own test. strtoul accepts
      // a minus sign and wraps the number, so the first character is checked too. The upper bound
      // keeps the later cast to uint32_t lossless: 4294967295 passes, 4294967296 does not.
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
      // A second directory also ends up here, because outputArgument is already set.
      Usage();
      return 2;
    }
    else
    {
      outputArgument = argument;
    }
  }
  // The size is checked only now, so of several --size options just the last one counts.
  if (outputArgument.empty() || (size != "small" && size != "full"))
  {
    Usage();
    return 2;
  }

  try
  {
    const phantom::PhantomSettings settings = phantom::SettingsForSize(size);
    const phantom::Grid &          grid = settings.subjectGrid;
    std::cout << "quenra-phantom: seed " << seed << ", size " << size << ": " << grid.size[0] << " x " << grid.size[1]
              << " x " << grid.size[2] << " voxels of " << grid.spacing[0] << " mm\n";
    const phantom::PhantomData data = phantom::GeneratePhantom(static_cast<uint32_t>(seed), settings);
    std::cout << phantom::DescribeMisalignment(data, settings);
    const phantom::PhantomFiles files = phantom::WritePhantomFiles(outputArgument, data, settings, std::cout);
    std::cout << "atlas priors: 1 white matter, 2 grey matter, 3 CSF, 4 background; truth labels: 1 WM, 2 GM, 3 CSF\n"
              << "segment with " << files.parametersT1 << " (T1) or " << files.parametersT1T2 << " (T1 and T2);\n"
              << "the label images land in " << files.runDirectory << " (e.g. subject_t1_labels_demo_t1.mha);\n"
              << "compare them with: quenra-compare LABELS " << files.truthLabels << "\n";
  }
  catch (const std::exception & e)
  {
    std::cerr << "quenra-phantom: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
