// quenra-phantom OUTDIR [--anatomy real|analytic] [--seed N] [--size small|full]
//                [--noise F] [--bias F] [--contrasts t1,t2,pd] [--mismatch]
//
// Writes a synthetic subject (T1-like and further images with bias and noise,
// misaligned from its atlas, plus its true labels), a matching atlas directory
// and ready parameter files that segment the subject with that atlas.

#include "HeadModel.h"
#include "PhantomFiles.h"
#include "RealHead.h"
#include "VersionOption.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

namespace
{

// Serves both --help and usage errors, and the caller picks exit code 0 or 2. The defaults quoted
// here are plain text, so a change to the initial values in main or to the settings presets must
// be repeated here.
void
Usage()
{
  std::cerr
    << "usage: quenra-phantom OUTDIR [options]\n"
       "  Writes a synthetic head (subject_t1.mha, subject_t2.mha, truth_labels.mha),\n"
       "  an atlas (atlas/template.mha, atlas/1.mha ... atlas/4.mha) and the parameter\n"
       "  files params_t1.xml and params_t1t2.xml into OUTDIR.\n"
       "  --anatomy A     real (default): a head made from a real brain's anatomy (needs the\n"
       "                  Debian package mricron-data); analytic: the small geometric head\n"
       "  --seed N        seed of the misalignment, bias, noise and shapes (default 1)\n"
       "  --size S        small: 2 mm voxels, 90 x 110 x 90 (default); full: 1 mm, 180 x 220 x 180\n"
       "  --noise F       Rician noise deviation as a fraction of white matter's T1 intensity\n"
       "                  (default 0.03 real, 0.035 analytic)\n"
       "  --bias F        amplitude of the smooth bias field (default 0.2 real, 0.12 analytic)\n"
       "  --contrasts L   images to write, t1 and any of t2, pd (default t1,t2); with pd also\n"
       "                  subject_pd.mha and params_t1pd.xml\n"
       "  --mismatch      (real anatomy) the subject's anatomy differs from the atlas: a smooth\n"
       "                  deformation of several mm and ventricles enlarged 1.5 times\n"
       "  --fractions     also write the T1 image's tissue fractions (fractions/air.mha, scalp,\n"
       "                  skull, csf, grey, white, eyes, deep_grey; they sum to 1 in every voxel)\n"
       "  --atlas-only    write only the real head's atlas into OUTDIR, at 1 mm in the space of\n"
       "                  the scans it is made from (template.nii.gz, 1.nii.gz ... 4.nii.gz, atlas.txt)\n";
}

// Accepts a number only if strtod used up the whole text: "0.05x" stops at the x and is refused.
// An empty text also leaves end on the terminating null, hence the separate test for it. NaN fails
// both range comparisons. The result is overwritten even on failure, so callers must look at the
// return value first.
bool
ParseFraction(const std::string & value, double & result)
{
  char * end = nullptr;
  result = std::strtod(value.c_str(), &end);
  return !value.empty() && *end == '\0' && result >= 0.0 && result <= 1.0;
}

} // namespace

// Options are parsed and checked in full before anything is generated, so a bad one ends with exit
// code 2 and no output. After that the program either writes the atlas alone or makes a subject
// with its atlas and parameter files. Exceptions from that work give exit code 1.
int
main(int argc, char * argv[])
{
  if (PrintVersionIfAsked(argc, argv, "quenra-phantom"))
  {
    return 0;
  }
  std::string   outputArgument;
  unsigned long seed = 1;
  std::string   size = "small";
  std::string   anatomy = "real";
  std::string   contrasts = "t1,t2";
  // Negative means "not given". ParseFraction refuses values below 0, so the command line cannot
  // produce this marker, and an explicit 0 stays distinct from a missing option.
  double        noise = -1.0, bias = -1.0;
  bool          mismatch = false;
  bool          atlasOnly = false;
  bool          fractions = false;
  for (int i = 1; i < argc; ++i)
  {
    const std::string argument = argv[i];
    const bool        valued = argument == "--seed" || argument == "--size" || argument == "--anatomy" ||
                        argument == "--noise" || argument == "--bias" || argument == "--contrasts";
    // When one of these options is the last argument it has no value, skips this branch and ends
    // in the usage error further down.
    if (valued && i + 1 < argc)
    {
      // The next argument is taken as the value even if it starts with a dash, so "--noise -0.1"
      // gets the message about fractions and not the usage text.
      const std::string value = argv[++i];
      if (argument == "--size")
        size = value;
      else if (argument == "--anatomy")
        anatomy = value;
      else if (argument == "--contrasts")
        contrasts = value;
      else if (argument == "--noise" || argument == "--bias")
      {
        if (!ParseFraction(value, argument == "--noise" ? noise : bias))
        {
          std::cerr << "quenra-phantom: " << argument << " takes a fraction between 0 and 1, not \"" << value
                    << "\"\n";
          return 2;
        }
      }
      else
      {
        char * end = nullptr;
        // strtoul accepts a minus sign and wraps the number round, so a leading dash is refused
        // separately. The upper limit is there because the seed is later cast to uint32_t:
        // 4294967295 passes, while 4294967296 would lose its high bit and become 0.
        seed = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || value[0] == '-' || seed > 0xffffffffUL)
        {
          std::cerr << "quenra-phantom: invalid seed \"" << value << "\"\n";
          return 2;
        }
      }
    }
    else if (argument == "--mismatch")
    {
      mismatch = true;
    }
    else if (argument == "--atlas-only")
    {
      atlasOnly = true;
    }
    else if (argument == "--fractions")
    {
      fractions = true;
    }
    else if (argument == "-h" || argument == "--help")
    {
      Usage();
      return 0;
    }
    else if (argument.empty() || argument[0] == '-' || !outputArgument.empty())
    {
      // Reached by unknown options, empty arguments, a second output directory and a valued option
      // without its value.
      Usage();
      return 2;
    }
    else
    {
      outputArgument = argument;
    }
  }
  // The list is reduced to flags, so order and repeats do not matter: "t2,t1,t1" equals "t1,t2".
  // An empty item inside the list, as in "t1,,t2", counts as unknown.
  bool t1 = false, t2 = false, pd = false, knownContrasts = true;
  {
    std::istringstream list(contrasts);
    std::string        item;
    while (std::getline(list, item, ','))
    {
      if (item == "t1")
        t1 = true;
      else if (item == "t2")
        t2 = true;
      else if (item == "pd")
        pd = true;
      else
        knownContrasts = false;
    }
  }
  // An empty list is refused here too, since t1 then stays false.
  if (!t1 || !knownContrasts)
  {
    std::cerr << "quenra-phantom: --contrasts takes t1 and any of t2, pd, separated by commas, not \"" << contrasts
              << "\"\n";
    return 2;
  }
  if (anatomy != "real" && anatomy != "analytic")
  {
    std::cerr << "quenra-phantom: --anatomy takes real or analytic, not \"" << anatomy << "\"\n";
    return 2;
  }
  // The flag reaches the generator through RealHeadOptions, which the analytic path does not use;
  // without this check it would be ignored silently.
  if (mismatch && anatomy != "real")
  {
    std::cerr << "quenra-phantom: --mismatch needs --anatomy real\n";
    return 2;
  }
  if (outputArgument.empty() || (size != "small" && size != "full"))
  {
    Usage();
    return 2;
  }

  // Seed, noise, bias, contrasts, size and the mismatch and fractions flags have been checked by
  // now but have no effect in this branch.
  if (atlasOnly)
  {
    if (outputArgument.empty() || anatomy != "real")
    {
      Usage();
      return 2;
    }
    try
    {
      const phantom::HeadModel model = phantom::LoadHeadModel(std::cout);
      phantom::Placement       placement;
      const phantom::Grid      grid = phantom::ModelSpaceGrid(model, placement);
      // Just the supersampling and the prior smoothing are taken from these settings. The grid
      // comes from the model's own space, not from the subject grid of the preset.
      const phantom::PhantomSettings settings = phantom::RealHeadSettingsForSize("full");
      phantom::FloatImage::Pointer             atlasTemplate;
      std::array<phantom::FloatImage::Pointer, 4> priors;
      phantom::MakeHeadAtlas(model, grid, placement, settings.supersampling, settings.priorSigma, atlasTemplate,
                             priors);
      // The description states the smoothing as a fixed 2.5 mm, while the atlas is made with
      // settings.priorSigma; whoever changes one must change the other.
      phantom::WriteAtlasDirectory(
        outputArgument, atlasTemplate, priors, ".nii.gz",
        "Atlas of one real head (the mricron-data scans), made by quenra-phantom --atlas-only:\n"
        "a T1-like template and priors smoothed by 2.5 mm, in the space of those scans.\n"
        "It is one head: a population atlas fits other heads better.",
        std::cout);
    }
    catch (const std::exception & e)
    {
      std::cerr << "quenra-phantom: error: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }

  try
  {
    const bool                real = anatomy == "real";
    // The preset for the anatomy and size comes first and the command line is laid over it. With
    // "--noise 0.05" alone, the noise is replaced and the bias keeps its preset; "--noise 0"
    // passes the test below and turns the preset noise off.
    phantom::PhantomSettings settings =
      real ? phantom::RealHeadSettingsForSize(size) : phantom::SettingsForSize(size);
    if (noise >= 0.0)
      settings.noiseFraction = noise;
    if (bias >= 0.0)
      settings.biasAmplitude = bias;
    settings.makeT2 = t2;
    settings.makePD = pd;
    settings.keepFractions = fractions;
    const phantom::Grid & grid = settings.subjectGrid;
    // Printed after the overrides, so the line shows the noise and bias really used, whether given
    // or preset.
    std::cout << "quenra-phantom: " << anatomy << " anatomy" << (mismatch ? " (mismatched)" : "") << ", seed "
              << seed << ", size " << size << ": " << grid.size[0] << " x " << grid.size[1] << " x " << grid.size[2]
              << " voxels of " << grid.spacing[0] << " mm, noise " << settings.noiseFraction << ", bias "
              << settings.biasAmplitude << "\n";
    phantom::PhantomData data;
    if (real)
    {
      // Loaded for the real anatomy only, so the analytic head does not depend on the model's
      // source data.
      const phantom::HeadModel model = phantom::LoadHeadModel(std::cout);
      phantom::RealHeadOptions options;
      options.mismatch = mismatch;
      data = phantom::GenerateRealHead(model, static_cast<uint32_t>(seed), settings, options);
    }
    else
    {
      data = phantom::GeneratePhantom(static_cast<uint32_t>(seed), settings);
    }
    std::cout << phantom::DescribeMisalignment(data, settings);
    const phantom::PhantomFiles files = phantom::WritePhantomFiles(outputArgument, data, settings, std::cout);
    // The label numbers follow the order of the atlas priors. The hint about T1 and T2 is dropped
    // when no such parameter file was returned, so the text does not point to an empty path.
    std::cout << "atlas priors: 1 white matter, 2 grey matter, 3 CSF, 4 background; truth labels: 1 WM, 2 GM, 3 CSF\n"
              << "segment with " << files.parametersT1 << " (T1)"
              << (files.parametersT1T2.empty() ? "" : " or " + files.parametersT1T2 + " (T1 and T2)") << ";\n"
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
