/*
 * Turns generated phantom data into a directory that can be run at once. Images and priors go out
 * through ITK writers, while atlas.txt and misalignment.txt are composed as strings and written
 * whole. WritePhantomFiles fixes the absolute paths first, writes the images next and then the
 * parameter files that name them, so a path in the returned PhantomFiles also serves as input to
 * the later steps. WriteAtlasDirectory writes the same atlas layout on its own, with a chosen
 * extension. A failed step throws, and files written before it stay on disk.
 */
#include "PhantomFiles.h"

#include "EMSParametersXMLFile.h"
#include "PathUtilities.h"
#include "WholeFile.h"

#include "itkImageFileWriter.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace phantom
{

namespace
{

template <class TImage>
void
WritePhantomImage(const TImage * image, const std::string & fileName, std::ostream & report)
{
  // Update() runs the writer and throws an ITK exception on failure, so the report names a file
  // only once it has been written.
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(fileName);
  writer->UseCompressionOn();
  writer->Update();
  report << "  wrote " << fileName << "\n";
}

std::string
DescribeVector(const Vector3 & v)
{
  std::ostringstream text;
  text << "(" << v[0] << ", " << v[1] << ", " << v[2] << ")";
  return text.str();
}

} // namespace

EMSParameters::Pointer
MakeDemoParameters(const std::string & suffix, const std::string & atlasDirectory, const std::string & runDirectory,
                   const std::vector<std::string> & images)
{
  auto record = EMSParameters::New();
  record->SetSuffix(suffix);
  record->SetAtlasDirectory(atlasDirectory);
  record->SetAtlasOrientation("RAI");
  record->SetOutputDirectory(runDirectory);
  record->SetOutputFormat("Meta");
  for (const std::string & image : images)
  {
    record->AddImage(image, "RAI");
  }
  // One equal weight for each of the four priors, which are written as files 1 to 4; the count
  // here has to match the size of the priors array.
  for (int k = 0; k < 4; ++k)
  {
    record->AddPriorWeight(1.0);
  }
  return record;
}

std::string
DescribeMisalignment(const PhantomData & data, const PhantomSettings & settings)
{
  const Misalignment & m = data.misalignment;
  std::ostringstream   text;
  // Rotation, translation, scaling and note come from the generated data, but the T2 shift is read
  // from the settings, so both arguments must belong to the same phantom.
  text << "subject head relative to its grid centre (physical point = centre + translation + R S head point):\n"
       << "  rotation about x, y, z (degrees, applied in this order): " << DescribeVector(m.rotationDegrees) << "\n"
       << "  translation (mm): " << DescribeVector(m.translation) << "\n"
       << "  scaling: " << DescribeVector(m.scaling) << "\n"
       << "  T2 head shifted by (mm): " << DescribeVector(settings.t2Shift) << "\n"
       << (data.anatomyNote.empty() ? std::string("the atlas head is centred on its grid and differs in shape")
                                    : data.anatomyNote)
       << "\n";
  return text.str();
}

// atlas.txt names the priors, so the report and quenra-params --preset
// real-scan know which tissue is which.
static void
WriteAtlasNames(const std::string & directory, const std::string & note, std::ostream & report)
{
  const std::string  names = directory + "/atlas.txt";
  std::ostringstream stream;
  std::istringstream lines(note);
  // Each line of the note gets its own "# ", so a note "a\nb" becomes "# a" and "# b" and cannot
  // be mistaken for a numbered prior line; an empty note adds nothing.
  for (std::string line; std::getline(lines, line);)
    stream << "# " << line << "\n";
  // The numbers are the priors' file names, so this order must follow the order of the priors
  // array: priors[0] is written as file 1 and listed as WM.
  stream << "1 WM\n2 GM\n3 CSF\n4 background\n";
  const std::string error = TryWriteWholeTextFile(names, stream.str());
  if (!error.empty())
  {
    throw std::runtime_error(error);
  }
  report << "  wrote " << names << "\n";
}

void
WriteAtlasDirectory(const std::string & directory, const FloatImage * atlasTemplate,
                    const std::array<FloatImage::Pointer, 4> & priors, const std::string & extension,
                    const std::string & note, std::ostream & report)
{
  if (!MakeDirectory(directory.c_str()))
  {
    throw std::runtime_error("cannot create the directory " + directory);
  }
  WritePhantomImage(atlasTemplate, directory + "/template" + extension, report);
  for (unsigned int k = 0; k < priors.size(); ++k)
  {
    WritePhantomImage(priors[k].GetPointer(), directory + "/" + std::to_string(k + 1) + extension, report);
  }
  WriteAtlasNames(directory, note, report);
}

PhantomFiles
WritePhantomFiles(const std::string & directory, const PhantomData & data, const PhantomSettings & settings,
                  std::ostream & report)
{
  if (!MakeDirectory(directory.c_str()))
  {
    throw std::runtime_error("cannot create the directory " + directory);
  }
  // realpath resolves only paths that exist, so this has to follow MakeDirectory. The paths built
  // from the result are absolute, which keeps the parameter files valid from any working
  // directory.
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved) == nullptr)
  {
    throw std::runtime_error("cannot resolve the directory " + directory);
  }
  PhantomFiles files;
  files.directory = resolved;
  files.subjectT1 = files.directory + "/subject_t1.mha";
  files.subjectT2 = files.directory + "/subject_t2.mha";
  files.truthLabels = files.directory + "/truth_labels.mha";
  files.atlasDirectory = files.directory + "/atlas";
  files.runDirectory = files.directory + "/out";
  files.parametersT1 = files.directory + "/params_t1.xml";
  files.parametersT1T2 = files.directory + "/params_t1t2.xml";
  if (!MakeDirectory(files.atlasDirectory.c_str()) || !MakeDirectory(files.runDirectory.c_str()))
  {
    throw std::runtime_error("cannot create the atlas or output directory in " + files.directory);
  }

  WritePhantomImage(data.subjectT1.GetPointer(), files.subjectT1, report);
  // A missing T2 image clears the path set above, so that callers can test the string for
  // emptiness; the PD path works the other way round and is set only when its image exists.
  if (data.subjectT2)
    WritePhantomImage(data.subjectT2.GetPointer(), files.subjectT2, report);
  else
    files.subjectT2.clear();
  if (data.subjectPD)
  {
    files.subjectPD = files.directory + "/subject_pd.mha";
    WritePhantomImage(data.subjectPD.GetPointer(), files.subjectPD, report);
  }
  WritePhantomImage(data.truthLabels.GetPointer(), files.truthLabels, report);
  // The first fraction image stands for the whole set: once it is present, the loop below writes
  // all TissueCount images, so a caller fills either all of them or none.
  if (data.fractions.images[0])
  {
    const std::string folder = files.directory + "/fractions";
    if (!MakeDirectory(folder.c_str()))
    {
      throw std::runtime_error("cannot create the directory " + folder);
    }
    // Indexed by tissue number, so the order must match the order of data.fractions.images. A new
    // tissue needs a name here too, since a short initialiser list leaves a null pointer that the
    // string concatenation below cannot take.
    static const char * const names[TissueCount] = { "air",   "scalp", "skull", "csf",
                                                      "grey",  "white", "eyes",  "deep_grey" };
    for (unsigned int t = 0; t < TissueCount; ++t)
      WritePhantomImage(data.fractions.images[t].GetPointer(), folder + "/" + names[t] + ".mha", report);
  }
  WritePhantomImage(data.atlasTemplate.GetPointer(), files.atlasDirectory + "/template.mha", report);
  for (unsigned int k = 0; k < data.priors.size(); ++k)
  {
    WritePhantomImage(data.priors[k].GetPointer(), files.atlasDirectory + "/" + std::to_string(k + 1) + ".mha",
                      report);
  }
  WriteAtlasNames(files.atlasDirectory, "Atlas of the synthetic head, made by quenra-phantom.", report);

  const std::vector<std::string> t1{ files.subjectT1 };
  // Built even without a T2 image, when its second entry is empty; it is used only in the branch
  // that has checked data.subjectT2.
  const std::vector<std::string> t1t2{ files.subjectT1, files.subjectT2 };
  // The records are collected first and written in one loop, so the optional ones share its error
  // check and report line. They all name the same run directory and differ in suffix and images.
  std::vector<std::pair<std::string, EMSParameters::Pointer>> parameterFiles = {
    { files.parametersT1, MakeDemoParameters("demo_t1", files.atlasDirectory, files.runDirectory, t1) }
  };
  if (data.subjectT2)
    parameterFiles.emplace_back(files.parametersT1T2,
                                MakeDemoParameters("demo_t1t2", files.atlasDirectory, files.runDirectory, t1t2));
  else
    files.parametersT1T2.clear();
  if (data.subjectPD)
  {
    files.parametersT1PD = files.directory + "/params_t1pd.xml";
    parameterFiles.emplace_back(files.parametersT1PD,
                                MakeDemoParameters("demo_t1pd", files.atlasDirectory, files.runDirectory,
                                                   { files.subjectT1, files.subjectPD }));
  }
  for (const auto & entry : parameterFiles)
  {
    if (!WriteParameterFile(entry.first.c_str(), entry.second))
    {
      throw std::runtime_error("could not write the parameter file " + entry.first);
    }
    report << "  wrote " << entry.first << "\n";
  }

  const std::string info = files.directory + "/misalignment.txt";
  // The writer returns an error text, empty on success, which is turned into an exception here
  // like the other failures.
  const std::string error = TryWriteWholeTextFile(info, DescribeMisalignment(data, settings));
  if (!error.empty())
  {
    throw std::runtime_error(error);
  }
  report << "  wrote " << info << "\n";
  return files;
}

} // namespace phantom
