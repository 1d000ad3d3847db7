/*
 * Checks the Dice overlap of a label image with a truth image, 2 x overlap / (voxels in labels +
 * voxels in truth), for each non-zero label found in the truth. The arithmetic is tested on short
 * arrays worked out by hand, then the counts behind it and their mean, and last the overload for
 * images, which must also refuse images of different size.
 */
#include "../../tools/LabelOverlap.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The labels and truth are paired voxel by voxel and need equal length; the two expected lists are
// paired too, in ascending label order.
struct DiceCase
{
  const char *               name;
  std::vector<unsigned char> labels;
  std::vector<unsigned char> truth;
  std::vector<long>          expectedLabels;
  std::vector<double>        expectedDice;
};

TEST(LabelOverlap, DicePerTruthLabel)
{
  // In "extra label", label 1 overlaps in 2 voxels, with 2 in labels and 3 in truth: 2 * 2 / (2 +
  // 3) = 0.8.
  const DiceCase cases[] = {
    { "identical", { 0, 1, 1, 2, 3, 3 }, { 0, 1, 1, 2, 3, 3 }, { 1, 2, 3 }, { 1.0, 1.0, 1.0 } },
    { "disjoint", { 2, 2, 1, 1, 0, 0 }, { 1, 1, 2, 2, 0, 0 }, { 1, 2 }, { 0.0, 0.0 } },
    // label 1: overlap 2, 4 in truth, 3 in labels -> 4/7; label 2: overlap 1, 1 and 2 -> 2/3
    { "partial", { 1, 1, 0, 2, 1, 2, 0 }, { 1, 1, 1, 1, 0, 2, 0 }, { 1, 2 }, { 4.0 / 7.0, 2.0 / 3.0 } },
    // labels absent from the truth (here 5) are not reported but lower nobody's overlap
    { "extra label", { 5, 5, 1, 1 }, { 0, 1, 1, 1 }, { 1 }, { 0.8 } },
    { "empty truth", { 1, 2 }, { 0, 0 }, {}, {} },
  };
  for (const DiceCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.labels.size(), c.truth.size());
    const std::vector<LabelDice> result = ComputeLabelDice(c.labels.data(), c.truth.data(), c.truth.size());
    // Fatal, since the loop indexes the expected lists by the result's size.
    ASSERT_EQ(result.size(), c.expectedLabels.size());
    for (size_t i = 0; i < result.size(); ++i)
    {
      EXPECT_EQ(result[i].label, c.expectedLabels[i]);
      EXPECT_NEAR(result[i].dice, c.expectedDice[i], 1e-12);
    }
  }
}

TEST(LabelOverlap, CountsAndMean)
{
  const std::vector<unsigned char> labels{ 1, 1, 0, 2, 1, 2, 0 };
  const std::vector<unsigned char> truth{ 1, 1, 1, 1, 0, 2, 0 };
  const std::vector<LabelDice>     result = ComputeLabelDice(labels.data(), truth.data(), truth.size());
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].truthCount, 4u);
  EXPECT_EQ(result[0].labelCount, 3u);
  EXPECT_EQ(result[0].overlap, 2u);
  // Each label weighs the same whatever its size: 4 and 1 truth voxels, yet the mean is the plain
  // (0.571 + 0.667) / 2 = 0.619. No labels at all give 0, not a division by zero.
  EXPECT_NEAR(MeanDice(result), 0.5 * (4.0 / 7.0 + 2.0 / 3.0), 1e-12);
  EXPECT_EQ(MeanDice({}), 0.0);
}

TEST(LabelOverlap, ImagesAndSizeMismatch)
{
  using Image = quenra_test::ByteImage;
  auto a = quenra_test::MakeImage<Image>(4, 3, 2, [](const Image::IndexType & i) { return i[0] % 2; });
  auto b = quenra_test::MakeImage<Image>(4, 3, 2, [](const Image::IndexType & i) { return i[1] % 2; });
  // It has 24 voxels like a, but as 3 x 4 x 2, so comparing voxel counts alone would not reject
  // it.
  auto c = quenra_test::MakeConstantImage<Image>(3, 4, 2, 1);

  const std::vector<LabelDice> same = ComputeLabelDice(a.GetPointer(), a.GetPointer());
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].dice, 1.0);
  // Of the 24 voxels a labels 12 (odd x), b labels 8 (y = 1), both label 4.
  const std::vector<LabelDice> crossed = ComputeLabelDice(a.GetPointer(), b.GetPointer());
  ASSERT_EQ(crossed.size(), 1u);
  EXPECT_EQ(crossed[0].truthCount, 8u);
  EXPECT_NEAR(crossed[0].dice, 2.0 * 4.0 / (12.0 + 8.0), 1e-12);
  EXPECT_THROW(ComputeLabelDice(a.GetPointer(), c.GetPointer()), std::invalid_argument);
}

} // namespace
