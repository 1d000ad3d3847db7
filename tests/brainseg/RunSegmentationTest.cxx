/*
 * Runs whole segmentations on a synthetic head and on deliberately unusable records, then checks
 * the exceptions, log text, file names, pixel types and labels that result. The fixture does the
 * slow work once in its suite set-up and keeps the outcome in static members, which its tests
 * read. The first run's labels, pixel types and parameter copy have to be in memory before its
 * files are removed for the second run. Two fixture tests start further runs in temporary
 * directories, seeded with the saved transform so that registration is skipped. The tests without
 * the fixture build a small record naming a nonexistent image and look at how the run ends and
 * what is on disk afterwards.
 */
#include "RunSegmentation.h"

#include "../../tools/LabelOverlap.h"
#include "../../tools/PhantomFiles.h"

#include "EMSParameters.h"
#include "EMSParametersXMLFile.h"
#include "Log.h"
#include "PathUtilities.h"
#include "TestFiles.h"
#include "TestImages.h"

#include "itkMacro.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOBase.h"
#include "itkImageIOFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{

using LabelImage = itk::Image<unsigned char, 3>;

// Reads the header alone, so it reports the type stored in the file. A typed reader such as the
// one in ReadLabels converts pixels and would hide a wrong type.
itk::IOComponentEnum
ComponentTypeOf(const std::string & fileName)
{
  itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(fileName.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
  // The factory returns null when no ImageIO claims the file, for instance when it is missing. The
  // unknown type then makes the caller's comparison fail instead of a null pointer being used.
  if (io.IsNull())
  {
    return itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
  }
  io->SetFileName(fileName);
  io->ReadImageInformation();
  return io->GetComponentType();
}

// Converts whatever the file stores to unsigned char and throws itk::ExceptionObject if it cannot
// be read. The returned smart pointer keeps the image alive after the local reader is gone.
LabelImage::Pointer
ReadLabels(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<LabelImage>::New();
  reader->SetFileName(fileName);
  reader->Update();
  return reader->GetOutput();
}

// Runs one segmentation with both console streams captured; returns what the
// run echoed to standard output. The log file is closed afterwards so that it
// can be read whole.
std::string
RunCaptured(EMSParameters * record, bool writeAllOutputs)
{
  // GoogleTest allows one active capture per stream, so each capture started here has to be ended
  // on every way out of this function.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try
  {
    RunSegmentation(record, false, writeAllOutputs);
  }
  catch (...)
  {
    // Without ending both captures before the rethrow, the next call would start a second capture
    // of the same stream, which GoogleTest treats as a fatal error. The captured text is dropped,
    // so a caller expecting an exception reads the log file instead.
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    Log::GetInstance()->CloseFile();
    throw;
  }
  Log::GetInstance()->CloseFile();
  // Standard error is not returned, but fetching it is what ends its capture.
  testing::internal::GetCapturedStderr();
  return testing::internal::GetCapturedStdout();
}

// Becomes part of the output names, as in "pipe.log" and "subject_t1_labels_pipe.nrrd". The tests
// spell those names out, so a change here needs the same change there.
const char * const Suffix = "pipe";

// One tiny (4 mm) synthetic head, segmented twice into the same directory:
// first with all outputs in "nrrd" format, then, after every file but the
// transform has been removed, a minimal run in "Analyze" format that reuses
// the transform of the first.
class RunSegmentationPipeline : public ::testing::Test
{
protected:
  // GoogleTest calls this once, before the first test of the suite. The order of the steps
  // matters, because both runs share one output directory and the second replaces files of the
  // first.
  static void
  SetUpTestSuite()
  {
    // Held by pointer so that the directory lasts from here to TearDownTestSuite, across all tests
    // of the suite.
    s_Directory = new quenra_test::TemporaryDirectory();
    const phantom::PhantomSettings settings = phantom::SettingsForSize("tiny");
    const phantom::PhantomData     data = phantom::GeneratePhantom(3, settings);
    std::ostringstream             quiet;
    s_Files = phantom::WritePhantomFiles(s_Directory->File("demo"), data, settings, quiet);
    // No trailing "/": the run has to add it before forming file names.
    s_Output = s_Files.directory + "/run";

    // The same record serves both runs. Between them just the output format and the flag for
    // writing all outputs change, so the labels can be expected to agree.
    EMSParameters::Pointer record =
      phantom::MakeDemoParameters(Suffix, s_Files.atlasDirectory, s_Output, { s_Files.subjectT1 });
    record->SetOutputFormat("nrrd");
    s_FullLog = RunCaptured(record, true);
    // Listed before the removal below; this set also tells that loop what to remove.
    s_FullFiles = quenra_test::DirectoryEntries(s_Output);
    for (const std::string & name : s_FullFiles)
    {
      // The log, the parameter file and the transform are not images and get no entry in the type
      // map.
      if (name.find(".nrrd") != std::string::npos)
      {
        s_FullTypes[name] = ComponentTypeOf(s_Output + "/" + name);
      }
    }
    s_FullLabels = ReadLabels(s_Output + "/subject_t1_labels_pipe.nrrd");
    // Has to be read before the second run, which writes its own "pipe.xml" with "Analyze" as the
    // format.
    s_ParameterCopy = ReadParameterFile((s_Output + "/pipe.xml").c_str());
    for (const std::string & name : s_FullFiles)
    {
      // The dot in the pattern matters: "subject_t1_to_template_pipe.affine" is kept, while the
      // image "subject_t1_template_affine_pipe.nrrd" contains "_affine" but not ".affine" and is
      // removed.
      if (name.find(".affine") == std::string::npos)
      {
        std::remove((s_Output + "/" + name).c_str());
      }
    }

    record->SetOutputFormat("Analyze");
    s_MinimalLog = RunCaptured(record, false);
    // After the removal, this listing holds the kept transform and what the second run wrote,
    // nothing from the first run besides.
    s_MinimalFiles = quenra_test::DirectoryEntries(s_Output);
  }

  static void
  TearDownTestSuite()
  {
    // Static smart pointers would otherwise hold the image and the record until the program exits.
    s_FullLabels = nullptr;
    s_ParameterCopy = nullptr;
    delete s_Directory;
    s_Directory = nullptr;
  }

  static quenra_test::TemporaryDirectory * s_Directory;
  static phantom::PhantomFiles             s_Files;
  static std::string                       s_Output;
  static std::string                       s_FullLog;
  // Standard output of the second run; the first run's is in s_FullLog.
  static std::string                       s_MinimalLog;
  static std::set<std::string>             s_FullFiles;
  static std::set<std::string>             s_MinimalFiles;
  // Keyed by bare file name, without the directory, and filled while the first run's images still
  // existed.
  static std::map<std::string, itk::IOComponentEnum> s_FullTypes;
  static LabelImage::Pointer               s_FullLabels;
  // Parsed back from the first run's "pipe.xml", so it shows what was stored, not what was passed
  // in.
  static EMSParameters::Pointer            s_ParameterCopy;
};

quenra_test::TemporaryDirectory * RunSegmentationPipeline::s_Directory = nullptr;
phantom::PhantomFiles             RunSegmentationPipeline::s_Files;
std::string                       RunSegmentationPipeline::s_Output;
std::string                       RunSegmentationPipeline::s_FullLog;
std::string                       RunSegmentationPipeline::s_MinimalLog;
std::set<std::string>             RunSegmentationPipeline::s_FullFiles;
std::set<std::string>             RunSegmentationPipeline::s_MinimalFiles;
std::map<std::string, itk::IOComponentEnum> RunSegmentationPipeline::s_FullTypes;
LabelImage::Pointer               RunSegmentationPipeline::s_FullLabels;
EMSParameters::Pointer            RunSegmentationPipeline::s_ParameterCopy;

TEST_F(RunSegmentationPipeline, FullRunWritesEveryOutputWithItsPixelType)
{
  // Four priors give six classes; the three background posteriors are not written.
  const std::set<std::string> expected = { "pipe.log",
                                           "pipe.xml",
                                           "subject_t1_to_template_pipe.affine",
                                           "subject_t1_template_affine_pipe.nrrd",
                                           "subject_t1_registered_pipe.nrrd",
                                           "subject_t1_labels_pipe.nrrd",
                                           "subject_t1_corrected_pipe.nrrd",
                                           "subject_t1_posterior0_pipe.nrrd",
                                           "subject_t1_posterior1_pipe.nrrd",
                                           "subject_t1_posterior2_pipe.nrrd" };
  // Comparing whole sets also catches files that should not be there, such as a fourth posterior
  // or a log still named "pipe.log.partial".
  EXPECT_EQ(s_FullFiles, expected);

  const struct
  {
    const char *         name;
    itk::IOComponentEnum type;
  } images[] = {
    { "subject_t1_template_affine_pipe.nrrd", itk::IOComponentEnum::UCHAR },
    { "subject_t1_registered_pipe.nrrd", itk::IOComponentEnum::SHORT },
    { "subject_t1_labels_pipe.nrrd", itk::IOComponentEnum::UCHAR },
    { "subject_t1_corrected_pipe.nrrd", itk::IOComponentEnum::SHORT },
    { "subject_t1_posterior0_pipe.nrrd", itk::IOComponentEnum::SHORT },
    { "subject_t1_posterior2_pipe.nrrd", itk::IOComponentEnum::SHORT },
  };
  for (const auto & image : images)
  {
    SCOPED_TRACE(image.name);
    // Indexing a map with a missing name would insert a default entry, so presence is asserted
    // before the lookup.
    ASSERT_TRUE(s_FullTypes.count(image.name));
    EXPECT_EQ(s_FullTypes[image.name], image.type);
  }
}

TEST_F(RunSegmentationPipeline, MinimalRunWritesLogParametersAndLabelsOnly)
{
  // The transform is the one of the first run, read and not written again.
  const std::set<std::string> expected = { "pipe.log", "pipe.xml", "subject_t1_to_template_pipe.affine",
                                           "subject_t1_labels_pipe.hdr", "subject_t1_labels_pipe.img" };
  // An Analyze image is a pair of files, the header ".hdr" and the voxels ".img", so one label
  // image accounts for two names.
  EXPECT_EQ(s_MinimalFiles, expected);
  EXPECT_EQ(ComponentTypeOf(s_Output + "/subject_t1_labels_pipe.hdr"), itk::IOComponentEnum::UCHAR);
}

TEST_F(RunSegmentationPipeline, LogsTheStagesInOrder)
{
  const char * const stages[] = { "QUENRA: ",
                                  "=== Parameters ===",
                                  "Output Format: nrrd",
                                  "=== Start ===",
                                  "Registering images using affine transform...",
                                  "Attempting to read previous registration results...",
                                  "Registering and resampling images...",
                                  "Registering template to first image...",
                                  "Registration took ",
                                  "Writing affine-registered template...",
                                  "Rescale intensity of filtered images...",
                                  "Start segmentation...",
                                  "Writing labels...",
                                  "Writing filtered and bias corrected images...",
                                  "Writing posterior images...",
                                  "All segmentation processes took " };
  // Each search starts just after the beginning of the previous match. "QUENRA: " is found at 0,
  // so the next stage is sought from 1; a stage that appears only before its predecessor is not
  // found and ends the test.
  size_t at = 0;
  for (const char * stage : stages)
  {
    SCOPED_TRACE(stage);
    const size_t found = s_FullLog.find(stage, at);
    ASSERT_NE(found, std::string::npos);
    at = found + 1;
  }
  EXPECT_EQ(s_FullLog.find("QUENRA: "), 0u);
  // The total time closes the log.
  const size_t last = s_FullLog.find("All segmentation processes took ");
  // The first newline after the total time has to be the last character: in a log of 500
  // characters it would be at 499.
  EXPECT_EQ(s_FullLog.find('\n', last), s_FullLog.size() - 1);
  // Output directory as stored in the record, without the added "/".
  EXPECT_NE(s_FullLog.find("Output Directory: " + s_Output + "\n"), std::string::npos);
  // One scale for each of the four priors; the space before the newline is part of the expected
  // text.
  EXPECT_NE(s_FullLog.find("Prior weight scales: 1 1 1 1 \n"), std::string::npos);
}

TEST_F(RunSegmentationPipeline, LogFileHoldsExactlyWhatWasEchoed)
{
  // The log file of the second run replaced the first one's.
  EXPECT_EQ(quenra_test::ReadWholeFile(s_Output + "/pipe.log"), s_MinimalLog);
}

TEST_F(RunSegmentationPipeline, SecondRunReusesTheTransformAndRepeatsTheLabels)
{
  // The log has to show the transform being read and no registration being started; the time of
  // the registration stage is still reported.
  EXPECT_NE(s_MinimalLog.find("Reading " + s_Output + "/subject_t1_to_template_pipe.affine..."),
            std::string::npos);
  EXPECT_EQ(s_MinimalLog.find("Registering template to first image..."), std::string::npos);
  // The path must follow "Writing " directly, so a stage message such as "Writing labels..." does
  // not count as a match.
  EXPECT_EQ(s_MinimalLog.find("Writing " + s_Output), std::string::npos);
  EXPECT_NE(s_MinimalLog.find("Registration took "), std::string::npos);
  for (const char * absent :
       { "Writing affine-registered template...", "Writing filtered and bias corrected images...",
         "Writing posterior images..." })
  {
    EXPECT_EQ(s_MinimalLog.find(absent), std::string::npos) << absent;
  }

  LabelImage::Pointer again = ReadLabels(s_Output + "/subject_t1_labels_pipe.hdr");
  const size_t        count = s_FullLabels->GetBufferedRegion().GetNumberOfPixels();
  // Equal counts are asserted first, since std::equal below reads that many voxels from both
  // buffers. One image came from nrrd and the other from Analyze, and the voxels alone are
  // compared, not the geometry.
  ASSERT_EQ(again->GetBufferedRegion().GetNumberOfPixels(), count);
  EXPECT_TRUE(std::equal(again->GetBufferPointer(), again->GetBufferPointer() + count, s_FullLabels->GetBufferPointer()));
}

TEST_F(RunSegmentationPipeline, StoresACopyOfTheParameters)
{
  // The following lines dereference the copy, so a null one has to end the test here.
  ASSERT_TRUE(s_ParameterCopy.IsNotNull());
  EXPECT_EQ(s_ParameterCopy->GetSuffix(), Suffix);
  EXPECT_EQ(s_ParameterCopy->GetOutputDirectory(), s_Output);
  EXPECT_EQ(s_ParameterCopy->GetOutputFormat(), "nrrd");
  ASSERT_EQ(s_ParameterCopy->GetImages().GetSize(), 1u);
  EXPECT_EQ(s_ParameterCopy->GetImages()[0], s_Files.subjectT1);
}

TEST_F(RunSegmentationPipeline, LabelsEveryTissueFarBetterThanChance)
{
  auto truth = ReadLabels(s_Files.truthLabels);
  const std::vector<LabelDice> dice = ComputeLabelDice(s_FullLabels.GetPointer(), truth.GetPointer());
  // Without this check an empty result would pass, because the loop below would have nothing to
  // test.
  ASSERT_EQ(dice.size(), 3u);
  for (const LabelDice & entry : dice)
  {
    // Dice is twice the shared voxels divided by the sum of both counts. With 100 true and 100
    // labelled voxels, more than 50 have to coincide to exceed 0.5.
    EXPECT_GT(entry.dice, 0.5) << "label " << entry.label << ": truth " << entry.truthCount << ", labelled "
                               << entry.labelCount;
  }
}

TEST_F(RunSegmentationPipeline, ReconstructingCleanUpIsEchoedAndOnlyAddsTissue)
{
  // A record without the setting names no clean-up.
  EXPECT_EQ(s_FullLog.find("Label clean-up"), std::string::npos);
  ASSERT_TRUE(s_ParameterCopy.IsNotNull());
  EXPECT_FALSE(s_ParameterCopy->GetLabelCleanUpIsSet());

  // Same subject with the first run's transform, so EM gives the same
  // posteriors and only the clean-up differs.
  quenra_test::TemporaryDirectory dir;
  // Begins with "/" because it is appended to directory names that have none at the end. The name
  // must match the one the run forms from the image and the suffix, or the transform would not be
  // found.
  const std::string               transform = "/subject_t1_to_template_pipe.affine";
  EMSParameters::Pointer record =
    phantom::MakeDemoParameters(Suffix, s_Files.atlasDirectory, dir.File("run"), { s_Files.subjectT1 });
  record->SetOutputFormat("nrrd");
  record->SetLabelCleanUp("reconstruct");
  ::mkdir(dir.File("run").c_str(), 0755);
  // An ofstream does not create directories, so the output directory is made first. The temporary
  // stream is closed at the end of this statement, which puts the whole transform on disk before
  // the run starts.
  std::ofstream(dir.File("run") + transform, std::ios::binary) << quenra_test::ReadWholeFile(s_Output + transform);
  const std::string log = RunCaptured(record, false);

  // Matching across the line breaks fixes the place of the setting: last in the parameter list,
  // directly before the start heading.
  const size_t echo = log.find("\nLabel clean-up: reconstruct\n\n=== Start ===\n");
  ASSERT_NE(echo, std::string::npos) << log;
  // A missing text fails here too, as find then returns npos, the largest size_t, which is not
  // less than echo.
  EXPECT_LT(log.find("Atlas warp fluid iterations: "), echo);
  EXPECT_NE(log.find("Reading " + dir.File("run") + transform), std::string::npos);

  LabelImage::Pointer rebuilt = ReadLabels(dir.File("run/subject_t1_labels_pipe.nrrd"));
  const size_t        count = s_FullLabels->GetBufferedRegion().GetNumberOfPixels();
  ASSERT_EQ(rebuilt->GetBufferedRegion().GetNumberOfPixels(), count);
  const unsigned char * opened = s_FullLabels->GetBufferPointer();
  const unsigned char * labels = rebuilt->GetBufferPointer();
  size_t                added = 0;
  for (size_t k = 0; k < count; ++k)
  {
    if (opened[k] != 0)
    {
      // Voxels the first run labelled must keep their label exactly. ASSERT stops at the first
      // difference instead of reporting thousands.
      ASSERT_EQ(labels[k], opened[k]) << k;
    }
    // The conditional applies to the whole && expression. A voxel going from 0 to 2 counts as one,
    // a voxel that was 2 and stays 2 counts as none.
    added += opened[k] == 0 && labels[k] != 0 ? 1 : 0;
  }
  // If the setting had no effect, both label images would be equal and the loop would pass; this
  // is what demands a difference.
  EXPECT_GT(added, 0u);
}

TEST_F(RunSegmentationPipeline, TissueGaussiansAreEchoedAndWriteOnePosteriorPerTissue)
{
  EXPECT_EQ(s_FullLog.find("Gaussians per tissue"), std::string::npos);
  ASSERT_TRUE(s_ParameterCopy.IsNotNull());
  EXPECT_FALSE(s_ParameterCopy->GetTissueGaussiansIsSet());

  quenra_test::TemporaryDirectory dir;
  const std::string               transform = "/subject_t1_to_template_pipe.affine";
  EMSParameters::Pointer record =
    phantom::MakeDemoParameters(Suffix, s_Files.atlasDirectory, dir.File("run"), { s_Files.subjectT1 });
  record->SetOutputFormat("nrrd");
  record->SetTissueGaussians(2);
  // Tissues are numbered from 1, so 3 is the last tissue of this atlas and 4 would be its
  // background.
  record->SetSharedCovarianceTissues({ 3 });
  ::mkdir(dir.File("run").c_str(), 0755);
  std::ofstream(dir.File("run") + transform, std::ios::binary) << quenra_test::ReadWholeFile(s_Output + transform);
  const std::string log = RunCaptured(record, true);

  EXPECT_NE(log.find("\nGaussians per tissue: 2\nTissues whose Gaussians share one covariance: 3\n\n=== Start ===\n"),
            std::string::npos)
    << log;
  // Three tissues of two Gaussians each, then the background's three.
  EXPECT_NE(log.find("Class 9 mean: 0\t\n"), std::string::npos);
  // Classes are counted from 1, so 3 x 2 + 3 = 9 is the last one. With one Gaussian per tissue
  // there would be 3 + 3 = 6.
  EXPECT_EQ(log.find("Class 10 mean: "), std::string::npos);
  EMSParameters::Pointer copy = ReadParameterFile(dir.File("run/pipe.xml").c_str());
  ASSERT_TRUE(copy.IsNotNull());
  EXPECT_EQ(copy->GetTissueGaussians(), 2);
  EXPECT_EQ(copy->GetSharedCovarianceTissues(), std::vector<int>{ 3 });

  // Posterior files stay one per tissue, each a probability.
  const std::set<std::string> files = quenra_test::DirectoryEntries(dir.File("run"));
  // Goes one index past the three tissues, to 3, to show that no background posterior is written.
  for (int k = 0; k < 4; ++k)
  {
    const std::string name = "subject_t1_posterior" + std::to_string(k) + "_pipe.nrrd";
    EXPECT_EQ(files.count(name), k < 3 ? 1u : 0u) << name;
  }
  using ShortImage = itk::Image<short, 3>;
  auto reader = itk::ImageFileReader<ShortImage>::New();
  reader->SetFileName(dir.File("run/subject_t1_posterior0_pipe.nrrd"));
  reader->Update();
  // The pointer refers to memory owned by the reader's output, so the reader has to stay in scope
  // while it is used.
  const short * wm = reader->GetOutput()->GetBufferPointer();
  const size_t  count = reader->GetOutput()->GetBufferedRegion().GetNumberOfPixels();
  EXPECT_LE(*std::max_element(wm, wm + count), 32767);
  // Against the largest short, 32767, a value of 32000 is about 0.98, so at least one voxel must
  // be close to full scale.
  EXPECT_GT(*std::max_element(wm, wm + count), 32000);

  // Every labelled voxel has the tissue label of a prior.
  LabelImage::Pointer labels = ReadLabels(dir.File("run/subject_t1_labels_pipe.nrrd"));
  const unsigned char * l = labels->GetBufferPointer();
  // The run has nine classes, so a class number written in place of its tissue would show up as a
  // value above 3.
  EXPECT_LE(*std::max_element(l, l + count), 3);

  // Counts per prior must name every tissue prior of the atlas (it has three);
  // the run stops before it registers.
  EMSParameters::Pointer shortList =
    phantom::MakeDemoParameters(Suffix, s_Files.atlasDirectory, dir.File("short"), { s_Files.subjectT1 });
  shortList->SetTissueGaussianCounts({ 2, 2 });
  EXPECT_THROW(RunCaptured(shortList, true), itk::ExceptionObject);
  // A failed run leaves its log under the ".partial" name. RunCaptured has closed it before
  // rethrowing, so the file is complete here.
  const std::string failed = quenra_test::ReadWholeFile(dir.File("short/pipe.log.partial"));
  EXPECT_NE(failed.find("The run failed: TISSUE-GAUSSIANS 2,2 gives 2 counts, but the atlas in "), std::string::npos)
    << failed;
  EXPECT_NE(failed.find(" has 3 tissue priors (every prior but the last, the background)"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("Registering and resampling"), std::string::npos) << failed;

  // So must the tissues that share a covariance; the background is none.
  EMSParameters::Pointer background =
    phantom::MakeDemoParameters(Suffix, s_Files.atlasDirectory, dir.File("bg"), { s_Files.subjectT1 });
  // The atlas has four priors and the last is the background, so 4 is the smallest number that
  // names no tissue.
  background->SetSharedCovarianceTissues({ 4 });
  EXPECT_THROW(RunCaptured(background, true), itk::ExceptionObject);
  const std::string refused = quenra_test::ReadWholeFile(dir.File("bg/pipe.log.partial"));
  EXPECT_NE(refused.find("The run failed: SHARED-COVARIANCE 4 names tissue 4, but the atlas in "), std::string::npos)
    << refused;
  EXPECT_EQ(refused.find("Registering and resampling"), std::string::npos) << refused;
}

// The default paths do not exist, so a test has to replace them to get further into a run. The
// image added here is image 1, so images a test adds are numbered from 2 in messages.
EMSParameters::Pointer
SmallRecord(const std::string & outputDirectory, const std::string & atlasDirectory = "/nonexistent-atlas")
{
  auto record = EMSParameters::New();
  record->SetSuffix("bad");
  record->SetAtlasDirectory(atlasDirectory);
  record->SetOutputDirectory(outputDirectory);
  record->SetOutputFormat("Meta");
  record->AddImage("/nonexistent-image.mha", "RAI");
  return record;
}

TEST(RunSegmentation, InvalidRecordThrowsItsMessageAndCreatesNothing)
{
  quenra_test::TemporaryDirectory dir;
  EMSParameters::Pointer          record = SmallRecord(dir.File("out"));
  record->SetOutputFormat("png");
  try
  {
    RunSegmentation(record, false, true);
    // FAIL returns from the test. An exception of another type is not caught below and is reported
    // by GoogleTest as a failure.
    FAIL() << "no exception";
  }
  catch (const char * message)
  {
    // This error is thrown as a plain C string, unlike the itk::ExceptionObject that the other
    // failing runs raise.
    EXPECT_STREQ(message, "Invalid segmentation parameter values");
  }
  EXPECT_TRUE(quenra_test::DirectoryEntries(dir.Path()).empty());
}

// Inputs the run cannot carry out as given end it with an error naming the
// cause, before anything is written or even the output directory is made.
TEST(RunSegmentation, InputsThatCannotBeRunRaiseBeforeAnythingIsWritten)
{
  struct Case
  {
    const char *                                                          name;
    // Receives the case's own directory, so that an edit can point the record into it or put an
    // obstacle there.
    std::function<void(EMSParameters *, const quenra_test::TemporaryDirectory &)> edit;
    std::vector<std::string>                                              expected; // pieces of the message
  };
  const auto images = [](EMSParameters * record, const std::vector<std::string> & files) {
    for (const std::string & file : files)
    {
      record->AddImage(file, "RAI");
    }
  };
  const Case cases[] = {
    { "MissingAtlasFolder", [](EMSParameters *, const quenra_test::TemporaryDirectory &) {},
      { "The atlas directory /nonexistent-atlas/ does not exist" } },
    { "MissingParent", [](EMSParameters * r, const quenra_test::TemporaryDirectory & d) {
        // An existing directory serves as the atlas, so the run gets past that check and fails at
        // the output directory instead.
        r->SetAtlasDirectory(d.Path());
        r->SetOutputDirectory(d.File("missing/out"));
      },
      { "Cannot create the output directory ", "/missing/out/: No such file or directory" } },
    { "FileInTheWay", [](EMSParameters * r, const quenra_test::TemporaryDirectory & d) {
        // A regular file takes the place of the output directory, so creating the directory cannot
        // succeed.
        std::ofstream(d.File("taken")) << "x";
        r->SetAtlasDirectory(d.Path());
        r->SetOutputDirectory(d.File("taken"));
      },
      { "Cannot create the output directory ", "/taken/: Not a directory" } },
    { "SameBaseName", [&](EMSParameters * r, const quenra_test::TemporaryDirectory &) {
        // Names are compared without their extension, so both files reduce to "scan". The clash is
        // expected in the message although the atlas directory is missing as well, so names are
        // checked ahead of it.
        images(r, { "/a/scan.mha", "/b/scan.nrrd" });
      },
      { "image 2 /a/scan.mha and image 3 /b/scan.nrrd (both \"scan\")" } },
    { "NamedLikeTheTemplate", [&](EMSParameters * r, const quenra_test::TemporaryDirectory &) {
        // The name is cut at the first dot, not the last: "template.t2.mha" gives "template", the
        // same as the atlas template.
        images(r, { "/c/template.t2.mha" });
      },
      { "image 2 /c/template.t2.mha and the atlas template /nonexistent-atlas/template.mha (both \"template\")" } },
    { "ThreeAndTwoAtOnce", [&](EMSParameters * r, const quenra_test::TemporaryDirectory &) {
        // Together with image 1, images 2 and 5 share one name, and 3 and 4 another. Both groups
        // have to appear in a single message, worded "all" for three images and "both" for two.
        images(r, { "/a/nonexistent-image.mha", "/b/x.mha", "/c/x.mha", "/d/nonexistent-image.nrrd" });
      },
      { "image 1 /nonexistent-image.mha, image 2 /a/nonexistent-image.mha and image 5 /d/nonexistent-image.nrrd "
        "(all \"nonexistent-image\"); image 3 /b/x.mha and image 4 /c/x.mha (both \"x\")" } },
    { "NotUTF8", [](EMSParameters * r, const quenra_test::TemporaryDirectory & d) {
        // A lone byte E9 at the end of a string is not valid UTF-8. The message has to show it as
        // the four characters \xE9 instead of the raw byte.
        r->SetOutputDirectory(d.File("caf\xE9"));
      },
      { "The value of OUTPUT-DIRECTORY is not valid UTF-8 text", "/caf\\xE9" } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    quenra_test::TemporaryDirectory dir;
    EMSParameters::Pointer          record = SmallRecord(dir.File("out"));
    c.edit(record, dir);
    // Taken after the edit, because an edit may itself create a file, as "FileInTheWay" does.
    const std::set<std::string> before = quenra_test::DirectoryEntries(dir.Path());
    std::string                 message;
    // RunCaptured drops the captured text when a run throws, so the streams are captured here to
    // keep standard output for the check below.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try
    {
      RunSegmentation(record, false, true);
    }
    catch (const itk::ExceptionObject & e)
    {
      // If nothing is thrown, the message stays empty and every expected piece is reported as
      // missing, so no separate failure is needed.
      message = e.GetDescription();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    for (const std::string & piece : c.expected)
    {
      EXPECT_NE(message.find(piece), std::string::npos) << message;
    }
    // An empty standard output shows that the run stopped before it echoed its parameters.
    EXPECT_EQ(out, "");
    EXPECT_EQ(quenra_test::DirectoryEntries(dir.Path()), before);
  }
}

// A run that fails before it writes a result keeps its log beside the
// run's names (an earlier run's log and parameter copy stay as they were),
// ending with the error.
TEST(RunSegmentation, UnreadableImageRaisesWithTheErrorInALogBesideTheRunsNames)
{
  quenra_test::TemporaryDirectory dir;
  // A template and one prior, so that the run gets as far as the images.
  ASSERT_TRUE(MakeDirectory(dir.File("atlas").c_str()));
  for (const char * name : { "template.mha", "1.mha" })
  {
    auto writer = itk::ImageFileWriter<quenra_test::FloatImage>::New();
    // A ramp from 1 at the first voxel to 1 + 11 + 22 + 33 = 67 at the opposite corner, so the
    // atlas images are not constant.
    writer->SetInput(quenra_test::MakeImage<quenra_test::FloatImage>(
      12, 12, 12, [](const quenra_test::FloatImage::IndexType & i) { return 1.0 + i[0] + 2 * i[1] + 3 * i[2]; }));
    writer->SetFileName(dir.File("atlas/") + name);
    writer->Update();
  }
  EMSParameters::Pointer record = SmallRecord(dir.File("out"), dir.File("atlas"));
  EXPECT_THROW(RunCaptured(record, true), itk::ExceptionObject);
  // The output directory exists by now, but it must hold neither "bad.log" nor "bad.xml".
  EXPECT_EQ(quenra_test::DirectoryEntries(dir.File("out")), (std::set<std::string>{ "bad.log.partial" }));
  const std::string log = quenra_test::ReadWholeFile(dir.File("out/bad.log.partial"));
  EXPECT_NE(log.find("Reading image 1: /nonexistent-image.mha..."), std::string::npos) << log;
  EXPECT_EQ(log.find("Start segmentation..."), std::string::npos);
  const std::string::size_type last = log.rfind("The run failed: ");
  ASSERT_NE(last, std::string::npos) << log;
  // Searching from the error onwards matters, because the "Reading image 1" message earlier in the
  // log contains the same file name.
  EXPECT_NE(log.find("nonexistent-image.mha", last), std::string::npos) << log;
  EXPECT_EQ(log.find('\n', last), log.size() - 1) << "the error is not the last line";
}

} // namespace
