/*
 * Checks the annealing optimizer from outside: the exact trials it draws, its acceptance rule,
 * which point it reports, its events and its check of the step sizes. An AnnealingRun ties a cost
 * function, a start and the step settings to an optimizer; after StartOptimization its recorders
 * hold the evaluated points, their costs and the events, with the start at index 0 and trial i at
 * index i. Trials come from the process-wide generator, so a test that relies on particular draws
 * has to seed it before starting the run.
 */
#include "SimulatedAnnealingOptimizer.h"

#include "MersenneTwisterRNG.h"
#include "OptimizerFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Parameters = SimulatedAnnealingOptimizer::ParametersType;

using quenra_test::MakeParameters;

struct AnnealingRun : quenra_test::ObservedOptimizerRun<SimulatedAnnealingOptimizer>
{
  AnnealingRun(std::function<double(const Parameters &)> f, const Parameters & start, double stepSize,
               unsigned int iterations)
    : ObservedOptimizerRun(std::move(f), start)
  {
    // One step size per parameter, both equal, so a start passed to this fixture needs two
    // elements.
    optimizer->SetStepSizes(Parameters(2, stepSize));
    optimizer->SetNumberOfIterations(iterations);
  }
};

double
ShallowBowl(const Parameters & p)
{
  // The factor 0.01 keeps cost differences tiny: from (1, -1), cost 0.02, the first trial of a run
  // with step 0.5 climbs by at most 0.01 * 2 * (1.25 * 1.25 - 1) = 0.01125, so it is accepted with
  // a probability of about 0.99 or more.
  return 0.01 * (p[0] * p[0] + p[1] * p[1]);
}

// Trials come from the shared generator: one closed-interval draw per
// parameter, then one open-interval draw for the acceptance test.
TEST(SimulatedAnnealingOptimizer, DrawsFromSeededGlobalGeneratorAndRepeats)
{
  const Parameters start = MakeParameters(1.0, -1.0);
  MersenneTwisterRNG::GetGlobalInstance()->Initialize(4242);
  AnnealingRun first(ShallowBowl, start, 0.5, 50);
  first.optimizer->StartOptimization();

  MersenneTwisterRNG replay;
  replay.Initialize(4242);
  // Half-width of a draw, equal to the square of the step size: 0.5 * 0.5 here, and 0.1 * 0.1 =
  // 0.01 in the acceptance test.
  const double a = 0.25;
  Parameters   trial(2);
  for (unsigned int j = 0; j < 2; ++j)
  {
    // Maps a draw from [0, 1] to [-a, a], so the first parameter lands in [0.75, 1.25]. The
    // arithmetic has to keep this form because the points are compared exactly.
    trial[j] = start[j] + (2.0 * replay.GenerateUniformRealClosedInterval() - 1.0) * a;
  }
  ASSERT_GE(first.cost->points.size(), 3u);
  EXPECT_EQ(first.cost->points[1], trial);
  const double probability = std::min(1.0, std::exp(-(ShallowBowl(trial) - ShallowBowl(start))));
  const bool   accepted = replay.GenerateUniformRealOpenInterval() <= probability;
  // This may refer to trial itself; the loop reads centre[j] before it overwrites the same
  // element, so no copy is needed.
  const Parameters & centre = accepted ? trial : start;
  for (unsigned int j = 0; j < 2; ++j)
  {
    trial[j] = centre[j] + (2.0 * replay.GenerateUniformRealClosedInterval() - 1.0) * a;
  }
  EXPECT_EQ(first.cost->points[2], trial);

  MersenneTwisterRNG::GetGlobalInstance()->Initialize(4242);
  AnnealingRun second(ShallowBowl, start, 0.5, 50);
  second.optimizer->StartOptimization();
  EXPECT_EQ(second.cost->points, first.cost->points);
  EXPECT_EQ(second.optimizer->GetCurrentPosition(), first.optimizer->GetCurrentPosition());
  EXPECT_EQ(second.optimizer->GetValue(), first.optimizer->GetValue());
}

// A trial that is not worse is always accepted, so with a constant cost
// every trial is centred on the previous one; a trial that is vastly worse
// is never accepted, so every trial is centred on the start.
TEST(SimulatedAnnealingOptimizer, MetropolisAcceptance)
{
  struct Case
  {
    const char *                              name;
    std::function<double(const Parameters &)> f;
    bool                                      walks;
  };
  const Parameters start = MakeParameters(0.0, 0.0);
  // In the steep case exp(-1e6) underflows to 0, which a draw from the open interval cannot reach,
  // so the rejection does not hinge on the seed.
  const Case       cases[] = {
    { "constant", [](const Parameters &) { return 3.0; }, true },
    { "steep away from start", [](const Parameters & p) { return (p[0] == 0.0 && p[1] == 0.0) ? 0.0 : 1e6; }, false },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    MersenneTwisterRNG::GetGlobalInstance()->Initialize(7);
    AnnealingRun r(c.f, start, 0.1, 200);
    r.optimizer->StartOptimization();

    const auto & points = r.cost->points;
    ASSERT_EQ(points.size(), 201u);
    const double a = 0.01;
    double       farthest = 0.0;
    for (size_t i = 1; i < points.size(); ++i)
    {
      const Parameters & centre = c.walks ? points[i - 1] : start;
      for (unsigned int j = 0; j < 2; ++j)
      {
        // The 1e-15 absorbs the rounding of the subtraction when the centre is not zero.
        EXPECT_LE(std::fabs(points[i][j] - centre[j]), a + 1e-15) << "trial " << i;
        farthest = std::max(farthest, std::fabs(points[i][j] - start[j]));
      }
    }
    EXPECT_EQ(farthest > a, c.walks);
    // Under the constant cost the walk leaves the start without finding anything lower, so equal
    // costs must not replace the best point.
    EXPECT_EQ(r.optimizer->GetCurrentPosition(), start);
  }
}

// The reported position is the best point seen, not the last accepted one.
TEST(SimulatedAnnealingOptimizer, ReportsBestPointSeen)
{
  // At temperature 1 the walk settles around the minimum of this bowl but
  // keeps accepting uphill moves.
  MersenneTwisterRNG::GetGlobalInstance()->Initialize(12345);
  AnnealingRun r([](const Parameters & p) { return p[0] * p[0] + p[1] * p[1]; }, MakeParameters(3.0, 3.0), 0.7, 300);
  r.optimizer->StartOptimization();

  const auto & values = r.cost->values;
  const size_t best = std::min_element(values.begin(), values.end()) - values.begin();
  // With the best point last or first, an optimizer that reports its final position or its start
  // would pass as well.
  EXPECT_LT(best, values.size() - 1);
  EXPECT_GT(best, 0u);
  EXPECT_EQ(r.optimizer->GetValue(), values[best]);
  EXPECT_EQ(r.optimizer->GetCurrentPosition(), r.cost->points[best]);
}

TEST(SimulatedAnnealingOptimizer, ApproachesMinimumOfSteepBowl)
{
  MersenneTwisterRNG::GetGlobalInstance()->Initialize(99);
  auto         bowl = [](const Parameters & p) { return 100.0 * ((p[0] - 1.0) * (p[0] - 1.0) + (p[1] + 2.0) * (p[1] + 2.0)); };
  AnnealingRun r(bowl, MakeParameters(0.0, 0.0), 0.5, 1000);
  r.optimizer->StartOptimization();
  EXPECT_NEAR(r.optimizer->GetCurrentPosition()[0], 1.0, 0.05);
  EXPECT_NEAR(r.optimizer->GetCurrentPosition()[1], -2.0, 0.05);
}

// Start and one iteration event per trial, no end event; fewer than ten
// trials run without a temperature step.
TEST(SimulatedAnnealingOptimizer, EventsPerTrial)
{
  for (unsigned int n : { 5u, 25u })
  {
    SCOPED_TRACE(n);
    AnnealingRun r(ShallowBowl, MakeParameters(1.0, 1.0), 0.5, n);
    r.optimizer->StartOptimization();
    // One slot for the start event and n for the trials; the first is overwritten below.
    std::vector<std::string> expected(n + 1, "IterationEvent");
    expected[0] = "StartEvent";
    EXPECT_EQ(r.recorder->events, expected);
    EXPECT_EQ(r.optimizer->GetCurrentIteration(), n);
    EXPECT_EQ(r.cost->points.size(), n + 1);
    EXPECT_TRUE(std::isfinite(r.optimizer->GetValue()));
  }
}

TEST(SimulatedAnnealingOptimizer, RejectsTooFewStepSizes)
{
  AnnealingRun r(ShallowBowl, MakeParameters(1.0, 1.0), 0.5, 20);
  // Replaces the two step sizes set by the fixture with one, while the start still has two
  // parameters.
  r.optimizer->SetStepSizes(Parameters(1, 0.5));
  EXPECT_THROW(r.optimizer->StartOptimization(), itk::ExceptionObject);
  // The check has to come before the first cost evaluation and before the start event.
  EXPECT_TRUE(r.cost->points.empty());
  EXPECT_TRUE(r.recorder->events.empty());
}
} // namespace
