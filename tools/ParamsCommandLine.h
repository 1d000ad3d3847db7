/*
 * Turns the arguments of a command line into an EMSParameters record and checks them on the way.
 * Parse walks the arguments once and stores each value as it comes, but leaves to the end what
 * depends on several options: the preset's defaults, the checks between options and the
 * shared-covariance tissues, which need the atlas folder. Functions with an error parameter return
 * false and put the message for the user there. ResolvePaths is a separate step on a finished
 * record: it rewrites the paths and checks that the inputs exist, which Parse does not do.
 */
#ifndef ParamsCommandLine_h
#define ParamsCommandLine_h

// Command line of quenra-params: builds a parameter record from options.

#include "AtlasFileNames.h"
#include "AtlasTissueNames.h"
#include "EMSParameters.h"
#include "PathUtilities.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace params
{

// The defaults and accepted values named in this text are enforced elsewhere: RAI in
// SplitImageArgument, the format names in CanonicalFormat, the rest in Parse. A change there needs
// the same change here.
inline std::string
Usage()
{
  return "Usage: quenra-params OUT.xml --suffix S --atlas DIR --output DIR --image FILE[:ORIENTATION] ...\n"
         "                     [--atlas-orientation CODE] [--format Meta|Nrrd|GIPL|Analyze|NIfTI]\n"
         "                     [--prior-weights W1,W2,...] [--filter-iterations N] [--filter-time-step T]\n"
         "                     [--filter-method \"Curvature flow\"|\"Grad aniso diffusion\"]\n"
         "                     [--max-bias-degree D] [--warp [--fluid-iterations N]]\n"
         "                     [--clean-up opening|reconstruct] [--tissue-gaussians N|N1,N2,...]\n"
         "                     [--shared-covariance none|N|NAME,...] [--preset real-scan]\n"
         "\n"
         "Writes a segmentation parameter file. --image may be repeated; the first\n"
         "image is the reference. ORIENTATION is a three-letter code such as RAI\n"
         "(default) or \"file\" to use the orientation stored in the image file;\n"
         "for NIfTI scans and atlases use \"file\" (FILE:file, --atlas-orientation file).\n"
         "--format NIfTI writes compressed .nii.gz images.\n"
         "--clean-up reconstruct gives back the tissue (cortex crowns) that the label\n"
         "opening shaves off the brain; without --clean-up the file holds no such\n"
         "setting and the run uses the opening alone.\n"
         "--tissue-gaussians N models each tissue with N Gaussians (1, 2 or 3;\n"
         "default 1), so that a tissue's partial-volume tail does not push its\n"
         "boundary; N1,N2,... gives one count per tissue prior (every atlas prior but\n"
         "the last) in the atlas's order, e.g. 2,2,1 for WM, GM, CSF; a run whose\n"
         "atlas has another number of tissue priors fails. Without it the file holds\n"
         "no such setting.\n"
         "--shared-covariance LIST: the tissues whose Gaussians share one covariance\n"
         "matrix (their posterior-weighted mean) while every other tissue's Gaussians\n"
         "keep their own; it matters for tissues with more than one Gaussian. LIST is\n"
         "none, or items separated by commas, each a tissue number (1 = the first\n"
         "tissue prior, as the labels count) or a tissue name as the atlas's atlas.txt\n"
         "gives it (any case), e.g. 3 or CSF; the file holds the numbers. Without it\n"
         "the file holds no such setting.\n"
         "--preset real-scan: the settings for real scans, --tissue-gaussians 2 (two\n"
         "for every tissue prior, whatever the atlas), --clean-up reconstruct and\n"
         "--shared-covariance with the tissue that atlas.txt names CSF (without\n"
         "such a name it is left out, and a note says so); options given as well\n"
         "take precedence.\n"
         "Options take their value as the next argument or after '='.\n";
}

// Parse resets this at its start and assigns record as its last step, so after an error or a help
// request record is still unset and must not be used.
struct CommandLine
{
  bool                   help = false;
  std::string            outputFile;
  EMSParameters::Pointer record;
  std::string            note; // one line for the user, empty when there is nothing to say
};

// A three-letter orientation code naming each of the axes R/L, A/P, I/S once.
inline bool
IsOrientationCode(const std::string & code)
{
  if (code.size() != 3)
  {
    return false;
  }
  bool seen[3] = { false, false, false };
  for (char c : code)
  {
    int axis = -1;
    switch (c)
    {
      case 'R':
      case 'L':
        axis = 0;
        break;
      case 'A':
      case 'P':
        axis = 1;
        break;
      case 'I':
      case 'S':
        axis = 2;
        break;
      default:
        return false;
    }
    // A repeated axis is refused, so RLA fails at L, because R already took axis 0. Three letters
    // on three different axes also mean that no axis is left out.
    if (seen[axis])
    {
      return false;
    }
    seen[axis] = true;
  }
  return true;
}

inline std::string
Upper(std::string text)
{
  for (char & c : text)
  {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char holds for bytes above 127 on many platforms.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// FILE[:ORIENTATION]. File names may hold ':', so the text after the last ':'
// is an orientation only when it is "file" or three letters of R, L, A, P, I,
// S (any case); such a code must name every axis once.
inline bool
SplitImageArgument(const std::string & text, std::string & file, std::string & orientation, std::string & error)
{
  file = text;
  orientation = "RAI";
  // The search is from the right so that colons within the name stay in it: a:b.nii:lps gives the
  // file a:b.nii and the orientation LPS, while a:b.nii alone keeps its whole text and the default
  // RAI.
  const std::string::size_type colon = text.rfind(':');
  if (colon != std::string::npos)
  {
    const std::string tail = text.substr(colon + 1);
    const std::string upper = Upper(tail);
    const bool        letters =
      upper.size() == 3 && upper.find_first_not_of("RLAPIS") == std::string::npos;
    // The word file counts in lower case only; FILE has four letters, fails both tests and stays
    // part of the file name.
    if (tail == "file" || letters)
    {
      file = text.substr(0, colon);
      orientation = tail == "file" ? tail : upper;
      // A tail such as RRA consists of orientation letters but repeats an axis. It is reported as
      // a bad code and not taken as part of a file name, since a mistyped code is the likelier
      // reading.
      if (tail != "file" && !IsOrientationCode(orientation))
      {
        error = "Invalid orientation code " + tail + " in --image " + text +
                ": use one letter of R/L, A/P and I/S each, e.g. RAI";
        return false;
      }
    }
  }
  // Catches an argument such as :RAI, where nothing is left in front of the code.
  if (file.empty())
  {
    error = "Empty image file name in --image " + text;
    return false;
  }
  return true;
}

// Reads a whole number that fits an unsigned int. value is written only on success, so a caller's
// default survives a failure.
inline bool
ParseCount(const std::string & option, const std::string & text, unsigned int & value, std::string & error)
{
  // The digits are checked before the conversion because strtoull itself skips leading blanks and
  // accepts a sign, and would turn -1 into a huge positive number.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like an overflow here.
  errno = 0;
  const unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
  if (!digits || errno == ERANGE || v > std::numeric_limits<unsigned int>::max())
  {
    error = option + " needs a non-negative whole number, not " + text;
    return false;
  }
  value = static_cast<unsigned int>(v);
  return true;
}

// Reads a finite number of at least 0 that takes up the whole text; 0.5mm fails because end stops
// at the m. value is written only on success.
inline bool
ParseNonNegative(const std::string & option, const std::string & text, double & value, std::string & error)
{
  const char * start = text.c_str();
  char *       end = nullptr;
  errno = 0;
  // strtod would skip leading blanks, so empty text and text that starts with a blank do not reach
  // it; end then stays null and the next test refuses them. strtod also reads inf and nan, which
  // isfinite turns away.
  const double v = text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ? 0.0 : std::strtod(start, &end);
  if (end == nullptr || end == start || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < 0.0)
  {
    error = option + " needs a non-negative number, not " + text;
    return false;
  }
  value = v;
  return true;
}

// Splits the text at its commas and reads each piece as a number above 0. On failure weights may
// hold the pieces read so far, so a caller has to drop it.
inline bool
ParseWeights(const std::string & text, std::vector<double> & weights, std::string & error)
{
  weights.clear();
  std::string::size_type start = 0;
  while (true)
  {
    const std::string::size_type comma = text.find(',', start);
    const std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    double            w = 0.0;
    // An empty piece, as in 1,,2 or after a trailing comma, fails here because ParseNonNegative
    // refuses empty text. Its message is replaced by one that quotes the whole list.
    if (!ParseNonNegative("--prior-weights", word, w, error))
    {
      error = "--prior-weights needs positive numbers separated by commas, not " + text;
      return false;
    }
    if (w == 0.0)
    {
      error = "--prior-weights: a prior weight of 0 is not allowed (" + text + ")";
      return false;
    }
    weights.push_back(w);
    // Without a further comma this was the last piece, which is the loop's only successful way
    // out.
    if (comma == std::string::npos)
    {
      return true;
    }
    start = comma + 1;
  }
}

// Compares without regard to case but hands back the spelling of the list, so nifti is stored as
// NIfTI. format is left alone when nothing matches.
inline bool
CanonicalFormat(const std::string & text, std::string & format)
{
  for (const char * name : { "Meta", "Nrrd", "GIPL", "Analyze", "NIfTI" })
  {
    if (Upper(text) == Upper(name))
    {
      format = name;
      return true;
    }
  }
  return false;
}

// Parses the arguments after the program name. On success result.record is
// a valid record (or result.help is set); otherwise error says what is wrong.
inline bool
Parse(const std::vector<std::string> & args, CommandLine & result, std::string & error)
{
  result = CommandLine();
  auto record = EMSParameters::New();
  // Remembered until all arguments are read, because --warp may come after --fluid-iterations.
  bool        fluidIterationsGiven = false;
  bool        realScanPreset = false;
  std::string sharedCovariance; // as given; names are resolved once the atlas is known

  for (std::size_t i = 0; i < args.size(); ++i)
  {
    std::string arg = args[i];
    // Help ends the parsing at once: later arguments are not looked at and required options may be
    // missing, but a mistake in front of it is still reported first.
    if (arg == "--help" || arg == "-h")
    {
      result.help = true;
      return true;
    }
    // Whatever does not start with two dashes is the output file, except that a single leading
    // dash is taken for a mistyped option. An output name that starts with a dash therefore needs
    // a folder in front, such as ./-x.xml.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0)
    {
      if (!arg.empty() && arg[0] == '-')
      {
        error = "Unknown option " + arg;
        return false;
      }
      if (!result.outputFile.empty())
      {
        error = "More than one output file given (" + result.outputFile + ", " + arg + ")";
        return false;
      }
      if (arg.empty())
      {
        error = "Empty output file name";
        return false;
      }
      result.outputFile = arg;
      continue;
    }

    // Handled before the split at '=' since it takes no value; --warp=1 does not match here and
    // ends as an unknown option.
    if (arg == "--warp")
    {
      record->SetDoAtlasWarp(true);
      continue;
    }

    // Each option handled in the chain below must be listed here too, or it is refused as unknown.
    // A name listed here without a branch below would be accepted and have no effect.
    static const char * const valued[] = { "--suffix",          "--atlas",            "--output",
                                            "--image",           "--atlas-orientation", "--format",
                                            "--prior-weights",   "--filter-iterations", "--filter-time-step",
                                            "--filter-method",   "--max-bias-degree",   "--fluid-iterations",
                                            "--clean-up",        "--tissue-gaussians",  "--preset",
                                            "--shared-covariance" };
    std::string value;
    bool        inlineValue = false;
    // The split is at the first '=', so a value may hold more of them: --atlas=/data/a=b gives
    // /data/a=b.
    const std::string::size_type equals = arg.find('=');
    if (equals != std::string::npos)
    {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      inlineValue = true;
    }
    bool known = false;
    for (const char * name : valued)
    {
      known = known || arg == name;
    }
    if (!known)
    {
      error = "Unknown option " + args[i];
      return false;
    }
    if (!inlineValue)
    {
      // A following argument that starts with two dashes is taken for the next option and not for
      // the value, so --suffix --warp is an error. A value that really starts that way can be
      // given after '='.
      if (i + 1 >= args.size() || args[i + 1].compare(0, 2, "--") == 0)
      {
        error = "Option " + arg + " needs a value";
        return false;
      }
      // Moving i on here keeps the loop from reading the value again as an output file.
      value = args[++i];
    }
    if (value.empty())
    {
      error = "Option " + arg + " needs a value";
      return false;
    }

    if (arg == "--suffix")
    {
      record->SetSuffix(value);
    }
    else if (arg == "--atlas")
    {
      record->SetAtlasDirectory(value);
    }
    else if (arg == "--output")
    {
      record->SetOutputDirectory(value);
    }
    else if (arg == "--image")
    {
      std::string file, orientation;
      if (!SplitImageArgument(value, file, orientation, error))
      {
        return false;
      }
      record->AddImage(file, orientation);
    }
    else if (arg == "--atlas-orientation")
    {
      const std::string code = value == "file" ? value : Upper(value);
      if (code != "file" && !IsOrientationCode(code))
      {
        error = "Invalid atlas orientation code " + value + ": use one letter of R/L, A/P and I/S each, e.g. RAI";
        return false;
      }
      record->SetAtlasOrientation(code);
    }
    else if (arg == "--format")
    {
      std::string format;
      if (!CanonicalFormat(value, format))
      {
        error = "Unknown output format " + value + ": use Meta, Nrrd, GIPL, Analyze or NIfTI";
        return false;
      }
      record->SetOutputFormat(format);
    }
    else if (arg == "--prior-weights")
    {
      std::vector<double> weights;
      if (!ParseWeights(value, weights, error))
      {
        return false;
      }
      // The old weights are cleared only after the new list has been read in full, so a repeated
      // option replaces the earlier list and does not extend it.
      record->ClearPriorWeights();
      for (double w : weights)
      {
        record->AddPriorWeight(w);
      }
    }
    else if (arg == "--filter-iterations" || arg == "--max-bias-degree" || arg == "--fluid-iterations")
    {
      unsigned int n = 0;
      if (!ParseCount(arg, value, n, error))
      {
        return false;
      }
      if (arg == "--filter-iterations")
      {
        record->SetFilterIterations(n);
      }
      else if (arg == "--max-bias-degree")
      {
        record->SetMaxBiasDegree(n);
      }
      else
      {
        record->SetAtlasWarpFluidIterations(n);
        fluidIterationsGiven = true;
      }
    }
    else if (arg == "--filter-time-step")
    {
      double t = 0.0;
      if (!ParseNonNegative(arg, value, t, error))
      {
        return false;
      }
      // The record takes a float, and converting a double beyond the float range is undefined, so
      // the limit is checked before the cast.
      if (t > static_cast<double>(std::numeric_limits<float>::max()))
      {
        error = "--filter-time-step is too large: " + value;
        return false;
      }
      record->SetFilterTimeStep(static_cast<float>(t));
    }
    else if (arg == "--filter-method")
    {
      if (value != "Curvature flow" && value != "Grad aniso diffusion")
      {
        error = "Unknown filter method " + value + ": use \"Curvature flow\" or \"Grad aniso diffusion\"";
        return false;
      }
      record->SetFilterMethod(value);
    }
    else if (arg == "--clean-up")
    {
      if (value != "opening" && value != "reconstruct")
      {
        error = "Unknown label clean-up " + value + ": use opening or reconstruct";
        return false;
      }
      record->SetLabelCleanUp(value);
    }
    else if (arg == "--tissue-gaussians")
    {
      // One count, or one per tissue prior: digits 1 ... 3 between commas.
      std::vector<int> counts;
      // n single digits with n - 1 commas between them make 2n - 1 characters, so a valid text has
      // odd length: 2,2,1 has five. This rejects an empty text and a trailing comma such as 2, at
      // once.
      bool             valid = value.size() % 2 == 1;
      for (std::string::size_type i = 0; valid && i < value.size(); ++i)
      {
        // Even positions must hold a digit from 1 to 3 and odd ones a comma, so 212 fails at its
        // second character.
        valid = i % 2 == 0 ? value[i] >= '1' && value[i] <= '3' : value[i] == ',';
        if (valid && i % 2 == 0)
        {
          counts.push_back(value[i] - '0');
        }
      }
      if (!valid)
      {
        error = "--tissue-gaussians needs 1, 2 or 3, not " + value +
                " (or one of them per tissue prior in the atlas's order, such as 2,2,1)";
        return false;
      }
      record->SetTissueGaussianCounts(counts);
    }
    else if (arg == "--shared-covariance")
    {
      sharedCovariance = value;
    }
    else if (arg == "--preset")
    {
      if (value != "real-scan")
      {
        error = "Unknown preset " + value + ": use real-scan";
        return false;
      }
      realScanPreset = true;
    }
  }

  // The preset fills in what the options did not name.
  if (realScanPreset)
  {
    // Done after the loop so that the place of --preset on the command line does not matter: a
    // setting given before or after it wins.
    if (!record->GetTissueGaussiansIsSet())
    {
      record->SetTissueGaussians(2);
    }
    if (!record->GetLabelCleanUpIsSet())
    {
      record->SetLabelCleanUp("reconstruct");
    }
  }

  if (result.outputFile.empty())
  {
    error = "No output file given";
    return false;
  }
  if (fluidIterationsGiven && !record->GetDoAtlasWarp())
  {
    error = "--fluid-iterations only applies with --warp";
    return false;
  }
  // The missing option that comes first in this chain is the one reported. The check also makes
  // sure that the atlas folder has a name before atlas.txt is read below.
  const char * missing = record->GetSuffix().empty()            ? "--suffix"
                         : record->GetAtlasDirectory().empty()  ? "--atlas"
                         : record->GetOutputDirectory().empty() ? "--output"
                         : record->GetImages().GetSize() == 0   ? "--image"
                                                                : nullptr;
  if (missing != nullptr)
  {
    error = std::string("Missing ") + missing;
    return false;
  }
  // This step reads the atlas folder, so it waits until --atlas is known wherever it stood among
  // the arguments. Without --shared-covariance or the preset Parse does not touch the folder.
  if (!sharedCovariance.empty() || realScanPreset)
  {
    const std::string atlas = record->GetAtlasDirectory();
    const AtlasTissueNames names = AtlasTissueNames::Read(atlas);
    const unsigned int     tissueCount = AtlasTissuePriorCount(WithTrailingSlash(atlas));
    std::string            option = "--shared-covariance";
    if (sharedCovariance.empty())
    {
      // 0 means that no tissue has this name, as tissue numbers start at 1. For the preset that
      // gives a note and no error, and the record gets no shared-covariance setting.
      const int csf = names.Find("CSF");
      if (csf == 0)
      {
        result.note = std::string("the real-scan preset leaves the shared covariance out: ") +
                      (names.IsEmpty() ? "the atlas has no atlas.txt to name its tissues"
                                       : "the atlas's atlas.txt names no CSF tissue") +
                      "; give --shared-covariance N, N the cerebrospinal-fluid tissue's number";
      }
      else
      {
        // The number goes back to text so that the preset takes the same path through ParseList,
        // with its check against tissueCount, as a list from the user. option makes an error name
        // its real source.
        sharedCovariance = std::to_string(csf);
        option = "--preset real-scan (the CSF tissue of atlas.txt)";
      }
    }
    std::vector<int> tissues;
    if (!sharedCovariance.empty())
    {
      if (!names.ParseList(sharedCovariance, tissueCount, tissues, error))
      {
        error = option + ": " + error;
        return false;
      }
      record->SetSharedCovarianceTissues(tissues);
    }
  }
  if (!record->CheckValues())
  {
    error = "Invalid suffix " + record->GetSuffix() + ": it must be a plain file name part (no '/', not . or ..)";
    return false;
  }
  result.record = record;
  return true;
}

// The path as an absolute one, so that the parameter file means the same
// files from any folder it is run in.
inline std::string
AbsolutePath(const std::string & path)
{
  std::error_code             code;
  // The overload with an error code reports failure without throwing; the path then comes back as
  // it was given.
  const std::filesystem::path absolute = std::filesystem::absolute(path, code);
  if (code)
  {
    return path;
  }
  // The normal form is worked out from the text alone, so a/../b becomes b without a look at the
  // disk and symbolic links are not followed.
  std::string text = absolute.lexically_normal().string();
  // A folder keeps its trailing "/" when it had one.
  if (!path.empty() && path.back() == '/' && (text.empty() || text.back() != '/'))
  {
    text += "/";
  }
  return text;
}

// Makes the record's image, atlas and output paths absolute and refuses
// images and an atlas folder (or its template) that are not there; error
// says which, and what to give instead.
inline bool
ResolvePaths(EMSParameters * record, std::string & error)
{
  std::error_code code;
  record->SetAtlasDirectory(AbsolutePath(record->GetAtlasDirectory()));
  record->SetOutputDirectory(AbsolutePath(record->GetOutputDirectory()));
  // Both lists are taken before ClearImages empties the record, because the loop reads them while
  // it adds the images again. An early return leaves the record with only the images before the
  // failing one, so it must not be written out then.
  const DynArray<std::string> images = record->GetImages();
  const DynArray<std::string> orientations = record->GetImageOrientations();
  record->ClearImages();
  for (unsigned int i = 0; i < images.GetSize(); ++i)
  {
    const std::string file = AbsolutePath(images[i]);
    // With the error code a path whose status cannot be read gives false and no exception, and is
    // reported like a missing file.
    if (!std::filesystem::is_regular_file(file, code))
    {
      error = "--image " + images[i] + ": " + file + " does not exist";
      return false;
    }
    // The orientation goes by the same index, and the images keep their order, which matters
    // because the first one is the reference.
    record->AddImage(file, orientations[i]);
  }
  const std::string atlas = record->GetAtlasDirectory();
  if (!std::filesystem::is_directory(atlas, code))
  {
    error = "--atlas " + atlas + ": the atlas folder does not exist";
    return false;
  }
  const std::string slashed = WithTrailingSlash(atlas);
  if (!std::filesystem::is_regular_file(AtlasTemplateFileName(slashed), code))
  {
    error = "--atlas " + atlas + ": the folder has no template.mha (nor template.nii.gz or template.nii); give the "
            "folder that holds the atlas template and its prior images";
    return false;
  }
  return true;
}

} // namespace params

#endif
