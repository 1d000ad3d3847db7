// mcd_bench: the robust estimator on synthetic samples shaped like those of
// a 1 mm run's initial class means (100,000 samples, one or two channels,
// with the classifier's settings: 100 starts, 10 C-steps, tolerance 1e-4),
// and the ranking of one C-step alone, in the heap's order and up to equal
// rows.
//
//   mcd_bench [--threads N] [--samples N] [--repeat R]
//
// Prints the best wall time of R runs for every case and the result's bits
// (mean and covariance as hexadecimal floats), so that two builds can be
// checked to compute the same.

#include "FastMCDSampleFilter.h"
#include "SmallestInHeapOrder.h"

#include "MersenneTwisterRNG.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

double
Seconds(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration<double>(to - from).count();
}

// A tissue-like cluster with a minority of outliers from a neighbouring
// tissue. quantum > 0 rounds the values to multiples of it, which gives
// many equal distances; otherwise values are continuous, and equal
// distances arise only from rounding, as in a run.
vnl_matrix<float>
MakeSamples(unsigned int n, unsigned int p, double quantum, unsigned int seed)
{
  std::mt19937                     generator(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<> uniform(0.0, 1.0);
  const double                     centre[2] = { 2050.0, 1500.0 };
  const double                     other[2] = { 2900.0, 1900.0 };
  vnl_matrix<float>                samples(n, p);
  for (unsigned int r = 0; r < n; ++r)
  {
    const bool outlier = uniform(generator) < 0.2;
    for (unsigned int i = 0; i < p; ++i)
    {
      double v = (outlier ? other[i] : centre[i]) + (outlier ? 250.0 : 120.0) * noise(generator);
      if (quantum > 0.0)
      {
        v = std::round(v / quantum) * quantum;
      }
      samples(r, i) = static_cast<float>(v);
    }
  }
  return samples;
}

void
PrintBits(const vnl_vector<float> & mean, const vnl_matrix<float> & covariance)
{
  std::printf("    mean");
  for (unsigned int i = 0; i < mean.size(); ++i)
  {
    std::printf(" %a", mean[i]);
  }
  std::printf("  covariance");
  for (unsigned int i = 0; i < covariance.rows(); ++i)
  {
    for (unsigned int j = 0; j < covariance.columns(); ++j)
    {
      std::printf(" %a", covariance(i, j));
    }
  }
  std::printf("\n");
}

} // namespace

int
main(int argc, char ** argv)
{
  unsigned int threads = 2;
  unsigned int count = 100000;
  unsigned int repeat = 3;
  for (int a = 1; a + 1 < argc; a += 2)
  {
    if (!std::strcmp(argv[a], "--threads"))
    {
      threads = static_cast<unsigned int>(std::atoi(argv[a + 1]));
    }
    else if (!std::strcmp(argv[a], "--samples"))
    {
      count = static_cast<unsigned int>(std::atoi(argv[a + 1]));
    }
    else if (!std::strcmp(argv[a], "--repeat"))
    {
      repeat = static_cast<unsigned int>(std::atoi(argv[a + 1]));
    }
    else
    {
      std::fprintf(stderr, "usage: mcd_bench [--threads N] [--samples N] [--repeat R]\n");
      return 1;
    }
  }
  if (threads < 1 || count < 10 || repeat < 1)
  {
    std::fprintf(stderr, "mcd_bench: --threads >= 1, --samples >= 10 and --repeat >= 1\n");
    return 1;
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(std::max(threads, 128u));
  std::printf("mcd_bench: %u samples, %u threads, best of %u\n", count, threads, repeat);

  const struct
  {
    const char * name;
    unsigned int p;
    double       quantum;
  } cases[] = { { "1 channel, continuous", 1, 0.0 },
                { "2 channels, continuous", 2, 0.0 },
                { "1 channel, quantised (many ties)", 1, 1.0 },
                { "2 channels, quantised (many ties)", 2, 4.0 } };

  for (const auto & c : cases)
  {
    const vnl_matrix<float> samples = MakeSamples(count, c.p, c.quantum, 17);
    double                  best = 1e300;
    vnl_vector<float>       mean;
    vnl_matrix<float>       covariance;
    for (unsigned int run = 0; run < repeat; ++run)
    {
      MersenneTwisterRNG::GetGlobalInstance()->Initialize(42);
      FastMCDSampleFilter mcd;
      mcd.SetTolerance(0.0001);
      mcd.SetSubsetFraction(0.5);
      mcd.SetNumberOfStarts(100);
      mcd.SetMaxCStepIterations(10);
      const Clock::time_point start = Clock::now();
      mcd.GetRobustEstimate(mean, covariance, samples);
      best = std::min(best, Seconds(start, Clock::now()));
    }
    std::printf("  estimator, %-34s %8.1f ms\n", c.name, 1e3 * best);
    PrintBits(mean, covariance);
  }

  // The ranking of one C-step: distances of all samples to the plain mean,
  // the smallest half handed out in heap order.
  for (const double quantum : { 0.0, 1.0 })
  {
    const vnl_matrix<float> samples = MakeSamples(count, 1, quantum, 23);
    double                  sum = 0.0;
    for (unsigned int r = 0; r < count; ++r)
    {
      sum += samples(r, 0);
    }
    // Distances as a C-step computes them: rounding the square root to float
    // makes different samples share a distance, as in a run.
    const double       centre = static_cast<float>(sum / count);
    const double       inverse = 1.0 / (150.0 * 150.0);
    std::vector<float> keys(count);
    for (unsigned int r = 0; r < count; ++r)
    {
      const double d = static_cast<double>(samples(r, 0)) - centre;
      const double q = 0.0 + d * (0.0 + inverse * d);
      keys[r] = static_cast<float>(std::sqrt(q));
    }
    const unsigned int           m = count / 2 + 1;
    std::vector<unsigned int>    rows(m);
    HeapOrderWork                work;
    double                       best = 1e300;
    unsigned long long           check = 0;
    for (unsigned int run = 0; run < 10 * repeat; ++run)
    {
      const Clock::time_point start = Clock::now();
      SmallestInHeapOrder(keys, m, rows.data(), work);
      best = std::min(best, Seconds(start, Clock::now()));
    }
    for (unsigned int e = 0; e < m; ++e)
    {
      check = check * 1000003ULL + rows[e];
    }
    std::printf("  ranking, %u of %u keys%s %8.2f ms   order checksum %016llx\n", m, count,
                quantum > 0.0 ? ", many ties     " : ", continuous     ", 1e3 * best, check);

    // The same keys for a caller that reads only the rows' values: the heap
    // is followed up to the last group of equal keys with differing rows.
    std::vector<unsigned int> sortedRows(m);
    unsigned int              followed = 0;
    best = 1e300;
    for (unsigned int run = 0; run < 10 * repeat; ++run)
    {
      const Clock::time_point start = Clock::now();
      followed = SmallestUpToEqualRows(keys, m, samples.data_block(), 1, sortedRows.data(), work);
      best = std::min(best, Seconds(start, Clock::now()));
    }
    unsigned int sameRows = 0;
    for (unsigned int e = 0; e < m; ++e)
    {
      sameRows += samples(rows[e], 0) == samples(sortedRows[e], 0);
    }
    std::printf("  ranking up to equal rows%s %8.2f ms   heap followed for %u, same rows %s\n",
                quantum > 0.0 ? ", many ties    " : ", continuous    ", 1e3 * best, followed,
                sameRows == m ? "yes" : "NO");
  }
  return 0;
}
