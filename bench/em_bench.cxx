// Times one classification run on a synthetic head of 180 x 220 x 180 voxels:
// three nested tissues and background with noise and a smooth bias, four
// matching priors, bias degree 4. Prints the time of every EM iteration, the
// set-up before the first iteration, the finishing steps, the total and the
// peak resident memory.
//
// Usage: em_bench [max-iterations] [gaussians-per-tissue]

#include "EMSegmentationFilter.h"

#include "Log.h"
#include "MersenneTwisterRNG.h"

#include "itkMultiThreaderBase.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using Classifier = EMSegmentationFilter<ImageType, ImageType>;
using Clock = std::chrono::steady_clock;

// The counts are long so that their product, 7,128,000, matches the %ld conversions in the report.
constexpr long NX = 180, NY = 220, NZ = 180;

// Allocate does not fill the buffer here, so the pixels hold nothing usable until main's voxel
// loop has written them.
ImageType::Pointer
NewImage()
{
  auto                  image = ImageType::New();
  ImageType::SizeType   size = { { NX, NY, NZ } };
  ImageType::RegionType region(size);
  image->SetRegions(region);
  image->Allocate();
  return image;
}

// Soft step from 0 to 1 that gives 0.5 at t = 0. Swapping the operands of the difference passed in
// turns a rising edge into a falling one.
double
Logistic(double t)
{
  return 1.0 / (1.0 + std::exp(-t));
}

// Time stamps that Observe collects while Update runs; main reads them only after the listener has
// been removed.
struct Marks
{
  std::vector<Clock::time_point> iterationStarts;
  Clock::time_point              done;
  bool                           doneSeen = false;
};

// Log listener that recognises the stages by the start of the message text. The lengths 15 and 25
// cover the whole literals, so a change in the wording of either log message must be repeated
// here. If the closing message comes more than once, the last one counts.
void
Observe(const char * text, void * data)
{
  auto * marks = static_cast<Marks *>(data);
  if (std::strncmp(text, "\n\nEM iteration ", 15) == 0)
  {
    marks->iterationStarts.push_back(Clock::now());
  }
  else if (std::strncmp(text, "Done computing posteriors", 25) == 0)
  {
    marks->done = Clock::now();
    marks->doneSeen = true;
  }
}

double
Seconds(Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}
} // namespace

int
main(int argc, char ** argv)
{
  const unsigned int maxIterations = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1])) : 40;
  const int          perTissue = argc > 2 ? std::atoi(argv[2]) : 1;
  // Only a given argv[2] can lead here, since the default is 1, so the message can print it.
  if (perTissue < 1)
  {
    std::fprintf(stderr, "em_bench: the number of Gaussians per tissue must be 1 or more, not %s\n", argv[2]);
    return 2;
  }

  // Ellipsoidal head: normalised radius r = 1 at the skull. Tissue 1 inside
  // r = 0.35, tissue 2 up to 0.65, tissue 3 up to 0.9, background beyond.
  auto image = NewImage();
  std::vector<ImageType::Pointer> priors;
  for (int p = 0; p < 4; ++p)
  {
    priors.push_back(NewImage());
  }
  // The fixed seed and the fixed voxel order give the same noise in every run of the same build.
  std::mt19937                     noise(11);
  std::normal_distribution<double> gauss(0.0, 60.0);
  const double                     level[4] = { 900.0, 2400.0, 1600.0, 50.0 };
  const double                     edges[3] = { 0.35, 0.65, 0.9 };
  const double                     width = 0.02;
  float *                          pixel = image->GetBufferPointer();
  float *                          prior[4];
  for (int p = 0; p < 4; ++p)
  {
    prior[p] = priors[p]->GetBufferPointer();
  }
  // k advances with x fastest, then y, then z, which is ITK's buffer order, so one index serves
  // the image and all four priors.
  long k = 0;
  for (long z = 0; z < NZ; ++z)
  {
    for (long y = 0; y < NY; ++y)
    {
      for (long x = 0; x < NX; ++x, ++k)
      {
        const double u = (x - NX / 2.0) / 75.0, v = (y - NY / 2.0) / 95.0, w = (z - NZ / 2.0) / 75.0;
        const double r = std::sqrt(u * u + v * v + w * w);
        const int    truth = r < edges[0] ? 0 : r < edges[1] ? 1 : r < edges[2] ? 2 : 3;
        // Multiplicative gain: at u = 1 and v = 0 it is 1.2, which lifts the 2400 of tissue 2 to
        // 2880.
        const double bias = 1.0 + 0.2 * u - 0.1 * v * w;
        // The background level of 50 with noise of deviation 60 would often fall below zero; the
        // floor keeps every intensity at 1 or more.
        pixel[k] = static_cast<float>(std::max(1.0, level[truth] * bias + gauss(noise)));
        // Neighbouring priors cross at 0.5 on each edge and sum to nearly 1. At r = 0.37, one
        // width beyond the first edge, inner is about 0.27 and middle about 0.73.
        const double inner = Logistic((edges[0] - r) / width);
        const double middle = Logistic((r - edges[0]) / width) * Logistic((edges[1] - r) / width);
        const double outer = Logistic((r - edges[1]) / width) * Logistic((edges[2] - r) / width);
        prior[0][k] = static_cast<float>(inner);
        prior[1][k] = static_cast<float>(middle);
        prior[2][k] = static_cast<float>(outer);
        prior[3][k] = static_cast<float>(Logistic((r - edges[2]) / width));
      }
    }
  }

  MersenneTwisterRNG::GetGlobalInstance()->Initialize(5489);
  auto classifier = Classifier::New();
  DynArray<ImageType::Pointer> inputs;
  inputs.Append(image);
  DynArray<ImageType::Pointer> priorList;
  for (auto & p : priors)
  {
    priorList.Append(p);
  }
  classifier->SetInputImages(inputs);
  classifier->SetPriors(priorList);
  classifier->SetNumberOfTissueGaussians(static_cast<unsigned int>(perTissue));
  classifier->SetMaxBiasDegree(4);
  classifier->SetMaximumIterations(maxIterations);

  Marks marks;
  Log::GetInstance()->SetEchoFlag(false);
  // The listener holds a pointer to the local marks, so it is detached again right after Update.
  Log::GetInstance()->SetListener(Observe, &marks);
  const Clock::time_point start = Clock::now();
  classifier->Update();
  const Clock::time_point end = Clock::now();
  Log::GetInstance()->SetListener(nullptr, nullptr);
  Log::GetInstance()->SetEchoFlag(true);

  std::printf("volume %ld x %ld x %ld = %ld voxels, 4 priors (%u classes), bias degree 4, %u threads\n", NX, NY, NZ,
              NX * NY * NZ, classifier->GetNumberOfClasses(), itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
  // Without a first iteration front() below would be undefined, and without the closing message
  // the last iteration would have no end.
  if (marks.iterationStarts.empty() || !marks.doneSeen)
  {
    std::printf("no iterations observed\n");
    return 1;
  }
  std::printf("set-up (mask, initial means, splitting, first E step): %.3f s\n",
              Seconds(start, marks.iterationStarts.front()));
  double iterationTotal = 0.0;
  for (std::size_t i = 0; i < marks.iterationStarts.size(); ++i)
  {
    // An iteration lasts until the next one starts, and the last until the closing message: starts
    // at 10, 12 and 15 s with done at 19 s give 2, 3 and 4 s.
    const Clock::time_point next = i + 1 < marks.iterationStarts.size() ? marks.iterationStarts[i + 1] : marks.done;
    const double            t = Seconds(marks.iterationStarts[i], next);
    iterationTotal += t;
    std::printf("EM iteration %2zu: %.3f s\n", i + 1, t);
  }
  std::printf("EM iterations: %zu, %.3f s, mean %.3f s per iteration\n", marks.iterationStarts.size(),
              iterationTotal, iterationTotal / marks.iterationStarts.size());
  std::printf("finishing (full-resolution bias, E step, labels, clean-up): %.3f s\n", Seconds(marks.done, end));
  std::printf("total Update: %.3f s\n", Seconds(start, end));

  // Linux reports ru_maxrss in KiB, hence the division by 1024. The peak covers the whole process,
  // including the benchmark's own five volumes of about 27 MiB each.
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
