#include "QCReport.h"

#include "EMSParameters.h"
#include "EMSParametersXMLFile.h"
#include "PathUtilities.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkPNGImageIO.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace qc
{

bool
ReadTextFile(const std::string & path, std::string & text)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
  {
    return false;
  }
  std::ostringstream os;
  os << in.rdbuf();
  text = os.str();
  return !in.bad();
}

std::vector<std::string>
ReadAtlasNames(const std::string & atlasDirectory)
{
  std::vector<std::string> names;
  std::string              text;
  if (atlasDirectory.empty() ||
      !ReadTextFile(atlasDirectory + (atlasDirectory.back() == '/' ? "" : "/") + "atlas.txt", text))
  {
    return names;
  }
  std::istringstream lines(text);
  std::string        line;
  while (std::getline(lines, line))
  {
    if (!line.empty() && line.back() == '\r')
    {
      line.pop_back();
    }
    std::istringstream fields(line);
    long               number = 0;
    std::string        name;
    if (line.empty() || line[0] == '#' || !(fields >> number) || number < 1 || number > 255)
    {
      continue;
    }
    std::getline(fields >> std::ws, name);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    {
      name.pop_back();
    }
    if (name.empty())
    {
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(number);
    for (std::size_t j = names.size(); j < k; ++j)
    {
      names.push_back("tissue " + std::to_string(j + 1));
    }
    names[k - 1] = name;
  }
  return names;
}

namespace
{

bool
WriteTextFile(const std::string & path, const std::string & text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

bool
IsRegularFile(const std::string & path)
{
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

} // namespace

std::string
ExtensionOfFormat(const std::string & format)
{
  std::string lower;
  for (char c : format)
  {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "analyze")
  {
    return ".hdr";
  }
  if (lower == "gipl")
  {
    return ".gipl";
  }
  if (lower == "nrrd")
  {
    return ".nrrd";
  }
  if (lower == "nifti")
  {
    return ".nii.gz";
  }
  return ".mha";
}

namespace
{

std::string
WithSlash(const std::string & directory)
{
  return directory.empty() || directory.back() != '/' ? directory + "/" : directory;
}

// The suffix of the only parameter copy (*.xml) in the directory.
bool
FindSuffix(const std::string & outputDirectory, std::string & suffix, std::string & error)
{
  std::error_code          code;
  std::vector<std::string> found;
  std::filesystem::directory_iterator it(outputDirectory, code);
  if (code)
  {
    error = "Cannot read the output directory " + outputDirectory + ": " + code.message();
    return false;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(code))
  {
    const std::filesystem::path & path = it->path();
    if (path.extension() == ".xml" && it->is_regular_file(code))
    {
      found.push_back(path.stem().string());
    }
  }
  std::sort(found.begin(), found.end());
  if (found.empty())
  {
    error = "No parameter copy (*.xml) in " + outputDirectory + ": not the output directory of a run";
    return false;
  }
  if (found.size() > 1)
  {
    error = "Several parameter copies in " + outputDirectory + " (";
    for (std::size_t i = 0; i < found.size(); ++i)
    {
      error += (i ? ", " : "") + found[i] + ".xml";
    }
    error += "): choose one with --suffix";
    return false;
  }
  suffix = found[0];
  return true;
}

// Number of consecutive prior files 1.mha, 2.mha, ... in the atlas directory
// (1.nii.gz, ... or 1.nii, ... in a NIfTI atlas: the template's format is the
// atlas's, .mha first).
unsigned int
CountAtlasPriors(const std::string & atlasDirectory)
{
  std::string extension = ".mha";
  for (const char * candidate : { ".mha", ".nii.gz", ".nii" })
  {
    if (IsRegularFile(WithSlash(atlasDirectory) + "template" + candidate))
    {
      extension = candidate;
      break;
    }
  }
  unsigned int count = 0;
  while (count < 255 && IsRegularFile(WithSlash(atlasDirectory) + std::to_string(count + 1) + extension))
  {
    ++count;
  }
  return count;
}

template <class TImage>
typename TImage::Pointer
ReadImage(const std::string & path, std::string & error)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(path);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    error = "Cannot read " + path + ": " + e.GetDescription();
    return nullptr;
  }
  return reader->GetOutput();
}

} // namespace

} // namespace qc

bool
WriteQCReport(const std::string & outputDirectory, const std::string & suffix, const std::vector<std::string> & names,
              std::string & error)
{
  using namespace qc;
  error.clear();
  const std::string directory = WithSlash(outputDirectory);
  std::string       s = suffix;
  if (s.empty() && !FindSuffix(outputDirectory, s, error))
  {
    return false;
  }

  const std::string parameterFile = directory + s + ".xml";
  if (!IsRegularFile(parameterFile))
  {
    error = "No parameter copy " + parameterFile + ": wrong directory or suffix";
    return false;
  }
  EMSParameters::Pointer parameters = ReadParameterFile(parameterFile.c_str());
  if (parameters.IsNull() || parameters->GetImages().GetSize() == 0)
  {
    error = "Cannot read the parameter copy " + parameterFile;
    return false;
  }

  const std::string logFile = directory + s + ".log";
  std::string       logText;
  if (!ReadTextFile(logFile, logText))
  {
    error = "No log " + logFile + ": the run did not start";
    return false;
  }
  if (logText.find(TotalTimeLead) == std::string::npos)
  {
    error = "The log " + logFile + " has no total run time: the run failed or has not finished";
    return false;
  }

  const std::string extension = ExtensionOfFormat(parameters->GetOutputFormat());
  const std::string firstImage = parameters->GetImages()[0];
  const std::string base = GetFileBaseName(firstImage.c_str());
  const std::string tag = "_" + s + extension;
  const std::string labelFile = directory + base + "_labels" + tag;
  if (!IsRegularFile(labelFile))
  {
    error = "No label image " + labelFile + ": the run did not finish";
    return false;
  }
  LabelImage::Pointer labels = ReadImage<LabelImage>(labelFile, error);
  if (labels.IsNull())
  {
    return false;
  }

  // The bias-corrected first image, else the registered one, else the input.
  std::string       note;
  GreyImage::Pointer grey;
  for (const std::string & candidate :
       { directory + base + "_corrected" + tag, directory + base + "_registered" + tag })
  {
    if (grey.IsNull() && IsRegularFile(candidate))
    {
      std::string readError;
      grey = ReadImage<GreyImage>(candidate, readError);
    }
  }
  if (grey.IsNull())
  {
    std::string readError;
    grey = ReadImage<GreyImage>(firstImage, readError);
    if (grey.IsNull())
    {
      note = "The first image could not be read; labels shown over a black background.";
    }
  }
  if (grey.IsNotNull() && grey->GetBufferedRegion().GetSize() != labels->GetBufferedRegion().GetSize())
  {
    grey = nullptr;
    note = "The first image is on another grid than the labels; labels shown over a black background.";
  }
  if (!note.empty())
  {
    std::cerr << note << std::endl;
  }

  const unsigned int atlasPriors = CountAtlasPriors(parameters->GetAtlasDirectory());
  std::vector<std::string> tissueNames = names;
  if (tissueNames.empty())
  {
    // atlas.txt names every prior, the background (last) one included.
    tissueNames = ReadAtlasNames(parameters->GetAtlasDirectory());
    if (atlasPriors > 0 && tissueNames.size() > atlasPriors - 1)
    {
      tissueNames.resize(atlasPriors - 1);
    }
  }
  const unsigned int expected =
    std::max(static_cast<unsigned int>(tissueNames.size()), atlasPriors > 0 ? atlasPriors - 1 : 0u);

  ReportContent content;
  content.suffix = s;
  content.parameters = parameters;
  content.volumes = ComputeVolumes(labels, expected, tissueNames);
  content.likelihoods = ParseLogLikelihoods(logText);
  content.registration = ParseDuration(logText, RegistrationTimeLead);
  content.total = ParseDuration(logText, TotalTimeLead);
  content.note = note;
  content.check = ParseRegistrationCheck(logText);

  // The registered template is written only with all outputs.
  const std::string templateFile = directory + base + "_template_affine" + tag;
  if (!IsRegularFile(templateFile))
  {
    content.outlineNote = "The registered template is written only when all outputs are on (quenra-run without "
                          "--minimal); its outline over the first image is shown here then.";
  }
  else if (grey.IsNull())
  {
    content.outlineNote = "No first image on the labels' grid to draw the registered template's outline over.";
  }
  else
  {
    std::string        readError;
    GreyImage::Pointer templateImage = ReadImage<GreyImage>(templateFile, readError);
    // The registered first image shows the whole head, as the template does;
    // the bias-corrected one is the fallback.
    GreyImage::Pointer under = grey;
    const std::string  registeredFile = directory + base + "_registered" + tag;
    if (IsRegularFile(registeredFile))
    {
      std::string        unused;
      GreyImage::Pointer registered = ReadImage<GreyImage>(registeredFile, unused);
      if (registered.IsNotNull() && registered->GetBufferedRegion().GetSize() == grey->GetBufferedRegion().GetSize())
      {
        under = registered;
      }
    }
    MosaicImage::Pointer outlineRow =
      templateImage.IsNotNull() ? MakeOutlineRow(under, templateImage) : MosaicImage::Pointer();
    if (outlineRow.IsNull())
    {
      content.outlineNote = templateImage.IsNull() ? readError
                                                   : "The registered template is on another grid than the first image.";
    }
    else
    {
      try
      {
        auto io = itk::PNGImageIO::New();
        auto writer = itk::ImageFileWriter<MosaicImage>::New();
        writer->SetImageIO(io);
        const std::string rowFile = directory + s + "_registration.png.part";
        writer->SetFileName(rowFile);
        writer->SetInput(outlineRow);
        writer->Update();
        ReadTextFile(rowFile, content.outlinePngBytes);
        std::error_code ignored;
        std::filesystem::remove(rowFile, ignored);
      }
      catch (const itk::ExceptionObject & e)
      {
        content.outlineNote = std::string("The registration row could not be drawn: ") + e.GetDescription();
      }
    }
  }

  const std::string csvFile = directory + s + "_volumes.csv";
  const std::string pngFile = directory + s + "_qc.png";
  const std::string htmlFile = directory + s + "_report.html";
  const std::string partial = ".part";
  const auto        removePartial = [&]() {
    std::error_code ignored;
    for (const std::string & f : { csvFile, pngFile, htmlFile })
    {
      std::filesystem::remove(f + partial, ignored);
    }
  };

  try
  {
    MosaicImage::Pointer mosaic = MakeMosaic(labels, grey);
    auto                 writer = itk::ImageFileWriter<MosaicImage>::New();
    writer->SetImageIO(itk::PNGImageIO::New());
    writer->SetFileName(pngFile + partial);
    writer->SetInput(mosaic);
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    removePartial();
    error = "Cannot write " + pngFile + ": " + e.GetDescription();
    return false;
  }
  if (!ReadTextFile(pngFile + partial, content.pngBytes) ||
      !WriteTextFile(csvFile + partial, VolumesCsv(content.volumes)) ||
      !WriteTextFile(htmlFile + partial, ReportHtml(content)))
  {
    removePartial();
    error = "Cannot write the report files in " + outputDirectory;
    return false;
  }
  for (const std::string & f : { csvFile, pngFile, htmlFile })
  {
    std::error_code code;
    std::filesystem::rename(f + partial, f, code);
    if (code)
    {
      removePartial();
      error = "Cannot create " + f + ": " + code.message();
      return false;
    }
  }
  return true;
}
