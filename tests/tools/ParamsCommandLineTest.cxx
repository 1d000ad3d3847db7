#include "../../tools/ParamsCommandLine.h"

#include "ChildProcess.h"
#include "TestFiles.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

// The options every valid command line needs, after the output file.
Args
Required(const Args & more)
{
  Args args = { "out.xml", "--suffix", "s1", "--atlas", "/atlas", "--output", "/out" };
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ParamsCommandLine, GoodCommandLinesFillTheRecord)
{
  struct Case
  {
    Args                     args;
    std::vector<std::string> files;
    std::vector<std::string> orientations;
    std::string              atlasOrientation;
    std::string              format;
    std::vector<double>      weights;
    unsigned int             filterIterations;
    float                    timeStep;
    std::string              method;
    unsigned int             biasDegree;
    bool                     warp;
    unsigned int             fluidIterations;
    const char *             cleanUp = nullptr; // not given
    const char *             tissueGaussians = ""; // not given
  };
  const Case cases[] = {
    // Defaults of the record; orientation RAI.
    { Required({ "--image", "t1.mha" }), { "t1.mha" }, { "RAI" }, "RAI", "Meta", {}, 1, 0.01f, "Curvature flow", 4,
      false, 5 },
    // Only a ':' followed by "file" or a letter code separates an orientation.
    { Required({ "--image", "t1.mha:LPS", "--image", "C:/scans/t2.mha", "--image", "a:b.mha:file", "--image",
                 "x:ras" }),
      { "t1.mha", "C:/scans/t2.mha", "a:b.mha", "x" },
      { "LPS", "RAI", "file", "RAS" },
      "RAI", "Meta", {}, 1, 0.01f, "Curvature flow", 4, false, 5 },
    { Required({ "--image", "t1.nii.gz:file", "--atlas-orientation", "file", "--format", "nifti" }),
      { "t1.nii.gz" }, { "file" }, "file", "NIfTI", {}, 1, 0.01f, "Curvature flow", 4, false, 5 },
    { Required({ "--image", "t1.mha", "--atlas-orientation", "lpi", "--format", "nrrd", "--prior-weights",
                 "1,0.5,2,1e-1", "--filter-iterations", "3", "--filter-time-step=0.125", "--filter-method",
                 "Grad aniso diffusion", "--max-bias-degree", "0", "--warp", "--fluid-iterations", "12",
                 "--clean-up", "reconstruct" }),
      { "t1.mha" }, { "RAI" }, "LPI", "Nrrd", { 1, 0.5, 2, 0.1 }, 3, 0.125f, "Grad aniso diffusion", 0, true, 12,
      "reconstruct" },
    // The default clean-up, when given, is recorded as given.
    { Required({ "--image", "t1.mha", "--clean-up=opening" }), { "t1.mha" }, { "RAI" }, "RAI", "Meta", {}, 1, 0.01f,
      "Curvature flow", 4, false, 5, "opening" },
    { Required({ "--image", "t1.mha", "--tissue-gaussians", "1" }), { "t1.mha" }, { "RAI" }, "RAI", "Meta", {}, 1,
      0.01f, "Curvature flow", 4, false, 5, nullptr, "1" },
    { Required({ "--image", "t1.mha", "--tissue-gaussians", "2,2,1" }), { "t1.mha" }, { "RAI" }, "RAI", "Meta", {},
      1, 0.01f, "Curvature flow", 4, false, 5, nullptr, "2,2,1" },
    { Required({ "--image", "t1.mha", "--preset", "real-scan" }), { "t1.mha" }, { "RAI" }, "RAI", "Meta", {}, 1, 0.01f,
      "Curvature flow", 4, false, 5, "reconstruct", "2" },
    // Options named with the preset win, before or after it.
    { Required({ "--image", "t1.mha", "--tissue-gaussians=3", "--preset=real-scan", "--clean-up", "opening" }),
      { "t1.mha" }, { "RAI" }, "RAI", "Meta", {}, 1, 0.01f, "Curvature flow", 4, false, 5, "opening", "3" },
  };
  for (const Case & c : cases)
  {
    params::CommandLine result;
    std::string         error;
    ASSERT_TRUE(params::Parse(c.args, result, error)) << error;
    ASSERT_TRUE(result.record.IsNotNull());
    const EMSParameters & r = *result.record;
    EXPECT_EQ(result.outputFile, "out.xml");
    EXPECT_EQ(r.GetSuffix(), "s1");
    EXPECT_EQ(r.GetAtlasDirectory(), "/atlas");
    EXPECT_EQ(r.GetOutputDirectory(), "/out");
    ASSERT_EQ(r.GetImages().GetSize(), c.files.size());
    for (unsigned int i = 0; i < c.files.size(); ++i)
    {
      EXPECT_EQ(r.GetImages()[i], c.files[i]);
      EXPECT_EQ(r.GetImageOrientations()[i], c.orientations[i]);
    }
    EXPECT_EQ(r.GetAtlasOrientation(), c.atlasOrientation);
    EXPECT_EQ(r.GetOutputFormat(), c.format);
    EXPECT_EQ(r.GetPriorWeights(), c.weights);
    EXPECT_EQ(r.GetFilterIterations(), c.filterIterations);
    EXPECT_EQ(r.GetFilterTimeStep(), c.timeStep);
    EXPECT_EQ(r.GetFilterMethod(), c.method);
    EXPECT_EQ(r.GetMaxBiasDegree(), c.biasDegree);
    EXPECT_EQ(r.GetDoAtlasWarp(), c.warp);
    EXPECT_EQ(r.GetAtlasWarpFluidIterations(), c.fluidIterations);
    EXPECT_EQ(r.GetLabelCleanUpIsSet(), c.cleanUp != nullptr);
    EXPECT_EQ(r.GetLabelCleanUp(), c.cleanUp != nullptr ? c.cleanUp : "opening");
    EXPECT_EQ(r.GetTissueGaussiansIsSet(), c.tissueGaussians[0] != '\0');
    EXPECT_EQ(r.GetTissueGaussiansText(), c.tissueGaussians[0] != '\0' ? c.tissueGaussians : "1");
  }
}

TEST(ParamsCommandLine, HelpNeedsNothingElse)
{
  params::CommandLine result;
  std::string         error;
  ASSERT_TRUE(params::Parse({ "--help" }, result, error));
  EXPECT_TRUE(result.help);
  EXPECT_TRUE(result.record.IsNull());
}

TEST(ParamsCommandLine, BadCommandLinesAreRejectedWithTheReason)
{
  const std::pair<Args, std::string> cases[] = {
    { { "--suffix", "s1", "--atlas", "/a", "--output", "/o", "--image", "t1.mha" }, "No output file" },
    { Required({}), "Missing --image" },
    { { "out.xml", "--atlas", "/a", "--output", "/o", "--image", "t1.mha" }, "Missing --suffix" },
    { { "out.xml", "--suffix", "s1", "--output", "/o", "--image", "t1.mha" }, "Missing --atlas" },
    { { "out.xml", "--suffix", "s1", "--atlas", "/a", "--image", "t1.mha" }, "Missing --output" },
    { { "out.xml", "--suffix", "a/b", "--atlas", "/a", "--output", "/o", "--image", "t1.mha" }, "Invalid suffix" },
    { Required({ "--image" }), "--image needs a value" },
    { Required({ "--image", "t1.mha", "--filter-iterations", "--warp" }), "--filter-iterations needs a value" },
    { Required({ "--image", "t1.mha", "--suffix=" }), "--suffix needs a value" },
    { Required({ "--image", "t1.mha", "--filter-iterations", "-1" }), "non-negative whole number" },
    { Required({ "--image", "t1.mha", "--max-bias-degree", "2.5" }), "non-negative whole number" },
    { Required({ "--image", "t1.mha", "--filter-iterations", "99999999999" }), "non-negative whole number" },
    { Required({ "--image", "t1.mha", "--filter-time-step", "fast" }), "non-negative number" },
    { Required({ "--image", "t1.mha", "--filter-time-step", "-0.1" }), "non-negative number" },
    { Required({ "--image", "t1.mha", "--filter-time-step", "inf" }), "non-negative number" },
    { Required({ "--image", "t1.mha", "--prior-weights", "1,,1" }), "--prior-weights" },
    { Required({ "--image", "t1.mha", "--prior-weights", "1,-2" }), "--prior-weights" },
    { Required({ "--image", "t1.mha", "--prior-weights", "1,0" }), "weight of 0" },
    { Required({ "--image", "t1.mha", "--format", "png" }), "Unknown output format" },
    { Required({ "--image", "t1.mha", "--filter-method", "curvature flow" }), "Unknown filter method" },
    { Required({ "--image", "t1.mha:RAR" }), "Invalid orientation code" },
    { Required({ "--image", ":RAI" }), "Empty image file name" },
    { Required({ "--image", "t1.mha", "--atlas-orientation", "XYZ" }), "Invalid atlas orientation" },
    { Required({ "--image", "t1.mha", "--fluid-iterations", "3" }), "only applies with --warp" },
    { Required({ "--image", "t1.mha", "--clean-up", "closing" }), "Unknown label clean-up closing" },
    { Required({ "--image", "t1.mha", "--clean-up", "Reconstruct" }), "Unknown label clean-up" },
    { Required({ "--image", "t1.mha", "--tissue-gaussians", "4" }), "--tissue-gaussians needs 1, 2 or 3, not 4" },
    { Required({ "--image", "t1.mha", "--tissue-gaussians", "02" }), "--tissue-gaussians needs 1, 2 or 3" },
    { Required({ "--image", "t1.mha", "--tissue-gaussians", "2,4,1" }), "needs 1, 2 or 3, not 2,4,1 (or one of them per" },
    { Required({ "--image", "t1.mha", "--tissue-gaussians", "2,2," }), "--tissue-gaussians needs 1, 2 or 3, not 2,2," },
    { Required({ "--image", "t1.mha", "--preset", "realscan" }), "Unknown preset realscan" },
    { Required({ "--image", "t1.mha", "--bias", "3" }), "Unknown option --bias" },
    { Required({ "--image", "t1.mha", "-x" }), "Unknown option -x" },
    { Required({ "--image", "t1.mha", "second.xml" }), "More than one output file" },
  };
  for (const auto & c : cases)
  {
    params::CommandLine result;
    std::string         error;
    EXPECT_FALSE(params::Parse(c.first, result, error)) << c.second;
    EXPECT_NE(error.find(c.second), std::string::npos) << "expected \"" << c.second << "\", got \"" << error << "\"";
    EXPECT_TRUE(result.record.IsNull());
  }
}

// A value the parameter file could not hold back makes quenra-params fail,
// name the value and write nothing.
TEST(ParamsCommandLine, ProgramRefusesAValueThatIsNotUTF8)
{
  quenra_test::TemporaryDirectory work;
  const std::string               out = work.File("job.xml");
  const std::string command = "'" + quenra_test::BuiltProgram("quenra-params") + "' '" + out +
                              "' --suffix s1 --atlas /atlas --output '/data/caf\xE9' --image t1.mha 2> '" +
                              work.File("err.txt") + "'";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  const std::string err = quenra_test::ReadWholeFile(work.File("err.txt"));
  EXPECT_NE(err.find("The value of OUTPUT-DIRECTORY is not valid UTF-8 text"), std::string::npos) << err;
  EXPECT_EQ(quenra_test::DirectoryEntries(work.Path()), (std::set<std::string>{ "err.txt" }));
}

// quenra-params stores absolute paths, so that the file means the same
// files from whatever folder quenra-run is started in, and refuses images
// and atlas folders that are not there.
TEST(ParamsCommandLine, ProgramWritesAbsolutePathsOfFilesThatExist)
{
  quenra_test::TemporaryDirectory work;
  ASSERT_EQ(::mkdir(work.File("atlas").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(work.File("empty-atlas").c_str(), 0755), 0);
  std::ofstream(work.File("atlas/template.mha")) << "x";
  std::ofstream(work.File("t1.mha")) << "x";
  struct Case
  {
    const char * arguments;
    int          status;
    const char * message;
  };
  const Case cases[] = {
    { "--atlas atlas --output out --image t1.mha", 0, "" },
    { "--atlas atlas --output out --image t2.mha", 1, "--image t2.mha: " },
    { "--atlas my-atlas --output out --image t1.mha", 1, "the atlas folder does not exist" },
    { "--atlas empty-atlas --output out --image t1.mha", 1, "has no template.mha" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.arguments);
    std::remove(work.File("job.xml").c_str());
    const std::string command = "cd '" + work.Path() + "' && '" + quenra_test::BuiltProgram("quenra-params") +
                                "' job.xml --suffix s1 " + c.arguments + " 2> err.txt";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    const std::string err = quenra_test::ReadWholeFile(work.File("err.txt"));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    const std::string written = quenra_test::ReadWholeFile(work.File("job.xml"));
    if (c.status != 0)
    {
      EXPECT_TRUE(written.empty()) << written;
      continue;
    }
    for (const std::string & element : { "<ATLAS-DIRECTORY>" + work.File("atlas") + "</ATLAS-DIRECTORY>",
                                          "<OUTPUT-DIRECTORY>" + work.File("out") + "</OUTPUT-DIRECTORY>",
                                          "<FILE>" + work.File("t1.mha") + "</FILE>" })
    {
      EXPECT_NE(written.find(element), std::string::npos) << element << "\n" << written;
    }
  }
}

} // namespace
