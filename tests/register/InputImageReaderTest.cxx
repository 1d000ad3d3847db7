/*
 * Writes small images to a temporary directory and reads them back through ReadInputImage,
 * checking both what it accepts and how it explains a refusal. Tables pair a file name with a
 * function that creates the file, so one loop can run the same checks over many formats and
 * defects. Sound files are compared with a ramp held in memory. Refused files must leave the image
 * null and give an error that starts with the path and contains the expected reason. The last test
 * repeats good and bad reads while a second thread writes to the error stream.
 */
#include "InputImageReader.h"

#include "TestImages.h"
#include "WriteImage.h"

#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace
{

using quenra_test::FloatImage;
using quenra_test::MakeImage;
using quenra_test::TemporaryDirectory;

// The weights differ per axis, so swapped axes change the values. On the 6 x 5 x 4 grid the
// largest value is 3*5 + 5*4 + 7*3 = 56, which fits unsigned char and is exact in each stored type
// used here, so a read can be compared without tolerance.
double
Ramp(const itk::Index<3> & i)
{
  return 3 * i[0] + 5 * i[1] + 7 * i[2];
}

// Builds the same grid and values for whichever voxel type is asked for, so the float version can
// serve as the reference for files stored in other types.
template <class TPixel>
typename itk::Image<TPixel, 3>::Pointer
RampImage()
{
  using Image = itk::Image<TPixel, 3>;
  auto image = MakeImage<Image>(6, 5, 4, Ramp, 0.5, 2.0, 3.0);
  typename Image::PointType origin;
  origin[0] = -4;
  origin[1] = 1.5;
  origin[2] = 20;
  image->SetOrigin(origin);
  typename Image::DirectionType direction;
  // The matrix is a quarter turn about z: the first image axis points along -y and the second
  // along +x. It is not symmetric, so a reader that transposed it would fail the direction check.
  direction.Fill(0);
  direction[0][1] = 1;
  direction[1][0] = -1;
  direction[2][2] = 1;
  image->SetDirection(direction);
  return image;
}

// One row of the round-trip table; the extension in the name selects the file format.
struct Stored
{
  const char *                                  name;
  std::function<void(const std::string & file)> write;
};

// Every stored voxel type and format reads back as the same values on the
// same grid.
TEST(InputImageReaderTest, ReadsValuesAndGeometryOfEveryVoxelType)
{
  TemporaryDirectory dir;
  const Stored       stored[] = {
    { "uchar.mha", [](const std::string & f) { quenra_test::WriteImage(RampImage<unsigned char>().GetPointer(), f, true); } },
    { "short.nrrd", [](const std::string & f) { quenra_test::WriteImage(RampImage<short>().GetPointer(), f, true); } },
    { "ushort.gipl", [](const std::string & f) { quenra_test::WriteImage(RampImage<unsigned short>().GetPointer(), f, false); } },
    { "int.mha", [](const std::string & f) { quenra_test::WriteImage(RampImage<int>().GetPointer(), f, false); } },
    { "double.mha", [](const std::string & f) { quenra_test::WriteImage(RampImage<double>().GetPointer(), f, true); } },
    { "float.nrrd", [](const std::string & f) { quenra_test::WriteImage(RampImage<float>().GetPointer(), f, false); } },
  };
  const FloatImage::Pointer expected = RampImage<float>();
  for (const Stored & s : stored)
  {
    SCOPED_TRACE(s.name);
    const std::string file = dir.File(s.name);
    s.write(file);
    FloatImage::Pointer image;
    std::string         error;
    // Constant images are to be refused in this call, which the ramp passes because its values
    // vary.
    ASSERT_TRUE(ReadInputImage<FloatImage>(file, true, image, error)) << error;
    // Fatal on purpose: the voxel loop below takes its count from the image read and indexes the
    // reference buffer with it, so the sizes must agree first.
    ASSERT_EQ(image->GetLargestPossibleRegion().GetSize(), expected->GetLargestPossibleRegion().GetSize());
    for (unsigned int d = 0; d < 3; ++d)
    {
      EXPECT_NEAR(image->GetSpacing()[d], expected->GetSpacing()[d], 1e-6);
      EXPECT_NEAR(image->GetOrigin()[d], expected->GetOrigin()[d], 1e-6);
    }
    // GIPL stores no direction.
    if (std::string(s.name).find(".gipl") == std::string::npos)
    {
      EXPECT_EQ(image->GetDirection(), expected->GetDirection());
    }
    const size_t n = image->GetBufferedRegion().GetNumberOfPixels();
    for (size_t v = 0; v < n; ++v)
    {
      ASSERT_EQ(image->GetBufferPointer()[v], expected->GetBufferPointer()[v]) << "voxel " << v;
    }
  }
}

// One row of the refusal table: how to make the file, whether a constant image is to be refused,
// and a piece of text the error must contain.
struct Damaged
{
  const char *                                  name;
  std::function<void(const std::string & file)> write;
  bool                                          rejectConstant;
  const char *                                  reason;
};

// A ramp of 1000 voxels with values from 0 to 135. Since they vary, being constant cannot be the
// ground for refusal.
FloatImage::Pointer
Blob()
{
  return MakeImage<FloatImage>(10, 10, 10, [](const FloatImage::IndexType & i) { return Ramp(i); });
}

// Opening at the end makes tellg return the file size. A cut longer than the file would give a
// negative length and fail the assertion. That assertion leaves only this helper, so the caller
// carries on to the read.
void
Truncate(const std::string & file, long bytesLess)
{
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  const long    size = static_cast<long>(in.tellg());
  ASSERT_EQ(::truncate(file.c_str(), size - bytesLess), 0);
}

TEST(InputImageReaderTest, RefusesImagesThatCannotBeSegmented)
{
  TemporaryDirectory dir;
  const Damaged      cases[] = {
    { "missing.mha", [](const std::string &) {}, false, "no such file" },
    { "directory.mha", [](const std::string & f) { ::mkdir(f.c_str(), 0755); }, false, "not a regular file" },
    { "unknown.xyz", [](const std::string & f) { std::ofstream(f) << "plain text"; }, false, "known format" },
    // Cut by a single byte: the last voxel is incomplete.
    { "cut.mha",
      [](const std::string & f) {
        quenra_test::WriteImage(Blob().GetPointer(), f, false);
        Truncate(f, 1);
      },
      false, "incomplete or damaged" },
    { "cut.nrrd",
      [](const std::string & f) {
        quenra_test::WriteImage(Blob().GetPointer(), f, false);
        Truncate(f, 400);
      },
      false, "" },
    { "cutcompressed.mha",
      [](const std::string & f) {
        quenra_test::WriteImage(Blob().GetPointer(), f, true);
        Truncate(f, 200);
      },
      false, "" },
    { "thin.mha",
      [](const std::string & f) { quenra_test::WriteImage(MakeImage<FloatImage>(10, 3, 10, Ramp).GetPointer(), f, false); }, false,
      "10 x 3 x 10 voxels is too small" },
    { "vector.mha",
      [](const std::string & f) {
        using VectorImage = itk::Image<itk::Vector<float, 3>, 3>;
        auto image = VectorImage::New();
        image->SetRegions(VectorImage::RegionType(VectorImage::SizeType{ { 8, 8, 8 } }));
        image->Allocate(true);
        quenra_test::WriteImage(image.GetPointer(), f, false);
      },
      false, "3 values per voxel" },
    { "volumes.mha",
      [](const std::string & f) {
        using Image4 = itk::Image<float, 4>;
        auto image = Image4::New();
        image->SetRegions(Image4::RegionType(Image4::SizeType{ { 8, 8, 8, 2 } }));
        image->Allocate(true);
        quenra_test::WriteImage(image.GetPointer(), f, false);
      },
      false, "a 4-D image" },
    { "zerospacing.mha",
      [](const std::string & f) {
        // ITK refuses to write such a header, so it is written by hand.
        std::ofstream out(f, std::ios::binary);
        // The 64 floats written below match DimSize 4 x 4 x 4, leaving the zero in ElementSpacing
        // as the defect. The stream closes when the lambda returns, before the file is read.
        out << "ObjectType = Image\nNDims = 3\nDimSize = 4 4 4\nElementSpacing = 1 1 0\n"
               "ElementType = MET_FLOAT\nElementDataFile = LOCAL\n";
        const std::vector<float> data(64, 1.0f);
        out.write(reinterpret_cast<const char *>(data.data()), 64 * sizeof(float));
      },
      false, "not usable" },
    { "nan.mha",
      [](const std::string & f) {
        auto image = Blob();
        // Offset 123 on a 10 x 10 x 10 grid is 3 + 2*10 + 1*100, hence voxel 3, 2, 1 in the
        // expected reason.
        image->GetBufferPointer()[123] = std::numeric_limits<float>::quiet_NaN();
        quenra_test::WriteImage(image.GetPointer(), f, true);
      },
      false, "not finite (nan at voxel 3, 2, 1)" },
    { "infinite.nrrd",
      [](const std::string & f) {
        auto image = MakeImage<itk::Image<double, 3>>(6, 6, 6, Ramp);
        // Offset 215 = 5 + 5*6 + 5*36 is the last voxel of the 6 x 6 x 6 grid, so a scan that
        // stops early would miss it.
        image->GetBufferPointer()[215] = -std::numeric_limits<double>::infinity();
        quenra_test::WriteImage(image.GetPointer(), f, false);
      },
      false, "not finite (-inf at voxel 5, 5, 5)" },
    { "constant.mha",
      [](const std::string & f) {
        quenra_test::WriteImage(quenra_test::MakeConstantImage<FloatImage>(8, 8, 8, 7.0f).GetPointer(), f, true);
      },
      true, "same value (7)" },
  };
  for (const Damaged & c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File(c.name);
    c.write(file);
    FloatImage::Pointer image;
    std::string         error;
    EXPECT_FALSE(ReadInputImage<FloatImage>(file, c.rejectConstant, image, error));
    EXPECT_TRUE(image.IsNull());
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // error begins with the path.
    EXPECT_EQ(error.rfind(file + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// A constant image is fine where one value is allowed (a prior), and a file
// whose last voxel happens to equal the marker byte reads as complete.
TEST(InputImageReaderTest, AcceptsConstantImageAndMarkerValuedData)
{
  TemporaryDirectory dir;
  const std::string  flat = dir.File("flat.mha");
  quenra_test::WriteImage(quenra_test::MakeConstantImage<FloatImage>(8, 8, 8, 0.0f).GetPointer(), flat, false);
  FloatImage::Pointer image;
  std::string         error;
  EXPECT_TRUE(ReadInputImage<FloatImage>(flat, false, image, error)) << error;

  using ByteImage = itk::Image<unsigned char, 3>;
  const std::string marker = dir.File("marker.mha");
  quenra_test::WriteImage(quenra_test::MakeConstantImage<ByteImage>(8, 8, 8, 0xA5).GetPointer(), marker, false);
  ByteImage::Pointer bytes;
  ASSERT_TRUE(ReadInputImage<ByteImage>(marker, false, bytes, error)) << error;
  // Checks the last voxel, offset 511, which is the one that holds the marker value at the end of
  // the data.
  EXPECT_EQ(bytes->GetBufferPointer()[8 * 8 * 8 - 1], 0xA5);
}

// Another thread writing to the error stream during reads neither fails a
// sound read nor changes the reason a damaged file gives (the reader's own
// remark on the error stream), and none of its text is lost.
TEST(InputImageReaderTest, ErrorTextOfOtherThreadsIsNeitherTakenNorLost)
{
  TemporaryDirectory dir;
  const std::string  good = dir.File("good.mha");
  const std::string  cut = dir.File("cut.mha");
  quenra_test::WriteImage(Blob().GetPointer(), good, false);
  quenra_test::WriteImage(Blob().GetPointer(), cut, false);
  Truncate(cut, 1);
  FloatImage::Pointer image;
  std::string         quietError;
  ASSERT_FALSE(ReadInputImage<FloatImage>(cut, false, image, quietError));
  // The baseline is taken before the other thread exists. It must include the bracketed remark, or
  // the comparisons in the loop would not show that the remark survives.
  ASSERT_NE(quietError.find("damaged ("), std::string::npos) << quietError;

  const std::string line = "a line from another thread\n";
  testing::internal::CaptureStderr();
  std::atomic<bool> stop{ false };
  std::atomic<int>  written{ 0 };
  // The lambda uses the line, flag and counter by reference; they are declared earlier and the
  // thread is joined before they go out of scope.
  std::thread       other([&] {
    while (!stop)
    {
      std::cerr << line;
      ++written;
    }
  });
  // Waits for the first line, so that the writer is known to be running when the reads begin.
  while (written == 0)
  {
    std::this_thread::yield();
  }
  // Only non-fatal checks are used while the thread runs: an ASSERT would return from the test and
  // destroy a joinable thread, which ends the program.
  for (int i = 0; i < 20; ++i)
  {
    std::string error;
    EXPECT_TRUE(ReadInputImage<FloatImage>(good, false, image, error)) << error;
    EXPECT_FALSE(ReadInputImage<FloatImage>(cut, false, image, error));
    EXPECT_EQ(error, quietError);
  }
  stop = true;
  // Joining before the capture ends makes the counter final and keeps late lines from escaping the
  // captured text.
  other.join();
  const std::string stderrText = testing::internal::GetCapturedStderr();
  int               seen = 0;
  // Each search resumes after the previous match, and only unbroken lines match, so a line lost or
  // split by other text makes the count fall short.
  for (auto at = stderrText.find(line); at != std::string::npos; at = stderrText.find(line, at + line.size()))
  {
    ++seen;
  }
  EXPECT_EQ(seen, written.load());
}

} // namespace
