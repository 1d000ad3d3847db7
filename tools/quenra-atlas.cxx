// quenra-atlas: builds an atlas directory (template.mha, 1.mha, 2.mha, ...,
// atlas.txt) from a template image and one probability map per tissue, as
// published atlases ship them (for example separate WM, GM and CSF maps in
// MNI space, without a background map).
//
// Maps on another grid than the template are resampled onto it (linear).
// Maps given under one tissue name (cortical and deep grey matter, say) are
// summed into that tissue's prior. Every tissue value is clipped to [0, 1]; where the tissues sum to more
// than 1 they are scaled down to sum to 1; the background prior, written
// last, is 1 - the tissue sum. Everything is read and checked before the
// first file is written.

#include "ImageDirectionStandardizer.h"
#include "InputImageReader.h"
#include "PathUtilities.h"
#include "VersionOption.h"
#include "WholeImageFileWriter.h"

#include "itkImage.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkLinearInterpolateImageFunction.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using FloatImage = itk::Image<float, 3>;

// The stream is a parameter because the text goes to standard output when asked for and to
// standard error after a mistake.
void
PrintUsage(std::ostream & os)
{
  os << "Usage: quenra-atlas OUTDIR --template T1.nii.gz --tissue NAME=FILE [--tissue NAME=FILE ...]\n"
        "\n"
        "Builds a QUENRA atlas directory OUTDIR from a template image and one\n"
        "probability map per tissue (any 3-D format ITK reads: .nii.gz, .nii, .mha,\n"
        "...). Give the tissues in the order of the labels you want: the first\n"
        "--tissue becomes prior 1 and label 1, and so on. Do not give a background\n"
        "map: the background prior is made from the tissue maps.\n"
        "\n"
        "A tissue that the atlas ships as several maps (cortical and deep grey\n"
        "matter, internal and external CSF) takes one --tissue per map under the\n"
        "same name: the maps are summed into one prior, numbered where the name\n"
        "first appears.\n"
        "\n"
        "  --template FILE     the atlas's template image (e.g. its T1); its grid is the atlas grid\n"
        "  --tissue NAME=FILE  a tissue's probability map; maps on another grid are\n"
        "                      resampled onto the template's (linear interpolation);\n"
        "                      maps of one NAME are added up\n"
        "  --help              show this text\n"
        "  --version           show the QUENRA version\n"
        "\n"
        "Every map is clipped to [0, 1], and so is each tissue's sum; voxels whose tissues sum to more than 1 are\n"
        "scaled down to 1, and the background prior is 1 - the tissue sum. The\n"
        "atlas is stored in RAI orientation. OUTDIR receives template.mha, 1.mha ...\n"
        "N.mha (N = tissues + 1, the background) and atlas.txt, which names each\n"
        "prior (\"1 WM\", ..., \"N background\").\n"
        "\n"
        "Example:\n"
        "  quenra-atlas my-atlas --template mni_t1.nii.gz \\\n"
        "    --tissue WM=mni_wm.nii.gz --tissue GM=mni_gm.nii.gz --tissue CSF=mni_csf.nii.gz\n"
        "  quenra-atlas my-atlas --template T.nii.gz --tissue WM=wm.nii.gz \\\n"
        "    --tissue GM=cortical.nii.gz --tissue GM=deep.nii.gz --tissue CSF=csf.nii.gz\n"
        "    (GM = cortical + deep: WM is label 1, GM 2, CSF 3)\n";
}

// The defaults describe a map already on the template's grid; BuildAtlas changes them when it has
// to resample.
struct TissueMap
{
  std::string file;
  bool        resampled = false;
  double      coverage = 1.0; // share of the template's voxels inside the map
};

// One prior: the sum of its maps on the template's grid.
struct Tissue
{
  std::string            name;
  std::vector<TissueMap> maps;
  // Null until BuildAtlas has read the first map, whose image it then takes over; further maps are
  // added into that image.
  FloatImage::Pointer    map;

  std::string
  Files() const
  {
    std::string files;
    for (const TissueMap & m : maps)
    {
      files += (files.empty() ? "" : " + ") + m.file;
    }
    return files;
  }
};

// The position in tissues fixes the numbering: the entry at index k - 1 becomes prior k and label
// k.
struct Options
{
  std::string         outputDirectory;
  std::string         templateFile;
  std::vector<Tissue> tissues;
};

// Thrown for mistakes on the command line (exit status 2).
struct UsageError : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// The cast to unsigned char is needed because tolower is undefined for the negative values a plain
// char can have.
std::string
Lower(std::string text)
{
  for (char & c : text)
  {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Checks the words alone and opens no file. The options it returns have a directory, a template
// and 1 to 254 tissues, each with at least one map; anything else throws UsageError.
Options
ParseArguments(const std::vector<std::string> & args)
{
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i)
  {
    const std::string & arg = args[i];
    if (arg == "--template" || arg == "--tissue")
    {
      // An empty value is refused like a missing one, since an empty templateFile means "not given
      // yet" further down.
      if (i + 1 >= args.size() || args[i + 1].empty())
      {
        throw UsageError(arg + " needs a value");
      }
      // Stepping past the value keeps the loop from taking it for the output directory.
      const std::string value = args[++i];
      if (arg == "--template")
      {
        if (!options.templateFile.empty())
        {
          throw UsageError("more than one --template given");
        }
        options.templateFile = value;
        continue;
      }
      // Split at the first equals sign, so a file name may hold more of them: GM=a=b.nii is the
      // tissue GM with the file a=b.nii.
      const std::string::size_type equals = value.find('=');
      if (equals == std::string::npos || equals == 0 || equals + 1 == value.size())
      {
        throw UsageError("--tissue needs NAME=FILE, not " + value);
      }
      const std::string name = value.substr(0, equals);
      TissueMap         map;
      map.file = value.substr(equals + 1);
      // atlas.txt has one "NUMBER NAME" line per prior and name lists are split at commas, so such
      // a name could not be read back whole.
      if (name.find_first_of(" \t\n,") != std::string::npos)
      {
        throw UsageError("the tissue name " + name + " must not hold blanks or commas");
      }
      // Compared without regard to case, so Background is refused as well.
      if (Lower(name) == "background")
      {
        throw UsageError("--tissue " + value +
                         ": the background prior is made from the tissue maps (1 - their sum); leave the "
                         "background map out");
      }
      // A repeated name joins the tissue it first created, so WM, GM, CSF, GM leaves GM at label
      // 2. Case counts here: GM and gm are two tissues.
      auto tissue = std::find_if(options.tissues.begin(), options.tissues.end(),
                                 [&](const Tissue & t) { return t.name == name; });
      if (tissue == options.tissues.end())
      {
        options.tissues.push_back(Tissue{ name, {}, nullptr });
        // Adding an element can move the vector's storage and invalidate the iterator, so it is
        // taken anew.
        tissue = options.tissues.end() - 1;
      }
      for (const TissueMap & other : tissue->maps)
      {
        // Paths are compared as typed and within one tissue; the same file under another name is
        // accepted.
        if (other.file == map.file)
        {
          throw UsageError("--tissue " + value + " is given twice (it would count the map twice)");
        }
      }
      tissue->maps.push_back(map);
    }
    else if (!arg.empty() && arg[0] == '-')
    {
      // main answers --help before this point, but --version only as the first argument; anywhere
      // else it ends up here.
      throw UsageError("unknown option " + arg);
    }
    else if (options.outputDirectory.empty())
    {
      options.outputDirectory = arg;
    }
    else
    {
      throw UsageError("more than one output directory given (" + options.outputDirectory + ", " + arg + ")");
    }
  }
  if (options.outputDirectory.empty())
  {
    throw UsageError("no output directory given");
  }
  if (options.templateFile.empty())
  {
    throw UsageError("no --template given");
  }
  if (options.tissues.empty())
  {
    throw UsageError("no --tissue given");
  }
  // With the background that makes 255 priors, so every prior number still fits in an unsigned
  // char.
  if (options.tissues.size() > 254)
  {
    throw UsageError("at most 254 tissues fit in the label image");
  }
  return options;
}

// Turns the reader's error text into an exception that starts with the image's role, such as
// "tissue GM: ", so the user can tell which input failed.
FloatImage::Pointer
ReadImage(const std::string & file, const std::string & role, bool rejectConstant)
{
  FloatImage::Pointer image;
  std::string         error;
  if (!ReadInputImage<FloatImage>(file, rejectConstant, image, error))
  {
    throw std::runtime_error(role + ": " + error);
  }
  return image;
}

// The image with its voxel axes in RAI order (direction closest to the
// identity), so that the atlas matches the run's default atlas orientation
// as well as the orientation "file".
FloatImage::Pointer
ToRAI(FloatImage * image)
{
  using Standardizer = ImageDirectionStandardizer<FloatImage>;
  auto reference = FloatImage::New();
  auto standardizer = Standardizer::New();
  standardizer->SetTarget(reference, "RAI");
  return standardizer->Standardize(image, "file");
}

// Decides whether a map can be used voxel by voxel without interpolation. Equal sizes are a must,
// because BuildAtlas then walks both buffers with one count.
bool
SameGrid(const FloatImage * a, const FloatImage * b)
{
  if (a->GetLargestPossibleRegion().GetSize() != b->GetLargestPossibleRegion().GetSize())
  {
    return false;
  }
  for (unsigned int d = 0; d < 3; ++d)
  {
    // The tolerance is a fraction of a voxel, which absorbs the rounding of file headers: at 1 mm
    // spacing, 0.00001 mm for spacing and origin alike.
    const double tolerance = 1e-5 * std::fabs(a->GetSpacing()[d]);
    if (std::fabs(a->GetSpacing()[d] - b->GetSpacing()[d]) > tolerance ||
        std::fabs(a->GetOrigin()[d] - b->GetOrigin()[d]) > tolerance)
    {
      return false;
    }
    for (unsigned int r = 0; r < 3; ++r)
    {
      if (std::fabs(a->GetDirection()[r][d] - b->GetDirection()[r][d]) > 1e-6)
      {
        return false;
      }
    }
  }
  return true;
}

// The physical extent of an image's voxels (their centres), "x0 .. x1,
// y0 .. y1, z0 .. z1 mm", for messages.
std::string
Extent(const FloatImage * image)
{
  const FloatImage::RegionType region = image->GetLargestPossibleRegion();
  double                       low[3] = { 1e300, 1e300, 1e300 };
  double                       high[3] = { -1e300, -1e300, -1e300 };
  // The three bits of corner choose the first or last voxel along each axis: corner 5, binary 101,
  // is last x, first y, last z. All eight are needed because with oblique axes an extreme can lie
  // at any of them.
  for (unsigned int corner = 0; corner < 8; ++corner)
  {
    FloatImage::IndexType index;
    for (unsigned int d = 0; d < 3; ++d)
    {
      index[d] = region.GetIndex(d) + ((corner >> d) & 1u ? static_cast<long>(region.GetSize(d)) - 1 : 0);
    }
    FloatImage::PointType point;
    image->TransformIndexToPhysicalPoint(index, point);
    for (unsigned int d = 0; d < 3; ++d)
    {
      low[d] = std::min(low[d], point[d]);
      high[d] = std::max(high[d], point[d]);
    }
  }
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << "x " << low[0] << " .. " << high[0] << ", y " << low[1] << " .. "
       << high[1] << ", z " << low[2] << " .. " << high[2] << " mm";
  return text.str();
}

// The map on the template's grid: linear interpolation at every template
// voxel inside the map's extent, 0 outside. inside counts the voxels inside.
FloatImage::Pointer
ResampleOnto(const FloatImage * map, const FloatImage * grid, itk::SizeValueType & inside)
{
  using Interpolator = itk::LinearInterpolateImageFunction<FloatImage, double>;
  auto interpolator = Interpolator::New();
  interpolator->SetInputImage(map);

  auto output = FloatImage::New();
  // This copies origin, spacing and direction but no pixels; the regions are set and the memory
  // allocated separately.
  output->CopyInformation(grid);
  output->SetRegions(grid->GetLargestPossibleRegion());
  output->Allocate();
  float * out = output->GetBufferPointer();

  inside = 0;
  itk::ImageRegionConstIteratorWithIndex<FloatImage> it(grid, grid->GetLargestPossibleRegion());
  // The pointer moves in step with the iterator, which visits the region in memory order, so each
  // value lands at the voxel whose position was looked up.
  for (; !it.IsAtEnd(); ++it, ++out)
  {
    FloatImage::PointType point;
    // The two grids meet in physical space. With a map starting at 0 and 2 mm voxels, a template
    // voxel at 11 mm falls on index 5.5, the mean of voxels 5 and 6 along that axis.
    grid->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    Interpolator::ContinuousIndexType index;
    map->TransformPhysicalPointToContinuousIndex(point, index);
    // The interpolator does not check bounds itself, so this test has to come first. The zero
    // stored outside leaves that share to the background prior.
    if (interpolator->IsInsideBuffer(index))
    {
      *out = static_cast<float>(interpolator->EvaluateAtContinuousIndex(index));
      ++inside;
    }
    else
    {
      *out = 0.0f;
    }
  }
  return output;
}

// Each value clipped to [0, 1]; values that are not finite become 0.
void
ClipToUnit(float * values, itk::SizeValueType n)
{
  for (itk::SizeValueType i = 0; i < n; ++i)
  {
    const float v = values[i];
    // Without the finite test, plus infinity would be clipped to 1 and count as full probability.
    values[i] = std::isfinite(v) ? std::min(1.0f, std::max(0.0f, v)) : 0.0f;
  }
}

// Clips every tissue to [0, 1], scales voxels whose tissues sum to more
// than 1 down to 1 and returns the background prior, 1 - the tissue sum.
// scaled counts the voxels scaled by more than rounding and largestSum is
// the largest sum seen.
FloatImage::Pointer
NormaliseTissues(std::vector<Tissue> & tissues, itk::SizeValueType & scaled, double & largestSum)
{
  // Needs at least one tissue and all maps filled in on the same grid, since one index addresses
  // every buffer. The maps are changed in place.
  const FloatImage *       grid = tissues[0].map;
  const itk::SizeValueType n = grid->GetBufferedRegion().GetNumberOfPixels();
  std::vector<float *>     maps;
  for (Tissue & tissue : tissues)
  {
    maps.push_back(tissue.map->GetBufferPointer());
  }
  auto background = FloatImage::New();
  background->CopyInformation(grid);
  background->SetRegions(grid->GetLargestPossibleRegion());
  background->Allocate();
  float * bg = background->GetBufferPointer();

  scaled = 0;
  largestSum = 0.0;
  for (itk::SizeValueType i = 0; i < n; ++i)
  {
    double sum = 0.0;
    for (float * map : maps)
    {
      const float v = map[i];
      // Clipped again because a tissue made of several maps can exceed 1: 0.7 + 0.6 = 1.3 becomes
      // 1 before it is weighed against the other tissues.
      map[i] = std::isfinite(v) ? std::min(1.0f, std::max(0.0f, v)) : 0.0f;
      sum += map[i];
    }
    // Recorded before the scaling, so it tells how far the input was off.
    largestSum = std::max(largestSum, sum);
    // Tissues of 0.9 and 0.6 sum to 1.5 and become 0.6 and 0.4, with background 0. Tissues of 0.5
    // and 0.2 stay as they are and leave 0.3. A sum of 1.00005 is scaled but not counted.
    if (sum > 1.0)
    {
      // Sums above 1 by rounding only are not worth a mention.
      scaled += sum > 1.0 + 1e-4 ? 1 : 0;
      for (float * map : maps)
      {
        map[i] = static_cast<float>(map[i] / sum);
      }
      sum = 1.0;
    }
    bg[i] = static_cast<float>(std::max(0.0, 1.0 - sum));
  }
  return background;
}

// Refuses a directory that already holds a prior past the new last one (as
// left by an atlas with more tissues): the run would take it for part of
// the new atlas. Files of the new atlas's own names are replaced, and NIfTI
// files of those numbers are ignored by the run since .mha wins.
void
RequireNoFurtherPrior(const std::string & directory, unsigned int priors)
{
  // With three tissues there are four priors, so 5.mha, 5.nii.gz and 5.nii are looked for. The
  // directory must end in a slash, as the name is appended directly.
  for (const char * extension : { ".mha", ".nii.gz", ".nii" })
  {
    const std::string name = std::to_string(priors + 1) + extension;
    if (std::ifstream(directory + name).good())
    {
      throw std::runtime_error("the output directory " + directory + " already holds " + name +
                               ", which the run would take for a further prior of this atlas; use a new "
                               "directory or remove the old atlas's files");
    }
  }
}

// Reads, aligns and adds up the maps, normalises the tissues, then writes. It fills in the maps,
// resampling flags and coverages of options as it goes. Failures leave as exceptions; the only
// return value is 0.
int
BuildAtlas(Options & options)
{
  // Template and maps are all brought to RAI before they are compared, so a map that differs only
  // in its voxel order matches the template's grid and need not be interpolated.
  FloatImage::Pointer templateImage = ToRAI(ReadImage(options.templateFile, "template", true));
  for (Tissue & tissue : options.tissues)
  {
    for (TissueMap & entry : tissue.maps)
    {
      FloatImage::Pointer map = ToRAI(ReadImage(entry.file, "tissue " + tissue.name, false));
      if (SameGrid(map, templateImage))
      {
        // The grids may differ within the tolerance; taking over the template's geometry gives all
        // files of the atlas the same one.
        map->CopyInformation(templateImage);
      }
      else
      {
        itk::SizeValueType  inside = 0;
        FloatImage::Pointer resampled = ResampleOnto(map, templateImage, inside);
        entry.resampled = true;
        // 750 of 1000 template voxels inside the map give 0.75, reported at the end as 75.0%.
        entry.coverage =
          static_cast<double>(inside) / static_cast<double>(templateImage->GetBufferedRegion().GetNumberOfPixels());
        if (inside == 0)
        {
          throw std::runtime_error("tissue " + tissue.name + ": " + entry.file + " does not overlap the template " +
                                   options.templateFile + " (the map covers " + Extent(map) + ", the template " +
                                   Extent(templateImage) + ")");
        }
        // Replaced only after the overlap check, whose message needs the extent of the map as it
        // was read.
        map = resampled;
      }
      float *                  p = map->GetBufferPointer();
      const itk::SizeValueType n = map->GetBufferedRegion().GetNumberOfPixels();
      // Each map is clipped before it is added, so a negative or non-finite value in one cannot
      // spoil the sum with another.
      ClipToUnit(p, n);
      // Tested after resampling and clipping, so it also catches maps with only negative values
      // and maps that are zero wherever they meet the template. Such a map would add nothing to
      // its prior.
      if (std::find_if(p, p + n, [](float v) { return v > 0.0f; }) == p + n)
      {
        throw std::runtime_error("tissue " + tissue.name + ": " + entry.file +
                                 " has no positive probability on the template's grid");
      }
      if (!tissue.map)
      {
        tissue.map = map;
        continue;
      }
      float * sum = tissue.map->GetBufferPointer();
      for (itk::SizeValueType i = 0; i < n; ++i)
      {
        // Adding by position works because every map is on the template's grid by now. The sum may
        // pass 1 here; NormaliseTissues clips it.
        sum[i] += p[i];
      }
    }
  }

  itk::SizeValueType  scaled = 0;
  double              largestSum = 0.0;
  FloatImage::Pointer background = NormaliseTissues(options.tissues, scaled, largestSum);

  const std::string  directory = WithTrailingSlash(options.outputDirectory);
  // Counts the background too: three tissues give 4, so the loops with k < priors run over the
  // tissues alone and the number priors itself is the background's.
  const unsigned int priors = static_cast<unsigned int>(options.tissues.size()) + 1;
  // Created only once all input has passed, so a bad map does not leave an empty directory behind.
  if (!MakeDirectory(directory.c_str()))
  {
    throw std::runtime_error("cannot create the output directory " + options.outputDirectory);
  }
  // Has to come before the first write, so that a refused directory keeps its old atlas unchanged.
  RequireNoFurtherPrior(directory, priors);

  WriteWholeImageFile<FloatImage>(templateImage, directory + "template.mha", true);
  for (unsigned int k = 1; k < priors; ++k)
  {
    WriteWholeImageFile<FloatImage>(options.tissues[k - 1].map, directory + std::to_string(k) + ".mha", true);
  }
  WriteWholeImageFile<FloatImage>(background, directory + std::to_string(priors) + ".mha", true);

  std::ostringstream names;
  // Lines starting with # record the sources, such as "# 2: cortical.nii.gz + deep.nii.gz"; the
  // lines after them, such as "2 GM", carry the names.
  names << "# Priors of this atlas directory, written by quenra-atlas: NUMBER NAME\n"
        << "# template: " << options.templateFile << "\n";
  for (unsigned int k = 1; k < priors; ++k)
  {
    names << "# " << k << ": " << options.tissues[k - 1].Files() << "\n";
  }
  for (unsigned int k = 1; k < priors; ++k)
  {
    names << k << " " << options.tissues[k - 1].name << "\n";
  }
  names << priors << " background\n";
  // Written last, when every prior it names is in place. The writer returns an error text, empty
  // on success, which becomes an exception here.
  const std::string written = TryWriteWholeTextFile(directory + "atlas.txt", names.str());
  if (!written.empty())
  {
    throw std::runtime_error(written);
  }

  std::cout << "quenra-atlas: wrote " << directory << ": template.mha";
  for (unsigned int k = 1; k < priors; ++k)
  {
    const Tissue & tissue = options.tissues[k - 1];
    std::cout << ", " << k << ".mha (" << tissue.name;
    if (tissue.maps.size() > 1)
    {
      std::cout << ", the sum of " << tissue.maps.size() << " maps";
    }
    std::cout << ")";
  }
  std::cout << ", " << priors << ".mha (background), atlas.txt\n";
  for (const Tissue & tissue : options.tissues)
  {
    for (const TissueMap & entry : tissue.maps)
    {
      // Maps already on the template's grid need no remark. The file is named only when the tissue
      // has several maps, since otherwise the tissue's name identifies it.
      if (entry.resampled)
      {
        std::cout << "  " << tissue.name << (tissue.maps.size() > 1 ? " (" + entry.file + ")" : std::string())
                  << ": resampled onto the template's grid; the map covers " << std::fixed << std::setprecision(1)
                  << 100.0 * entry.coverage << std::defaultfloat << "% of it (0 elsewhere)\n";
      }
    }
  }
  if (scaled > 0)
  {
    std::cout << "  " << scaled << " voxels had tissue sums above 1 (up to " << largestSum
              << ") and were scaled down to 1\n";
  }
  return 0;
}

} // namespace

int
main(int argc, char * argv[])
{
  if (PrintVersionIfAsked(argc, argv, "quenra-atlas"))
  {
    return 0;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for among all arguments before any is checked, so --help works even beside mistakes and
  // ends with status 0.
  for (const std::string & arg : args)
  {
    if (arg == "--help" || arg == "-h")
    {
      PrintUsage(std::cout);
      return 0;
    }
  }
  Options options;
  // Parsing has its own try block so that command line mistakes show the usage text and give
  // status 2, while failures of the work itself give a message and status 1.
  try
  {
    options = ParseArguments(args);
  }
  catch (const UsageError & e)
  {
    std::cerr << "quenra-atlas: " << e.what() << "\n\n";
    PrintUsage(std::cerr);
    return 2;
  }
  try
  {
    return BuildAtlas(options);
  }
  catch (const itk::ExceptionObject & e)
  {
    // ITK's exceptions derive from std::exception, so their handler must stand before the general
    // one. The description alone leaves out the source location that what() adds.
    std::cerr << "quenra-atlas: " << e.GetDescription() << "\n";
  }
  catch (const std::exception & e)
  {
    std::cerr << "quenra-atlas: " << e.what() << "\n";
  }
  return 1;
}
