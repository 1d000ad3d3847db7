/*
 * Checks the log and the exception macro by comparing four things: the log file's text, what
 * reached stdout and stderr, and the message of the exception caught. The log is one object shared
 * by the whole process, so each test points it at a file in its own temporary directory through
 * LogFile, whose destructor closes the file and turns echo back on. The last two tests pass lists
 * of tasks to Log::RunInOrder and use atomics to force an awkward timing. They then require the
 * log to read as if the tasks had run one after the other up to the first failure.
 */
#include "Log.h"
#include "muException.h"

#include "TestFiles.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using quenra_test::TemporaryDirectory;

// Points the log at a file for the length of a test, then closes it.
class LogFile
{
public:
  explicit LogFile(const std::string & name)
  {
    // Echo is a setting of the shared log, so it is set here rather than assumed: an earlier test
    // may have switched it off.
    Log::GetInstance()->SetEchoFlag(true);
    Log::GetInstance()->SetOutputFileName(name.c_str());
  }
  ~LogFile()
  {
    Log::GetInstance()->CloseFile();
    Log::GetInstance()->SetEchoFlag(true);
  }
};

// Waits up to ten seconds for the condition; true when it came.
bool
WaitFor(const std::function<bool()> & condition)
{
  // The steady clock is used because a change of the system time can neither shorten nor stretch
  // the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition())
  {
    // The deadline is looked at only after the condition has failed, so a condition that comes
    // true during the last sleep still counts as met.
    if (std::chrono::steady_clock::now() > end)
    {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Log listener that appends each text to the vector passed as data. It copies the text, so the
// pointer need not outlive the call, and it takes no lock, so calls must not overlap.
void
KeepText(const char * text, void * data)
{
  static_cast<std::vector<std::string> *>(data)->push_back(text);
}

} // namespace

TEST(Log, WritesTextUnchangedToFileAndTerminal)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("run.log");
  // Declared after dir and therefore destroyed before it: the log has closed the file by the time
  // the directory object goes. The other tests keep the same order.
  LogFile            log(name);

  testing::internal::CaptureStdout();
  Log::GetInstance()->WriteString("Registration took ");
  Log::GetInstance()->WriteString(std::string("0 hours\n"));
  // A null pointer is reported on the terminal only. The notice appears in the expected stdout but
  // not in the expected file text.
  Log::GetInstance()->WriteString(static_cast<const char *>(nullptr));
  // From here on text goes to the file alone, which is why "quiet" is missing from the captured
  // stdout.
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
    // The inner scope closes this stream, so the old contents are on disk before the log opens the
    // same name.
    std::ofstream old(second.c_str());
    old << "stale contents that must go\n";
  }
  LogFile log(first);
  Log::GetInstance()->SetEchoFlag(false);
  Log::GetInstance()->WriteString("one\n");
  Log::GetInstance()->SetOutputFileName(second.c_str());
  Log::GetInstance()->WriteString("two\n");
  // second.log is still open in the log when it is read, so the check on it passes only if written
  // text reaches the file without waiting for a close.
  EXPECT_EQ(quenra_test::ReadWholeFile(first), "one\n");
  EXPECT_EQ(quenra_test::ReadWholeFile(second), "two\n");
}

TEST(Log, FailedOpenRaisesAndLeavesTerminalOnly)
{
  TemporaryDirectory dir;
  const std::string  good = dir.File("good.log");
  // The directory "missing" is not created, so opening a file inside it fails.
  const std::string  bad = dir.File("missing/run.log");
  LogFile            log(good);
  Log::GetInstance()->SetEchoFlag(false);

  struct Case
  {
    const char * name;
    // What the message shows after "Failed to open ": the name itself, or nothing for a null name.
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
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(message.rfind("mu::Exception, in ", 0), 0U) << message;
    // Must stop the test when the message is too short: the unsigned subtraction below would wrap
    // round and substr would throw.
    ASSERT_GE(message.size(), detail.size());
    EXPECT_EQ(message.substr(message.size() - detail.size()), detail);
    // stderr gets the detail between two newlines, without the "mu::Exception, in" header that the
    // message carries.
    EXPECT_EQ(err, "\n" + detail + "\n");
  }

  // The earlier file was closed before the attempt and gets nothing more.
  Log::GetInstance()->WriteString("after\n");
  // With echo off and no file open, "after" went nowhere. Echo then comes back on to show that the
  // terminal still works after the failed opens.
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
  // Assigned on the same source line as the raise, so that __LINE__ has the same value here and
  // inside the macro. Formatting is switched off there to keep the two statements together.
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
  // The parts are split between the outputs: stderr gets only the text, the log file and its echo
  // get only the header without a newline, and the exception's message joins both with a newline.
  EXPECT_EQ(quenra_test::ReadWholeFile(name), header.str());
  EXPECT_EQ(out, header.str());
  EXPECT_EQ(message, header.str() + "\nbad value 42");
}

// Tasks run side by side write the log of a run one after the other. Every
// later task is done before the first one writes, the worst order for the
// log; the first failing task in list order decides the exception.
TEST(Log, TasksSideBySideLogInListOrder)
{
  struct Case
  {
    const char *      name;
    std::vector<bool> fails; // per task
  };
  const Case cases[] = {
    { "all succeed", { false, false, false, false } },
    { "the first fails", { true, false, false } },
    { "the second and the third fail", { false, true, true } },
    { "the last fails", { false, false, true } },
    { "a single task fails", { true } },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    const std::string  name = dir.File("run.log");
    LogFile            log(name);
    Log::GetInstance()->SetEchoFlag(false);
    std::vector<std::string> heard;
    Log::GetInstance()->SetListener(&KeepText, &heard);

    const std::size_t        count = c.fails.size();
    // Counts the later tasks that have written all their texts, which is what the first task waits
    // for. The counter below it, ended, counts tasks that have finished in whatever way.
    std::atomic<std::size_t> laterDone(0);
    std::atomic<std::size_t> ended(0);
    // The second text has no newline, so one line of the log is built from two writes. Texts of
    // another task slipping in between would show in the comparison.
    auto                     lines = [](std::size_t k) {
      return std::vector<std::string>{ "task " + std::to_string(k) + " begins\n", "task " + std::to_string(k) + ", ",
                                       "continued\n" };
    };
    std::vector<std::function<void()>> tasks;
    for (std::size_t k = 0; k < count; ++k)
    {
      // k is captured by value because the loop changes it. The rest is captured by reference,
      // which requires every task to have ended before this round's locals go; the check on ended
      // covers that.
      tasks.push_back([&, k] {
        // Counting in a destructor includes the tasks that leave by an exception.
        struct End
        {
          std::atomic<std::size_t> & ended;
          ~End() { ++ended; }
        } end{ ended };
        if (k == 0)
        {
          // For a single task count - 1 is 0 and the wait ends at once. Otherwise the tasks must
          // really overlap: run strictly in turn, the first would wait out the full ten seconds.
          WaitFor([&] { return laterDone == count - 1; });
        }
        for (const std::string & text : lines(k))
        {
          Log::GetInstance()->WriteString(text);
        }
        // Counted before the possible raise below, so a later task that fails still releases the
        // first one.
        if (k > 0)
        {
          ++laterDone;
        }
        if (c.fails[k])
        {
          muExceptionMacro("task " << k << " failed");
        }
      });
    }

    std::string message;
    // The raise also writes to stderr; capturing it keeps expected failures out of the test
    // output, and the text is dropped.
    testing::internal::CaptureStderr();
    try
    {
      Log::RunInOrder(tasks);
    }
    catch (const std::exception & e)
    {
      message = e.what();
    }
    testing::internal::GetCapturedStderr();
    // heard is local to this round, so the shared log must let go of its address before the round
    // ends.
    Log::GetInstance()->SetListener(nullptr, nullptr);
    EXPECT_EQ(ended, count) << "a task outlived the call";

    // What a run one task after the other logs, text by text.
    std::vector<std::string> expected;
    std::string              expectedMessage;
    // The loop ends after the first failing task. For { false, true, true } it collects three
    // texts each from tasks 0 and 1 plus one header, seven in all, and expects "task 1 failed";
    // task 2 leaves no trace.
    for (std::size_t k = 0; k < count && expectedMessage.empty(); ++k)
    {
      for (const std::string & text : lines(k))
      {
        expected.push_back(text);
      }
      if (c.fails[k])
      {
        expectedMessage = "task " + std::to_string(k) + " failed";
        // The exception's header, which the raise writes to the log.
        expected.push_back(message.substr(0, message.find('\n')));
      }
    }
    std::string expectedText;
    for (const std::string & text : expected)
    {
      expectedText += text;
    }
    // Compares text by text, so the listener must get each write as a separate call; the file
    // check then compares the joined text.
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(quenra_test::ReadWholeFile(name), expectedText);
    if (expectedMessage.empty())
    {
      EXPECT_EQ(message, "");
    }
    else
    {
      ASSERT_GE(message.size(), expectedMessage.size()) << message;
      EXPECT_EQ(message.substr(message.size() - expectedMessage.size()), expectedMessage);
      EXPECT_EQ(message.rfind("mu::Exception, in ", 0), 0U) << message;
    }
  }
}

// A task beside an earlier one that failed learns that its work is not
// wanted, and nothing it writes reaches the log.
TEST(Log, TasksAfterAFailureAreToldToStop)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("run.log");
  LogFile            log(name);
  Log::GetInstance()->SetEchoFlag(false);

  EXPECT_FALSE(Log::IsThreadWorkDiscarded());
  std::atomic<bool> started(false);
  // Starts as true, and told as false, so that the expectations fail if the second task never
  // runs.
  std::atomic<bool> toldBeforeFailure(true);
  std::atomic<bool> told(false);
  std::string       message;
  try
  {
    Log::RunInOrder({ [&] {
                       // Holds the failure back until the second task has written its first text,
                       // so that the failure comes while that task is running.
                       WaitFor([&] { return started.load(); });
                       Log::GetInstance()->WriteString("first\n");
                       throw std::runtime_error("first failed");
                     },
                      [&] {
                        toldBeforeFailure = Log::IsThreadWorkDiscarded();
                        Log::GetInstance()->WriteString("second before\n");
                        started = true;
                        // Polls until the first task's failure becomes visible in this thread;
                        // told stays false if that takes more than ten seconds.
                        told = WaitFor([] { return Log::IsThreadWorkDiscarded(); });
                        Log::GetInstance()->WriteString("second after\n");
                      } });
  }
  catch (const std::exception & e)
  {
    message = e.what();
  }
  EXPECT_EQ(message, "first failed");
  EXPECT_FALSE(toldBeforeFailure);
  EXPECT_TRUE(told);
  EXPECT_FALSE(Log::IsThreadWorkDiscarded());
  // Both texts of the second task are missing, including the one it wrote before the first task
  // had failed.
  EXPECT_EQ(quenra_test::ReadWholeFile(name), "first\n");
}
