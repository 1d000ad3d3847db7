// The registration checks on the tiny demonstration head: the atlas and the
// second image as registered pass; either displaced by 16 mm (four voxels)
// is flagged in the log and by quenra-run's warning, and the run still
// succeeds.

#include "TinyDemo.h"

#include "PathUtilities.h"
#include "WholeFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

using quenra_test::BuiltProgram;
using quenra_test::ReadWholeFile;
using quenra_test::RunChild;
using quenra_test::TinyDemo;

// The transform file with its translation along x moved by shift mm.
std::string
ShiftedTransform(const std::string & text, double shift)
{
  std::istringstream lines(text);
  std::ostringstream out;
  std::string        line;
  bool               translation = false, shifted = false;
  while (std::getline(lines, line))
  {
    if (!line.empty() && line[0] == '#')
    {
      translation = line.rfind("# Translations", 0) == 0;
    }
    else if (translation && !shifted)
    {
      std::ostringstream value;
      value.precision(17);
      value << std::stod(line) + shift;
      line = value.str();
      shifted = true;
    }
    out << line << "\n";
  }
  EXPECT_TRUE(shifted) << text;
  return out.str();
}

// The log's line that starts with lead, without its end of line.
std::string
LineOf(const std::string & log, const std::string & lead)
{
  const std::size_t at = log.find(lead);
  return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

// Runs on T1 and T2: registered anew, then with the template's or the
// second image's transform file displaced. Each check rates its own
// registration and quenra-run warns for each poor one.
TEST(RegistrationCheck, PassesTheRegisteredImagesAndFlagsADisplacedOne)
{
  const TinyDemo demo(1);
  const auto &   files = demo.Files();
  const std::string templateTransform = "/subject_t1_to_template_check.affine";
  const std::string imageTransform = "/subject_t1_to_subject_t2_check.affine";
  struct Case
  {
    const char * name;
    const char * displaced; // the transform file moved by 16 mm (four voxels); null: register anew
    bool         templatePoor, imagePoor;
  };
  const Case cases[] = {
    { "registered", nullptr, false, false },
    { "template displaced by 16 mm", "template", true, false },
    { "second image displaced by 16 mm", "image", false, true },
  };
  std::string registeredTemplate, registeredImage;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string output = demo.File(std::string("out-") + (c.displaced ? c.displaced : "registered"));
    ASSERT_TRUE(MakeDirectory(output.c_str()));
    if (c.displaced)
    {
      const bool atlas = std::string(c.displaced) == "template";
      std::ofstream(output + templateTransform) << (atlas ? ShiftedTransform(registeredTemplate, 16.0) : registeredTemplate);
      std::ofstream(output + imageTransform) << (atlas ? registeredImage : ShiftedTransform(registeredImage, 16.0));
    }
    EMSParameters::Pointer record =
      phantom::MakeDemoParameters("check", files.atlasDirectory, output, { files.subjectT1, files.subjectT2 });
    const std::string parameters = output + ".xml";
    ASSERT_TRUE(WriteParameterFile(parameters.c_str(), record));

    const auto result = RunChild(BuiltProgram("quenra-run"), { parameters, "--minimal" }, {}, output + "-run");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string log = ReadWholeFile(output + "/check.log");
    const std::string atlasLine = LineOf(log, "Atlas registration check: template match ");
    const std::string imageLine = LineOf(log, "Image registration check: image 2 (subject_t2) to image 1: match ");
    EXPECT_NE(atlasLine.find(c.templatePoor ? "(poor)" : "(good)"), std::string::npos) << atlasLine;
    EXPECT_NE(imageLine.find(c.imagePoor ? "(poor)" : "(good)"), std::string::npos) << imageLine;
    EXPECT_EQ(result.err.find("warning: the atlas may be misregistered") != std::string::npos, c.templatePoor)
      << result.err;
    EXPECT_EQ(result.err.find("warning: a further image may be misregistered") != std::string::npos, c.imagePoor)
      << result.err;
    if (!c.displaced)
    {
      registeredTemplate = ReadWholeFile(output + templateTransform);
      registeredImage = ReadWholeFile(output + imageTransform);
      ASSERT_FALSE(registeredTemplate.empty());
      ASSERT_FALSE(registeredImage.empty());
    }
  }
}

} // namespace
