// Times the label clean-up on the tissue of the 1 mm phantom head (180 x 220
// x 180 voxels): the opening with the radius-2 ball, the component labelling
// and the reconstruction that gives back what the opening removed next to
// the kept component, with one and with several work units. Prints how many
// voxels each setting keeps.
//
// usage: label_cleanup_bench [THREADS]   (default: ITK's default)

#include "ConnectedComponentsFilter.h"
#include "OpeningReconstructionFilter.h"
#include "Phantom.h"

#include "itkBinaryBallStructuringElement.h"
#include "itkBinaryDilateImageFilter.h"
#include "itkBinaryErodeImageFilter.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

namespace
{

using ByteImage = itk::Image<unsigned char, 3>;
using ComponentImage = itk::Image<unsigned short, 3>;
using Reconstruction = OpeningReconstructionFilter<ComponentImage, ByteImage>;

double
Seconds(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long
CountNonZero(const ByteImage * image)
{
  const unsigned char * p = image->GetBufferPointer();
  return static_cast<long>(
    std::count_if(p, p + image->GetBufferedRegion().GetNumberOfPixels(), [](unsigned char v) { return v != 0; }));
}

} // namespace

int
main(int argc, char * argv[])
{
  // This count goes to the erosion, the dilation and the second reconstruction; the component
  // labelling is left at its own setting.
  const unsigned int threads = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1]))
                                        : itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();

  const phantom::PhantomData data = phantom::GeneratePhantom(1, phantom::SettingsForSize("full"));
  ByteImage::Pointer         foreground = ByteImage::New();
  // CopyInformation brings spacing, origin and direction but no pixel buffer, so setting the
  // regions and allocating follow. The loop below uses one offset k for both images and relies on
  // their buffers having the same voxel order.
  foreground->CopyInformation(data.truthLabels);
  foreground->SetRegions(data.truthLabels->GetLargestPossibleRegion());
  foreground->Allocate();
  const std::size_t n = foreground->GetBufferedRegion().GetNumberOfPixels();
  for (std::size_t k = 0; k < n; ++k)
  {
    const unsigned char label = data.truthLabels->GetBufferPointer()[k];
    // Labels 1 to 3 become 1; label 0 and those from 4 up become 0.
    foreground->GetBufferPointer()[k] = label >= 1 && label <= 3 ? 1 : 0;
  }

  using BallType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  BallType ball;
  // The radius has to be set first, since CreateStructuringElement() fills a neighbourhood of that
  // size, here 5 x 5 x 5 voxels.
  ball.SetRadius(2);
  ball.CreateStructuringElement();

  auto start = std::chrono::steady_clock::now();
  auto erode = itk::BinaryErodeImageFilter<ByteImage, ByteImage, BallType>::New();
  erode->SetInput(foreground);
  erode->SetKernel(ball);
  erode->SetErodeValue(1);
  erode->SetNumberOfWorkUnits(threads);
  auto dilate = itk::BinaryDilateImageFilter<ByteImage, ByteImage, BallType>::New();
  dilate->SetInput(erode->GetOutput());
  dilate->SetKernel(ball);
  dilate->SetDilateValue(1);
  dilate->SetNumberOfWorkUnits(threads);
  // The pipeline is lazy: the erosion runs when this Update() asks for its output, so the measured
  // time covers both halves of the opening.
  dilate->Update();
  const double openingSeconds = Seconds(start);

  start = std::chrono::steady_clock::now();
  auto components = ConnectedComponentsFilter<ByteImage, ComponentImage>::New();
  components->SetInput(dilate->GetOutput());
  // The dilated image is already up to date, so this Update() times the labelling alone.
  components->Update();
  const double componentSeconds = Seconds(start);
  long         keptByOpening = 0;
  for (std::size_t k = 0; k < n; ++k)
  {
    // Label 1 is taken as the kept component; voxels with another label do not count.
    keptByOpening += components->GetOutput()->GetBufferPointer()[k] == 1 ? 1 : 0;
  }

  std::cout << "Tissue voxels: " << CountNonZero(foreground) << " of " << n << "\n";
  std::cout << "Opening (" << threads << " work units): " << openingSeconds << " s\n";
  std::cout << "Components: " << componentSeconds << " s\n";
  std::cout << "Kept by opening: " << keptByOpening << " voxels\n";

  ByteImage::Pointer reference;
  // One work unit goes first because its result becomes the reference for the second pass. With
  // THREADS = 1 both passes use one unit.
  for (unsigned int units : { 1U, threads })
  {
    // A new filter for each pass repeats the full work and gives kept an output of its own. A
    // reused filter could hand back the same image object, and the comparison would then be of an
    // image with itself.
    auto filter = Reconstruction::New();
    filter->SetInput(components->GetOutput());
    filter->SetForegroundImage(foreground);
    filter->SetNumberOfWorkUnits(units);
    start = std::chrono::steady_clock::now();
    filter->Update();
    const double seconds = Seconds(start);
    ByteImage::Pointer kept = filter->GetOutput();
    // In the first pass reference is null; the || stops there, so the null image is not read and
    // same is true.
    const bool         same = reference.IsNull() || std::equal(kept->GetBufferPointer(), kept->GetBufferPointer() + n,
                                                       reference->GetBufferPointer());
    std::cout << "Reconstruction (" << units << " work units): " << seconds << " s, kept " << CountNonZero(kept)
              << " voxels" << (same ? "" : ", DIFFERS from 1 work unit") << "\n";
    if (reference.IsNull())
    {
      reference = kept;
    }
  }
  return 0;
}
