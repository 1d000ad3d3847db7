/*
 * Runs the timer and the path helpers over tables of inputs and expected results. The timer tests
 * hand in the elapsed times instead of sleeping, so the expected values are exact. The name
 * functions are checked on plain strings, while MakeDirectory works in a real temporary directory,
 * with its messages captured from stderr.
 */
#include "PathUtilities.h"
#include "Timer.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

TEST(Timer, SplitsWallTimeAndKeepsFirstResult)
{
  struct Case
  {
    double wall;
    int    hours;
    int    minutes;
    int    seconds;
  };
  // The wall time in seconds is split into parts: 3725 = 1 * 3600 + 2 * 60 + 5 gives 1, 2 and 5.
  const Case cases[] = {
    { 3725.0, 1, 2, 5 },
    { 192.0, 0, 3, 12 },
    { 0.0, 0, 0, 0 },
    { 3600.0, 1, 0, 0 },
    { 86399.0, 23, 59, 59 },
  };
  for (const Case & c : cases)
  {
    Timer timer;
    timer.StopWithElapsed(c.wall, 1.5);
    EXPECT_EQ(timer.GetElapsedHours(), c.hours) << c.wall;
    EXPECT_EQ(timer.GetElapsedMinutes(), c.minutes) << c.wall;
    EXPECT_EQ(timer.GetElapsedSeconds(), c.seconds) << c.wall;
    EXPECT_EQ(timer.GetElapsedWallTime(), c.wall);
    EXPECT_EQ(timer.GetElapsedCPUTime(), 1.5);

    // A stopped timer ignores later stops.
    timer.Stop();
    timer.StopWithElapsed(10.0, 0.0);
    EXPECT_EQ(timer.GetElapsedHours(), c.hours) << c.wall;
    EXPECT_EQ(timer.GetElapsedSeconds(), c.seconds) << c.wall;
    EXPECT_EQ(timer.GetElapsedWallTime(), c.wall);
  }

  // Start runs the timer again with cleared results.
  Timer timer;
  timer.StopWithElapsed(3725.0, 0.0);
  timer.Start();
  EXPECT_EQ(timer.GetElapsedWallTime(), 0.0);
  // Accepted only because Start made the timer run again; otherwise the stop would be ignored as
  // above. 61 s gives 1 minute and 1 second.
  timer.StopWithElapsed(61.0, 0.0);
  EXPECT_EQ(timer.GetElapsedMinutes(), 1);
  EXPECT_EQ(timer.GetElapsedSeconds(), 1);
}

TEST(PathUtilities, BaseNameAndExtension)
{
  struct Case
  {
    const char * path;
    const char * base;
    const char * extension;
  };
  // The base name runs from the last slash to the first dot after it, while the extension follows
  // the last dot of the whole path. So "dir/case1.t1.mha" gives "case1" and "mha", and a dot in a
  // directory name counts too: "/a/b.c/scan" gives "c/scan".
  const Case cases[] = {
    { "dir/case1.t1.mha", "case1", "mha" },
    { "scan", "scan", "" },
    { "dir/.hidden", "", "hidden" },
    { "/a/b.c/scan", "scan", "c/scan" },
    { "/a/b.c/", "", "c/" },
    { "params.XML", "params", "XML" },
    { "name.", "name", "" },
    { "", "", "" },
    { "/x.hdr", "x", "hdr" },
  };
  for (const Case & c : cases)
  {
    EXPECT_EQ(GetFileBaseName(c.path), c.base) << c.path;
    EXPECT_EQ(GetFileExtension(c.path), c.extension) << c.path;
  }
}

TEST(PathUtilities, MakeDirectory)
{
  quenra_test::TemporaryDirectory dir;
  const std::string               made = dir.File("out");
  struct stat                     info;

  testing::internal::CaptureStderr();
  EXPECT_TRUE(MakeDirectory(made.c_str()));
  // A directory that already exists counts as success and prints nothing.
  EXPECT_TRUE(MakeDirectory(made.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));

  // Parents are not created; a plain file is not a directory.
  const std::string deep = dir.File("a/b");
  const std::string file = dir.File("file");
  // The unnamed stream closes at the end of the statement, so the file exists before MakeDirectory
  // is tried on its name.
  std::ofstream(file.c_str()) << "x";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(MakeDirectory(deep.c_str()));
  EXPECT_FALSE(MakeDirectory(file.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot create directory: " + deep + "\nCannot create directory: " + file + "\n");
}
