// An interrupted run never leaves a partly written output under its final
// name: quenra-run is stopped while it writes each output file, and killed
// with SIGKILL at several of those moments.

#include "TinyDemo.h"

#include "WholeFile.h"

#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace quenra_test;

const char * const LogName = "tiny.log";

// The log grows while the run goes on, under a temporary name until the
// first result is written.
bool
IsLogName(const std::string & name)
{
  return name == LogName || name == std::string(LogName) + ".partial";
}

bool
IsOutputEvent(const std::string & name)
{
  return !IsLogName(name);
}

// Contents of every output file present under its final name (the log,
// which grows while the run goes on, excepted).
std::map<std::string, std::string>
FinalFiles(const std::string & directory, unsigned int * partials = nullptr)
{
  std::map<std::string, std::string> files;
  for (const std::string & name : DirectoryEntries(directory))
  {
    if (IsPartialFileName(name))
    {
      if (partials != nullptr)
      {
        ++*partials;
      }
    }
    else if (!IsLogName(name))
    {
      files[name] = ReadWholeFile(directory + "/" + name);
    }
  }
  return files;
}

class WholeFilesTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    s_Demo = new TinyDemo(5);
    s_Output = s_Demo->File("out");
    s_Parameters = s_Demo->WriteParameters("params.xml", s_Output, false);
  }
  static void
  TearDownTestSuite()
  {
    delete s_Demo;
    s_Demo = nullptr;
  }

  // A fresh output directory at the path that the parameter file names.
  static void
  FreshOutput()
  {
    const std::string command = "rm -rf '" + s_Output + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(::mkdir(s_Output.c_str(), 0755), 0);
  }

  static ChildResult
  Run(const std::function<ChildAction(const std::vector<std::string> &)> & atStop)
  {
    return RunChildWatching(BuiltProgram("quenra-run"), { s_Parameters },
                            { { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "2" } }, s_Demo->File("run"), s_Output,
                            IsOutputEvent, atStop);
  }

  static TinyDemo *                         s_Demo;
  static std::string                        s_Output;
  static std::string                        s_Parameters;
  static std::map<std::string, std::string> s_Complete; // outputs of a whole run
};

TinyDemo *                         WholeFilesTest::s_Demo = nullptr;
std::string                        WholeFilesTest::s_Output;
std::string                        WholeFilesTest::s_Parameters;
std::map<std::string, std::string> WholeFilesTest::s_Complete;

// Stopped at every write, the run shows each output either absent or with
// its final content.
TEST_F(WholeFilesTest, EveryFileSeenUnderItsFinalNameIsComplete)
{
  ASSERT_FALSE(s_Parameters.empty());
  FreshOutput();
  std::map<std::string, std::vector<std::string>> seen;
  unsigned int                                    stops = 0, partials = 0;
  const ChildResult result = Run([&](const std::vector<std::string> &) {
    ++stops;
    for (const auto & file : FinalFiles(s_Output, &partials))
    {
      seen[file.first].push_back(file.second);
    }
    return ChildAction::Continue;
  });
  ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;

  unsigned int leftovers = 0;
  s_Complete = FinalFiles(s_Output, &leftovers);
  EXPECT_EQ(leftovers, 0u) << "temporary files remain after a complete run";
  // The stops did fall inside writes.
  EXPECT_GT(partials, 0u);
  for (const auto & entry : seen)
  {
    ASSERT_EQ(s_Complete.count(entry.first), 1u) << entry.first;
    for (const std::string & content : entry.second)
    {
      ASSERT_TRUE(content == s_Complete[entry.first]) << entry.first << " was seen incomplete";
    }
  }
  for (const auto & file : s_Complete)
  {
    if (EndsWith(file.first, ".mha"))
    {
      auto reader = itk::ImageFileReader<itk::Image<float, 3>>::New();
      reader->SetFileName(s_Output + "/" + file.first);
      EXPECT_NO_THROW(reader->Update()) << file.first;
    }
  }
  EXPECT_EQ(s_Complete.count("subject_t1_labels_tiny.mha"), 1u);
  EXPECT_EQ(s_Complete.count("subject_t1_to_subject_t2_tiny.affine"), 1u);
}

// Killed as it starts writing the parameter copy, a transform, a
// registered image and the labels, the run leaves complete files and
// temporaries that no final name matches; the next run removes those.
TEST_F(WholeFilesTest, KilledRunLeavesOnlyCompleteFilesUnderFinalNames)
{
  if (s_Complete.empty())
  {
    FreshOutput();
    const ChildResult result = Run([](const std::vector<std::string> &) { return ChildAction::Continue; });
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
    s_Complete = FinalFiles(s_Output);
  }
  for (const char * part : { ".xml", "_to_subject_t2", "_registered", "_labels" })
  {
    SCOPED_TRACE(part);
    FreshOutput();
    bool              killed = false;
    const ChildResult result = Run([&](const std::vector<std::string> & names) {
      for (const std::string & name : names)
      {
        killed = killed || name.find(part) != std::string::npos;
      }
      return killed ? ChildAction::Kill : ChildAction::Continue;
    });
    ASSERT_TRUE(killed);
    EXPECT_EQ(result.signal, SIGKILL);
    for (const auto & file : FinalFiles(s_Output))
    {
      ASSERT_EQ(s_Complete.count(file.first), 1u) << file.first;
      EXPECT_TRUE(file.second == s_Complete[file.first]) << file.first << " is incomplete";
    }
  }

  // A run over the last interrupted one completes, reusing its transforms,
  // and clears the temporaries left behind.
  unsigned int leftovers = 0;
  FinalFiles(s_Output, &leftovers);
  if (leftovers == 0)
  {
    // On a busy machine the kill can land after the last rename: leave a
    // temporary of a process that has ended by hand.
    const pid_t ended = ::fork();
    if (ended == 0)
    {
      ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    std::ofstream(s_Output + "/.subject_t1_labels_tiny.partial-" + PartialFileHost() + "-" + std::to_string(ended) +
                  ".mha")
      << "cut";
    FinalFiles(s_Output, &leftovers);
  }
  ASSERT_GT(leftovers, 0u);
  const ChildResult rerun = Run([](const std::vector<std::string> &) { return ChildAction::Continue; });
  ASSERT_TRUE(rerun.exited && rerun.exitCode == 0) << rerun.err;
  leftovers = 0;
  const std::map<std::string, std::string> files = FinalFiles(s_Output, &leftovers);
  EXPECT_EQ(leftovers, 0u);
  EXPECT_TRUE(files == s_Complete);
}

} // namespace
