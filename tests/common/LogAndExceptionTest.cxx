#include "Log.h"
#include "muException.h"

#include "TestFiles.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{

using quenra_test::TemporaryDirectory;

// Points the log at a file for the length of a test, then closes it.
class LogFile
{
public:
  explicit LogFile(const std::string & name)
  {
    Log::GetInstance()->SetEchoFlag(true);
    Log::GetInstance()->SetOutputFileName(name.c_str());
  }
  ~LogFile()
  {
    Log::GetInstance()->CloseFile();
    Log::GetInstance()->SetEchoFlag(true);
  }
};

} // namespace

TEST(Log, WritesTextUnchangedToFileAndTerminal)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("run.log");
  LogFile            log(name);

  testing::internal::CaptureStdout();
  Log::GetInstance()->WriteString("Registration took ");
  Log::GetInstance()->WriteString(std::string("0 hours\n"));
  Log::GetInstance()->WriteString(static_cast<const char *>(nullptr));
  Log::GetInstance()->SetEchoFlag(false);
  Log::GetInstance()->WriteString("quiet\n");
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "Registration took 0 hours\n[Log::WriteString] NULL argument\n");
  EXPECT_EQ(quenra_test::ReadWholeFile(name), "Registration took 0 hours\nquiet\n");
}

TEST(Log, NewFileReplacesOldOneAndClosesThePrevious)
{
  TemporaryDirectory dir;
  const std::string  first = dir.File("first.log");
  const std::string  second = dir.File("second.log");
  {
    std::ofstream old(second.c_str());
    old << "stale contents that must go\n";
  }
  LogFile log(first);
  Log::GetInstance()->SetEchoFlag(false);
  Log::GetInstance()->WriteString("one\n");
  Log::GetInstance()->SetOutputFileName(second.c_str());
  Log::GetInstance()->WriteString("two\n");
  EXPECT_EQ(quenra_test::ReadWholeFile(first), "one\n");
  EXPECT_EQ(quenra_test::ReadWholeFile(second), "two\n");
}

TEST(Log, FailedOpenRaisesAndLeavesTerminalOnly)
{
  TemporaryDirectory dir;
  const std::string  good = dir.File("good.log");
  const std::string  bad = dir.File("missing/run.log");
  LogFile            log(good);
  Log::GetInstance()->SetEchoFlag(false);

  struct Case
  {
    const char * name;
    std::string  shown;
  };
  const Case cases[] = { { bad.c_str(), bad }, { nullptr, "" } };
  for (const Case & c : cases)
  {
    std::string message;
    testing::internal::CaptureStderr();
    try
    {
      Log::GetInstance()->SetOutputFileName(c.name);
    }
    catch (const std::exception & e)
    {
      message = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string detail = "[Log::SetOutputFileName] Failed to open " + c.shown;
    EXPECT_EQ(message.rfind("mu::Exception, in ", 0), 0U) << message;
    ASSERT_GE(message.size(), detail.size());
    EXPECT_EQ(message.substr(message.size() - detail.size()), detail);
    EXPECT_EQ(err, "\n" + detail + "\n");
  }

  // The earlier file was closed before the attempt and gets nothing more.
  Log::GetInstance()->WriteString("after\n");
  EXPECT_EQ(quenra_test::ReadWholeFile(good), "");
  Log::GetInstance()->SetEchoFlag(true);
  testing::internal::CaptureStdout();
  Log::GetInstance()->WriteString("still echoed\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "still echoed\n");
}

TEST(MuException, RaisingWritesStderrThenLogThenThrows)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("run.log");
  LogFile            log(name);

  std::string message;
  int         line = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try
  {
    // clang-format off
    line = __LINE__; muExceptionMacro("bad value " << 42);
    // clang-format on
  }
  catch (const std::exception & e)
  {
    message = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();

  std::ostringstream header;
  header << "mu::Exception, in " << __FILE__ << " line " << line;
  EXPECT_EQ(err, "\nbad value 42\n");
  EXPECT_EQ(quenra_test::ReadWholeFile(name), header.str());
  EXPECT_EQ(out, header.str());
  EXPECT_EQ(message, header.str() + "\nbad value 42");
}
