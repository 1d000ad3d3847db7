/*
 * Runs the built command-line programs through the shell and judges them by what a user sees: exit
 * status, console text and the files left behind. RunProgram redirects both streams into the
 * test's working directory and returns them with the status as an Outcome. The fixture stops a
 * test early when quenra-run has not been built, and supplies a valid parameter record that the
 * failure cases then vary and write to disk. The remaining tests cover the help and version texts
 * and one complete run on a generated demo, whose log is compared with the console output.
 */
#include "../../tools/PhantomFiles.h"

#include "EMSParameters.h"
#include "EMSParametersXMLFile.h"
#include "PathUtilities.h"
#include "QuenraVersion.h"
#include "TestFiles.h"
#include "TestImages.h"

#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace
{

const std::string Program = std::string(QUENRA_BINARY_DIR) + "/tools/quenra-run";

struct Outcome
{
  // Stays -1 unless the command ended normally; no test expects that value, so an abnormal end
  // cannot pass for a result.
  int         status = -1;
  std::string out;
  std::string err;
};

// Runs quenra-run with the given arguments (quoted) and collects its exit
// status and both console streams.
Outcome
RunProgram(const std::vector<std::string> & arguments, const quenra_test::TemporaryDirectory & work)
{
  // Single quotes keep the shell from splitting or expanding paths with spaces or special
  // characters. The arguments themselves must therefore contain no single quote.
  std::string command = "'" + Program + "'";
  for (const std::string & argument : arguments)
  {
    command += " '" + argument + "'";
  }
  // Each run overwrites the two capture files, so they hold the latest run's text and must be read
  // before the next call.
  command += " > '" + work.File("stdout.txt") + "' 2> '" + work.File("stderr.txt") + "'";
  const int raw = std::system(command.c_str());
  Outcome   outcome;
  // std::system returns a wait status, not the exit code: a plain exit with 2 has to be unpacked
  // by WEXITSTATUS, which is meaningful only after WIFEXITED.
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  outcome.out = quenra_test::ReadWholeFile(work.File("stdout.txt"));
  outcome.err = quenra_test::ReadWholeFile(work.File("stderr.txt"));
  return outcome;
}

class QuenraRun : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    struct stat info;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing binary is
    // reported once with its remedy instead of as a row of wrong exit codes.
    ASSERT_EQ(::stat(Program.c_str(), &info), 0) << Program << " is missing: build the quenra-run target";
  }

  // A record that passes the checks; its files do not exist.
  EMSParameters::Pointer
  Record() const
  {
    auto record = EMSParameters::New();
    // The suffix becomes the base name of the run's log, which is why the failure test looks for
    // cli.log.partial.
    record->SetSuffix("cli");
    record->SetAtlasDirectory(m_Work.File("atlas"));
    record->SetOutputDirectory(m_Work.File("out"));
    record->SetOutputFormat("Meta");
    record->AddImage(m_Work.File("no-such-image.mha"), "RAI");
    return record;
  }

  // Returns the path even when writing fails; the expectation marks the test as failed but lets it
  // go on.
  std::string
  Write(const std::string & name, EMSParameters * record) const
  {
    const std::string file = m_Work.File(name);
    EXPECT_TRUE(WriteParameterFile(file.c_str(), record));
    return file;
  }

  quenra_test::TemporaryDirectory m_Work;
};

// Prepares one input per kind of failure, runs them from a table, then looks closer at the message
// and the leftovers of the unreadable image.
TEST_F(QuenraRun, ExitStatusAndMessageOfEveryFailure)
{
  // The text breaks off inside a closing tag, so the file opens but cannot be parsed. The
  // temporary stream closes at the end of the statement, so the content is on disk before the
  // program starts.
  std::ofstream(m_Work.File("malformed.xml")) << "<?xml version=\"1.0\"?>\n<SEGMENTATION-PARAMETERS>\n<SUFFIX>cli</SUF";
  // A regular file where a directory is needed: creating a-file/out below it fails with "Not a
  // directory", whatever the user's permissions.
  std::ofstream(m_Work.File("a-file")) << "not a directory\n";

  // A template and one prior, so that the run gets as far as the images.
  ASSERT_TRUE(MakeDirectory(m_Work.File("atlas").c_str()));
  for (const char * name : { "template.mha", "1.mha" })
  {
    auto writer = itk::ImageFileWriter<quenra_test::FloatImage>::New();
    writer->SetInput(quenra_test::MakeImage<quenra_test::FloatImage>(
      12, 12, 12, [](const quenra_test::FloatImage::IndexType & i) { return 1.0 + i[0] + 2 * i[1] + 3 * i[2]; }));
    writer->SetFileName(m_Work.File("atlas/") + name);
    writer->Update();
  }
  // The record itself is valid; what cannot be read is the image it names.
  const std::string unreadableFile = this->Write("unreadable.xml", this->Record());
  // The writer refuses an invalid record, so the invalid file is the valid
  // one with an unknown output format.
  std::string text = quenra_test::ReadWholeFile(unreadableFile);
  const std::string format = "<OUTPUT-FORMAT>Meta</OUTPUT-FORMAT>";
  // Has to stop the test, because replace would throw on a position of npos.
  ASSERT_NE(text.find(format), std::string::npos) << text;
  text.replace(text.find(format), format.size(), "<OUTPUT-FORMAT>png</OUTPUT-FORMAT>");
  const std::string invalidFile = m_Work.File("invalid.xml");
  std::ofstream(invalidFile) << text;
  EMSParameters::Pointer blocked = this->Record();
  blocked->SetOutputDirectory(m_Work.File("a-file/out"));
  const std::string blockedFile = this->Write("blocked.xml", blocked);
  // Record already holds one image, so the two added here are images 2 and 3 in the expected
  // message. They lie in different directories but share the base name "scan".
  EMSParameters::Pointer colliding = this->Record();
  colliding->AddImage(m_Work.File("a/scan.mha"), "RAI");
  colliding->AddImage(m_Work.File("b/scan.mha"), "RAI");
  const std::string collidingFile = this->Write("colliding.xml", colliding);

  // The option cases pass the invalid parameter file on purpose of telling the stages apart:
  // loading it would end with status 1, so status 2 shows that the command line is judged first.
  const struct
  {
    const char *             what;
    std::vector<std::string> arguments;
    int                      status;
    std::string              message; // on standard error
  } cases[] = {
    { "no argument", {}, 2, "Usage: quenra-run PARAMETER_FILE" },
    { "unknown option", { invalidFile, "--fast" }, 2, "quenra-run: unknown option --fast" },
    { "two parameter files", { invalidFile, invalidFile }, 2, "more than one parameter file" },
    { "no thread count", { invalidFile, "--threads" }, 2, "quenra-run: --threads needs a whole number from 1 to " },
    { "zero threads", { invalidFile, "--threads", "0" }, 2, "quenra-run: --threads needs a whole number" },
    { "thread count not a number", { invalidFile, "--threads", "2x" }, 2, "quenra-run: --threads needs a whole number" },
    { "too many threads", { invalidFile, "--threads", "100000" }, 2, "quenra-run: --threads needs a whole number" },
    { "missing file", { m_Work.File("absent.xml") }, 1, "quenra-run: Load failed: " + m_Work.File("absent.xml") },
    { "malformed file", { m_Work.File("malformed.xml") }, 1, "quenra-run: Load failed: " + m_Work.File("malformed.xml") },
    { "invalid record", { invalidFile }, 1, "quenra-run: Invalid segmentation parameter values in " + invalidFile },
    { "unreadable image", { unreadableFile }, 1,
      "quenra-run: Input image 1, " + m_Work.File("no-such-image.mha") + ": no such file" },
    { "output directory", { blockedFile }, 1,
      "Cannot create the output directory " + m_Work.File("a-file/out/") + ": Not a directory" },
    { "colliding inputs", { collidingFile }, 1,
      "image 2 " + m_Work.File("a/scan.mha") + " and image 3 " + m_Work.File("b/scan.mha") + " (both \"scan\")" },
  };
  for (const auto & c : cases)
  {
    SCOPED_TRACE(c.what);
    const Outcome outcome = RunProgram(c.arguments, m_Work);
    EXPECT_EQ(outcome.status, c.status);
    // Looks for the message anywhere in the error text, so these cases do not pin down what
    // surrounds it.
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }

  // The message is a sentence first: no source location or object
  // address reaches the terminal. The run wrote no result, so its log
  // stays beside the run's names.
  const Outcome unreadable = RunProgram({ unreadableFile }, m_Work);
  // Position 0 means that nothing is printed ahead of the program's own message.
  EXPECT_EQ(unreadable.err.find("quenra-run: Input image 1, "), 0u) << unreadable.err;
  for (const char * detail : { ".cxx", ".h:", "0x", "itk::ERROR", "mu::Exception" })
  {
    EXPECT_EQ(unreadable.err.find(detail), std::string::npos) << detail << " in " << unreadable.err;
    EXPECT_EQ(unreadable.out.find(detail), std::string::npos) << detail << " in " << unreadable.out;
  }
  // Several cases in the table used the same output directory, so a result file left by any of
  // them would appear in this listing as well.
  EXPECT_EQ(quenra_test::DirectoryEntries(m_Work.File("out")), (std::set<std::string>{ "cli.log.partial" }));
}

TEST_F(QuenraRun, HelpGoesToStandardOutput)
{
  const Outcome outcome = RunProgram({ "--help" }, m_Work);
  EXPECT_EQ(outcome.status, 0);
  // Help that was asked for goes to standard output with status 0, whereas the same usage line
  // after a missing argument goes to standard error with status 2.
  EXPECT_EQ(outcome.out.find("Usage: quenra-run PARAMETER_FILE"), 0u) << outcome.out;
  EXPECT_NE(outcome.out.find("--minimal"), std::string::npos);
  EXPECT_EQ(outcome.err, "");
}

// Every program names itself and the release, and does nothing else.
TEST_F(QuenraRun, EveryProgramPrintsTheVersion)
{
  for (const char * program : { "quenra-run", "quenra-atlas", "quenra-compare", "quenra-params", "quenra-phantom",
                                "quenra-report" })
  {
    SCOPED_TRACE(program);
    // Both streams end up in one file, so a stray warning would break the exact comparison below
    // just as a wrong version would.
    const std::string command = std::string("'") + QUENRA_BINARY_DIR + "/tools/" + program + "' --version > '" +
                                m_Work.File("version.txt") + "' 2>&1";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    EXPECT_EQ(quenra_test::ReadWholeFile(m_Work.File("version.txt")),
              std::string(program) + " (QUENRA) " QUENRA_VERSION_STRING "\n");
  }
}

TEST_F(QuenraRun, MinimalRunSegmentsTheDemoAndWritesOnlyTheLabelOutputs)
{
  const phantom::PhantomSettings settings = phantom::SettingsForSize("tiny");
  // Takes the progress text of the generator, keeping it out of the test's own output; it is not
  // read.
  std::ostringstream             quiet;
  const phantom::PhantomFiles    files =
    phantom::WritePhantomFiles(m_Work.File("demo"), phantom::GeneratePhantom(5, settings), settings, quiet);

  const Outcome outcome = RunProgram({ files.parametersT1, "--minimal" }, m_Work);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // A first run prints nothing that reads as an error; the log is echoed
  // on standard output but for its note that no earlier transform was found.
  EXPECT_EQ(outcome.err, "");
  std::istringstream log(quenra_test::ReadWholeFile(files.runDirectory + "/demo_t1.log"));
  std::string        line, echoed;
  unsigned int       notes = 0;
  while (std::getline(log, line))
  {
    // Finding the text at position 0 is a test for a line's beginning. Such lines are counted and
    // left out of the expected echo.
    if (line.rfind("Failed opening ", 0) == 0)
    {
      ++notes;
      continue;
    }
    echoed += line + "\n";
  }
  // Exactly one note is allowed: the run makes one registration, T1 to the template, and finds no
  // transform file for it.
  EXPECT_EQ(notes, 1u);
  // Compares the whole stream, so an additional, missing or reordered line fails, as would the
  // note itself if it were echoed.
  EXPECT_EQ(outcome.out, echoed);
  // The log and the parameter copy name the release that made them.
  EXPECT_NE(echoed.find("\nQUENRA version: " QUENRA_VERSION_STRING "\n"), std::string::npos) << echoed;
  EXPECT_NE(quenra_test::ReadWholeFile(files.runDirectory + "/demo_t1.xml").find("<!-- Written by QUENRA " QUENRA_VERSION_STRING " -->"),
            std::string::npos);
  // The complete listing is what proves --minimal: the label image, the transform, the log and the
  // parameter copy, with no further image and no .partial log after a successful run.
  EXPECT_EQ(quenra_test::DirectoryEntries(files.runDirectory),
            (std::set<std::string>{ "demo_t1.log", "demo_t1.xml", "subject_t1_labels_demo_t1.mha",
                                    "subject_t1_to_template_demo_t1.affine" }));
}

} // namespace
