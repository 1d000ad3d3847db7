// Runs that cannot finish say so and lose nothing: a full disk fails the
// run and leaves no unreadable file under a final name, an interrupted run
// says so in its log and leaves no temporaries, and a run that fails
// before writing results leaves an earlier run's log and parameter copy
// as they were.

#include "TinyDemo.h"

#include "WholeFile.h"

#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

namespace
{

using namespace quenra_test;

const std::vector<std::pair<std::string, std::string>> TwoThreads = { { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS",
                                                                         "2" } };

std::string
LastLine(const std::string & text)
{
  std::string::size_type end = text.size();
  while (end > 0 && text[end - 1] == '\n')
  {
    --end;
  }
  const std::string::size_type start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

bool
IsImageName(const std::string & name)
{
  return EndsWith(name, ".mha");
}

class FailedRunsTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    s_Demo = new TinyDemo(7);
  }
  static void
  TearDownTestSuite()
  {
    delete s_Demo;
    s_Demo = nullptr;
  }

  static ChildResult
  RunQuenra(const std::string & parameters, const std::string & capture)
  {
    return RunChild(BuiltProgram("quenra-run"), { parameters }, TwoThreads, s_Demo->File(capture));
  }

  static TinyDemo * s_Demo;
};

TinyDemo * FailedRunsTest::s_Demo = nullptr;

// A small file system stands in for a full disk. At every size below what
// the run needs, the run fails with status 1 and names the file and the
// cause; no temporary is left, and every image under its final name reads.
TEST_F(FailedRunsTest, FullDiskFailsTheRunNamingFileAndCause)
{
  // What a whole run writes, in bytes.
  const std::string roomy = s_Demo->File("roomy");
  const ChildResult whole = RunQuenra(s_Demo->WriteParameters("roomy.xml", roomy, false), "roomy");
  ASSERT_TRUE(whole.exited && whole.exitCode == 0) << whole.err;
  off_t needed = 0;
  for (const std::string & name : DirectoryEntries(roomy))
  {
    struct stat info;
    ASSERT_EQ(::stat((roomy + "/" + name).c_str(), &info), 0);
    needed += info.st_size;
  }

  const std::string small = s_Demo->File("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  const std::string parameters = s_Demo->WriteParameters("small.xml", small, false);
  for (const double share : { 0.05, 0.3, 0.6, 0.85 })
  {
    const long bytes = static_cast<long>(share * static_cast<double>(needed));
    SCOPED_TRACE(bytes);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) != 0)
    {
      GTEST_SKIP() << "mounting a small file system is not permitted here";
    }
    struct Unmount
    {
      const std::string & path;
      ~Unmount() { ::umount(path.c_str()); }
    } unmount{ small };

    const ChildResult result = RunQuenra(parameters, "small");
    EXPECT_TRUE(result.exited && result.exitCode == 1) << result.out << result.err;
    EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Cannot write " + small + "/"), std::string::npos) << result.err;
    for (const std::string & name : DirectoryEntries(small))
    {
      EXPECT_FALSE(IsPartialFileName(name)) << name << " left behind";
      if (IsImageName(name))
      {
        auto reader = itk::ImageFileReader<itk::Image<float, 3>>::New();
        reader->SetFileName(small + "/" + name);
        EXPECT_NO_THROW(reader->Update()) << name << " is left unreadable";
      }
    }
    const std::string log = ReadWholeFile(small + "/tiny.log") + ReadWholeFile(small + "/tiny.log.partial");
    EXPECT_EQ(log.find("All segmentation processes took"), std::string::npos);
  }
}

// SIGTERM or SIGINT while an output is written: the temporaries go, the
// log's last line says that the run was interrupted, the status is 128 +
// the signal.
TEST_F(FailedRunsTest, InterruptedRunSaysSoAndLeavesNoTemporaries)
{
  const std::string parameters = s_Demo->WriteParameters("stopped.xml", s_Demo->File("stopped"), false);
  const std::string output = s_Demo->File("stopped");
  struct Case
  {
    ChildAction action;
    int         status;
  };
  for (const Case & c : { Case{ ChildAction::Terminate, 143 }, Case{ ChildAction::Interrupt, 130 } })
  {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(std::system(("rm -rf '" + output + "'").c_str()), 0);
    ASSERT_EQ(::mkdir(output.c_str(), 0755), 0);
    bool              sent = false;
    const ChildResult result = RunChildWatching(
      BuiltProgram("quenra-run"), { parameters }, TwoThreads, s_Demo->File("stopped"), output,
      [](const std::string & name) { return IsPartialFileName(name) && name.find("_registered") != std::string::npos; },
      [&](const std::vector<std::string> &) {
        sent = true;
        return c.action;
      });
    ASSERT_TRUE(sent);
    EXPECT_TRUE(result.exited && result.exitCode == c.status) << result.err;
    for (const std::string & name : DirectoryEntries(output))
    {
      EXPECT_FALSE(IsPartialFileName(name)) << name << " left behind";
    }
    EXPECT_EQ(DirectoryEntries(output).count("subject_t1_labels_tiny.mha"), 0u);
    EXPECT_EQ(LastLine(ReadWholeFile(output + "/tiny.log")), "The run was interrupted");
  }
}

// A run that fails before it writes results keeps the earlier run's log
// and parameter copy: an atlas folder that is not there is refused before
// anything is made (no output folder either), and an atlas without its
// template fails with the error as the last line of a log beside the
// run's names.
TEST_F(FailedRunsTest, EarlyFailureKeepsTheEarlierRunsFiles)
{
  const std::string output = s_Demo->File("kept");
  const ChildResult good = RunQuenra(s_Demo->WriteParameters("kept.xml", output, false), "kept");
  ASSERT_TRUE(good.exited && good.exitCode == 0) << good.err;
  const std::string log = ReadWholeFile(output + "/tiny.log");
  const std::string copy = ReadWholeFile(output + "/tiny.xml");
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(::mkdir(s_Demo->File("empty-atlas").c_str(), 0755), 0);

  struct Case
  {
    const char * atlas;
    const char * output;
    const char * message;
    bool         logBeside;
  };
  const Case cases[] = {
    { "no-such-atlas", "kept", "does not exist", false },
    { "no-such-atlas", "never-made", "does not exist", false },
    { "empty-atlas", "kept", "has no template.mha", true },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(std::string(c.atlas) + " " + c.output);
    EMSParameters::Pointer record = ReadParameterFile(s_Demo->File("kept.xml").c_str());
    ASSERT_TRUE(record.IsNotNull());
    record->SetAtlasDirectory(s_Demo->File(c.atlas));
    record->SetOutputDirectory(s_Demo->File(c.output));
    ASSERT_TRUE(WriteParameterFile(s_Demo->File("broken.xml").c_str(), record));
    const ChildResult failed = RunQuenra(s_Demo->File("broken.xml"), "broken");
    EXPECT_TRUE(failed.exited && failed.exitCode == 1);
    EXPECT_NE(failed.err.find(c.message), std::string::npos) << failed.err;

    EXPECT_EQ(ReadWholeFile(output + "/tiny.log"), log);
    EXPECT_EQ(ReadWholeFile(output + "/tiny.xml"), copy);
    const std::string beside = ReadWholeFile(s_Demo->File(c.output) + "/tiny.log.partial");
    EXPECT_EQ(!beside.empty(), c.logBeside);
    if (c.logBeside)
    {
      const std::string last = LastLine(beside);
      EXPECT_EQ(last.rfind("The run failed: ", 0), 0u) << last;
      EXPECT_NE(last.find(c.message), std::string::npos) << last;
    }
  }
  struct stat info;
  EXPECT_NE(::stat(s_Demo->File("never-made").c_str(), &info), 0) << "a folder was made for a run that cannot start";
}

} // namespace
