#include "RunSegmentation.h"

#include "AtlasFileNames.h"
#include "AtlasRegistrationMethod.h"
#include "DynArray.h"
#include "EMSParametersXMLFile.h"
#include "EMSegmentationFilter.h"
#include "Log.h"
#include "MersenneTwisterRNG.h"
#include "NiftiOrientationCheck.h"
#include "NiftiSpaceCopy.h"
#include "PathUtilities.h"
#include "QuenraVersion.h"
#include "RegistrationCheck.h"
#include "Timer.h"
#include "WholeImageFileWriter.h"

#include "itkCastImageFilter.h"
#include "itkImage.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"
#include "itkRescaleIntensityImageFilter.h"
#include "itkVersion.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using FloatImageType = itk::Image<float, 3>;
using ByteImageType = itk::Image<unsigned char, 3>;
using ShortImageType = itk::Image<short, 3>;

std::string
ToLower(std::string s)
{
  for (char & c : s)
  {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Extension of output images for a format name; the record's validation
// guarantees one of the five. NIfTI is always written compressed.
std::string
OutputExtension(const std::string & format)
{
  const std::string f = ToLower(format);
  if (f == "analyze")
  {
    return ".hdr";
  }
  if (f == "gipl")
  {
    return ".gipl";
  }
  if (f == "nrrd")
  {
    return ".nrrd";
  }
  if (f == "nifti")
  {
    return ".nii.gz";
  }
  return ".mha";
}

int
LinearMapType(const std::string & name)
{
  if (name == "id")
  {
    return 0;
  }
  if (name == "rigid")
  {
    return 1;
  }
  return 2;
}

void
LogText(const std::string & text)
{
  Log::GetInstance()->WriteString(text);
}

template <class T>
void
LogValue(const T & value)
{
  std::ostringstream oss;
  oss << value;
  LogText(oss.str());
}

void
LogDuration(const char * lead, Timer * timer)
{
  std::ostringstream hours;
  hours << lead << timer->GetElapsedHours() << " hours, ";
  LogText(hours.str());
  std::ostringstream minutes;
  minutes << timer->GetElapsedMinutes() << " minutes, ";
  LogText(minutes.str());
  std::ostringstream seconds;
  seconds << timer->GetElapsedSeconds() << " seconds\n";
  LogText(seconds.str());
}

// The first input image while a run writes NIfTI outputs that must take its
// own qform and sform (see NiftiSpaceCopy.h); empty otherwise.
std::string g_NiftiTransformSource;

bool
IsNiftiOutput(const std::string & fileName)
{
  const std::string nifti = ".nii.gz";
  return !g_NiftiTransformSource.empty() && fileName.size() > nifti.size() &&
         fileName.compare(fileName.size() - nifti.size(), nifti.size(), nifti) == 0;
}

// Output files written on threads of their own while the run goes on, so
// that compressing them does not hold up the next stage. Each file gets
// exactly the bytes a write in line gives it: the image is final when it is
// handed over, and the writer and its file format object are made here, on
// the calling thread; NIfTI outputs that need the scan's own transforms
// get them before they take their names. Wait() returns when every write
// is done and raises the first failure in the order the writes were
// started.
class PendingWrites
{
public:
  PendingWrites() = default;
  PendingWrites(const PendingWrites &) = delete;
  PendingWrites & operator=(const PendingWrites &) = delete;
  ~PendingWrites()
  {
    for (Write & write : m_Writes)
    {
      if (write.done.valid())
      {
        write.done.wait();
      }
    }
  }

  template <class TImage>
  void
  Add(const TImage * image, const std::string & fileName, bool compress)
  {
    // The writing thread gets an image of its own that shares the pixels
    // but has no source, so that it never reaches into a filter (such as the
    // classifier, whose output the labels are) that this thread still uses.
    typename TImage::Pointer kept = TImage::New();
    kept->Graft(image);
    itk::ImageIOBase::Pointer io = ImageIOForWriting(fileName);
    const std::string         niftiSource = IsNiftiOutput(fileName) ? g_NiftiTransformSource : std::string();
    Write                     write;
    write.fileName = fileName;
    write.done = std::async(std::launch::async, [kept, io, fileName, compress, niftiSource] {
      WriteWholeImageFile<TImage>(kept.GetPointer(), fileName, compress, io.GetPointer(),
                                  [&niftiSource](const std::string & written) {
                                    if (!niftiSource.empty())
                                    {
                                      CopyNiftiTransforms(niftiSource, written);
                                    }
                                  });
    });
    m_Writes.push_back(std::move(write));
  }

  void
  Wait()
  {
    std::vector<Write> writes;
    writes.swap(m_Writes);
    std::exception_ptr failure;
    for (Write & write : writes)
    {
      try
      {
        write.done.get();
      }
      catch (...)
      {
        if (!failure)
        {
          failure = std::current_exception();
        }
      }
    }
    if (failure)
    {
      std::rethrow_exception(failure);
    }
  }

private:
  struct Write
  {
    std::string       fileName;
    std::future<void> done;
  };
  std::vector<Write> m_Writes;
};

template <class TOutputImage>
void
RescaleAndWrite(FloatImageType * image, typename TOutputImage::PixelType minimum,
                typename TOutputImage::PixelType maximum, const std::string & fileName, PendingWrites & writes)
{
  auto rescaler = itk::RescaleIntensityImageFilter<FloatImageType, TOutputImage>::New();
  rescaler->SetInput(image);
  rescaler->SetOutputMinimum(minimum);
  rescaler->SetOutputMaximum(maximum);
  rescaler->Update();
  typename TOutputImage::Pointer output = rescaler->GetOutput();
  output->DisconnectPipeline();
  writes.Add<TOutputImage>(output, fileName, true);
}

void
LogBanner()
{
  LogText("QUENRA: Atlas-guided brain tissue segmentation of MR images\n");
  LogText("========================================\n");
  LogText(std::string("QUENRA version: ") + QUENRA_VERSION_STRING + "\n");
  {
    std::ostringstream oss;
    oss << "Program compiled on: " << QUENRA_BUILD_DATE << "\n";
    LogText(oss.str());
  }
  LogText("\n");
  LogText("Written by the QUENRA developers\n");
  LogText("\n");
  LogText("\n");
  {
    std::ostringstream oss;
    oss << "Using ITK version " << ITK_VERSION_MAJOR << "." << ITK_VERSION_MINOR << "." << ITK_VERSION_PATCH
        << "\n";
    LogText(oss.str());
  }
  LogText("\n");
}

void
LogParameters(EMSParameters * params, const std::vector<double> & weights)
{
  LogText("=== Parameters ===\n");
  LogText("Suffix: " + params->GetSuffix() + "\n");
  LogText("Atlas Directory: " + params->GetAtlasDirectory() + "\n");
  LogText("Atlas Orientation: " + params->GetAtlasOrientation() + "\n");
  LogText("Output Directory: " + params->GetOutputDirectory() + "\n");
  LogText("Output Format: " + params->GetOutputFormat() + "\n");
  LogText("Input images: \n");
  DynArray<std::string> images = params->GetImages();
  DynArray<std::string> orientations = params->GetImageOrientations();
  for (unsigned int i = 0; i < images.GetSize(); ++i)
  {
    LogText("  [" + orientations[i] + "] " + images[i] + "\n");
  }
  {
    std::ostringstream oss;
    oss << "Non-linear filtering, method: " << params->GetFilterMethod() << ", " << params->GetFilterIterations()
        << " iterations, dt = " << params->GetFilterTimeStep() << "\n";
    LogText(oss.str());
  }
  LogText("Prior weight scales: ");
  for (double w : weights)
  {
    std::ostringstream oss;
    oss << w << " ";
    LogText(oss.str());
  }
  LogText("\n");
  {
    std::ostringstream oss;
    oss << "Max bias polynomial degree: " << params->GetMaxBiasDegree() << "\n";
    LogText(oss.str());
  }
  {
    std::ostringstream oss;
    oss << "Atlas warping: " << (params->GetDoAtlasWarp() ? 1 : 0) << "\n";
    LogText(oss.str());
  }
  {
    std::ostringstream oss;
    oss << "Atlas warp fluid iterations: " << params->GetAtlasWarpFluidIterations() << "\n";
    LogText(oss.str());
  }
  if (params->GetLabelCleanUpIsSet())
  {
    LogText("Label clean-up: " + params->GetLabelCleanUp() + "\n");
  }
  if (params->GetTissueGaussiansIsSet())
  {
    std::ostringstream oss;
    oss << "Gaussians per tissue: " << params->GetTissueGaussiansText() << "\n";
    LogText(oss.str());
  }
  if (params->GetSharedCovarianceTissuesIsSet())
  {
    LogText("Tissues whose Gaussians share one covariance: " + params->GetSharedCovarianceTissuesText() + "\n");
  }
  LogText("\n");
  LogText("=== Start ===\n");
}

// Rescales every image to 1 ... 4096 in place with one filter, copying the
// result back into the image itself so no second set of images is kept.
void
RescaleInPlace(DynArray<FloatImageType::Pointer> & images)
{
  if (images.GetSize() == 0)
  {
    return;
  }
  const FloatImageType::RegionType region = images[0]->GetLargestPossibleRegion();
  auto rescaler = itk::RescaleIntensityImageFilter<FloatImageType, FloatImageType>::New();
  rescaler->SetOutputMinimum(1.0f);
  rescaler->SetOutputMaximum(4096.0f);
  for (unsigned int i = 0; i < images.GetSize(); ++i)
  {
    FloatImageType::Pointer image = images[i];
    rescaler->SetInput(image);
    rescaler->Update();
    const FloatImageType * rescaled = rescaler->GetOutput();
    if (image->GetBufferedRegion() == region && rescaled->GetBufferedRegion() == region)
    {
      // Both buffers hold exactly the region: a plain copy.
      const float * in = rescaled->GetBufferPointer();
      std::copy(in, in + region.GetNumberOfPixels(), image->GetBufferPointer());
      continue;
    }
    itk::ImageRegionConstIterator<FloatImageType> in(rescaled, region);
    itk::ImageRegionIterator<FloatImageType>      out(image, region);
    for (; !in.IsAtEnd(); ++in, ++out)
    {
      out.Set(in.Get());
    }
  }
}

[[noreturn]] void
RaiseRunError(const char * file, unsigned int line, const std::string & description)
{
  throw itk::ExceptionObject(file, line, description, ITK_LOCATION);
}

void
RequireTissueLabels(const ByteImageType * labels)
{
  const unsigned char * p = labels->GetBufferPointer();
  const size_t          n = labels->GetBufferedRegion().GetNumberOfPixels();
  if (std::find_if(p, p + n, [](unsigned char label) { return label != 0; }) == p + n)
  {
    RaiseRunError(__FILE__, __LINE__, "The classification labelled no voxel as tissue; no label image is written");
  }
}

void
RequireFiniteValues(const FloatImageType * image, const std::string & what)
{
  const float * p = image->GetBufferPointer();
  const size_t  n = image->GetBufferedRegion().GetNumberOfPixels();
  if (std::find_if(p, p + n, [](float v) { return !std::isfinite(v); }) != p + n)
  {
    RaiseRunError(__FILE__, __LINE__, "The classification gave values that are not finite in the " + what);
  }
}

// An atlas folder that is not there is refused before anything is made or
// written (no output folder either).
void
RequireAtlasFolder(const std::string & atlasDir)
{
  struct stat info;
  if (::stat(atlasDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
  {
    RaiseRunError(__FILE__, __LINE__,
                  "The atlas directory " + atlasDir + " does not exist; give the folder that holds template.mha "
                  "(or template.nii.gz) and the prior images");
  }
}

// The atlas needs its template and at least prior 1, in one format; a
// missing one or a mix of formats is reported before the registration
// spends its time.
void
RequireAtlasFiles(const std::string & atlasDir)
{
  struct stat       info;
  const std::string extension = AtlasImageExtension(atlasDir);
  const std::string templateFile = atlasDir + "template" + extension;
  if (::stat(templateFile.c_str(), &info) != 0)
  {
    RaiseRunError(__FILE__, __LINE__,
                  "The atlas directory " + atlasDir + " has no template" + extension + " (" + templateFile +
                    ": no such file; a NIfTI atlas has template.nii.gz or template.nii instead)");
  }
  if (AtlasPriorFileNames(atlasDir).empty())
  {
    RaiseRunError(__FILE__, __LINE__,
                  "The atlas directory " + atlasDir + " has no 1" + extension + " (" + atlasDir + "1" + extension +
                    ": no such file)");
  }
}

// Gaussian counts given per tissue prior must name every prior of the atlas
// but the last (the background); this is known only once the atlas is.
void
RequireTissueGaussiansFit(const EMSParameters * params, const std::string & atlasDir)
{
  const std::size_t counts = params->GetTissueGaussianCounts().size();
  const std::size_t priors = AtlasPriorFileNames(atlasDir).size();
  if (counts != 1 && counts + 1 != priors)
  {
    RaiseRunError(__FILE__, __LINE__,
                  "TISSUE-GAUSSIANS " + params->GetTissueGaussiansText() + " gives " + std::to_string(counts) +
                    " counts, but the atlas in " + atlasDir + " has " + std::to_string(priors - 1) +
                    " tissue priors (every prior but the last, the background); give one count for every tissue "
                    "prior or one count per tissue prior");
  }
}

// The tissues whose Gaussians share a covariance must be tissue priors of
// the atlas (every prior but the last, the background).
void
RequireSharedCovarianceFit(const EMSParameters * params, const std::string & atlasDir)
{
  const std::size_t tissues = AtlasPriorFileNames(atlasDir).size() - 1;
  for (int t : params->GetSharedCovarianceTissues())
  {
    if (t < 1 || static_cast<std::size_t>(t) > tissues)
    {
      RaiseRunError(__FILE__, __LINE__,
                    "SHARED-COVARIANCE " + params->GetSharedCovarianceTissuesText() + " names tissue " +
                      std::to_string(t) + ", but the atlas in " + atlasDir + " has " + std::to_string(tissues) +
                      " tissue priors (numbered from 1; the last prior, the background, is none of them)");
    }
  }
}

// Output and transform files are named after the input images' base names
// (the file name up to its first dot), and a further image's transform
// after the moving file. Two images with one base name would share, and
// overwrite, their files; a further image with the atlas template's base
// name would take the template's transform. Such inputs are refused all
// together, before anything is written.
void
RequireDistinctFileNames(const DynArray<std::string> & images, const std::string & templateFile)
{
  const std::string                  templateBase = GetFileBaseName(templateFile.c_str());
  std::vector<std::string>           bases;
  std::vector<std::vector<unsigned>> groups; // image indices per base name, in order of first use
  for (unsigned int i = 0; i < images.GetSize(); ++i)
  {
    const std::string base = GetFileBaseName(images[i].c_str());
    const auto        at = std::find(bases.begin(), bases.end(), base);
    if (at == bases.end())
    {
      bases.push_back(base);
      groups.push_back({ i });
    }
    else
    {
      groups[static_cast<size_t>(at - bases.begin())].push_back(i);
    }
  }
  std::vector<std::string> collisions;
  for (size_t g = 0; g < groups.size(); ++g)
  {
    std::vector<std::string> members;
    bool                     moving = false;
    for (unsigned int i : groups[g])
    {
      members.push_back("image " + std::to_string(i + 1) + " " + images[i]);
      moving = moving || i > 0;
    }
    if (moving && bases[g] == templateBase)
    {
      members.push_back("the atlas template " + templateFile);
    }
    if (members.size() < 2)
    {
      continue;
    }
    std::string text;
    for (size_t m = 0; m < members.size(); ++m)
    {
      text += (m == 0 ? "" : m + 1 == members.size() ? " and " : ", ") + members[m];
    }
    text += (members.size() == 2 ? " (both \"" : " (all \"") + bases[g] + "\")";
    collisions.push_back(text);
  }
  if (collisions.empty())
  {
    return;
  }
  std::string description = "Input files would overwrite each other's outputs and transforms, which are named after "
                            "the file name up to its first dot: ";
  for (size_t c = 0; c < collisions.size(); ++c)
  {
    description += (c == 0 ? "" : "; ") + collisions[c];
  }
  description += ". Rename the files so that these names differ.";
  RaiseRunError(__FILE__, __LINE__, description);
}

// Gives the log and the parameter copy their names once the run writes
// its first result; until then an earlier run's files of those names stay.
void
CommitRunFiles(EMSParameters * params, const std::string & outputDir)
{
  Log::GetInstance()->CommitOutputFile();
  WriteParameterFile((outputDir + params->GetSuffix() + ".xml").c_str(), params);
}

// A log that could not be written completely fails the run.
void
RequireCompleteLog()
{
  Log *     log = Log::GetInstance();
  const int code = log->SyncFile();
  if (code != 0)
  {
    RaiseRunError(__FILE__, __LINE__, "Cannot write " + log->GetOutputFileName() + ": " + std::strerror(code));
  }
}

void RunSegmentationSteps(EMSParameters * params, bool debug, bool writeAllOutputs);

} // namespace

std::string
RunErrorText(std::exception_ptr error)
{
  std::string text;
  try
  {
    std::rethrow_exception(error);
  }
  catch (const itk::ExceptionObject & e)
  {
    text = e.GetDescription();
  }
  catch (const std::exception & e)
  {
    text = e.what();
  }
  catch (const char * message)
  {
    text = message != nullptr ? message : "";
  }
  catch (const std::string & message)
  {
    text = message;
  }
  catch (...)
  {
    text = "an unknown error";
  }
  // "mu::Exception, in FILE line N" and an end of line lead mu::Exception's text.
  const std::string muLead = "mu::Exception, in ";
  if (text.compare(0, muLead.size(), muLead) == 0)
  {
    const std::string::size_type end = text.find('\n');
    text = end == std::string::npos ? std::string() : text.substr(end + 1);
  }
  // "itk::ERROR: Class(0x55...): " leads ITK's.
  const std::string itkLead = "itk::ERROR: ";
  if (text.compare(0, itkLead.size(), itkLead) == 0)
  {
    text = text.substr(itkLead.size());
    const std::string::size_type open = text.find('(');
    const std::string::size_type close = text.find("): ");
    if (open != std::string::npos && close != std::string::npos && open < close &&
        text.find(' ') > open)
    {
      text = text.substr(close + 3);
    }
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
  {
    text.pop_back();
  }
  return text;
}

void
RunSegmentation(EMSParameters * params, bool debug, bool writeAllOutputs)
{
  try
  {
    RunSegmentationSteps(params, debug, writeAllOutputs);
  }
  catch (...)
  {
    // The log says why the run ended, as its last line, while it can be
    // written; the details (source location) stand before it.
    const std::exception_ptr error = std::current_exception();
    Log *                    log = Log::GetInstance();
    if (!log->GetOutputFileName().empty())
    {
      std::string details;
      try
      {
        std::rethrow_exception(error);
      }
      catch (const itk::ExceptionObject & e)
      {
        details = e.what();
      }
      catch (...)
      {
      }
      if (!details.empty())
      {
        log->WriteToFileOnly("\nError details: " + details + "\n");
      }
      log->WriteString("The run failed: " + RunErrorText(error) + "\n");
      log->SyncFile();
    }
    throw;
  }
}

namespace
{

void
RunSegmentationSteps(EMSParameters * params, bool debug, bool writeAllOutputs)
{
  if (params == nullptr || !params->CheckValues())
  {
    throw "Invalid segmentation parameter values";
  }
  // Inputs that cannot be run as given are refused before anything is
  // written: values the parameter copy could not hold, and input files
  // whose outputs would collide.
  const std::string unstorable = FindUnstorableParameterValue(params);
  if (!unstorable.empty())
  {
    RaiseRunError(__FILE__, __LINE__, unstorable);
  }
  RequireDistinctFileNames(params->GetImages(),
                           AtlasTemplateFileName(WithTrailingSlash(params->GetAtlasDirectory())));
  RequireAtlasFolder(WithTrailingSlash(params->GetAtlasDirectory()));

  Timer * totalTimer = new Timer();
  struct TimerGuard
  {
    Timer *& timer;
    ~TimerGuard() { delete timer; }
  } totalGuard{ totalTimer };

  srand(542948474);
  MersenneTwisterRNG::GetGlobalInstance()->Initialize(87584359);

  const std::string outputDir = WithTrailingSlash(params->GetOutputDirectory());
  if (!MakeDirectory(outputDir.c_str()))
  {
    const int code = errno;
    RaiseRunError(__FILE__, __LINE__, "Cannot create the output directory " + outputDir + ": " + std::strerror(code));
  }

  Log::GetInstance()->SetEchoFlag(true);
  const std::string suffix = params->GetSuffix();
  Log::GetInstance()->SetPendingOutputFileName(outputDir + suffix + ".log");

  const std::string         ext = OutputExtension(params->GetOutputFormat());
  const std::string         tag = "_" + suffix + ext;
  const std::vector<double> weights = params->GetPriorWeights();
  struct NiftiTransformSourceGuard
  {
    ~NiftiTransformSourceGuard() { g_NiftiTransformSource.clear(); }
  } niftiGuard;
  g_NiftiTransformSource = ext == ".nii.gz" && NiftiSpaceNeedsCopy(params->GetImages()[0]) ? params->GetImages()[0]
                                                                                           : std::string();

  LogBanner();
  LogParameters(params, weights);
  {
    // An explicit orientation that contradicts a NIfTI header is obeyed, and said.
    const DynArray<std::string> files = params->GetImages();
    const DynArray<std::string> codes = params->GetImageOrientations();
    for (unsigned int i = 0; i < files.GetSize() && i < codes.GetSize(); ++i)
    {
      const std::string warning = NiftiOrientationCheck::Warning(i + 1, files[i], codes[i]);
      if (!warning.empty())
      {
        LogText(warning);
        std::cerr << warning << std::flush;
      }
    }
  }

  const std::string atlasDir = WithTrailingSlash(params->GetAtlasDirectory());
  LogText("Registering images using affine transform...\n");
  RequireAtlasFiles(atlasDir);
  RequireTissueGaussiansFit(params, atlasDir);
  RequireSharedCovarianceFit(params, atlasDir);

  DynArray<std::string> imageFiles = params->GetImages();
  std::vector<std::string> baseNames;
  for (unsigned int i = 0; i < imageFiles.GetSize(); ++i)
  {
    baseNames.push_back(GetFileBaseName(imageFiles[i].c_str()));
  }
  const std::string & base0 = baseNames[0];

  using AtlasRegType = AtlasRegistrationMethod<float, float>;
  AtlasRegType::Pointer atlasReg = AtlasRegType::New();
  if (debug)
  {
    atlasReg->DebugOn();
  }
  atlasReg->SetFilterMethod(params->GetFilterMethod());
  atlasReg->SetFilterIterations(params->GetFilterIterations());
  atlasReg->SetFilterTimeStep(static_cast<double>(params->GetFilterTimeStep()));
  atlasReg->SetSuffix(suffix);
  atlasReg->SetAtlasOrientation(params->GetAtlasOrientation());
  atlasReg->SetImageFileNames(params->GetImages());
  atlasReg->SetImageOrientations(params->GetImageOrientations());
  atlasReg->SetOutputDirectory(outputDir);
  atlasReg->SetAtlasLinearMapType(LinearMapType(params->GetAtlasLinearMapType()));
  atlasReg->SetImageLinearMapType(LinearMapType(params->GetImageLinearMapType()));
  atlasReg->SetAtlasDirectory(atlasDir);

  LogText("Attempting to read previous registration results...\n");
  atlasReg->ReadParameters();

  LogText("Registering and resampling images...\n");
  {
    Timer * regTimer = new Timer();
    TimerGuard regGuard{ regTimer };
    atlasReg->Update();
    // The transform files are the first results written.
    CommitRunFiles(params, outputDir);
    atlasReg->WriteParameters();
    LogDuration("Registration took ", regTimer);
  }

  ByteImageType::Pointer             fovMask = atlasReg->GetFOVMask();
  DynArray<FloatImageType::Pointer>  images = atlasReg->GetImages();
  DynArray<FloatImageType::Pointer>  priors = atlasReg->GetProbabilities();
  FloatImageType::Pointer            affineTemplate = atlasReg->GetAffineTemplate();
  LogText(RegistrationCheck::LogLine(RegistrationCheck::Rate(affineTemplate, images[0])));
  for (unsigned int i = 1; i < images.GetSize(); ++i)
  {
    LogText(RegistrationCheck::ImageLogLine(i + 1, baseNames[i], RegistrationCheck::RateFurtherImage(images[i], images[0])));
  }

  // The registered images are compressed and written while the
  // classification runs.
  PendingWrites writes;
  if (writeAllOutputs)
  {
    LogText("Writing affine-registered template...\n");
    RescaleAndWrite<ByteImageType>(affineTemplate, 0, 255, outputDir + base0 + "_template_affine" + tag, writes);
    for (unsigned int i = 0; i < images.GetSize(); ++i)
    {
      RescaleAndWrite<ShortImageType>(images[i], 0, 32767, outputDir + baseNames[i] + "_registered" + tag, writes);
    }
  }

  atlasReg = nullptr;

  LogText("Rescale intensity of filtered images...\n");
  RescaleInPlace(images);

  LogText("Start segmentation...\n");
  using SegmenterType = EMSegmentationFilter<FloatImageType, FloatImageType>;
  SegmenterType::Pointer segmenter = SegmenterType::New();
  if (debug)
  {
    segmenter->DebugOn();
  }
  segmenter->SetTemplateImage(affineTemplate);
  segmenter->SetInputImages(images);
  segmenter->SetPriors(priors);
  segmenter->SetFOVMask(fovMask);
  vnl_vector<double> priorWeights(static_cast<unsigned int>(weights.size()));
  for (unsigned int i = 0; i < weights.size(); ++i)
  {
    priorWeights[i] = weights[i];
  }
  segmenter->SetPriorWeights(priorWeights);
  segmenter->SetMaxBiasDegree(params->GetMaxBiasDegree());
  segmenter->SetDoWarp(params->GetDoAtlasWarp());
  segmenter->SetWarpFluidIterations(params->GetAtlasWarpFluidIterations());
  segmenter->SetReconstructOpenedTissue(params->GetLabelCleanUp() == "reconstruct");
  const std::vector<int> counts = params->GetTissueGaussianCounts();
  segmenter->SetTissueGaussianCounts(std::vector<unsigned int>(counts.begin(), counts.end()));
  std::vector<unsigned int> sharedPriors;
  for (int t : params->GetSharedCovarianceTissues())
  {
    sharedPriors.push_back(static_cast<unsigned int>(t - 1));
  }
  segmenter->SetSharedCovariancePriors(sharedPriors);
  segmenter->Update();

  // A result that cannot be right is not written as one.
  ByteImageType::Pointer            labels = segmenter->GetOutput();
  DynArray<FloatImageType::Pointer> corrected;
  RequireTissueLabels(labels);
  if (writeAllOutputs)
  {
    corrected = segmenter->GetCorrected();
    for (unsigned int i = 0; i < corrected.GetSize(); ++i)
    {
      RequireFiniteValues(corrected[i], "corrected image " + baseNames[i]);
    }
  }

  // Those files are complete before any result is written; the results
  // themselves are written side by side.
  writes.Wait();
  LogText("Writing labels...\n");
  writes.Add<ByteImageType>(labels, outputDir + base0 + "_labels" + tag, true);

  if (writeAllOutputs)
  {
    LogText("Writing filtered and bias corrected images...\n");
    for (unsigned int i = 0; i < corrected.GetSize(); ++i)
    {
      auto caster = itk::CastImageFilter<FloatImageType, ShortImageType>::New();
      caster->SetInput(corrected[i]);
      caster->Update();
      ShortImageType::Pointer cast = caster->GetOutput();
      cast->DisconnectPipeline();
      writes.Add<ShortImageType>(cast, outputDir + baseNames[i] + "_corrected" + tag, true);
    }

    LogText("Writing posterior images...\n");
    // One posterior per tissue prior (the sum over its Gaussians); the
    // background prior's are not written.
    DynArray<ShortImageType::Pointer> posteriors = segmenter->GetTissuePosteriors();
    const unsigned int                count = posteriors.GetSize();
    for (unsigned int k = 0; k < count; ++k)
    {
      std::ostringstream name;
      name << outputDir << base0 << "_posterior" << k << tag;
      writes.Add<ShortImageType>(posteriors[k], name.str(), true);
    }
  }

  if (params->GetDoAtlasWarp())
  {
    RescaleAndWrite<ByteImageType>(segmenter->GetWarpedTemplateImage(), 0, 255,
                                   outputDir + base0 + "_template_warped" + tag, writes);
    using FieldType = itk::Image<itk::Vector<float, 3>, 3>;
    FieldType::Pointer field = segmenter->GetDeformationField();
    if (field.IsNull())
    {
      // No warp step ran: the atlas is undeformed, which is a zero field on
      // the grid of the first image.
      field = FieldType::New();
      field->CopyInformation(images[0]);
      field->SetRegions(images[0]->GetLargestPossibleRegion());
      field->Allocate();
      field->FillBuffer(itk::NumericTraits<FieldType::PixelType>::ZeroValue());
    }
    // The field follows the output format and its compression where the
    // format holds vectors (Analyze and GIPL do not: .mha then).
    const std::string fieldExtension = ext == ".hdr" || ext == ".gipl" ? std::string(".mha") : ext;
    writes.Add<FieldType>(field, outputDir + base0 + "_to_template" + "_dispF_" + suffix + fieldExtension, true);
  }
  writes.Wait();

  LogDuration("All segmentation processes took ", totalTimer);
  RequireCompleteLog();
}

} // namespace
