/*
 * Checks that output is written under a hidden temporary name beside its target and moves into
 * place only on commit. The temporary name carries the host and the process id, which lets a later
 * commit tell the leftover of an ended process from a file still being written. The tests work on
 * real files and fork child processes, once to get the id of an ended process and once to write
 * under a file size limit.
 */
#include "WholeFile.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include "Log.h"
#include "TestFiles.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>

namespace
{

// Returns the first line only, which is enough for the short texts written here. A file that
// cannot be opened gives an empty string.
std::string
Contents(const std::string & name)
{
  std::ifstream in(name);
  std::string   text;
  std::getline(in, text);
  return text;
}

TEST(WholeFileTest, TemporaryNamesKeepTheExtensionAndNameTheirMachineAndProcess)
{
  const std::string owner = PartialFileHost() + "-" + std::to_string(static_cast<long>(::getpid()));
  EXPECT_EQ(PartialFileName("/out/case1_labels_s.mha"), "/out/.case1_labels_s.partial-" + owner + ".mha");
  EXPECT_EQ(PartialFileName("s.xml"), ".s.partial-" + owner + ".xml");
  // The extension stays last, and .gipl.gz moves as one piece, while the first dot in a.b belongs
  // to the stem.
  EXPECT_EQ(PartialFileName("/out/a.b.gipl.gz"), "/out/.a.b.partial-" + owner + ".gipl.gz");
  EXPECT_EQ(PartialFileName("/out/noext"), "/out/.noext.partial-" + owner);
  // With only these characters the host part can hold no dot or slash that would split the file
  // name.
  EXPECT_EQ(PartialFileHost().find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
            std::string::npos);

  struct Case
  {
    const char * name;
    bool         partial;
  };
  const Case cases[] = {
    { ".case1_labels_s.partial-node-7-1234.mha", true },
    { ".noext.partial-host-77", true },
    { ".a.partial-h-5.gipl.gz", true },
    // Older names without a host still count as temporaries.
    { ".case1_labels_s.partial-1234.mha", true },
    // A user's files are never taken for temporaries.
    { "case1_labels_s.partial-h-1234.mha", false },
    { ".a.partial-.mha", false },
    { ".a.partial-h-.mha", false },
    { ".a.partial--12.mha", false },
    { ".a.partial-h-12x.mha", false },
    { ".hidden.mha", false },
    { "", false },
  };
  for (const Case & c : cases)
  {
    EXPECT_EQ(IsPartialFileName(c.name), c.partial) << c.name;
  }
}

TEST(WholeFileTest, CommitRenamesIntoPlaceAndAnUncommittedFileVanishes)
{
  quenra_test::TemporaryDirectory dir;
  const std::string               final = dir.File("a.hdr");
  std::ofstream(final) << "old";
  {
    PartialFile file(final);
    std::ofstream(file.GetName()) << "new header";
    // The data half of the header and data pair has its own temporary; committing a.hdr moves
    // a.img into place too.
    std::ofstream(PartialFileName(dir.File("a.img"))) << "new data";
    EXPECT_EQ(Contents(final), "old");
    file.Commit();
  }
  EXPECT_EQ(Contents(final), "new header");
  EXPECT_EQ(Contents(dir.File("a.img")), "new data");

  std::string temporary;
  {
    // Leaving this scope without a commit must delete the temporary and create no target.
    PartialFile file(dir.File("b.mha"));
    temporary = file.GetName();
    std::ofstream(temporary) << "half";
  }
  EXPECT_FALSE(std::ifstream(temporary).good());
  EXPECT_FALSE(std::ifstream(dir.File("b.mha")).good());
}

// Writing a file removes the temporaries that ended processes of this
// machine left for that same file, and nothing else.
TEST(WholeFileTest, CommitRemovesOnlyThisMachinesStaleTemporariesOfTheSameFile)
{
  quenra_test::TemporaryDirectory dir;
  // The id of a process that has ended.
  const pid_t ended = ::fork();
  if (ended == 0)
  {
    ::_exit(0);
  }
  // The wait that follows is needed because an ended child keeps its process id until its parent
  // has waited for it.
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string host = PartialFileHost();
  const std::string dead = std::to_string(static_cast<long>(ended));
  // The parent of the test process is taken as one that is still running.
  const std::string live = std::to_string(static_cast<long>(::getppid()));
  struct Case
  {
    std::string name;
    bool        removed;
  };
  const Case cases[] = {
    { ".x.partial-" + host + "-" + dead + ".hdr", true },
    { ".x.partial-" + host + "-" + dead + ".img", true },
    { ".x.partial-" + host + "-" + live + ".hdr", false },  // still being written
    { ".x.partial-other" + host + "-" + dead + ".hdr", false }, // another machine's
    { ".x.partial-" + dead + ".hdr", false },               // older name, machine unknown
    { ".y.partial-" + host + "-" + dead + ".hdr", false },  // another file's
    { ".x.partial-" + host + "-" + dead + ".mha", false },  // another format's
    { ".notes.partial-999999.txt", false },
    { "x.partial-" + host + "-" + dead + ".hdr", false },
  };
  // All these files exist before the commit, so a missing one afterwards was removed by it.
  for (const Case & c : cases)
  {
    std::ofstream(dir.File(c.name)) << "x";
  }
  {
    // Committing x.hdr covers both halves of the pair, so leftovers ending in .hdr and .img go,
    // while .mha stays.
    PartialFile file(dir.File("x.hdr"));
    std::ofstream(file.GetName()) << "header";
    std::ofstream(PartialFileName(dir.File("x.img"))) << "data";
    file.Commit();
  }
  for (const Case & c : cases)
  {
    EXPECT_EQ(std::ifstream(dir.File(c.name)).good(), !c.removed) << c.name;
  }
  EXPECT_EQ(Contents(dir.File("x.hdr")), "header");
  EXPECT_EQ(Contents(dir.File("x.img")), "data");
}

// A file size limit stands in for a full disk: a text file cut short is
// reported with the cause and leaves the earlier file and no temporary; the
// log notes its first failed write.
TEST(WholeFileTest, TextCutShortFailsWithTheCauseAndKeepsTheEarlierFile)
{
  quenra_test::TemporaryDirectory dir;
  const std::string               file = dir.File("s_volumes.csv");
  std::ofstream(file) << "earlier";
  // The size limit applies to the whole process that sets it, so it is set in a child and the test
  // process keeps writing freely.
  const pid_t child = ::fork();
  if (child == 0)
  {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 1000 bytes fails with EFBIG instead of ending the child.
    const rlimit limit = { 1000, 1000 };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string error = TryWriteWholeTextFile(file, std::string(5000, 'x'));
    // The child reports through its exit status, where each failed check adds its own bit: 12
    // would mean that both the message and the early log check failed.
    int               status = error == "Cannot write " + file + ": File too large" ? 0 : 4;
    Log::GetInstance()->SetEchoFlag(false);
    Log::GetInstance()->SetOutputFileName(dir.File("s.log").c_str());
    // 900 bytes stay below the limit of 1000; the 200 that follow would make 1100, so the second
    // write has to record the error.
    Log::GetInstance()->WriteString(std::string(900, 'a'));
    status += Log::GetInstance()->GetWriteError() == 0 ? 0 : 8;
    Log::GetInstance()->WriteString(std::string(200, 'b'));
    status += Log::GetInstance()->GetWriteError() == EFBIG ? 0 : 16;
    ::_exit(status);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child exited by itself, so a child ended by a signal
  // stops the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: message, 8: early log error, 16: log error not seen";
  EXPECT_EQ(Contents(file), "earlier");
  for (const std::string & entry : quenra_test::DirectoryEntries(dir.Path()))
  {
    EXPECT_FALSE(IsPartialFileName(entry)) << entry;
  }
}

} // namespace
