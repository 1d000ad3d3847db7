// The atlas registration check on the tiny demonstration head: the atlas as
// registered passes, the same atlas displaced by 16 mm (four voxels) is
// flagged in the log and by quenra-run's warning, and the run still succeeds.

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

std::string
CheckLine(const std::string & log)
{
  const std::string lead = "Atlas registration check: template match ";
  const std::size_t at = log.find(lead);
  return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

TEST(RegistrationCheck, PassesTheRegisteredAtlasAndFlagsADisplacedOne)
{
  const TinyDemo demo(1);
  const auto &   files = demo.Files();
  const std::string transformName = "/subject_t1_to_template_check.affine";
  struct Case
  {
    const char * name;
    double       shift; // mm added to the registered transform; < 0: register anew
    const char * verdict;
  };
  const Case cases[] = { { "registered", -1.0, "(good)" }, { "displaced by 16 mm", 16.0, "(poor)" } };
  std::string registered;
  for (const Case & c : cases)
  {
    const std::string output = demo.File(std::string("out-") + (c.shift < 0 ? "good" : "displaced"));
    ASSERT_TRUE(MakeDirectory(output.c_str()));
    if (c.shift >= 0)
    {
      std::ofstream(output + transformName) << ShiftedTransform(registered, c.shift);
    }
    EMSParameters::Pointer record =
      phantom::MakeDemoParameters("check", files.atlasDirectory, output, { files.subjectT1 });
    const std::string parameters = output + ".xml";
    ASSERT_TRUE(WriteParameterFile(parameters.c_str(), record));

    const auto result = RunChild(BuiltProgram("quenra-run"), { parameters, "--minimal" }, {}, output + "-run");
    EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.err;
    const std::string line = CheckLine(ReadWholeFile(output + "/check.log"));
    EXPECT_NE(line.find(c.verdict), std::string::npos) << c.name << ": " << line;
    const bool warned = result.err.find("warning: the atlas may be misregistered") != std::string::npos;
    EXPECT_EQ(warned, c.shift >= 0) << c.name << ": " << result.err;
    if (c.shift < 0)
    {
      registered = ReadWholeFile(output + transformName);
      ASSERT_FALSE(registered.empty());
    }
  }
}

} // namespace
