// Evaluations per second of the negative Havrda-Charvat metric on a
// synthetic 1 mm head-sized volume, at sample spacings 4 and 2, with the
// settings of the pair registration (200 bins), with samples on the voxel
// centres and off them (as for images on the same grid).
//
// metric_bench [--threads N] [--evaluations N] [--plain] [--images FIXED MOVING]
//
// The metric's threads: N, else ITK's default (ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS
// or all cores). Prints the wall time and the processor time (all threads)
// per evaluation; on a loaded machine the processor time is the steadier.
// --evaluations runs that many evaluations per setting instead of about two
// seconds' worth (same work in every run, for counting cycles with perf
// stat); --plain maps samples one at a time even where AVX2 is there.
// --images reads the two images from files instead (for instance the
// pipeline phantom's subject and atlas template, whose large uniform
// regions put most samples into a single bin), the transform's centres at
// the fixed image's centre.

#include "ChainedAffineTransform3D.h"
#include "NegativeHCImageMatchMetric.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkMultiThreaderBase.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

using ImageType = itk::Image<float, 3>;

// An ellipsoidal "head" with a brighter shell, a darker core, a smooth
// ripple and voxel noise (as in a scan: neighbouring voxels mostly fall into
// different bins), so the joint histogram has many occupied bins.
ImageType::Pointer
MakeVolume(unsigned int nx, unsigned int ny, unsigned int nz, bool inverted)
{
  auto                  image = ImageType::New();
  ImageType::SizeType   size = { { nx, ny, nz } };
  ImageType::RegionType region(size);
  image->SetRegions(region);
  image->Allocate();
  float *      p = image->GetBufferPointer();
  const double cx = 0.5 * nx;
  const double cy = 0.5 * ny;
  const double cz = 0.5 * nz;
  for (unsigned int k = 0; k < nz; ++k)
  {
    for (unsigned int j = 0; j < ny; ++j)
    {
      for (unsigned int i = 0; i < nx; ++i)
      {
        const double x = (i - cx) / (0.42 * nx);
        const double y = (j - cy) / (0.42 * ny);
        const double z = (k - cz) / (0.42 * nz);
        const double r = std::sqrt(x * x + y * y + z * z);
        double       v = 0.0;
        if (r < 1.0)
        {
          v = (r > 0.85) ? 300.0 : (r < 0.4 ? 600.0 : 900.0);
          v += 80.0 * std::sin(0.2 * i) * std::cos(0.15 * j) * std::sin(0.1 * k + 0.5);
          if (inverted)
          {
            v = 1300.0 - v;
          }
        }
        // Noise of +-30 from a hash of the voxel's place and the image.
        uint32_t h = (i * 73856093u) ^ (j * 19349663u) ^ (k * 83492791u) ^ (inverted ? 0x5bd1e995u : 0u);
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        v += 60.0 * ((h & 0xffff) / 65535.0 - 0.5);
        *p++ = static_cast<float>(v);
      }
    }
  }
  return image;
}

ImageType::Pointer
ReadVolume(const char * fileName)
{
  auto reader = itk::ImageFileReader<ImageType>::New();
  reader->SetFileName(fileName);
  reader->Update();
  return reader->GetOutput();
}

double
ProcessorSeconds()
{
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

} // namespace

int
main(int argc, char * argv[])
{
  unsigned int fixedEvaluations = 0;
  bool         plain = false;
  const char * fixedFile = nullptr;
  const char * movingFile = nullptr;
  for (int i = 1; i < argc; ++i)
  {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
    {
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(std::atoi(argv[++i]));
    }
    else if (std::strcmp(argv[i], "--evaluations") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
    {
      fixedEvaluations = static_cast<unsigned int>(std::atoi(argv[++i]));
    }
    else if (std::strcmp(argv[i], "--plain") == 0)
    {
      plain = true;
    }
    else if (std::strcmp(argv[i], "--images") == 0 && i + 2 < argc)
    {
      fixedFile = argv[++i];
      movingFile = argv[++i];
    }
    else
    {
      std::fprintf(stderr, "usage: metric_bench [--threads N] [--evaluations N] [--plain] [--images FIXED MOVING]\n");
      return 2;
    }
  }
  ImageType::Pointer fixed;
  ImageType::Pointer moving;
  if (fixedFile != nullptr)
  {
    fixed = ReadVolume(fixedFile);
    moving = ReadVolume(movingFile);
  }
  else
  {
    fixed = MakeVolume(180, 220, 180, false);
    moving = MakeVolume(180, 220, 180, true);
  }
  const ImageType::SizeType size = fixed->GetBufferedRegion().GetSize();
  const unsigned int        nx = size[0];
  const unsigned int        ny = size[1];
  const unsigned int        nz = size[2];

  auto metric = NegativeHCImageMatchMetric::New();
  auto transform = ChainedAffineTransform3D::New();
  itk::ContinuousIndex<double, 3> middle;
  for (unsigned int d = 0; d < 3; ++d)
  {
    middle[d] = fixed->GetBufferedRegion().GetIndex(d) + 0.5 * (size[d] - 1.0);
  }
  ImageType::PointType centre;
  fixed->TransformContinuousIndexToPhysicalPoint(middle, centre);
  transform->SetSourceCenter(centre[0], centre[1], centre[2]);
  // The moving image's own centre, as a registration starts: two files need
  // not share an origin, and with the fixed centre most samples of such a
  // pair would fall outside the moving image and time nothing.
  const ImageType::SizeType movingSize = moving->GetBufferedRegion().GetSize();
  for (unsigned int d = 0; d < 3; ++d)
  {
    middle[d] = moving->GetBufferedRegion().GetIndex(d) + 0.5 * (movingSize[d] - 1.0);
  }
  ImageType::PointType movingCentre;
  moving->TransformContinuousIndexToPhysicalPoint(middle, movingCentre);
  transform->SetTargetCenter(movingCentre[0], movingCentre[1], movingCentre[2]);

  const auto quantizeStart = std::chrono::steady_clock::now();
  metric->SetNumberOfBins(200);
  metric->SetFixedImage(fixed);
  metric->SetMovingImage(moving);
  metric->SetTransform(transform);
  metric->SetVectorSampling(!plain);
  const double quantizeSeconds =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - quantizeStart).count();
  std::printf("volume %u x %u x %u (%.1f million voxels), 200 bins, %u threads\n", nx, ny, nz, nx * ny * nz / 1e6,
              itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  std::printf("quantising both images: %.3f s\n", quantizeSeconds);

  const double spacings[2] = { 4.0, 2.0 };
  for (int run = 0; run < 4; ++run)
  {
    const double spacing = spacings[run % 2];
    const bool   jitter = run >= 2;
    metric->SetJitterSamples(jitter);
    metric->SetSampleSpacing(spacing);
    ChainedAffineTransform3D::ParametersType p = transform->GetParameters();
    p[0] = 1.5;
    p[4] = 0.02;
    p[6] = 1.01;
    // The value at one fixed position (also the warm-up), then evaluations
    // at slightly different shifts and rotations, as an optimiser would
    // request them.
    const double value = metric->GetValue(p);
    unsigned int evaluations = 0;
    const double processorStart = ProcessorSeconds();
    const auto   start = std::chrono::steady_clock::now();
    double       elapsed = 0.0;
    while (fixedEvaluations > 0 ? evaluations < fixedEvaluations : (elapsed < 2.0 || evaluations < 10))
    {
      p[0] = 1.5 + 0.01 * (evaluations % 7);
      p[4] = 0.02 + 0.001 * (evaluations % 5);
      p[6] = 1.01;
      metric->GetValue(p);
      ++evaluations;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double processor = ProcessorSeconds() - processorStart;
    const int *  steps = metric->GetSampleSteps();
    std::printf("sample spacing %.0f (steps %d x %d x %d), %s: %.1f evaluations per second (%.2f ms each, %.2f ms "
                "of processor time); value %.17g\n",
                spacing, steps[0], steps[1], steps[2], jitter ? "off the centres" : "on the centres", evaluations / elapsed, 1000.0 * elapsed / evaluations,
                1000.0 * processor / evaluations, value);
  }
  return 0;
}
