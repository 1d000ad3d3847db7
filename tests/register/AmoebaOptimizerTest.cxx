#include "AmoebaOptimizer.h"

#include "OptimizerFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Parameters = AmoebaOptimizer::ParametersType;

using quenra_test::MakeParameters;

struct SimplexRun : quenra_test::ObservedOptimizerRun<AmoebaOptimizer>
{
  SimplexRun(std::function<double(const Parameters &)> f, const Parameters & start, const Parameters & deltas)
    : ObservedOptimizerRun(std::move(f), start)
  {
    cost->numberOfParameters = start.GetSize();
    optimizer->SetInitialSimplexDeltas(deltas);
  }
};

double
Valley(const Parameters & p)
{
  return (1.0 - p[0]) * (1.0 - p[0]) + 10.0 * (p[1] - p[0] * p[0]) * (p[1] - p[0] * p[0]);
}

// The centroid includes the worst vertex, so a reflection falls short of the
// opposite face and the simplex contracts before it reaches the minimum of
// a bowl; what holds is a large improvement, a stop by tolerance, and the
// lowest value evaluated as the result.
TEST(AmoebaOptimizer, ImprovesBowlsAndStopsByTolerance)
{
  struct Case
  {
    const char * name;
    Parameters   start;
  };
  const Case cases[] = { { "two parameters", MakeParameters({ 3.0, -2.0 }) },
                         { "six parameters", Parameters(6, 0.0) } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto bowl = [](const Parameters & p) {
      double sum = 0.0;
      for (unsigned int i = 0; i < p.GetSize(); ++i)
      {
        sum += (i + 1) * (p[i] - 1.0) * (p[i] - 1.0);
      }
      return sum;
    };
    SimplexRun s(bowl, c.start, Parameters(c.start.GetSize(), 1.0));
    s.optimizer->StartOptimization();

    const double startValue = s.cost->values.front();
    EXPECT_LT(s.optimizer->GetValue(), 0.5 * startValue);
    EXPECT_EQ(s.optimizer->GetValue(), *std::min_element(s.cost->values.begin(), s.cost->values.end()));
    EXPECT_EQ(s.optimizer->GetValue(), bowl(s.optimizer->GetCurrentPosition()));
    EXPECT_FALSE(s.optimizer->GetMaximumIterationsReached());
    EXPECT_LT(s.optimizer->GetCurrentIteration(), 1000u);

    // Start, one iteration event per non-stopping iteration, end.
    const auto & events = s.recorder->events;
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "StartEvent");
    EXPECT_EQ(events.back(), "EndEvent");
    EXPECT_EQ(std::count(events.begin(), events.end(), "IterationEvent"),
              static_cast<long>(s.optimizer->GetCurrentIteration()) - 1);
    const auto & values = s.recorder->iterationValues;
    for (size_t i = 1; i < values.size(); ++i)
    {
      EXPECT_LE(values[i], values[i - 1]) << "iteration " << i + 1;
    }
  }
}

// Reflection goes through the centroid of all three vertices, worst included;
// a successful reflection replaces the worst vertex before the expansion, so
// the expansion starts from the reflected point.
TEST(AmoebaOptimizer, FirstStepReflectsThroughFullCentroidThenExpands)
{
  auto bowl = [](const Parameters & p) { return (p[0] - 1.0) * (p[0] - 1.0) + 2.0 * (p[1] + 0.5) * (p[1] + 0.5); };
  SimplexRun s(bowl, MakeParameters({ 3.0, -2.0 }), MakeParameters({ 1.0, 1.0 }));
  s.optimizer->SetMaximumNumberOfIterations(1);
  s.optimizer->StartOptimization();

  // Vertices (3,-2) 8.5, (4,-2) 13.5, (3,-1) 4.5: the worst is (4,-2).
  ASSERT_EQ(s.cost->points.size(), 5u);
  EXPECT_NEAR(s.cost->points[3][0], 8.0 / 3.0, 1e-12);
  EXPECT_NEAR(s.cost->points[3][1], -4.0 / 3.0, 1e-12);
  EXPECT_NEAR(s.cost->points[4][0], 22.0 / 9.0, 1e-12);
  EXPECT_NEAR(s.cost->points[4][1], -11.0 / 9.0, 1e-12);
  // Iteration 1 reports the vertex ranked best before the step; the final
  // report is the best vertex at the start of iteration 2, the expansion.
  ASSERT_EQ(s.recorder->iterationPositions.size(), 1u);
  EXPECT_EQ(s.recorder->iterationPositions[0], MakeParameters({ 3.0, -1.0 }));
  EXPECT_EQ(s.optimizer->GetCurrentPosition(), s.cost->points[4]);
  EXPECT_EQ(s.optimizer->GetValue(), s.cost->values[4]);
}

// The reported position lags by one step: at the event of iteration k it is
// the best vertex at the start of k, the best of every value evaluated
// before iteration k moved the simplex.
TEST(AmoebaOptimizer, ReportsBestVertexRankedAtIterationStart)
{
  SimplexRun s(Valley, MakeParameters({ -1.0, 2.0 }), MakeParameters({ 0.5, 0.5 }));
  s.optimizer->SetMaximumNumberOfIterations(40);
  s.optimizer->SetFunctionConvergenceTolerance(0.0);
  s.optimizer->SetParametersConvergenceTolerance(0.0);
  s.optimizer->StartOptimization();

  const auto & values = s.cost->values;
  const auto & counts = s.recorder->evaluationsAtIteration;
  ASSERT_EQ(counts.size(), 40u);
  size_t before = 3; // the initial simplex
  bool   lagSeen = false;
  for (size_t k = 0; k < counts.size(); ++k)
  {
    const double bestBefore = *std::min_element(values.begin(), values.begin() + before);
    const double bestAfter = *std::min_element(values.begin(), values.begin() + counts[k]);
    EXPECT_EQ(s.recorder->iterationValues[k], bestBefore) << "iteration " << k + 1;
    EXPECT_EQ(Valley(s.recorder->iterationPositions[k]), bestBefore);
    lagSeen = lagSeen || bestAfter < bestBefore;
    before = counts[k];
  }
  EXPECT_TRUE(lagSeen);
  EXPECT_TRUE(s.optimizer->GetMaximumIterationsReached());
  EXPECT_EQ(s.optimizer->GetCurrentIteration(), 41u);
  // The stopping iteration evaluates nothing and reports the overall best.
  EXPECT_EQ(values.size(), counts.back());
  EXPECT_EQ(s.optimizer->GetValue(), *std::min_element(values.begin(), values.end()));
}

// With no iterations allowed only the initial simplex is evaluated; the
// best vertex is reported, the last one among equal minima.
TEST(AmoebaOptimizer, ZeroIterationsReturnsBestInitialVertex)
{
  struct Case
  {
    double       a, b;
    unsigned int bestVertex;
  };
  const Case cases[] = { { 1.0, -1.0, 2 }, { -1.0, 1.0, 1 }, { -1.0, -1.0, 2 }, { 0.0, 0.0, 2 }, { 2.0, 3.0, 0 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(::testing::Message() << "slopes " << c.a << ", " << c.b);
    auto linear = [c](const Parameters & p) { return c.a * p[0] + c.b * p[1]; };
    SimplexRun s(linear, MakeParameters({ 0.0, 0.0 }), MakeParameters({ 1.0, 1.0 }));
    s.optimizer->SetMaximumNumberOfIterations(0);
    s.optimizer->StartOptimization();

    EXPECT_EQ(s.cost->values.size(), 3u);
    EXPECT_EQ(s.optimizer->GetCurrentIteration(), 1u);
    EXPECT_TRUE(s.optimizer->GetMaximumIterationsReached());
    const Parameters expected = s.cost->points[c.bestVertex];
    EXPECT_EQ(s.optimizer->GetCurrentPosition(), expected);
    EXPECT_EQ(s.optimizer->GetValue(), s.cost->values[c.bestVertex]);
    EXPECT_EQ(s.recorder->events, (std::vector<std::string>{ "StartEvent", "EndEvent" }));
  }
}

TEST(AmoebaOptimizer, EqualValuesStopInFirstIteration)
{
  SimplexRun s([](const Parameters &) { return 4.0; }, MakeParameters({ 0.5, 0.5, 0.5 }),
          MakeParameters({ 1.0, 2.0, 3.0 }));
  s.optimizer->SetFunctionConvergenceTolerance(1e-9);
  s.optimizer->StartOptimization();
  EXPECT_EQ(s.cost->values.size(), 4u);
  EXPECT_EQ(s.optimizer->GetCurrentIteration(), 1u);
  EXPECT_FALSE(s.optimizer->GetMaximumIterationsReached());
  EXPECT_EQ(s.optimizer->GetCurrentPosition(), s.cost->points[3]);
}

TEST(AmoebaOptimizer, VerboseLinesEveryNIterations)
{
  const unsigned int n = 12;
  Parameters         start(n, 0.0);
  Parameters         deltas(n, 1.0);
  auto               bowl = [](const Parameters & p) {
    double sum = 0.0;
    for (unsigned int i = 0; i < p.GetSize(); ++i)
    {
      sum += (p[i] - 1.0) * (p[i] - 1.0);
    }
    return sum;
  };
  SimplexRun s(bowl, start, deltas);
  s.optimizer->SetMaximumNumberOfIterations(30);
  s.optimizer->SetFunctionConvergenceTolerance(0.0);
  s.optimizer->SetParametersConvergenceTolerance(0.0);
  s.optimizer->VerboseOn();

  std::ostringstream captured;
  std::streambuf *   old = std::cout.rdbuf(captured.rdbuf());
  const auto         flags = std::cout.flags();
  const auto         precision = std::cout.precision();
  s.optimizer->StartOptimization();
  std::cout.rdbuf(old);
  std::cout.flags(flags);
  std::cout.precision(precision);

  ASSERT_TRUE(s.optimizer->GetMaximumIterationsReached());
  std::vector<unsigned int> iterations;
  std::istringstream        lines(captured.str());
  std::string               line;
  std::vector<std::string>  all;
  while (std::getline(lines, line))
  {
    all.push_back(line);
    if (line.rfind("Iter ", 0) == 0)
    {
      iterations.push_back(static_cast<unsigned int>(std::stoul(line.substr(5))));
    }
  }
  EXPECT_EQ(iterations, (std::vector<unsigned int>{ 1, 13, 25 }));
  ASSERT_EQ(all.size(), 6u);
  // Initial simplex: value 12 at the start, 11 at every other vertex; the
  // last of the equal minima is the best.
  EXPECT_EQ(all[0], "Iter 1 simplex: best value = 11.000 worst value = 12.000");
  EXPECT_EQ(all[1], "best = 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 1.000 ");
}

TEST(AmoebaOptimizer, DeltasOfWrongLengthAreRejected)
{
  for (unsigned int length : { 1u, 3u })
  {
    SCOPED_TRACE(length);
    SimplexRun s(Valley, MakeParameters({ 0.0, 0.0 }), Parameters(length, 1.0));
    EXPECT_THROW(s.optimizer->StartOptimization(), itk::ExceptionObject);
    EXPECT_TRUE(s.cost->values.empty());
    EXPECT_TRUE(s.recorder->events.empty());
  }
}

TEST(AmoebaOptimizer, SettersMarkModifiedOnlyOnChange)
{
  auto optimizer = AmoebaOptimizer::New();
  optimizer->SetFunctionConvergenceTolerance(0.5);
  optimizer->SetInitialSimplexDeltas(MakeParameters({ 1.0, 2.0 }));
  const auto t0 = optimizer->GetMTime();
  optimizer->SetFunctionConvergenceTolerance(0.5);
  optimizer->SetInitialSimplexDeltas(MakeParameters({ 1.0, 2.0 }));
  EXPECT_EQ(optimizer->GetMTime(), t0);
  optimizer->SetInitialSimplexDeltas(MakeParameters({ 1.0, 3.0 }));
  const auto t1 = optimizer->GetMTime();
  EXPECT_GT(t1, t0);
  optimizer->SetInitialSimplexDeltas(MakeParameters({ 1.0, 3.0, 0.0 }));
  EXPECT_GT(optimizer->GetMTime(), t1);
}
} // namespace
