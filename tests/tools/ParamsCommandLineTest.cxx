/*
 * Checks how quenra-params turns its arguments into a parameter record, on two levels. The earlier
 * tests call params::Parse directly with tables of argument lists and compare the record, the note
 * or the error text with the row. The last two run the built program through a shell and judge it
 * by its exit status, its stderr and the files in a temporary directory. Required() adds the
 * options a valid line needs, so that a row shows what it varies. A refused line and --help both
 * have to leave the record null, so a caller must look at the result before using the record.
 */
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
  // These are plain text as far as the tables go: rows built from them are expected to parse
  // although no test here creates /atlas, /out or t1.mha.
  Args args = { "out.xml", "--suffix", "s1", "--atlas", "/atlas", "--output", "/out" };
  // The row's own options go last, so a row can also repeat a required one: --suffix= comes after
  // the good --suffix s1 and still has to be refused.
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ParamsCommandLine, GoodCommandLinesFillTheRecord)
{
  // Rows fill the fields by position. A new field belongs at the end with a default value, or the
  // existing rows would shift their values into the wrong members.
  struct Case
  {
    Args                     args;
    std::vector<std::string> files;
    // Runs parallel to files: entry i is the orientation of image i, so both lists of a row need
    // the same length.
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
    // Null has to show up as "not set" in the record, while the getter still answers with the
    // default, "opening". This keeps a default apart from the same value given explicitly.
    const char *             cleanUp = nullptr; // not given
    // When this is empty, the getter still has to answer "1". The text is compared as a whole, so
    // "2,2,1" has to come back as one string.
    const char *             tissueGaussians = ""; // not given
    // When this is empty, the getter has to answer "none". A given list is expected sorted by
    // number: "3,1" is recorded as "1,3".
    const char *             sharedCovariance = ""; // not given
  };
  // The expected values also fix the spelling in the record: orientation codes come back in upper
  // case (ras as RAS, lpi as LPI) and formats under their proper names (nifti as NIfTI, nrrd as
  // Nrrd). Values are accepted both as a separate argument and after an equals sign.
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
    // An atlas that is not there tells neither names nor a tissue count.
    { Required({ "--image", "t1.mha", "--shared-covariance", "3,1" }), { "t1.mha" }, { "RAI" }, "RAI", "Meta", {}, 1,
      0.01f, "Curvature flow", 4, false, 5, nullptr, "", "1,3" },
  };
  // The row is not named in a trace, so a failed comparison further down shows the two values but
  // not which row they came from.
  for (const Case & c : cases)
  {
    params::CommandLine result;
    std::string         error;
    // Stops the whole test on a failure, because the checks below dereference the record.
    ASSERT_TRUE(params::Parse(c.args, result, error)) << error;
    ASSERT_TRUE(result.record.IsNotNull());
    // Refers into result, which is made anew for each row, so nothing carries over from one
    // command line to the next.
    const EMSParameters & r = *result.record;
    EXPECT_EQ(result.outputFile, "out.xml");
    EXPECT_EQ(r.GetSuffix(), "s1");
    EXPECT_EQ(r.GetAtlasDirectory(), "/atlas");
    EXPECT_EQ(r.GetOutputDirectory(), "/out");
    // Has to hold before the loop, which indexes the record's images by the row's count.
    ASSERT_EQ(r.GetImages().GetSize(), c.files.size());
    for (unsigned int i = 0; i < c.files.size(); ++i)
    {
      EXPECT_EQ(r.GetImages()[i], c.files[i]);
      EXPECT_EQ(r.GetImageOrientations()[i], c.orientations[i]);
    }
    EXPECT_EQ(r.GetAtlasOrientation(), c.atlasOrientation);
    EXPECT_EQ(r.GetOutputFormat(), c.format);
    // Compared exactly, element by element. The row with 1e-1 passes because that text and the
    // literal 0.1 give the same double.
    EXPECT_EQ(r.GetPriorWeights(), c.weights);
    EXPECT_EQ(r.GetFilterIterations(), c.filterIterations);
    // An exact float comparison: the parsed text has to round to the same float as the literal,
    // 0.01f for the default and 0.125f, which binary floating point holds exactly.
    EXPECT_EQ(r.GetFilterTimeStep(), c.timeStep);
    EXPECT_EQ(r.GetFilterMethod(), c.method);
    EXPECT_EQ(r.GetMaxBiasDegree(), c.biasDegree);
    EXPECT_EQ(r.GetDoAtlasWarp(), c.warp);
    EXPECT_EQ(r.GetAtlasWarpFluidIterations(), c.fluidIterations);
    // Checks the flag apart from the value: for --clean-up=opening the flag is true, for a line
    // without the option it is false, and the getter says "opening" in both.
    EXPECT_EQ(r.GetLabelCleanUpIsSet(), c.cleanUp != nullptr);
    EXPECT_EQ(r.GetLabelCleanUp(), c.cleanUp != nullptr ? c.cleanUp : "opening");
    EXPECT_EQ(r.GetTissueGaussiansIsSet(), c.tissueGaussians[0] != '\0');
    EXPECT_EQ(r.GetTissueGaussiansText(), c.tissueGaussians[0] != '\0' ? c.tissueGaussians : "1");
    EXPECT_EQ(r.GetSharedCovarianceTissuesIsSet(), c.sharedCovariance[0] != '\0');
    EXPECT_EQ(r.GetSharedCovarianceTissuesText(), c.sharedCovariance[0] != '\0' ? c.sharedCovariance : "none");
  }
}

// --shared-covariance takes numbers or the atlas's names, and the preset
// takes the tissue that atlas.txt calls CSF; what the atlas directory holds
// decides which names and numbers are tissues.
TEST(ParamsCommandLine, SharedCovarianceNamesComeFromTheAtlas)
{
  quenra_test::TemporaryDirectory work;
  // The atlases differ in the two sources a tissue count can come from, the numbered prior files
  // and the lines of atlas.txt.
  struct Atlas
  {
    const char * name;
    int          priors; // prior files 1.mha ... beside template.mha
    const char * atlasTxt; // null: none
  };
  // The last prior counts as background, so four files mean tissues 1 to 3. "names-only" has no
  // prior files, and its four names give 3 tissues, which is why 5 is refused there. "more-priors"
  // has five files but four names: the files decide, so 4 is accepted as a tissue although
  // atlas.txt calls it background.
  for (const Atlas & a : { Atlas{ "named", 4, "# made by hand\n1 WM\n2 GM\n3 csf\n4 background\n" },
                           Atlas{ "unnamed", 4, nullptr }, Atlas{ "no-csf", 4, "1 white\n2 grey\n3 fluid\n4 rest\n" },
                           Atlas{ "names-only", 0, "1 WM\n2 GM\n3 CSF\n4 background\n" },
                           Atlas{ "more-priors", 5, "1 WM\n2 GM\n3 CSF\n4 background\n" } })
  {
    const std::string dir = work.File(a.name);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // One letter is enough, as the parser is expected to need the file's presence and not an
    // image. The unnamed stream closes at the end of the statement, so the file is complete before
    // Parse runs.
    std::ofstream(dir + "/template.mha") << "x";
    for (int k = 1; k <= a.priors; ++k)
    {
      std::ofstream(dir + "/" + std::to_string(k) + ".mha") << "x";
    }
    if (a.atlasTxt != nullptr)
    {
      std::ofstream(dir + "/atlas.txt") << a.atlasTxt;
    }
  }
  // The meaning of shared depends on ok: the exact recorded text for a good line, a fragment of
  // the error for a refused one.
  struct Case
  {
    const char * atlas;
    Args         options;
    const char * shared; // "": not set; for a failure, part of the error
    bool         ok;
    const char * note;   // part of the note, "" when there is none
  };
  // Names match without regard to case: CSF, Csf and the atlas's own csf are all tissue 3, and the
  // error for CFS lists the names as atlas.txt spells them. Whatever is given, the record holds
  // numbers in rising order, so 1,Csf becomes "1,3".
  const Case cases[] = {
    { "named", { "--shared-covariance", "CSF" }, "3", true, "" },
    { "named", { "--shared-covariance=1,Csf" }, "1,3", true, "" },
    { "named", { "--preset", "real-scan" }, "3", true, "" },
    // Given options win over the preset, none included.
    { "named", { "--shared-covariance", "none", "--preset", "real-scan" }, "none", true, "" },
    { "named", { "--preset", "real-scan", "--shared-covariance", "GM" }, "2", true, "" },
    { "unnamed", { "--shared-covariance", "3" }, "3", true, "" },
    { "unnamed", { "--preset", "real-scan" }, "", true,
      "leaves the shared covariance out: the atlas has no atlas.txt to name its tissues; give --shared-covariance N" },
    { "unnamed", { "--preset", "real-scan", "--shared-covariance", "3" }, "3", true, "" },
    { "no-csf", { "--preset", "real-scan" }, "", true,
      "the atlas's atlas.txt names no CSF tissue; give --shared-covariance N, N the cerebrospinal-fluid tissue's" },
    { "no-csf", { "--shared-covariance", "FLUID" }, "3", true, "" },
    { "more-priors", { "--shared-covariance", "4" }, "4", true, "" },
    { "names-only", { "--shared-covariance", "5" }, "--shared-covariance: 5 is above the atlas's 3 tissue priors",
      false, "" },
    { "named", { "--shared-covariance", "CFS" },
      "--shared-covariance: \"CFS\" is not a tissue of the atlas: its atlas.txt names WM, GM, csf; give one", false, "" },
    { "named", { "--shared-covariance", "background" }, "is the atlas's background", false, "" },
    { "unnamed", { "--shared-covariance", "CSF" }, "\"CSF\" is a tissue name, but the atlas has no atlas.txt", false,
      "" },
    { "unnamed", { "--shared-covariance", "0" }, "0 is not a tissue number", false, "" },
    { "unnamed", { "--shared-covariance", "4" }, "4 is the atlas's background (its last prior), not a tissue: give "
                                                   "tissues 1 to 3", false, "" },
    { "unnamed", { "--shared-covariance", "9" }, "9 is above the atlas's 3 tissue priors", false, "" },
    { "unnamed", { "--shared-covariance", "1,,2" }, "has an empty item", false, "" },
  };
  for (const Case & c : cases)
  {
    Args args = { "out.xml", "--suffix", "s1", "--atlas", work.File(c.atlas), "--output", "/out", "--image", "t1.mha" };
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Reads options[0] unchecked, so a row needs at least one option. The second is optional
    // because the form with an equals sign is a single argument.
    SCOPED_TRACE(std::string(c.atlas) + " " + c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
    params::CommandLine result;
    std::string         error;
    // Stops on a mismatch either way: a line that was wrongly refused would leave no record for
    // the checks below.
    ASSERT_EQ(params::Parse(args, result, error), c.ok) << error;
    if (!c.ok)
    {
      EXPECT_NE(error.find(c.shared), std::string::npos) << error;
      EXPECT_TRUE(result.record.IsNull());
      // A refused line has no record, so the checks below would dereference null.
      continue;
    }
    EXPECT_EQ(result.record->GetSharedCovarianceTissuesIsSet(), c.shared[0] != '\0');
    if (c.shared[0] != '\0')
    {
      EXPECT_EQ(result.record->GetSharedCovarianceTissuesText(), c.shared);
    }
    // Needed beside the search below, because an empty string is found in any text: without this
    // line an unexpected note would pass in rows that want none.
    EXPECT_EQ(result.note.empty(), c.note[0] == '\0') << result.note;
    EXPECT_NE(result.note.find(c.note), std::string::npos) << result.note;
  }
}

// Help has to succeed although the output file and the required options are missing. The record
// stays null even though Parse returns true, so a caller has to test help first.
TEST(ParamsCommandLine, HelpNeedsNothingElse)
{
  params::CommandLine result;
  std::string         error;
  ASSERT_TRUE(params::Parse({ "--help" }, result, error));
  EXPECT_TRUE(result.help);
  EXPECT_TRUE(result.record.IsNull());
}

// The second half of a row is a fragment of the expected message, which makes sure the line is
// refused for the intended reason and not for some other mistake in it.
TEST(ParamsCommandLine, BadCommandLinesAreRejectedWithTheReason)
{
  // An argument that starts like an option is not taken as a value: --filter-iterations followed
  // by --warp lacks its value, whereas -1 is read as a value and then refused as a number.
  // 99999999999 is refused because it exceeds the largest 32-bit unsigned number, 4294967295.
  // Filter methods and clean-ups, unlike formats and orientation codes, have to match in case as
  // well.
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
    // Goes on after a failure, so one run reports the whole set of rows that misbehave.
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
  // The byte E9 opens a three-byte sequence in UTF-8, but a slash-free end of the path follows it,
  // so the text is invalid. The hex escape ends at the quote, which is not a hex digit. Single
  // quotes keep the shell from changing the paths, provided that the paths hold no single quote
  // themselves.
  const std::string command = "'" + quenra_test::BuiltProgram("quenra-params") + "' '" + out +
                              "' --suffix s1 --atlas /atlas --output '/data/caf\xE9' --image t1.mha 2> '" +
                              work.File("err.txt") + "'";
  // system() returns a wait status and not the exit code, so it has to be unpacked with the two
  // macros below, WIFEXITED first.
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  const std::string err = quenra_test::ReadWholeFile(work.File("err.txt"));
  EXPECT_NE(err.find("The value of OUTPUT-DIRECTORY is not valid UTF-8 text"), std::string::npos) << err;
  // The error text is the one file left, so neither job.xml nor a partly written or temporary file
  // may remain beside it.
  EXPECT_EQ(quenra_test::DirectoryEntries(work.Path()), (std::set<std::string>{ "err.txt" }));
}

// quenra-params stores absolute paths, so that the file means the same
// files from whatever folder quenra-run is started in, and refuses images
// and atlas folders that are not there.
TEST(ParamsCommandLine, ProgramWritesAbsolutePathsOfFilesThatExist)
{
  quenra_test::TemporaryDirectory work;
  // Sets up one folder per outcome: "atlas" has a template but no names, "named-atlas" has both,
  // and "empty-atlas" has neither. The folder my-atlas and the image t2.mha are deliberately not
  // created, for the rows that expect a refusal.
  ASSERT_EQ(::mkdir(work.File("atlas").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(work.File("empty-atlas").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(work.File("named-atlas").c_str(), 0755), 0);
  std::ofstream(work.File("named-atlas/atlas.txt")) << "1 WM\n2 GM\n3 CSF\n4 background\n";
  std::ofstream(work.File("atlas/template.mha")) << "x";
  std::ofstream(work.File("t1.mha")) << "x";
  std::ofstream(work.File("named-atlas/template.mha")) << "x";
  struct Case
  {
    const char * atlas;
    const char * arguments; // after --atlas
    int          status;
    // An empty message is a demand of its own: stderr then has to be empty too.
    const char * message;
    const char * element = ""; // written as well
  };
  const Case cases[] = {
    { "atlas", "--output out --image t1.mha", 0, "" },
    // The preset's note, and the CSF tissue named in the written file.
    { "atlas", "--output out --image t1.mha --preset real-scan", 0,
      "quenra-params: note: the real-scan preset leaves the shared covariance out: the atlas has no atlas.txt",
      "<TISSUE-GAUSSIANS>2</TISSUE-GAUSSIANS>" },
    { "named-atlas", "--output out --image t1.mha --preset real-scan", 0, "",
      "<SHARED-COVARIANCE>3</SHARED-COVARIANCE>" },
    { "atlas", "--output out --image t2.mha", 1, "--image t2.mha: " },
    { "my-atlas", "--output out --image t1.mha", 1, "the atlas folder does not exist" },
    { "empty-atlas", "--output out --image t1.mha", 1, "has no template.mha" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(std::string(c.atlas) + " " + c.arguments);
    // A job.xml from the row before would make a refused run look as if it had written one. In the
    // first row there is nothing to remove, and the failure is ignored.
    std::remove(work.File("job.xml").c_str());
    // The cd happens in the child shell, so the test's own working directory stays as it is. The
    // row's arguments are left unquoted for the shell to split, and their relative names are
    // looked up in the temporary directory.
    const std::string command = "cd '" + work.Path() + "' && '" + quenra_test::BuiltProgram("quenra-params") +
                                "' job.xml --suffix s1 --atlas " + c.atlas + " " + c.arguments + " 2> err.txt";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    const std::string err = quenra_test::ReadWholeFile(work.File("err.txt"));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Pairs with the search above, which an empty message would pass whatever stderr holds.
    EXPECT_EQ(err.empty(), c.message[0] == '\0') << err;
    const std::string written = quenra_test::ReadWholeFile(work.File("job.xml"));
    if (c.status != 0)
    {
      EXPECT_TRUE(written.empty()) << written;
      continue;
    }
    // The element has to be present exactly when the row names it: the preset writes it for
    // named-atlas and has to leave it out for the atlas without names.
    EXPECT_EQ(written.find("<SHARED-COVARIANCE>") != std::string::npos,
              std::string(c.element).find("SHARED") != std::string::npos)
      << written;
    // Compares text, so the program has to spell the absolute paths just as work.File does:
    // "--output out" must become the temporary directory's path followed by out. That folder is
    // not created beforehand and need not exist. A row without an element adds an empty string,
    // which is found in any text.
    for (const std::string & element : { "<ATLAS-DIRECTORY>" + work.File(c.atlas) + "</ATLAS-DIRECTORY>",
                                          "<OUTPUT-DIRECTORY>" + work.File("out") + "</OUTPUT-DIRECTORY>",
                                          "<FILE>" + work.File("t1.mha") + "</FILE>", std::string(c.element) })
    {
      EXPECT_NE(written.find(element), std::string::npos) << element << "\n" << written;
    }
  }
}

} // namespace
