/*
 * Checks that WriteWholeImageFile leaves complete files under their final names and no partial
 * ones, whether it succeeds or fails. Each test writes into a fresh temporary directory, lists it
 * with Entries, and compares the listing with the expected names.
 */
#include "WholeImageFileWriter.h"

#include "TestImages.h"

#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <dirent.h>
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
  // The digits of a value spell its index: (3, 2, 1) holds 321 and the largest is 654. All voxels
  // differ, so swapped axes would be noticed.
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
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    // A second write replaces the first.
    for (int round = 0; round < 2; ++round)
    {
      WriteWholeImageFile<ShortImage>(image, dir.File(c.name), true);
    }
    EXPECT_EQ(Entries(dir.Path()), c.files);

    auto reader = itk::ImageFileReader<ShortImage>::New();
    reader->SetFileName(dir.File(c.name));
    ASSERT_NO_THROW(reader->Update());
    const ShortImage * read = reader->GetOutput();
    // Equal sizes have to be certain before the buffers are compared over n pixels.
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

} // namespace
