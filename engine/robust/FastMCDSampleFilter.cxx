#include "FastMCDSampleFilter.h"
#include "CpuFeatures.h"

#include "Heap.h"
#include "SmallestInHeapOrder.h"
#include "MersenneTwisterRNG.h"
#include "muException.h"

#include "itkMultiThreaderBase.h"

#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cfloat>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <cstring>
#include <unordered_map>
#include <numeric>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#  include <immintrin.h>
#endif

namespace
{

constexpr double DoubleEpsilon = 2.220446049250313e-16;
constexpr double MinimumDeterminant = 1e-10;

// n choose k, or some value above limit once the coefficient exceeds it (the
// caller only compares it with limit, so it never needs to overflow).
uint64_t
BinomialUpTo(uint64_t n, uint64_t k, uint64_t limit)
{
  if (k > n)
  {
    return 0;
  }
  if (k > n - k)
  {
    k = n - k;
  }
  uint64_t c = 1;
  for (uint64_t i = 1; i <= k; ++i)
  {
    // c * (n - k + i) is divisible by i; divide by the common factor first
    // so that the product stays below 2^64 while c <= limit < 2^32.
    const uint64_t a = n - k + i;
    const uint64_t g = std::gcd(c, i);
    c = (c / g) * (a / (i / g));
    if (c > limit)
    {
      return limit + 1;
    }
  }
  return c;
}

} // namespace

FastMCDSampleFilter::FastMCDSampleFilter()
  : m_Tolerance(1e-10)
  , m_SubsetFraction(0.5)
  , m_MaxCStepIterations(100)
  , m_NumberOfStarts(1000)
{}

void
FastMCDSampleFilter::SetMaxCStepIterations(unsigned int k)
{
  if (k == 0)
  {
    muExceptionMacro("MCD max C-step iterations need to be greater than zero");
  }
  m_MaxCStepIterations = k;
}

void
FastMCDSampleFilter::GetRobustEstimate(vnl_vector<float> & mean, vnl_matrix<float> & covariance,
                                       const vnl_matrix<float> & samples)
{
  std::vector<PreparedEstimate> estimates(1);
  this->PrepareEstimate(estimates[0], samples);
  this->ComputeEstimates(estimates);
  mean = estimates[0].Mean;
  covariance = estimates[0].Covariance;
}

void
FastMCDSampleFilter::ComputeEllipsoid(vnl_matrix<float> & mean, vnl_matrix<float> & covariance,
                                      const vnl_matrix<float> & samples, const DynArray<unsigned int> & subset) const
{
  const unsigned int m = subset.GetSize();
  if (m == 0)
  {
    muExceptionMacro("[FastMCDSampleFilter::ComputeEllipsoid] Zero sample size");
  }
  const unsigned int * rows = subset.GetRawArray();
  for (unsigned int k = 0; k < m; ++k)
  {
    if (rows[k] >= samples.rows())
    {
      muExceptionMacro("[FastMCDSampleFilter::ComputeEllipsoid] Sample index " << rows[k] << " out of range");
    }
  }
  EllipsoidOfRows(mean, covariance, samples, rows, m);
}

template <unsigned int P>
void
FastMCDSampleFilter::EllipsoidOf(vnl_matrix<float> & mean, vnl_matrix<float> & covariance,
                                 const vnl_matrix<float> & samples, const unsigned int * rows, unsigned int m)
{
  // The same operations in the same order as the general case below, with
  // the sums held in registers. Rows are found from the start of the
  // matrix's storage, without a load of the row's address.
  const float * const x = samples.data_block();
  float               mu[P] = {};
  for (unsigned int k = 0; k < m; ++k)
  {
    const float * row = x + static_cast<std::size_t>(rows[k]) * P;
    for (unsigned int i = 0; i < P; ++i)
    {
      mu[i] += row[i];
    }
  }
  mean.set_size(1, P);
  for (unsigned int i = 0; i < P; ++i)
  {
    mu[i] /= static_cast<float>(m);
    mean(0, i) = mu[i];
  }
  covariance.set_size(P, P);
  covariance.fill(0.0f);
  if (m <= 1)
  {
    std::cerr << "Subset size too small: " << m << std::endl;
    return;
  }
  constexpr unsigned int T = P * (P + 1) / 2;
  double                 sums[T] = {};
  for (unsigned int k = 0; k < m; ++k)
  {
    const float * row = x + static_cast<std::size_t>(rows[k]) * P;
    double        d[P];
    for (unsigned int i = 0; i < P; ++i)
    {
      d[i] = static_cast<double>(row[i]) - static_cast<double>(mu[i]);
    }
    unsigned int t = 0;
    for (unsigned int i = 0; i < P; ++i)
    {
      for (unsigned int j = i; j < P; ++j)
      {
        sums[t++] += d[i] * d[j];
      }
    }
  }
  unsigned int t = 0;
  for (unsigned int i = 0; i < P; ++i)
  {
    for (unsigned int j = i; j < P; ++j)
    {
      double c = sums[t++] / static_cast<double>(m - 1);
      if (i == j)
      {
        c += 1e-10;
      }
      covariance(i, j) = static_cast<float>(c);
      covariance(j, i) = static_cast<float>(c);
    }
  }
}

void
FastMCDSampleFilter::EllipsoidOfRows(vnl_matrix<float> & mean, vnl_matrix<float> & covariance,
                               const vnl_matrix<float> & samples, const unsigned int * rows, unsigned int m)
{
  const unsigned int p = samples.columns();
  if (p == 1)
  {
    EllipsoidOf<1>(mean, covariance, samples, rows, m);
    return;
  }
  if (p == 2)
  {
    EllipsoidOf<2>(mean, covariance, samples, rows, m);
    return;
  }

  mean.set_size(1, p);
  mean.fill(0.0f);
  float *             mu = mean.data_block();
  const float * const base = samples.data_block();
  for (unsigned int k = 0; k < m; ++k)
  {
    const float * x = base + static_cast<std::size_t>(rows[k]) * p;
    for (unsigned int i = 0; i < p; ++i)
    {
      mu[i] += x[i];
    }
  }
  for (unsigned int i = 0; i < p; ++i)
  {
    mu[i] /= static_cast<float>(m);
  }

  covariance.set_size(p, p);
  covariance.fill(0.0f);
  if (m <= 1)
  {
    std::cerr << "Subset size too small: " << m << std::endl;
    return;
  }

  // Upper triangle (i <= j) in row-major order, each sum over the rows in
  // subset order.
  vnl_vector<double> sums(p * (p + 1) / 2, 0.0);
  vnl_vector<double> d(p);
  for (unsigned int k = 0; k < m; ++k)
  {
    const float * x = base + static_cast<std::size_t>(rows[k]) * p;
    for (unsigned int i = 0; i < p; ++i)
    {
      d[i] = static_cast<double>(x[i]) - static_cast<double>(mu[i]);
    }
    unsigned int t = 0;
    for (unsigned int i = 0; i < p; ++i)
    {
      for (unsigned int j = i; j < p; ++j)
      {
        sums[t++] += d[i] * d[j];
      }
    }
  }
  unsigned int t = 0;
  for (unsigned int i = 0; i < p; ++i)
  {
    for (unsigned int j = i; j < p; ++j)
    {
      double c = sums[t++] / static_cast<double>(m - 1);
      if (i == j)
      {
        c += 1e-10;
      }
      covariance(i, j) = static_cast<float>(c);
      covariance(j, i) = static_cast<float>(c);
    }
  }
}

namespace
{

// Mahalanobis distances of all samples, rounded to float. For one and two
// channels the loops have a fixed shape that the compiler vectorises over
// the samples; every lane does the operations of the general loop below in
// its order (the sums start from 0.0, as there).
template <unsigned int P>
void
DistancesOf(const float * x, unsigned int n, const double * mu, const double * inv, float * distances)
{
  for (unsigned int r = 0; r < n; ++r)
  {
    double d[P];
    for (unsigned int i = 0; i < P; ++i)
    {
      d[i] = static_cast<double>(x[r * P + i]) - mu[i];
    }
    double q = 0.0;
    for (unsigned int i = 0; i < P; ++i)
    {
      double s = 0.0;
      for (unsigned int j = 0; j < P; ++j)
      {
        s += inv[i * P + j] * d[j];
      }
      q += d[i] * s;
    }
    distances[r] = static_cast<float>(std::sqrt(q > 0.0 ? q : 0.0));
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define QUENRA_MCD_AVX2 1
// DistancesOf for one or two channels, four rows at a time: lane for lane
// the same operations in the same order (AVX2 without FMA, so that every
// product and sum is rounded on its own; the sums start at 0.0 as above).
// max(q, 0) with 0 second is q > 0 ? q : 0, NaN included, and the square
// root and the conversion to float round as the scalar ones do. The last
// n % 4 rows go through DistancesOf.
template <unsigned int P>
__attribute__((target("avx2"))) void
DistancesAvx2(const float * x, unsigned int n, const double * mu, const double * inv, float * distances)
{
  static_assert(P == 1 || P == 2, "one or two channels");
  const __m256d zero = _mm256_setzero_pd();
  unsigned int  r = 0;
  for (; r + 4 <= n; r += 4)
  {
    __m256d d[P];
    if (P == 1)
    {
      d[0] = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + r)), _mm256_set1_pd(mu[0]));
    }
    else
    {
      // Rows r .. r + 3 as (a0, b0, a1, b1) and (a2, b2, a3, b3).
      const __m128 low = _mm_loadu_ps(x + 2 * r);
      const __m128 high = _mm_loadu_ps(x + 2 * r + 4);
      d[0] = _mm256_sub_pd(_mm256_cvtps_pd(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))), _mm256_set1_pd(mu[0]));
      d[P - 1] =
        _mm256_sub_pd(_mm256_cvtps_pd(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))), _mm256_set1_pd(mu[P - 1]));
    }
    __m256d q = zero;
    for (unsigned int i = 0; i < P; ++i)
    {
      __m256d sum = zero;
      for (unsigned int j = 0; j < P; ++j)
      {
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(inv[i * P + j]), d[j]));
      }
      q = _mm256_add_pd(q, _mm256_mul_pd(d[i], sum));
    }
    _mm_storeu_ps(distances + r, _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_max_pd(q, zero))));
  }
  DistancesOf<P>(x + static_cast<std::size_t>(r) * P, n - r, mu, inv, distances + r);
}
#endif

void
Distances(const vnl_matrix<float> & samples, const double * mu, const double * inv, double * d, float * distances)
{
  const unsigned int n = samples.rows();
  const unsigned int p = samples.columns();
#if defined(QUENRA_MCD_AVX2)
  if ((p == 1 || p == 2) && CpuHasAvx2())
  {
    if (p == 1)
    {
      DistancesAvx2<1>(samples.data_block(), n, mu, inv, distances);
    }
    else
    {
      DistancesAvx2<2>(samples.data_block(), n, mu, inv, distances);
    }
    return;
  }
#endif
  if (p == 1)
  {
    DistancesOf<1>(samples.data_block(), n, mu, inv, distances);
    return;
  }
  if (p == 2)
  {
    DistancesOf<2>(samples.data_block(), n, mu, inv, distances);
    return;
  }
  for (unsigned int r = 0; r < n; ++r)
  {
    const float * x = samples[r];
    for (unsigned int i = 0; i < p; ++i)
    {
      d[i] = static_cast<double>(x[i]) - mu[i];
    }
    double q = 0.0;
    for (unsigned int i = 0; i < p; ++i)
    {
      const double * row = &inv[i * p];
      double         s = 0.0;
      for (unsigned int j = 0; j < p; ++j)
      {
        s += row[j] * d[j];
      }
      q += d[i] * s;
    }
    distances[r] = static_cast<float>(std::sqrt(q > 0.0 ? q : 0.0));
  }
}

} // namespace

// Starts that begin apart often meet after a step or two: from random
// halves of the samples the first step mostly reaches one of a few subsets.
// A step is a function of the ellipsoid's bits alone, so each is taken once
// per estimate and its result looked up by the others. Whichever worker
// takes a step first, every lookup finds the same bits, so the estimate
// does not depend on the workers' timing. Two workers that meet a new
// ellipsoid at once both take the step; the second result is dropped.
class FastMCDSampleFilter::StepMemo
{
public:
  struct Result
  {
    Ellipsoid Next;
    float     Det = 0.0f;
  };

  // The key: the bits of the mean and of the covariance.
  static std::vector<uint32_t> KeyOf(const Ellipsoid & e)
  {
    const std::size_t     p = e.Mean.size();
    std::vector<uint32_t> key(p + e.Covariance.size());
    std::memcpy(key.data(), e.Mean.data_block(), p * sizeof(float));
    std::memcpy(key.data() + p, e.Covariance.data_block(), e.Covariance.size() * sizeof(float));
    return key;
  }

  bool Find(const std::vector<uint32_t> & key, Result & result) const
  {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    const auto                        found = m_Steps.find(key);
    if (found == m_Steps.end())
    {
      return false;
    }
    result = found->second;
    return true;
  }

  void Insert(std::vector<uint32_t> && key, const Result & result)
  {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    m_Steps.emplace(std::move(key), result);
  }

private:
  struct KeyHash
  {
    std::size_t operator()(const std::vector<uint32_t> & key) const
    {
      uint64_t h = 1469598103934665603ULL;
      for (const uint32_t word : key)
      {
        h = (h ^ word) * 1099511628211ULL;
      }
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };

  mutable std::mutex                                             m_Mutex;
  std::unordered_map<std::vector<uint32_t>, Result, KeyHash> m_Steps;
};

float
FastMCDSampleFilter::ConcentrationStep(const vnl_matrix<float> & samples, unsigned int m, const Ellipsoid & from,
                                       Ellipsoid & to, ConcentrationWork & work) const
{
  const unsigned int n = samples.rows();
  const unsigned int p = samples.columns();

  const vnl_matrix<float> inverse = vnl_svd<float>(from.Covariance, 0.0).inverse();
  std::vector<double>     inv(p * p), mu(p), d(p);
  for (unsigned int i = 0; i < p; ++i)
  {
    mu[i] = from.Mean(0, i);
    for (unsigned int j = 0; j < p; ++j)
    {
      inv[i * p + j] = inverse(i, j);
    }
  }
  work.Distances.resize(n);
  work.Next.resize(m);
  Distances(samples, mu.data(), inv.data(), d.data(), work.Distances.data());

  // The chosen rows are only ever read as the sequence of their values (by
  // the ellipsoid here), so equal distances of equal rows may come in any
  // order.
  SmallestUpToEqualRows(work.Distances, m, samples.data_block(), p, work.Next.data(), work.Ranking);

  EllipsoidOfRows(to.Mean, to.Covariance, samples, work.Next.data(), m);
  return vnl_determinant(to.Covariance);
}

float
FastMCDSampleFilter::ConcentrationSteps(const vnl_matrix<float> & samples, unsigned int subsetSize,
                                        Ellipsoid & ellipsoid, unsigned int maxSteps, ConcentrationWork & work,
                                        StepMemo & memo) const
{
  float det = vnl_determinant(ellipsoid.Covariance);
  if (det <= 0.0f)
  {
    return det;
  }

  StepMemo::Result step;
  for (unsigned int count = 1;; ++count)
  {
    std::vector<uint32_t> key = StepMemo::KeyOf(ellipsoid);
    if (!memo.Find(key, step))
    {
      step.Det = this->ConcentrationStep(samples, subsetSize, ellipsoid, step.Next, work);
      memo.Insert(std::move(key), step);
    }
    const float newDet = step.Det;
    // A step that does not shrink the ellipsoid is not taken.
    if (newDet <= MinimumDeterminant || newDet > det)
    {
      return det;
    }
    ellipsoid = step.Next;
    if (count >= maxSteps || std::fabs((static_cast<double>(det) - newDet) / (det + DoubleEpsilon)) < m_Tolerance)
    {
      return newDet;
    }
    det = newDet;
  }
}

void
FastMCDSampleFilter::PlanEstimate(PreparedEstimate & estimate, unsigned int n, unsigned int p) const
{
  estimate.Samples = nullptr;
  estimate.Rows = n;
  estimate.Columns = p;
  estimate.SubsetSize = 0;
  estimate.UseAllSamples = false;
  estimate.Subsets.Clear();
  estimate.Drawn.store(0, std::memory_order_relaxed);

  const double hReal = std::floor(m_SubsetFraction * (static_cast<double>(n) + p + 1.0)) + 1.0;
  if (n <= p || static_cast<double>(n) <= hReal)
  {
    estimate.UseAllSamples = true;
    return;
  }
  // hReal < n here, so it fits an unsigned int.
  const unsigned int h = hReal < 1.0 ? 1U : static_cast<unsigned int>(hReal);

  unsigned int   starts = m_NumberOfStarts;
  const uint64_t distinct = BinomialUpTo(n, h, starts);
  if (distinct < starts)
  {
    starts = static_cast<unsigned int>(distinct);
  }
  if (starts < 2)
  {
    starts = 2;
  }
  estimate.SubsetSize = h;
  estimate.Subsets.Initialize(starts, DynArray<unsigned int>());
}

void
FastMCDSampleFilter::DrawSubsets(PreparedEstimate & estimate, const vnl_matrix<float> & samples) const
{
  if (samples.rows() != estimate.Rows || samples.columns() != estimate.Columns)
  {
    muExceptionMacro("[FastMCDSampleFilter::DrawSubsets] " << samples.rows() << " x " << samples.columns()
                                                           << " samples for an estimate planned for " << estimate.Rows
                                                           << " x " << estimate.Columns);
  }
  estimate.Samples = &samples;
  const unsigned int   n = samples.rows();
  const unsigned int   h = estimate.SubsetSize;
  const unsigned int   starts = estimate.Subsets.GetSize();
  MersenneTwisterRNG * rng = MersenneTwisterRNG::GetGlobalInstance();
  // The release of the count also publishes the samples to the workers.
  estimate.Drawn.store(0, std::memory_order_release);
  for (unsigned int i = 0; i < starts; ++i)
  {
    // The subset adopts its drawn array, without a copy.
    estimate.Subsets[i].WrapArray(rng->GenerateIntegerSequence(h, n - 1), h);
    estimate.Drawn.store(i + 1, std::memory_order_release);
  }
}

void
FastMCDSampleFilter::PrepareEstimate(PreparedEstimate & estimate, const vnl_matrix<float> & samples) const
{
  this->PlanEstimate(estimate, samples.rows(), samples.columns());
  this->DrawSubsets(estimate, samples);
}

void
FastMCDSampleFilter::ComputeEstimates(std::vector<PreparedEstimate> & estimates) const
{
  for (unsigned int e = 0; e < estimates.size(); ++e)
  {
    if (estimates[e].Samples == nullptr)
    {
      muExceptionMacro("[FastMCDSampleFilter::ComputeEstimates] Estimate " << e << " is not prepared");
    }
  }
  this->ComputeEstimates(estimates, std::function<void()>());
}

namespace
{

struct StartTask
{
  unsigned int Estimate;
  unsigned int Index; // the start (first stage) or the place in Chosen (second stage)
  bool         Second;
};

} // namespace

void
FastMCDSampleFilter::ComputeEstimates(std::vector<PreparedEstimate> & estimates,
                                      const std::function<void()> & draw) const
{
  // Where one estimate's starts are in the pooled computation.
  struct StartProgress
  {
    std::vector<float>        FirstDets;
    std::vector<Ellipsoid>    FirstEllipsoids; // each start's after the first stage
    unsigned int              FirstDone = 0;
    std::vector<unsigned int> Chosen; // the starts refined by the second stage, best first
    std::vector<float>        Dets;
    std::vector<Ellipsoid>    Ellipsoids; // the chosen starts' after the second stage
    unsigned int              SecondDone = 0;
    StepMemo                  Memo;
  };

  const unsigned int count = static_cast<unsigned int>(estimates.size());
  const auto         allSamples = [this](PreparedEstimate & estimate) {
    const unsigned int     n = estimate.Samples->rows();
    DynArray<unsigned int> all;
    all.Initialize(n, 0);
    std::iota(all.GetRawArray(), all.GetRawArray() + n, 0U);
    vnl_matrix<float> meanRow;
    this->ComputeEllipsoid(meanRow, estimate.Covariance, *estimate.Samples, all);
    estimate.Mean = meanRow.get_row(0);
  };

  // Every estimate's first-stage starts in one queue, in estimate and start
  // order. When an estimate's first stage is complete, its second-stage
  // starts go to the front of the queue, so that the long refinements of
  // the first estimates begin early. What a start computes does not depend
  // on the worker or on the order in which starts are taken.
  std::vector<StartProgress> progress(count);
  std::deque<StartTask>      queue;
  unsigned int               open = 0;
  for (unsigned int e = 0; e < count; ++e)
  {
    PreparedEstimate & estimate = estimates[e];
    if (estimate.UseAllSamples)
    {
      continue;
    }
    const unsigned int starts = estimate.Subsets.GetSize();
    progress[e].FirstDets.assign(starts, 0.0f);
    progress[e].FirstEllipsoids.resize(starts);
    for (unsigned int i = 0; i < starts; ++i)
    {
      queue.push_back(StartTask{ e, i, false });
    }
    ++open;
  }

  // The drawing runs beside the workers; a start waits for its subset.
  std::atomic<bool>  abandoned(false);
  std::exception_ptr drawFailure;
  std::thread        drawer;
  if (draw)
  {
    drawer = std::thread([&]() {
      try
      {
        draw();
      }
      catch (...)
      {
        drawFailure = std::current_exception();
        abandoned.store(true, std::memory_order_release);
      }
    });
  }
  const auto waitForSubset = [&](const PreparedEstimate & estimate, unsigned int i) {
    while (estimate.Drawn.load(std::memory_order_acquire) <= i)
    {
      if (abandoned.load(std::memory_order_acquire))
      {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  };
  const auto finishDrawing = [&]() {
    if (drawer.joinable())
    {
      drawer.join();
    }
    if (drawFailure)
    {
      std::rethrow_exception(drawFailure);
    }
    for (unsigned int e = 0; e < count; ++e)
    {
      if (estimates[e].Samples == nullptr)
      {
        muExceptionMacro("[FastMCDSampleFilter::ComputeEstimates] Estimate " << e << " has no samples");
      }
      if (estimates[e].UseAllSamples)
      {
        allSamples(estimates[e]);
      }
    }
  };
  if (open == 0)
  {
    finishDrawing();
    return;
  }

  // The estimate from the second stage's results: the smallest positive
  // determinant, the first of equal ones; all samples if there is none.
  const auto finish = [&](PreparedEstimate & estimate, const StartProgress & prog) {
    double       best = DBL_MAX;
    bool         haveWinner = false;
    unsigned int winner = 0;
    for (std::size_t k = 0; k < prog.Chosen.size(); ++k)
    {
      if (prog.Dets[k] > 0.0f && prog.Dets[k] < best)
      {
        best = prog.Dets[k];
        winner = static_cast<unsigned int>(k);
        haveWinner = true;
      }
    }
    if (haveWinner)
    {
      estimate.Mean = prog.Ellipsoids[winner].Mean.get_row(0);
      estimate.Covariance = prog.Ellipsoids[winner].Covariance;
    }
    else
    {
      allSamples(estimate);
    }
    estimate.Subsets.Clear();
  };

  const unsigned int        firstSteps = m_MaxCStepIterations / 10 + 1;
  const unsigned int        total = static_cast<unsigned int>(queue.size());
  std::mutex                mutex;
  std::condition_variable   wake;
  std::exception_ptr        failure;
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  const unsigned int workers = std::max(1u, std::min(threader->GetNumberOfWorkUnits(), total));
  threader->ParallelizeArray(
    0,
    workers,
    [&](itk::SizeValueType) {
      ConcentrationWork            work;
      std::unique_lock<std::mutex> lock(mutex);
      for (;;)
      {
        wake.wait(lock, [&]() { return failure || open == 0 || !queue.empty(); });
        if (failure || queue.empty())
        {
          return;
        }
        const StartTask task = queue.front();
        queue.pop_front();
        lock.unlock();
        try
        {
          PreparedEstimate & estimate = estimates[task.Estimate];
          StartProgress &    prog = progress[task.Estimate];
          if (!task.Second)
          {
            if (!waitForSubset(estimate, task.Index))
            {
              // The drawing failed: stop every worker with its exception.
              lock.lock();
              if (!failure)
              {
                failure = drawFailure;
              }
              wake.notify_all();
              return;
            }
            // The drawn rows are summed once; the start goes on as their
            // ellipsoid and the rows are freed.
            Ellipsoid & ellipsoid = prog.FirstEllipsoids[task.Index];
            this->ComputeEllipsoid(ellipsoid.Mean, ellipsoid.Covariance, *estimate.Samples,
                                   estimate.Subsets[task.Index]);
            estimate.Subsets[task.Index].Clear();
            const float det = this->ConcentrationSteps(*estimate.Samples, estimate.SubsetSize, ellipsoid, firstSteps,
                                                       work, prog.Memo);
            lock.lock();
            prog.FirstDets[task.Index] = det;
            if (++prog.FirstDone < prog.FirstDets.size())
            {
              continue;
            }
            // First stage complete: rank the usable starts by determinant
            // and queue the best for the full C-step budget.
            Heap<RankRecord> candidates;
            for (unsigned int i = 0; i < prog.FirstDets.size(); ++i)
            {
              if (prog.FirstDets[i] >= MinimumDeterminant)
              {
                RankRecord record;
                record.Index = i;
                record.Key = prog.FirstDets[i];
                candidates.Insert(record);
              }
            }
            const unsigned int refined = static_cast<unsigned int>(prog.FirstDets.size()) / 10 + 3;
            while (prog.Chosen.size() < refined && candidates.GetSize() > 0)
            {
              prog.Chosen.push_back(candidates.ExtractMinimum().Index);
            }
            prog.Dets.assign(prog.Chosen.size(), 0.0f);
            prog.Ellipsoids.resize(prog.Chosen.size());
            for (std::size_t k = 0; k < prog.Chosen.size(); ++k)
            {
              prog.Ellipsoids[k] = prog.FirstEllipsoids[prog.Chosen[k]];
            }
            if (!prog.Chosen.empty())
            {
              for (unsigned int k = static_cast<unsigned int>(prog.Chosen.size()); k-- > 0;)
              {
                queue.push_front(StartTask{ task.Estimate, k, true });
              }
              wake.notify_all();
              continue;
            }
          }
          else
          {
            const float det = this->ConcentrationSteps(*estimate.Samples, estimate.SubsetSize,
                                                       prog.Ellipsoids[task.Index], m_MaxCStepIterations, work,
                                                       prog.Memo);
            lock.lock();
            prog.Dets[task.Index] = det;
            if (++prog.SecondDone < prog.Chosen.size())
            {
              continue;
            }
          }
          // Every start of this estimate is done.
          lock.unlock();
          finish(estimate, prog);
          lock.lock();
          if (--open == 0)
          {
            wake.notify_all();
          }
        }
        catch (...)
        {
          if (!lock.owns_lock())
          {
            lock.lock();
          }
          if (!failure)
          {
            failure = std::current_exception();
          }
          wake.notify_all();
          return;
        }
      }
    },
    nullptr);
  abandoned.store(true, std::memory_order_release);
  if (drawer.joinable())
  {
    drawer.join();
  }
  if (failure)
  {
    std::rethrow_exception(failure);
  }
  finishDrawing();
}
