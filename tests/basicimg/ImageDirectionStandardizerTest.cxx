/*
 * Checks how three-letter orientation codes become direction matrices, which codes are refused,
 * and how volumes are reordered from one orientation to another. The reordering tests use a volume
 * whose values encode their own index, so a misplaced voxel shows up as a wrong value. In them
 * SetTarget comes first with a reference image and its code, then Standardize takes the volume
 * with the code that describes it. The code "file" selects the direction stored in the image
 * instead of a spelled-out one.
 */
#include "ImageDirectionStandardizer.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using quenra_test::FloatImage;
using Standardizer = ImageDirectionStandardizer<FloatImage>;

// Error text of an itk::ExceptionObject raised by f, or "" when none.
template <class F>
std::string
ErrorOf(F f)
{
  try
  {
    // Only ITK exceptions are caught; another type would leave this helper and fail the test. An
    // empty result therefore stands for a call that returned normally.
    f();
  }
  catch (const itk::ExceptionObject & e)
  {
    return e.GetDescription();
  }
  return "";
}

// A 4 x 3 x 2 volume whose value encodes its index.
FloatImage::Pointer
IndexCodedVolume()
{
  // The value is x + 10y + 100z, so index (3, 2, 1) holds 123 and no two voxels are equal. Sizes
  // and spacings differ on each axis, which exposes swapped axes.
  return quenra_test::MakeImage<FloatImage>(
    4, 3, 2, [](const FloatImage::IndexType & i) { return i[0] + 10 * i[1] + 100 * i[2]; }, 1.0, 2.0, 3.0);
}

float
ValueAt(FloatImage * image, long x, long y, long z)
{
  FloatImage::IndexType index = { { x, y, z } };
  return image->GetPixel(index);
}

} // namespace

TEST(ImageDirectionStandardizer, DirectionMatricesOfCodes)
{
  struct Case
  {
    std::string code;
    double      columns[3][3]; // column i = direction of voxel axis i
    std::string upper;
  };
  const Case cases[] = {
    { "rai", { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, "RAI" },
    { "ASR", { { 0, 1, 0 }, { 0, 0, -1 }, { 1, 0, 0 } }, "ASR" },
    { "LpS", { { -1, 0, 0 }, { 0, -1, 0 }, { 0, 0, -1 } }, "LPS" },
    { "pIr", { { 0, -1, 0 }, { 0, 0, 1 }, { 1, 0, 0 } }, "PIR" },
  };
  auto standardizer = Standardizer::New();
  for (const Case & c : cases)
  {
    // The call rewrites its argument in upper case, so it gets a modifiable copy, which is
    // compared with the expected spelling afterwards.
    std::string code = c.code;
    const FloatImage::DirectionType d = standardizer->_GetDirectionFromString(code);
    EXPECT_EQ(code, c.upper);
    for (unsigned int col = 0; col < 3; ++col)
    {
      for (unsigned int row = 0; row < 3; ++row)
      {
        // The table is indexed by column first and the matrix by row first, hence the swapped
        // indices.
        EXPECT_EQ(d[row][col], c.columns[col][row]) << c.code << " row " << row << " col " << col;
      }
    }
  }
}

TEST(ImageDirectionStandardizer, RejectsMalformedCodes)
{
  struct Case
  {
    std::string code;
    std::string message;
  };
  // Besides wrong lengths, a code fails when two letters name the same axis, as R and L do in
  // "rla". An unknown letter has its own message. Three-letter codes are reported in upper case,
  // while "File" comes back as written.
  const Case cases[] = {
    { "RA", "Invalid direction code: RA" },     { "RAIS", "Invalid direction code: RAIS" },
    { "RRA", "Invalid direction code: RRA" },   { "rra", "Invalid direction code: RRA" },
    { "RAX", "Invalid orientation: RAX" },      { "FILE", "Invalid direction code: FILE" },
    { "File", "Invalid direction code: File" }, { "", "Invalid direction code: " },
    { "rla", "Invalid direction code: RLA" },   { "SIA", "Invalid direction code: SIA" },
  };
  auto standardizer = Standardizer::New();
  for (const Case & c : cases)
  {
    std::string       code = c.code;
    const std::string error = ErrorOf([&] { standardizer->_GetDirectionFromString(code); });
    // The text between the parentheses is the object's address, which changes from run to run, so
    // only the part after it is compared. Stopping here when nothing was thrown keeps the substr
    // below from working on an empty string.
    ASSERT_NE(error.find("itk::ERROR: Object("), std::string::npos) << c.code << ": " << error;
    const std::string tail = error.substr(error.find("): ") + 3);
    EXPECT_EQ(tail, c.message) << c.code;
  }
}

TEST(ImageDirectionStandardizer, ReorientsAndBack)
{
  FloatImage::Pointer volume = IndexCodedVolume();

  // Target ASR: output axis 0 runs along A (input y), axis 1 along S (input
  // z reversed), axis 2 along R (input x).
  auto toAsr = Standardizer::New();
  toAsr->SetTarget(volume, "asr");
  FloatImage::Pointer asr = toAsr->Standardize(volume, "RAI");
  const FloatImage::SizeType size = asr->GetLargestPossibleRegion().GetSize();
  EXPECT_EQ(size[0], 3u);
  EXPECT_EQ(size[1], 2u);
  EXPECT_EQ(size[2], 4u);
  EXPECT_DOUBLE_EQ(asr->GetSpacing()[0], 2.0);
  EXPECT_DOUBLE_EQ(asr->GetSpacing()[1], 3.0);
  EXPECT_DOUBLE_EQ(asr->GetSpacing()[2], 1.0);
  for (long a = 0; a < 3; ++a)
  {
    for (long b = 0; b < 2; ++b)
    {
      for (long c = 0; c < 4; ++c)
      {
        // For example, output (2, 0, 3) must equal input (3, 2, 1), which is 123. The 1 - b
        // reverses the two slices along z.
        EXPECT_EQ(ValueAt(asr, a, b, c), ValueAt(volume, c, a, 1 - b));
      }
    }
  }

  auto back = Standardizer::New();
  // Going back to the volume's own orientation must restore its size and voxel order exactly, as
  // reordering only moves values.
  back->SetTarget(volume, "RAI");
  FloatImage::Pointer restored = back->Standardize(asr, "ASR");
  ASSERT_EQ(restored->GetLargestPossibleRegion().GetSize(), volume->GetLargestPossibleRegion().GetSize());
  for (long x = 0; x < 4; ++x)
  {
    for (long y = 0; y < 3; ++y)
    {
      for (long z = 0; z < 2; ++z)
      {
        EXPECT_EQ(ValueAt(restored, x, y, z), ValueAt(volume, x, y, z));
      }
    }
  }

  // The same code on both sides keeps the voxel order.
  auto same = Standardizer::New();
  // The two spellings differ in case on purpose; they must count as the same orientation.
  same->SetTarget(volume, "PIL");
  FloatImage::Pointer unchanged = same->Standardize(volume, "pil");
  ASSERT_EQ(unchanged->GetLargestPossibleRegion().GetSize(), volume->GetLargestPossibleRegion().GetSize());
  for (long x = 0; x < 4; ++x)
  {
    // One row is enough here: it holds 120 to 123, so a flip or swap of axes would change it.
    EXPECT_EQ(ValueAt(unchanged, x, 2, 1), ValueAt(volume, x, 2, 1));
  }
}

TEST(ImageDirectionStandardizer, FileCodesUseStoredDirections)
{
  FloatImage::Pointer volume = IndexCodedVolume();
  // Stored directions: axis 0 along -x (L), axes 1 and 2 as usual.
  FloatImage::DirectionType flippedX;
  flippedX.SetIdentity();
  flippedX[0][0] = -1.0;
  // The direction must be stored before Standardize runs, since "file" makes it the source
  // orientation.
  volume->SetDirection(flippedX);

  // Only the orientation of this image matters: it is 2 voxels wide, yet the output is read at
  // four positions along x.
  FloatImage::Pointer reference = quenra_test::MakeConstantImage<FloatImage>(2, 2, 2, 0.0f);
  auto standardizer = Standardizer::New();
  standardizer->SetTarget(reference, "file"); // identity direction
  FloatImage::Pointer out = standardizer->Standardize(volume, "file");
  for (long x = 0; x < 4; ++x)
  {
    // The source axis runs along -x and the target along +x, so x is mirrored: output (0, 1, 0)
    // holds the 13 of input (3, 1, 0).
    EXPECT_EQ(ValueAt(out, x, 1, 0), ValueAt(volume, 3 - x, 1, 0));
  }
  const FloatImage::DirectionType d = out->GetDirection();
  // The output must carry the target's direction, not the flipped one of the volume.
  EXPECT_DOUBLE_EQ(d[0][0], 1.0);

  // A bad code of the volume leaves through Standardize.
  EXPECT_NE(ErrorOf([&] { standardizer->Standardize(volume, "XYZ"); }).find("Invalid orientation: XYZ"),
            std::string::npos);
}
