/*
 * Tests a robust mean and covariance estimator on data with known answers, on degenerate and
 * invalid input, and bit for bit against plain reference code. GetRobustEstimate draws starting
 * subsets from the process-wide generator, improves them by ranking samples by distance, and
 * returns the estimate of the best subset; ComputeEllipsoid is the step that turns one list of
 * rows into a mean and a covariance, and the reference code calls it too. The pooled interface
 * splits this into planning or preparing, drawing and computing. Bitwise agreement needs the same
 * seed, the same order of draws and the same order of rows in each sum, so comparisons reseed
 * before each side.
 */
#include "FastMCDSampleFilter.h"
#include "Heap.h"
#include "MersenneTwisterRNG.h"
#include "muException.h"

#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <vnl/algo/vnl_determinant.h>
#include <vnl/algo/vnl_svd.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// 900 samples around (10, 20) with unit spread and 100 outliers around
// (100, 100), in a shuffled order.
vnl_matrix<float>
ClusterWithOutliers()
{
  std::mt19937                     gen(1234);
  std::normal_distribution<double> noise(0.0, 1.0);
  vnl_matrix<float>                samples(1000, 2);
  for (unsigned int r = 0; r < 1000; ++r)
  {
    // Rows 3, 13, ..., 993 are outliers, exactly 100 of them, spread evenly through the matrix.
    const bool outlier = r % 10 == 3;
    samples(r, 0) = static_cast<float>((outlier ? 100.0 : 10.0) + noise(gen));
    samples(r, 1) = static_cast<float>((outlier ? 100.0 : 20.0) + noise(gen));
  }
  return samples;
}

FastMCDSampleFilter
ClassifierSettings()
{
  FastMCDSampleFilter mcd;
  mcd.SetTolerance(0.0001);
  mcd.SetSubsetFraction(0.5);
  // With 100 starts and 10 steps, the reference code below gives each start 10 / 10 + 1 = 2 short
  // steps and refines the best 100 / 10 + 3 = 13 of them.
  mcd.SetNumberOfStarts(100);
  mcd.SetMaxCStepIterations(10);
  return mcd;
}

} // namespace

TEST(FastMCDSampleFilter, RobustMeanIgnoresOutliers)
{
  const vnl_matrix<float> samples = ClusterWithOutliers();
  MersenneTwisterRNG::GetGlobalInstance()->Initialize(7);
  FastMCDSampleFilter mcd = ClassifierSettings();
  vnl_vector<float>   mean;
  vnl_matrix<float>   covariance;
  mcd.GetRobustEstimate(mean, covariance, samples);

  ASSERT_EQ(mean.size(), 2U);
  ASSERT_EQ(covariance.rows(), 2U);
  ASSERT_EQ(covariance.columns(), 2U);
  EXPECT_NEAR(mean[0], 10.0, 0.3);
  EXPECT_NEAR(mean[1], 20.0, 0.3);
  // The winning half lies in the cluster core: no outlier spread in it.
  EXPECT_LT(covariance(0, 0), 1.5);
  // If the outliers took part with their 10% share, this variance would be near 0.1 * 0.9 * 80 *
  // 80 = 576, so the bound separates the two outcomes widely.
  EXPECT_LT(covariance(1, 1), 1.5);
  EXPECT_FLOAT_EQ(covariance(0, 1), covariance(1, 0));

  // The plain mean of the same samples is pulled towards the outliers.
  const vnl_vector<float> plain = samples.transpose() * vnl_vector<float>(1000, 1.0f) / 1000.0f;
  // The expected plain means are 0.9 * 10 + 0.1 * 100 = 19 and 0.9 * 20 + 0.1 * 100 = 28; the
  // bounds leave 1 for noise.
  EXPECT_GT(plain[0], 18.0);
  EXPECT_GT(plain[1], 27.0);
}

TEST(FastMCDSampleFilter, SameSeedSameResult)
{
  const vnl_matrix<float> samples = ClusterWithOutliers();
  vnl_vector<float>       mean[2];
  vnl_matrix<float>       covariance[2];
  for (int run = 0; run < 2; ++run)
  {
    // Reseeding inside the loop is what makes the runs equal, since the first estimate advances
    // the shared generator.
    MersenneTwisterRNG::GetGlobalInstance()->Initialize(99);
    FastMCDSampleFilter mcd = ClassifierSettings();
    mcd.GetRobustEstimate(mean[run], covariance[run], samples);
  }
  EXPECT_EQ(mean[0], mean[1]);
  EXPECT_EQ(covariance[0], covariance[1]);
}

TEST(FastMCDSampleFilter, DegenerateSamplesGiveAllSampleEstimate)
{
  // Every start has a near-zero determinant and fails; the result is the
  // mean of all samples with the 1e-10 diagonal.
  vnl_matrix<float> samples(60, 2);
  // Sixty rows give a subset size of floor(0.5 * 63) + 1 = 32, below the sample count, so the
  // estimate goes through the random starts instead of the shortcut for few samples.
  for (unsigned int r = 0; r < 60; ++r)
  {
    samples(r, 0) = 3.0f;
    samples(r, 1) = -4.0f;
  }
  MersenneTwisterRNG::GetGlobalInstance()->Initialize(5);
  FastMCDSampleFilter mcd = ClassifierSettings();
  vnl_vector<float>   mean;
  vnl_matrix<float>   covariance;
  // Keeps messages of the failing starts out of the test log; the text is discarded, but the
  // capture still has to be closed after the call.
  testing::internal::CaptureStderr();
  mcd.GetRobustEstimate(mean, covariance, samples);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mean[0], 3.0f);
  EXPECT_EQ(mean[1], -4.0f);
  // The diagonal term is added in double and then narrowed, so the expected value is the float
  // nearest to 1e-10.
  EXPECT_EQ(covariance(0, 0), static_cast<float>(1e-10));
  EXPECT_EQ(covariance(1, 1), static_cast<float>(1e-10));
  EXPECT_EQ(covariance(0, 1), 0.0f);
}

TEST(FastMCDSampleFilter, FewSamplesGivePlainEstimate)
{
  // N = 3, p = 2: h = 4 > N, so mean and covariance of all three samples.
  vnl_matrix<float> samples(3, 2);
  // Row by row: (0, 0), (2, 0), (1, 3). The mean is (1, 1) and the deviations are (-1, -1), (1,
  // -1), (0, 2), so the variances are 2 / 2 = 1 and 6 / 2 = 3 and the cross term is (1 - 1 + 0) /
  // 2 = 0.
  const float       values[6] = { 0, 0, 2, 0, 1, 3 };
  samples.copy_in(values);
  FastMCDSampleFilter mcd;
  vnl_vector<float>   mean;
  vnl_matrix<float>   covariance;
  mcd.GetRobustEstimate(mean, covariance, samples);
  EXPECT_FLOAT_EQ(mean[0], 1.0f);
  EXPECT_FLOAT_EQ(mean[1], 1.0f);
  EXPECT_FLOAT_EQ(covariance(0, 0), 1.0f);
  EXPECT_FLOAT_EQ(covariance(1, 1), 3.0f);
  EXPECT_FLOAT_EQ(covariance(0, 1), 0.0f);
  EXPECT_FLOAT_EQ(covariance(1, 0), 0.0f);
}

TEST(FastMCDSampleFilter, Errors)
{
  FastMCDSampleFilter mcd;
  // A valid value different from the rejected one, so the later check shows that a failed call
  // leaves the setting as it was.
  mcd.SetMaxCStepIterations(7);
  testing::internal::CaptureStderr();
  try
  {
    mcd.SetMaxCStepIterations(0);
    ADD_FAILURE() << "no exception for zero C-step iterations";
  }
  catch (const mu::Exception & e)
  {
    EXPECT_NE(std::string(e.what()).find("MCD max C-step iterations need to be greater than zero"),
              std::string::npos);
  }
  EXPECT_EQ(mcd.GetMaxCStepIterations(), 7U);

  const vnl_matrix<float> samples(4, 2, 1.0f);
  vnl_matrix<float>       mean;
  vnl_matrix<float>       covariance;
  try
  {
    mcd.ComputeEllipsoid(mean, covariance, samples, DynArray<unsigned int>());
    ADD_FAILURE() << "no exception for an empty subset";
  }
  catch (const mu::Exception & e)
  {
    EXPECT_NE(std::string(e.what()).find("[FastMCDSampleFilter::ComputeEllipsoid] Zero sample size"),
              std::string::npos);
  }

  // One sample: mean is that sample, covariance stays zero.
  DynArray<unsigned int> one;
  one.Append(2);
  mcd.ComputeEllipsoid(mean, covariance, samples, one);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Subset size too small: 1"), std::string::npos);
  EXPECT_EQ(mean(0, 0), 1.0f);
  // Exactly zero: a single row does not get the 1e-10 that larger subsets have on the diagonal.
  EXPECT_EQ(covariance.absolute_value_max(), 0.0f);
}

TEST(FastMCDSampleFilter, EllipsoidSumsInSubsetOrder)
{
  // The mean is summed in float and the covariance in double, both over the
  // rows in the order listed; the result is compared bit for bit with those
  // sums written out plainly, for the fixed-size and the general loops.
  std::mt19937                          gen(31);
  // Values of mixed sign and large size make the float sums round at many steps, so a change in
  // summation order is likely to show in the last bits.
  std::uniform_real_distribution<float> value(-3000.0f, 3000.0f);
  for (unsigned int p : { 1u, 2u, 3u })
  {
    vnl_matrix<float> samples(500, p);
    for (unsigned int r = 0; r < samples.rows(); ++r)
    {
      for (unsigned int i = 0; i < p; ++i)
      {
        samples(r, i) = value(gen);
      }
    }
    DynArray<unsigned int> subset;
    for (unsigned int k = 0; k < 301; ++k)
    {
      // Rows are drawn with replacement, so the subset can list a row several times and each
      // occurrence counts in the sums.
      subset.Append(static_cast<unsigned int>(gen() % samples.rows()));
    }
    const unsigned int m = subset.GetSize();

    std::vector<float> mu(p, 0.0f);
    for (unsigned int k = 0; k < m; ++k)
    {
      for (unsigned int i = 0; i < p; ++i)
      {
        // The accumulator has to stay a float: a double would round once at the end and give other
        // low bits.
        mu[i] += samples(subset[k], i);
      }
    }
    for (unsigned int i = 0; i < p; ++i)
    {
      mu[i] /= static_cast<float>(m);
    }

    FastMCDSampleFilter mcd;
    vnl_matrix<float>   mean;
    vnl_matrix<float>   covariance;
    mcd.ComputeEllipsoid(mean, covariance, samples, subset);
    for (unsigned int i = 0; i < p; ++i)
    {
      EXPECT_EQ(mean(0, i), mu[i]) << "p = " << p << ", i = " << i;
      for (unsigned int j = i; j < p; ++j)
      {
        double sum = 0.0;
        for (unsigned int k = 0; k < m; ++k)
        {
          // Both operands are widened first; a subtraction in float would round the difference
          // before it is squared.
          const double di = static_cast<double>(samples(subset[k], i)) - static_cast<double>(mu[i]);
          const double dj = static_cast<double>(samples(subset[k], j)) - static_cast<double>(mu[j]);
          sum += di * dj;
        }
        double c = sum / static_cast<double>(m - 1);
        if (i == j)
        {
          c += 1e-10;
        }
        EXPECT_EQ(covariance(i, j), static_cast<float>(c)) << "p = " << p << ", i = " << i << ", j = " << j;
        // Only j >= i is computed here, so this also checks that the lower triangle mirrors the
        // upper one.
        EXPECT_EQ(covariance(j, i), static_cast<float>(c)) << "p = " << p << ", i = " << i << ", j = " << j;
      }
    }
  }
}

namespace
{

// Compares by Key alone, so the order of equal keys comes from the heap's own sifting and thus
// from the order of insertion.
struct RankRecord
{
  unsigned int Index = 0;
  double       Key = 0.0;
  bool         operator<(const RankRecord & other) const { return Key < other.Key; }
};

// The estimator written out plainly: every ranking through the program's
// Heap, one start after the other.
float
PlainConcentrationSteps(const FastMCDSampleFilter & mcd, const vnl_matrix<float> & samples,
                        DynArray<unsigned int> & subset, unsigned int maxSteps)
{
  // On return, subset holds the rows that belong to the returned determinant. The caller relies on
  // this to resume a start and to compute the final estimate, since mean and covariance are local
  // here.
  const unsigned int n = samples.rows();
  const unsigned int p = samples.columns();
  const unsigned int m = subset.GetSize();
  vnl_matrix<float>  mean;
  vnl_matrix<float>  covariance;
  mcd.ComputeEllipsoid(mean, covariance, samples, subset);
  float det = vnl_determinant(covariance);
  // A singular start is given up at once, with its subset untouched.
  if (det <= 0.0f)
  {
    return det;
  }
  // The loop has no condition of its own: a turn either returns or goes on with a new subset, and
  // the step limit ends it at the latest.
  for (unsigned int step = 1;; ++step)
  {
    const vnl_matrix<float> inverse = vnl_svd<float>(covariance, 0.0).inverse();
    Heap<RankRecord>        heap;
    for (unsigned int r = 0; r < n; ++r)
    {
      double q = 0.0;
      for (unsigned int i = 0; i < p; ++i)
      {
        double s = 0.0;
        for (unsigned int j = 0; j < p; ++j)
        {
          s += static_cast<double>(inverse(i, j)) * (static_cast<double>(samples(r, j)) - mean(0, j));
        }
        q += (static_cast<double>(samples(r, i)) - mean(0, i)) * s;
      }
      RankRecord record;
      record.Index = r;
      // Rounding can push a tiny quadratic form below zero, hence the clamp. The narrowing to
      // float decides which samples tie: distances 1 and 1 + 1e-9 both become 1.0f and are then
      // ordered by the heap.
      record.Key = static_cast<float>(std::sqrt(q > 0.0 ? q : 0.0));
      heap.Insert(record);
    }
    DynArray<unsigned int> next;
    for (unsigned int k = 0; k < m; ++k)
    {
      // Rows are kept in the order of extraction, because ComputeEllipsoid sums the mean in float
      // and another order can change its bits.
      next.Append(heap.ExtractMinimum().Index);
    }
    mcd.ComputeEllipsoid(mean, covariance, samples, next);
    const float newDet = vnl_determinant(covariance);
    // A collapsed or larger determinant rejects the new rows: subset still holds the previous
    // ones, which match the det returned here.
    if (newDet <= 1e-10 || newDet > det)
    {
      return det;
    }
    subset = next;
    // Stops on the relative decrease: from 2.0 to 1.9999 it is 0.00005, below the tolerance of
    // 0.0001. This check comes after subset is replaced, so the new rows are kept.
    if (step >= maxSteps || std::fabs((static_cast<double>(det) - newDet) / (det + 2.220446049250313e-16)) <
                              mcd.GetTolerance())
    {
      return newDet;
    }
    det = newDet;
  }
}

// For the classifier's settings and more samples than starts can cover.
void
PlainEstimate(const FastMCDSampleFilter & mcd, const vnl_matrix<float> & samples, vnl_matrix<float> & mean,
              vnl_matrix<float> & covariance)
{
  const unsigned int n = samples.rows();
  // For 3000 samples of one channel this is floor(0.5 * 3002) + 1 = 1502 rows, slightly more than
  // half.
  const unsigned int h =
    static_cast<unsigned int>(std::floor(mcd.GetSubsetFraction() * (n + samples.columns() + 1.0)) + 1.0);
  const unsigned int                  starts = mcd.GetNumberOfStarts();
  std::vector<DynArray<unsigned int>> subsets(starts);
  for (auto & subset : subsets)
  {
    // The array belongs to the caller and is freed below. All starts are drawn before any is
    // computed, which fixes how the generator's stream is divided among them.
    unsigned int * drawn = MersenneTwisterRNG::GetGlobalInstance()->GenerateIntegerSequence(h, n - 1);
    for (unsigned int k = 0; k < h; ++k)
    {
      subset.Append(drawn[k]);
    }
    delete[] drawn;
  }
  Heap<RankRecord> candidates;
  for (unsigned int i = 0; i < starts; ++i)
  {
    // Works on subsets[i] in place, so the second round below continues from these rows instead of
    // the drawn ones.
    const float det = PlainConcentrationSteps(mcd, samples, subsets[i], mcd.GetMaxCStepIterations() / 10 + 1);
    if (det >= 1e-10)
    {
      RankRecord record;
      record.Index = i;
      record.Key = det;
      candidates.Insert(record);
    }
  }
  double best = DBL_MAX;
  int    winner = -1;
  // Takes the 13 lowest determinants for 100 starts, or fewer when near-singular starts were
  // dropped.
  for (unsigned int k = 0; k < starts / 10 + 3 && candidates.GetSize() > 0; ++k)
  {
    const unsigned int i = candidates.ExtractMinimum().Index;
    const float        det = PlainConcentrationSteps(mcd, samples, subsets[i], mcd.GetMaxCStepIterations());
    // The strict comparison keeps the earlier candidate when two reach the same determinant.
    if (det > 0.0f && det < best)
    {
      best = det;
      winner = static_cast<int>(i);
    }
  }
  // A fatal assertion can only be used in a function returning void, so the results go out through
  // the parameters.
  ASSERT_GE(winner, 0);
  mcd.ComputeEllipsoid(mean, covariance, samples, subsets[winner]);
}

} // namespace

TEST(FastMCDSampleFilter, SameBitsAsPlainHeapRanking)
{
  // Samples on a coarse grid, so that many distances are equal, mostly of
  // equal samples; and continuous samples, many enough that different
  // samples meet at equal distances by rounding, and large enough that the
  // float sums of the mean change when such samples swap places. Counts of
  // 4k + 1 and 4k + 3 leave rows after the last block of four distances.
  const struct
  {
    // A grid of 0 leaves the values unrounded; otherwise they are rounded to multiples of it.
    unsigned int p;
    double       grid;
    unsigned int count;
  } cases[] = { { 1, 1.0, 3000 },  { 2, 1.0, 3000 },  { 3, 1.0, 3000 }, { 1, 0.0, 20000 },
                { 2, 0.0, 20000 }, { 3, 0.0, 5000 }, { 1, 0.0, 2001 }, { 2, 0.0, 2003 } };
  for (const auto & c : cases)
  {
    std::mt19937                     gen(77 + c.p);
    std::normal_distribution<double> noise(0.0, 1.0);
    vnl_matrix<float>                samples(c.count, c.p);
    for (unsigned int r = 0; r < samples.rows(); ++r)
    {
      const bool outlier = r % 7 == 2;
      for (unsigned int i = 0; i < c.p; ++i)
      {
        // Near 2.0e5 neighbouring floats are 1/64 apart, but a sum of 10000 such values reaches
        // 2e9, where they are 128 apart. That makes the mean sensitive to the order of rows.
        double v = c.grid > 0.0 ? (outlier ? 40.0 : 10.0 * (i + 1)) + (outlier ? 6.0 : 2.5) * noise(gen)
                                : (outlier ? 2.9e5 : 2.0e5 - 3e4 * i) + (outlier ? 250.0 : 120.0) * noise(gen);
        samples(r, i) = static_cast<float>(c.grid > 0.0 ? std::round(v / c.grid) * c.grid : v);
      }
    }
    FastMCDSampleFilter mcd = ClassifierSettings();
    MersenneTwisterRNG::GetGlobalInstance()->Initialize(2024);
    vnl_vector<float> mean;
    vnl_matrix<float> covariance;
    mcd.GetRobustEstimate(mean, covariance, samples);

    // The estimate above used up part of the stream; reseeding gives the reference the same
    // starting subsets.
    MersenneTwisterRNG::GetGlobalInstance()->Initialize(2024);
    vnl_matrix<float> plainMean;
    vnl_matrix<float> plainCovariance;
    PlainEstimate(mcd, samples, plainMean, plainCovariance);
    for (unsigned int i = 0; i < c.p; ++i)
    {
      EXPECT_EQ(mean[i], plainMean(0, i)) << "p = " << c.p << ", grid " << c.grid << ", i = " << i;
      for (unsigned int j = 0; j < c.p; ++j)
      {
        EXPECT_EQ(covariance(i, j), plainCovariance(i, j)) << "p = " << c.p << ", grid " << c.grid;
      }
    }
  }
}

namespace
{

bool
SameBits(const float * a, const float * b, std::size_t count)
{
  // Stricter than comparing values: -0 and +0 differ here, while NaNs with identical bits count as
  // equal.
  return std::memcmp(a, b, count * sizeof(float)) == 0;
}

} // namespace

TEST(FastMCDSampleFilter, PooledEstimatesSameBitsAsOneAfterAnother)
{
  // Sets of different sizes and channel counts, including one that takes
  // the plain estimate of all samples, one with fewer distinct subsets than
  // starts, and one whose starts are all degenerate (equal samples).
  std::vector<vnl_matrix<float>> sets;
  sets.push_back(ClusterWithOutliers());
  const struct
  {
    unsigned int rows;
    unsigned int p;
    bool         constant;
  } shapes[] = { { 5, 2, false }, { 7, 1, false }, { 300, 3, false }, { 40, 2, true } };
  // With h = floor(0.5 * (rows + p + 1)) + 1, the set of 5 rows gets h = 5, which is all of them,
  // and the set of 7 rows also gets h = 5, which allows just 21 distinct subsets for 100 starts.
  for (const auto & shape : shapes)
  {
    std::mt19937                     gen(shape.rows * 10 + shape.p);
    std::normal_distribution<double> noise(0.0, 1.0);
    vnl_matrix<float>                samples(shape.rows, shape.p);
    for (unsigned int r = 0; r < shape.rows; ++r)
    {
      for (unsigned int i = 0; i < shape.p; ++i)
      {
        samples(r, i) = static_cast<float>(shape.constant ? 3.0 : (r % 5 == 1 ? 50.0 : 5.0 * i) + noise(gen));
      }
    }
    sets.push_back(samples);
  }
  // The classifier draws its sample selection before each estimate.
  const auto selection = [](MersenneTwisterRNG * rng) { delete[] rng->GenerateIntegerSequence(17, 40); };

  // The thread default is shared by the whole process, so it is put back after the loop.
  const auto saved = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  for (const unsigned int threads : { 1U, 4U })
  {
    SCOPED_TRACE(threads);
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    FastMCDSampleFilter mcd = ClassifierSettings();
    MersenneTwisterRNG * rng = MersenneTwisterRNG::GetGlobalInstance();

    rng->Initialize(31);
    std::vector<vnl_vector<float>> means(sets.size());
    std::vector<vnl_matrix<float>> covariances(sets.size());
    for (std::size_t s = 0; s < sets.size(); ++s)
    {
      // This extra draw sits between the estimates, so drawing the sets in another order, or
      // without it, shifts the stream and gives other subsets.
      selection(rng);
      mcd.GetRobustEstimate(means[s], covariances[s], sets[s]);
    }
    // The next draw serves as a marker of the generator's position; the pooled runs must leave the
    // stream at the same place.
    const double after = rng->GenerateUniformRealClosedInterval();

    // Prepared first, then computed; or planned, and drawn while computed.
    for (const bool drawBeside : { false, true })
    {
      SCOPED_TRACE(drawBeside);
      rng->Initialize(31);
      std::vector<FastMCDSampleFilter::PreparedEstimate> estimates(sets.size());
      // Everything that touches the generator is in this one function, in the order of the sets,
      // so the draws stay reproducible while other work runs beside them.
      const auto                                         drawAll = [&]() {
        for (std::size_t s = 0; s < sets.size(); ++s)
        {
          selection(rng);
          mcd.DrawSubsets(estimates[s], sets[s]);
        }
      };
      if (drawBeside)
      {
        for (std::size_t s = 0; s < sets.size(); ++s)
        {
          // Planning needs just the shape of each set and comes before the computation starts; the
          // subsets follow when ComputeEstimates runs drawAll.
          mcd.PlanEstimate(estimates[s], sets[s].rows(), sets[s].columns());
        }
        mcd.ComputeEstimates(estimates, drawAll);
      }
      else
      {
        for (std::size_t s = 0; s < sets.size(); ++s)
        {
          selection(rng);
          mcd.PrepareEstimate(estimates[s], sets[s]);
        }
        mcd.ComputeEstimates(estimates);
      }
      EXPECT_EQ(rng->GenerateUniformRealClosedInterval(), after);

      for (std::size_t s = 0; s < sets.size(); ++s)
      {
        SCOPED_TRACE(s);
        const unsigned int p = sets[s].columns();
        // The sizes are asserted first because the comparisons below read raw memory of that
        // length.
        ASSERT_EQ(estimates[s].Mean.size(), p);
        ASSERT_EQ(estimates[s].Covariance.rows(), p);
        ASSERT_EQ(estimates[s].Covariance.columns(), p);
        EXPECT_TRUE(SameBits(estimates[s].Mean.data_block(), means[s].data_block(), p));
        EXPECT_TRUE(SameBits(estimates[s].Covariance.data_block(), covariances[s].data_block(), p * p));
        // The drawn subsets are expected to be released once the estimate is computed.
        EXPECT_EQ(estimates[s].Subsets.GetSize(), 0U);
      }
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(saved);
}
