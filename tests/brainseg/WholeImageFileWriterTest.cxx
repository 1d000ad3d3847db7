#include "WholeImageFileWriter.h"

#include "TestImages.h"

#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <set>

namespace
{

using quenra_test::MakeImage;
using quenra_test::TemporaryDirectory;

using ShortImage = itk::Image<short, 3>;

// Lists a directory without hidden names, except those that IsPartialFileName recognises, so that
// a forgotten partial file spoils the comparison. A directory that cannot be opened gives an empty
// set.
std::set<std::string>
Entries(const std::string & directory)
{
  std::set<std::string> names;
  DIR *                 d = ::opendir(directory.c_str());
  while (const dirent * entry = d ? ::readdir(d) : nullptr)
  {
    if (entry->d_name[0] != '.' || IsPartialFileName(entry->d_name))
    {
      names.insert(entry->d_name);
    }
  }
  if (d)
  {
    ::closedir(d);
  }
  return names;
}

// Every output format ends up under its final name(s) only, and reads back.
TEST(WholeImageFileWriterTest, EveryFormatEndsUnderItsFinalNames)
{
  const auto image =
    MakeImage<ShortImage>(7, 6, 5, [](const ShortImage::IndexType & i) { return i[0] * 100 + i[1] * 10 + i[2]; });
  struct Case
  {
    const char *          name;
    std::set<std::string> files;
  };
  const Case cases[] = {
    { "a_labels_s.mha", { "a_labels_s.mha" } },
    { "a_labels_s.nrrd", { "a_labels_s.nrrd" } },
    { "a_labels_s.gipl", { "a_labels_s.gipl" } },
    { "a_labels_s.hdr", { "a_labels_s.hdr", "a_labels_s.img" } },
    { "a_labels_s.nii.gz", { "a_labels_s.nii.gz" } },
  };
  // Stored right-to-left and front-to-back, as many scans are: every
  // format must read back as written for the write to count.
  ShortImage::DirectionType flipped;
  flipped.SetIdentity();
  flipped[0][0] = -1;
  flipped[1][1] = -1;
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    // A second write replaces the first.
    for (int round = 0; round < 2; ++round)
    {
      image->SetDirection(flipped);
      ASSERT_NO_THROW(WriteWholeImageFile<ShortImage>(image, dir.File(c.name), true));
      image->SetDirection(ShortImage::DirectionType::GetIdentity());
      WriteWholeImageFile<ShortImage>(image, dir.File(c.name), true);
    }
    EXPECT_EQ(Entries(dir.Path()), c.files);

    auto reader = itk::ImageFileReader<ShortImage>::New();
    reader->SetFileName(dir.File(c.name));
    ASSERT_NO_THROW(reader->Update());
    const ShortImage * read = reader->GetOutput();
    ASSERT_EQ(read->GetLargestPossibleRegion().GetSize(), image->GetLargestPossibleRegion().GetSize());
    const size_t n = image->GetBufferedRegion().GetNumberOfPixels();
    EXPECT_TRUE(std::equal(image->GetBufferPointer(), image->GetBufferPointer() + n, read->GetBufferPointer()));
  }
}

TEST(WholeImageFileWriterTest, FailedWriteNamesTheFileAndLeavesNothing)
{
  TemporaryDirectory dir;
  const auto         image = quenra_test::MakeConstantImage<ShortImage>(4, 4, 4, 1);
  // An extension that no writer takes.
  const std::string name = dir.File("a.unknown");
  try
  {
    WriteWholeImageFile<ShortImage>(image, name, true);
    FAIL() << "no exception";
  }
  catch (itk::ExceptionObject & e)
  {
    EXPECT_NE(std::string(e.GetDescription()).find("Cannot write " + name), std::string::npos) << e.GetDescription();
  }
  // Entries would also show a partial file here.
  EXPECT_TRUE(Entries(dir.Path()).empty());
}

// A file size limit stands in for a full disk: ITK's writers only print
// such stream failures, so the written file is checked. In every format the
// write fails naming the file and the cause, the earlier file stays, and no
// temporary is left.
TEST(WholeImageFileWriterTest, WriteCutShortFailsAndKeepsTheEarlierFile)
{
  using FloatImage = itk::Image<float, 3>;
  // Noise, so that no format compresses it below the limit.
  unsigned int state = 12345;
  const auto   image = MakeImage<FloatImage>(40, 40, 40, [&state](const FloatImage::IndexType &) {
    state = state * 1103515245u + 12345u;
    return static_cast<float>(state >> 8);
  });
  for (const char * name : { "a.mha", "a.nii.gz", "a.nrrd", "a.hdr" })
  {
    SCOPED_TRACE(name);
    TemporaryDirectory dir;
    const std::string  file = dir.File(name);
    std::ofstream(file) << "earlier";
    const pid_t child = ::fork();
    if (child == 0)
    {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = { 20000, 20000 };
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::string message = "no failure";
      try
      {
        WriteWholeImageFile<FloatImage>(image, file, true);
      }
      catch (itk::ExceptionObject & e)
      {
        message = e.GetDescription();
      }
      // The message is small enough for the limit.
      std::ofstream(dir.File("message.txt")) << message;
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string message;
    std::getline(std::ifstream(dir.File("message.txt")), message);
    EXPECT_EQ(message, "Cannot write " + file + ": File too large");
    std::remove(dir.File("message.txt").c_str());
    std::ifstream in(file);
    std::string   text;
    std::getline(in, text);
    EXPECT_EQ(text, "earlier");
    for (const std::string & entry : Entries(dir.Path()))
    {
      EXPECT_FALSE(IsPartialFileName(entry)) << entry;
    }
  }
}

} // namespace
