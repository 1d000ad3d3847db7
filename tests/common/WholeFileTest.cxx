#include "WholeFile.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>

namespace
{

std::string
Contents(const std::string & name)
{
  std::ifstream in(name);
  std::string   text;
  std::getline(in, text);
  return text;
}

TEST(WholeFileTest, TemporaryNamesKeepTheExtensionAndNameTheirProcess)
{
  const std::string pid = std::to_string(static_cast<long>(::getpid()));
  EXPECT_EQ(PartialFileName("/out/case1_labels_s.mha"), "/out/.case1_labels_s.partial-" + pid + ".mha");
  EXPECT_EQ(PartialFileName("s.xml"), ".s.partial-" + pid + ".xml");
  EXPECT_EQ(PartialFileName("/out/a.b.gipl.gz"), "/out/.a.b.partial-" + pid + ".gipl.gz");
  EXPECT_EQ(PartialFileName("/out/noext"), "/out/.noext.partial-" + pid);

  struct Case
  {
    const char * name;
    long         owner;
  };
  const Case cases[] = {
    { ".case1_labels_s.partial-1234.mha", 1234 },
    { ".noext.partial-77", 77 },
    { ".a.partial-5.gipl.gz", 5 },
    // A user's files are never taken for temporaries.
    { "case1_labels_s.partial-1234.mha", 0 },
    { ".a.partial-.mha", 0 },
    { ".a.partial-12x.mha", 0 },
    { ".hidden.mha", 0 },
    { "", 0 },
  };
  for (const Case & c : cases)
  {
    EXPECT_EQ(PartialFileOwner(c.name), c.owner) << c.name;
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
    std::ofstream(dir.File(".a.partial-" + std::to_string(static_cast<long>(::getpid())) + ".img")) << "new data";
    EXPECT_EQ(Contents(final), "old");
    file.Commit();
  }
  EXPECT_EQ(Contents(final), "new header");
  EXPECT_EQ(Contents(dir.File("a.img")), "new data");

  std::string temporary;
  {
    PartialFile file(dir.File("b.mha"));
    temporary = file.GetName();
    std::ofstream(temporary) << "half";
  }
  EXPECT_FALSE(std::ifstream(temporary).good());
  EXPECT_FALSE(std::ifstream(dir.File("b.mha")).good());
}

TEST(WholeFileTest, OnlyTemporariesOfEndedProcessesAreRemoved)
{
  quenra_test::TemporaryDirectory dir;
  // The id of a process that has ended.
  const pid_t ended = ::fork();
  if (ended == 0)
  {
    ::_exit(0);
  }
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string stale = ".x.partial-" + std::to_string(static_cast<long>(ended)) + ".mha";
  const std::string live = ".x.partial-" + std::to_string(static_cast<long>(::getpid())) + ".mha";
  for (const std::string & name : { stale, live, std::string("x.partial-1.mha"), std::string("x.mha") })
  {
    std::ofstream(dir.File(name)) << "x";
  }
  RemoveStalePartialFiles(dir.Path());
  EXPECT_FALSE(std::ifstream(dir.File(stale)).good());
  for (const std::string & name : { live, std::string("x.partial-1.mha"), std::string("x.mha") })
  {
    EXPECT_TRUE(std::ifstream(dir.File(name)).good()) << name;
  }
}

} // namespace
