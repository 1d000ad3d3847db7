/*
 * Makes the report of a finished run from the files in its output directory. WriteQCReport first
 * settles the suffix, then uses the parameter copy and the log to decide whether the run ended
 * properly, and only then loads images. The parameters give the file names, the atlas gives the
 * tissue names and the log gives the checks, times and likelihoods; all of it is gathered in one
 * ReportContent. What the report can do without, such as the grey image or the outline row,
 * becomes a note on the page, while a missing label image, log or parameter copy ends the work
 * with a message in error. The three output files get their final names at the very end.
 */
#include "QCReport.h"

#include "AtlasTissueNames.h"
#include "EMSParameters.h"
#include "EMSParametersXMLFile.h"
#include "PathUtilities.h"
#include "QCPng.h"
#include "WholeFile.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace qc
{

// An empty file gives true and empty text: inserting nothing sets the fail bit of os, not of in.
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

namespace
{

// The tissue names of an earlier volumes table (label,name,... rows), so
// that a report made again keeps the names the run's own report was given.
std::vector<std::string>
ReadVolumesCsvNames(const std::string & csvFile)
{
  std::vector<std::string> names;
  std::string              text;
  if (!ReadTextFile(csvFile, text))
  {
    return names;
  }
  std::istringstream lines(text);
  std::string        line;
  while (std::getline(lines, line))
  {
    const std::string::size_type comma = line.find(',');
    // The first character that is not a digit must be the comma right after the label. This drops
    // a heading such as "label,name" and a row that starts with "total".
    if (comma == 0 || comma == std::string::npos || line.find_first_not_of("0123456789") != comma)
    {
      continue;
    }
    const unsigned long label = std::stoul(line.substr(0, comma));
    std::string         name;
    std::string::size_type at = comma + 1;
    if (at < line.size() && line[at] == '"')
    {
      // Inside quotes a doubled quote stands for one and a comma is plain text: "white, ""left"""
      // is read as white, "left". A single quote ends the name.
      for (++at; at < line.size(); ++at)
      {
        if (line[at] == '"')
        {
          if (at + 1 < line.size() && line[at + 1] == '"')
          {
            name += '"';
            ++at;
            continue;
          }
          break;
        }
        name += line[at];
      }
    }
    else
    {
      // Without a second comma the count is larger than what is left, and substr then takes the
      // rest of the line.
      name = line.substr(at, line.find(',', at) - at);
    }
    if (label < 1 || label > 255 || name.empty())
    {
      continue;
    }
    // Names sit at label - 1, and max keeps a row with a lower label from shortening the list.
    // With only labels 1 and 3 present, entry 1 stays empty and the loop below calls it "tissue
    // 2".
    names.resize(std::max<std::size_t>(names.size(), label));
    names[label - 1] = name;
  }
  for (std::size_t k = 0; k < names.size(); ++k)
  {
    if (names[k].empty())
    {
      names[k] = "tissue " + std::to_string(k + 1);
    }
  }
  return names;
}

// How the log of a run that did not finish ends: "the run was interrupted"
// or "the run failed: ERROR"; empty for any other log.
std::string
UnfinishedRun(const std::string & logText)
{
  // Only the last line that is not empty counts, so line ends after it are dropped first. In
  // "start\nThe run failed: disk full\n" the part after the inner line break is kept, and the
  // result is "the run failed: disk full".
  std::string::size_type end = logText.size();
  while (end > 0 && logText[end - 1] == '\n')
  {
    --end;
  }
  const std::string::size_type start = end == 0 ? std::string::npos : logText.rfind('\n', end - 1);
  const std::string            last = logText.substr(start == std::string::npos ? 0 : start + 1,
                                          end - (start == std::string::npos ? 0 : start + 1));
  const std::string failed = "The run failed: ";
  if (last == "The run was interrupted")
  {
    return "the run was interrupted";
  }
  if (last.compare(0, failed.size(), failed) == 0)
  {
    return "the run failed: " + last.substr(failed.size());
  }
  return std::string();
}

// The overload with an error code does not throw; a missing file or an unreadable directory simply
// gives false.
bool
IsRegularFile(const std::string & path)
{
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

} // namespace

// The result becomes part of the file names looked up in WriteQCReport, so it must match what the
// run writes for the same format. Case does not matter, and any other or empty format gives .mha.
std::string
ExtensionOfFormat(const std::string & format)
{
  std::string lower;
  for (char c : format)
  {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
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

// Lets "out" and "out/" give the same file names.
std::string
WithSlash(const std::string & directory)
{
  return directory.empty() || directory.back() != '/' ? directory + "/" : directory;
}

// The suffix of the only parameter copy (*.xml) in the directory; when
// there are several (a workflow keeps its parameter file beside the run's
// copy), of the only one with a log of the same name.
bool
FindSuffix(const std::string & outputDirectory, std::string & suffix, std::string & error)
{
  std::error_code          code;
  std::vector<std::string> found, unfinished;
  std::filesystem::directory_iterator it(outputDirectory, code);
  if (code)
  {
    error = "Cannot read the output directory " + outputDirectory + ": " + code.message();
    return false;
  }
  // increment with an error code is used because ++ may throw. If it fails, the iterator becomes
  // the end and the loop stops with the names found so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(code))
  {
    const std::filesystem::path & path = it->path();
    if (path.extension() == ".xml" && it->is_regular_file(code))
    {
      found.push_back(path.stem().string());
    }
    // A run that ended before its first result left only its log.
    const std::string name = path.filename().string();
    const std::string pending = ".log.partial";
    // The name must be longer than the ending, so a file called just ".log.partial" does not yield
    // an empty suffix.
    if (name.size() > pending.size() && name.compare(name.size() - pending.size(), pending.size(), pending) == 0)
    {
      unfinished.push_back(name.substr(0, name.size() - pending.size()));
    }
  }
  // With no parameter copy and exactly one partial log, its suffix is returned as found.
  // WriteQCReport then reads that log and can tell how the run ended.
  if (found.empty() && unfinished.size() == 1)
  {
    suffix = unfinished[0];
    return true;
  }
  // Directory order is unspecified; sorting keeps the list in the error message below the same
  // from call to call.
  std::sort(found.begin(), found.end());
  if (found.size() > 1)
  {
    std::vector<std::string> runs;
    for (const std::string & stem : found)
    {
      if (IsRegularFile(WithSlash(outputDirectory) + stem + ".log") ||
          IsRegularFile(WithSlash(outputDirectory) + stem + ".log.partial"))
      {
        runs.push_back(stem);
      }
    }
    // With setup.xml, run.xml and run.log only "run" has a log and is chosen. If none or several
    // have one, the full list stays and the user is asked to choose.
    if (runs.size() == 1)
    {
      found = runs;
    }
  }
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
  // The first template found decides the extension of the priors too. Without a template it stays
  // .mha.
  for (const char * candidate : { ".mha", ".nii.gz", ".nii" })
  {
    if (IsRegularFile(WithSlash(atlasDirectory) + "template" + candidate))
    {
      extension = candidate;
      break;
    }
  }
  unsigned int count = 0;
  // Stops at the first gap: with 1, 2 and 4 present the count is 2.
  while (count < 255 && IsRegularFile(WithSlash(atlasDirectory) + std::to_string(count + 1) + extension))
  {
    ++count;
  }
  return count;
}

// Turns ITK's exception into a null pointer and a message; on success error is left as it was. The
// returned smart pointer keeps the image alive after the reader is gone.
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
  // A suffix given by the caller is taken as it is; the directory is searched only when it is
  // empty.
  if (s.empty() && !FindSuffix(outputDirectory, s, error))
  {
    return false;
  }

  const std::string parameterFile = directory + s + ".xml";
  const std::string logFile = directory + s + ".log";
  // A run that failed or was stopped before it wrote a result left its log
  // beside the run's names (and the files of an earlier run as they were).
  std::string partialLog;
  if (ReadTextFile(logFile + ".partial", partialLog))
  {
    const std::string unfinished = UnfinishedRun(partialLog);
    // A partial log is an error only if no earlier run left both a log and a parameter copy under
    // this suffix. Otherwise the earlier run is reported, with a note when the partial log shows
    // that the later one failed or was interrupted.
    if (!IsRegularFile(logFile) || !IsRegularFile(parameterFile))
    {
      error = (unfinished.empty() ? std::string("the run has not written results yet") : unfinished) + " (its log is " +
              logFile + ".partial)";
      return false;
    }
    if (!unfinished.empty())
    {
      std::cerr << "quenra-report: note: a later run with the suffix " << s << " ended before writing results ("
                << unfinished << "; " << logFile << ".partial); the report shows the earlier run\n";
    }
  }
  if (!IsRegularFile(parameterFile))
  {
    error = "No parameter copy " + parameterFile + ": wrong directory or suffix";
    return false;
  }
  EMSParameters::Pointer parameters = ReadParameterFile(parameterFile.c_str());
  // At least one image is required, since the names of the label image and of the other results
  // are built from image 0.
  if (parameters.IsNull() || parameters->GetImages().GetSize() == 0)
  {
    error = "Cannot read the parameter copy " + parameterFile;
    return false;
  }

  std::string logText;
  if (!ReadTextFile(logFile, logText))
  {
    error = "No log " + logFile + ": the run did not start";
    return false;
  }
  const std::string unfinished = UnfinishedRun(logText);
  if (!unfinished.empty())
  {
    error = unfinished + " (see its log " + logFile + ")";
    return false;
  }
  // Catches a log that simply stops, without a closing line about a failure or an interruption.
  if (logText.find(TotalTimeLead) == std::string::npos)
  {
    error = "The log " + logFile + " has no total run time: the run failed or has not finished";
    return false;
  }

  const std::string extension = ExtensionOfFormat(parameters->GetOutputFormat());
  const std::string firstImage = parameters->GetImages()[0];
  const std::string base = GetFileBaseName(firstImage.c_str());
  // For suffix "a" and NIfTI output the tag is "_a.nii.gz", so the label image is the base name
  // followed by "_labels_a.nii.gz".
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
    // The null test lets the first readable candidate win. A read error is dropped here because
    // the next choice, and at last the input image, is tried instead.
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
  // MakeMosaic needs both images to have the same size. The input image may have another grid than
  // the labels, and then black is used instead. Only the sizes are compared.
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
  // Names given by the caller are kept in full; only names found here are cut to the number of
  // tissues.
  if (tissueNames.empty())
  {
    // atlas.txt names every prior, the background (last) one included.
    tissueNames = AtlasTissueNames::Read(parameters->GetAtlasDirectory()).GetNames();
    // Else the names of the run's earlier report.
    if (tissueNames.empty())
    {
      tissueNames = ReadVolumesCsvNames(directory + s + "_volumes.csv");
    }
    // The last prior is the background and has no tissue label, so 4 priors leave room for 3
    // names. The test for 0 comes first because 0 - 1 would wrap around in unsigned arithmetic.
    if (atlasPriors > 0 && tissueNames.size() > atlasPriors - 1)
    {
      tissueNames.resize(atlasPriors - 1);
    }
  }
  // The larger of the two counts: 2 names and 4 priors give 3 expected labels.
  const unsigned int expected =
    std::max(static_cast<unsigned int>(tissueNames.size()), atlasPriors > 0 ? atlasPriors - 1 : 0u);

  ReportContent content;
  content.suffix = s;
  // Only a plain pointer is stored, so the smart pointer parameters must live until ReportHtml has
  // run.
  content.parameters = parameters;
  content.volumes = ComputeVolumes(labels, expected, tissueNames);
  content.tissueNames = tissueNames;
  content.likelihoods = ParseLogLikelihoods(logText);
  content.registration = ParseDuration(logText, RegistrationTimeLead);
  content.total = ParseDuration(logText, TotalTimeLead);
  content.note = note;
  content.check = ParseRegistrationCheck(logText);
  content.imageChecks = ParseImageRegistrationChecks(logText);

  // The registered template is written only with all outputs.
  const std::string templateFile = directory + base + "_template_affine" + tag;
  // Each branch leaves either picture bytes or a note saying why there are none, which is what
  // ReportHtml chooses by.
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
      // The registered image replaces grey only if it was read and has the same size; otherwise
      // the outline is drawn over grey.
      if (registered.IsNotNull() && registered->GetBufferedRegion().GetSize() == grey->GetBufferedRegion().GetSize())
      {
        under = registered;
      }
    }
    // A null row has two causes, told apart below: the template could not be read, or
    // MakeOutlineRow returned none, which is reported as a different grid.
    MosaicImage::Pointer outlineRow =
      templateImage.IsNotNull() ? MakeOutlineRow(under, templateImage) : MosaicImage::Pointer();
    if (outlineRow.IsNull())
    {
      content.outlineNote = templateImage.IsNull() ? readError
                                                   : "The registered template is on another grid than the first image.";
    }
    else
    {
      // A failure here costs only this row and the report goes on, unlike the mosaic below,
      // without which no report is written.
      try
      {
        content.outlinePngBytes = EncodePng(outlineRow);
      }
      catch (const std::exception & e)
      {
        content.outlineNote = std::string("The registration row could not be drawn: ") + e.what();
      }
    }
  }

  const std::string csvFile = directory + s + "_volumes.csv";
  const std::string pngFile = directory + s + "_qc.png";
  const std::string htmlFile = directory + s + "_report.html";

  try
  {
    // Done before any file is touched. grey may be null at this point, which gives the labels over
    // black. The mosaic's temporary smart pointer lives until EncodePng has returned.
    content.pngBytes = EncodePng(MakeMosaic(labels, grey));
  }
  catch (const std::exception & e)
  {
    error = "Cannot draw " + pngFile + ": " + e.what();
    return false;
  }

  // All three are complete on disk before any takes its name.
  PartialFile csv(csvFile), png(pngFile), html(htmlFile);
  // The whole list is built before the first write, so the table and the page are complete in
  // memory by then. The page needs pngBytes, which is why the mosaic is encoded earlier.
  for (const auto & file : { std::make_pair(&csv, VolumesCsv(content.volumes)), std::make_pair(&png, content.pngBytes),
                             std::make_pair(&html, ReportHtml(content)) })
  {
    error = WriteWholeTemporary(*file.first, file.second);
    if (!error.empty())
    {
      return false;
    }
  }
  for (PartialFile * file : { &csv, &png, &html })
  {
    // GetName is the temporary file and GetFileName the final one. The page is renamed last, after
    // the table and the picture. If a rename fails, the files before it already have their final
    // names.
    if (std::rename(file->GetName().c_str(), file->GetFileName().c_str()) != 0)
    {
      error = "Cannot write " + file->GetFileName() + ": " + std::strerror(errno);
      return false;
    }
    // Called only once the rename has succeeded, when the temporary name no longer exists.
    file->Release();
  }
  return true;
}
