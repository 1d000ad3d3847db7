// The golden record: the tiny demo head (both channels, atlas warping on) run
// through quenra-run gives the label image, displacement field, transform
// values and final class means recorded in GoldenRecord.txt. A change of any of them means the run
// computes something else than before.
//
// To rewrite the record on purpose (only in a commit that says why results
// changed), run the test with QUENRA_REWRITE_GOLDEN_RECORD=1 in the
// environment; it then writes tests/tools/GoldenRecord.txt in the source tree
// and is reported as skipped.

#include "TinyDemo.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkVector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

namespace
{

using namespace quenra_test;

const std::string RecordFile = std::string(QUENRA_SOURCE_DIR) + "/tests/tools/GoldenRecord.txt";

// Size and 64-bit FNV-1a of the pixel bytes of an image file.
template <class TImage>
std::string
PixelChecksum(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(fileName);
  reader->Update();
  const TImage *                     image = reader->GetOutput();
  const typename TImage::SizeType    size = image->GetLargestPossibleRegion().GetSize();
  const unsigned char *              bytes = reinterpret_cast<const unsigned char *>(image->GetBufferPointer());
  const size_t count = image->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(typename TImage::PixelType);
  std::uint64_t hash = 14695981039346656037ull;
  for (size_t b = 0; b < count; ++b)
  {
    hash ^= bytes[b];
    hash *= 1099511628211ull;
  }
  std::ostringstream text;
  text << size[0] << "x" << size[1] << "x" << size[2] << " " << std::hex << std::setw(16) << std::setfill('0')
       << hash;
  return text.str();
}

// The class-mean lines of the log's last EM iteration.
std::string
FinalClassMeans(const std::string & log)
{
  const size_t last = log.rfind("EM iteration ");
  if (last == std::string::npos)
  {
    return std::string();
  }
  std::istringstream lines(log.substr(last));
  std::string        line, means;
  bool               inMeans = false;
  while (std::getline(lines, line))
  {
    const bool isMean = line.compare(0, 6, "Class ") == 0 && line.find(" mean: ") != std::string::npos;
    if (isMean)
    {
      // Drop the trailing tab of the last value.
      while (!line.empty() && (line.back() == '\t' || line.back() == ' '))
      {
        line.pop_back();
      }
      means += line + "\n";
      inMeans = true;
    }
    else if (inMeans)
    {
      break;
    }
  }
  return means;
}

// The record: checksums of labels and displacement field, then each transform file's values, then the
// class means.
std::string
RecordOf(const std::string & outputDirectory, const std::string & log)
{
  std::ostringstream record;
  using LabelImageType = itk::Image<unsigned char, 3>;
  using FieldImageType = itk::Image<itk::Vector<float, 3>, 3>;
  record << "labels " << PixelChecksum<LabelImageType>(outputDirectory + "/subject_t1_labels_tiny.mha") << "\n";
  // The warp's displacement field is written in float: it shows changes in
  // the last bits of the corrected images that the labels may not.
  record << "displacement field "
         << PixelChecksum<FieldImageType>(outputDirectory + "/subject_t1_to_template_dispF_tiny.mha") << "\n";
  for (const std::string & name : DirectoryEntries(outputDirectory))
  {
    if (EndsWith(name, ".affine"))
    {
      record << "transform " << name << "\n" << TransformValues(outputDirectory + "/" + name);
    }
  }
  record << "final class means\n" << FinalClassMeans(log);
  return record.str();
}

TEST(GoldenRecordTest, TinyDemoGivesTheRecordedResults)
{
  TinyDemo          demo(3);
  const std::string output = demo.File("out");
  const std::string parameters = demo.WriteParameters("p.xml", output, true);
  ASSERT_FALSE(parameters.empty());
  const ChildResult result =
    RunChild(BuiltProgram("quenra-run"), { parameters }, { { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "2" } },
             demo.File("run"));
  ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;

  const std::string record = RecordOf(output, result.out);
  ASSERT_NE(record.find("Class 1 mean: "), std::string::npos) << "no class means in the log:\n" << result.out;

  const char * rewrite = std::getenv("QUENRA_REWRITE_GOLDEN_RECORD");
  if (rewrite && std::string(rewrite) == "1")
  {
    std::ofstream out(RecordFile);
    out << record;
    ASSERT_TRUE(out.good()) << "cannot write " << RecordFile;
    GTEST_SKIP() << "rewrote " << RecordFile;
  }
  const std::string expected = ReadWholeFile(RecordFile);
  ASSERT_FALSE(expected.empty()) << RecordFile << " is missing";
  EXPECT_EQ(record, expected) << "the run no longer gives the recorded results";
}

} // namespace
