#include "OpeningReconstructionFilter.h"

#include "ConnectedComponentsFilter.h"
#include "TestImages.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkBinaryDilateImageFilter.h"
#include "itkBinaryErodeImageFilter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{
using quenra_test::ByteImage;
using ComponentImage = itk::Image<unsigned short, 3>;
using Index = ByteImage::IndexType;
using Region = std::function<bool(long, long, long)>;

bool
InBox(long x, long y, long z, long x0, long x1, long y0, long y1, long z0, long z1)
{
  return x >= x0 && x < x1 && y >= y0 && y < y1 && z >= z0 && z < z1;
}

// The parts of the fixture, as in a head: a brain-like hollow shell with a
// 6-voxel wall, thin crests standing on its top face (gyral crowns), a blob
// (an eye) joined to its side by a bridge 2 voxels thick, and a thin plate
// (dura) one voxel away from the shell without touching it.
const Region Shell = [](long x, long y, long z) {
  return InBox(x, y, z, 4, 34, 4, 36, 4, 30) && !InBox(x, y, z, 10, 28, 10, 30, 10, 24);
};
const Region Crests = [](long x, long y, long z) {
  return (InBox(x, y, z, 8, 11, 8, 32, 30, 32) || InBox(x, y, z, 16, 18, 8, 32, 30, 32) ||
          InBox(x, y, z, 24, 27, 8, 32, 30, 32));
};
const Region Blob = [](long x, long y, long z) { return InBox(x, y, z, 38, 46, 14, 24, 12, 20); };
const Region BridgeNear = [](long x, long y, long z) { return InBox(x, y, z, 34, 36, 19, 21, 15, 17); };
const Region BridgeFar = [](long x, long y, long z) { return InBox(x, y, z, 36, 38, 19, 21, 15, 17); };
const Region Plate = [](long x, long y, long z) { return InBox(x, y, z, 35, 36, 26, 32, 22, 28); };

ByteImage::Pointer
HeadFixture()
{
  return quenra_test::MakeImage<ByteImage>(48, 40, 36, [](const Index & i) {
    const long x = i[0], y = i[1], z = i[2];
    for (const Region & part : { Shell, Crests, Blob, BridgeNear, BridgeFar, Plate })
    {
      if (part(x, y, z))
      {
        return 1;
      }
    }
    return 0;
  });
}

// The label clean-up as the classifier runs it: opening with the radius-2
// ball, components of the opening, and the largest component kept, either
// alone or with the reconstruction.
ByteImage::Pointer
CleanUp(ByteImage * foreground, bool reconstruct, unsigned int workUnits = 1)
{
  using BallType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  BallType ball;
  ball.SetRadius(2);
  ball.CreateStructuringElement();
  auto erode = itk::BinaryErodeImageFilter<ByteImage, ByteImage, BallType>::New();
  erode->SetInput(foreground);
  erode->SetKernel(ball);
  erode->SetErodeValue(1);
  auto dilate = itk::BinaryDilateImageFilter<ByteImage, ByteImage, BallType>::New();
  dilate->SetInput(erode->GetOutput());
  dilate->SetKernel(ball);
  dilate->SetDilateValue(1);
  auto components = ConnectedComponentsFilter<ByteImage, ComponentImage>::New();
  components->SetInput(dilate->GetOutput());
  components->Update();

  if (reconstruct)
  {
    auto filter = OpeningReconstructionFilter<ComponentImage, ByteImage>::New();
    filter->SetInput(components->GetOutput());
    filter->SetForegroundImage(foreground);
    filter->SetNumberOfWorkUnits(workUnits);
    filter->Update();
    return filter->GetOutput();
  }
  auto kept = quenra_test::MakeConstantImage<ByteImage>(48, 40, 36, 0);
  const auto * comp = components->GetOutput()->GetBufferPointer();
  for (std::size_t k = 0; k < kept->GetLargestPossibleRegion().GetNumberOfPixels(); ++k)
  {
    kept->GetBufferPointer()[k] = comp[k] == 1 ? 1 : 0;
  }
  return kept;
}

// Voxels of a part that the clean-up kept, and the part's size.
std::pair<long, long>
KeptOf(ByteImage * kept, const Region & part)
{
  long inside = 0, total = 0;
  const auto size = kept->GetLargestPossibleRegion().GetSize();
  for (long z = 0; z < static_cast<long>(size[2]); ++z)
    for (long y = 0; y < static_cast<long>(size[1]); ++y)
      for (long x = 0; x < static_cast<long>(size[0]); ++x)
        if (part(x, y, z))
        {
          ++total;
          inside += kept->GetPixel({ { x, y, z } }) != 0 ? 1 : 0;
        }
  return { inside, total };
}

} // namespace

TEST(OpeningReconstructionFilter, KeepsCrestsAndDropsWhatHangsOnThinBridges)
{
  ByteImage::Pointer foreground = HeadFixture();
  ByteImage::Pointer opened = CleanUp(foreground, false);
  ByteImage::Pointer rebuilt = CleanUp(foreground, true);

  // The opening alone shaves the crests: their top layer cannot hold the ball.
  const auto crestsOpened = KeptOf(opened, Crests);
  EXPECT_LE(crestsOpened.first, crestsOpened.second / 2) << crestsOpened.first << " of " << crestsOpened.second;
  // The reconstruction gives back every crest voxel and the shell's edges.
  EXPECT_EQ(KeptOf(rebuilt, Crests).first, KeptOf(rebuilt, Crests).second);
  EXPECT_EQ(KeptOf(rebuilt, Shell).first, KeptOf(rebuilt, Shell).second);
  EXPECT_LT(KeptOf(opened, Shell).first, KeptOf(opened, Shell).second);

  struct Case
  {
    const char * part;
    Region       region;
    bool         keptByOpening;
    bool         keptByReconstruction;
  };
  const Case cases[] = {
    // The blob survives the opening as a smaller component and stays out.
    { "blob", Blob, false, false },
    // Within the ball's reach of the shell the bridge comes back...
    { "bridge next to the shell", BridgeNear, false, true },
    // ...beyond it, it does not, so the blob stays cut off.
    { "bridge far from the shell", BridgeFar, false, false },
    // Within reach, but not joined to the shell through tissue.
    { "plate across a gap", Plate, false, false },
  };
  for (const Case & c : cases)
  {
    const auto o = KeptOf(opened, c.region);
    const auto r = KeptOf(rebuilt, c.region);
    ASSERT_GT(o.second, 0) << c.part;
    EXPECT_EQ(o.first, c.keptByOpening ? o.second : 0) << c.part;
    EXPECT_EQ(r.first, c.keptByReconstruction ? r.second : 0) << c.part;
  }

  // The reconstruction only adds to what the opening kept.
  for (std::size_t k = 0; k < foreground->GetLargestPossibleRegion().GetNumberOfPixels(); ++k)
  {
    ASSERT_LE(opened->GetBufferPointer()[k], rebuilt->GetBufferPointer()[k]) << k;
    ASSERT_LE(rebuilt->GetBufferPointer()[k], foreground->GetBufferPointer()[k]) << k;
  }
}

TEST(OpeningReconstructionFilter, SameResultForAnyNumberOfWorkUnits)
{
  ByteImage::Pointer foreground = HeadFixture();
  ByteImage::Pointer one = CleanUp(foreground, true, 1);
  for (unsigned int units : { 3U, 8U })
  {
    ByteImage::Pointer many = CleanUp(foreground, true, units);
    const std::size_t  n = foreground->GetLargestPossibleRegion().GetNumberOfPixels();
    EXPECT_TRUE(std::equal(one->GetBufferPointer(), one->GetBufferPointer() + n, many->GetBufferPointer())) << units;
  }
}

TEST(OpeningReconstructionFilter, MismatchedImagesAreRejected)
{
  auto components = quenra_test::MakeConstantImage<ComponentImage>(8, 8, 8, 1);
  auto foreground = quenra_test::MakeConstantImage<ByteImage>(8, 8, 9, 1);
  auto filter = OpeningReconstructionFilter<ComponentImage, ByteImage>::New();
  filter->SetInput(components);
  filter->SetForegroundImage(foreground);
  EXPECT_THROW(filter->Update(), itk::ExceptionObject);

  // Without a foreground image the filter refuses to run.
  auto alone = OpeningReconstructionFilter<ComponentImage, ByteImage>::New();
  alone->SetInput(components);
  EXPECT_THROW(alone->Update(), itk::ExceptionObject);
}
