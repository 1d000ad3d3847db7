/*
 * Runs PowellOptimizer on two-parameter cost functions whose minima are known, and checks where it
 * ends, which points it evaluates and which events it sends. Most tests build a PowellRun from a
 * function and a start position, set options on its optimizer, start it, and then read the
 * recorder's events and the cost's list of evaluated points. Much of the checking rests on the
 * order of those points, so the tests depend on the exact sequence of evaluations within a sweep,
 * a sweep being one line search per direction.
 */
#include "PowellOptimizer.h"

#include "OptimizerFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Parameters = PowellOptimizer::ParametersType;

using quenra_test::MakeParameters;
using PowellRun = quenra_test::ObservedOptimizerRun<PowellOptimizer>;

// Zero at (1, -0.5). The two terms share no parameter, so searching one coordinate leaves the best
// value of the other unchanged.
double
DiagonalBowl(const Parameters & p)
{
  return (p[0] - 1.0) * (p[0] - 1.0) + 3.0 * (p[1] + 0.5) * (p[1] + 0.5);
}

// Zero where the parameters are equal and sum to 1, at (0.5, 0.5). The bowl's axes lie diagonally,
// so each coordinate search shifts the best value of the other parameter and several sweeps are
// needed.
double
RotatedBowl(const Parameters & p)
{
  const double u = p[0] + p[1] - 1.0;
  const double v = p[0] - p[1];
  return u * u + 10.0 * v * v;
}

// The minimum of 0 is at (1, 1), on the floor of the curved valley p[1] = p[0]^2. At the usual
// start (-1.2, 1) the value is 4.84 + 19.36 = 24.2.
double
Rosenbrock(const Parameters & p)
{
  return (1.0 - p[0]) * (1.0 - p[0]) + 100.0 * (p[1] - p[0] * p[0]) * (p[1] - p[0] * p[0]);
}

// Exact comparison works because directions that are not replaced keep their initial zeros and
// ones.
bool
IsIdentity(const vnl_matrix<double> & m)
{
  return m(0, 0) == 1.0 && m(0, 1) == 0.0 && m(1, 0) == 0.0 && m(1, 1) == 1.0;
}

TEST(PowellOptimizer, FindsMinimumAndKeepsCoordinateDirectionsUnlessReplacing)
{
  struct Case
  {
    const char *                              name;
    std::function<double(const Parameters &)> f;
    double                                    x, y;
    bool                                      replace;
  };
  const Case cases[] = {
    { "diagonal bowl", DiagonalBowl, 1.0, -0.5, false },
    { "rotated bowl", RotatedBowl, 0.5, 0.5, false },
    { "rotated bowl, replacing", RotatedBowl, 0.5, 0.5, true },
    { "valley", Rosenbrock, 1.0, 1.0, false },
    { "valley, replacing", Rosenbrock, 1.0, 1.0, true },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    PowellRun r(c.f, MakeParameters(-1.2, 1.0));
    r.optimizer->SetMaximumIterations(100);
    r.optimizer->SetReplaceDirections(c.replace);
    r.optimizer->StartOptimization();

    EXPECT_NEAR(r.optimizer->GetCurrentPosition()[0], c.x, 1e-3);
    EXPECT_NEAR(r.optimizer->GetCurrentPosition()[1], c.y, 1e-3);
    // The reported value must belong to the reported position, not to some other point tried in a
    // line search.
    EXPECT_EQ(r.optimizer->GetValue(), c.f(r.optimizer->GetCurrentPosition()));
    // Staying below the limit shows that the convergence test ended the run; the stop condition
    // cannot tell, as it is 0 in both cases.
    EXPECT_LT(r.optimizer->GetCurrentIteration(), 100u);
    EXPECT_EQ(r.optimizer->GetStopCondition(), 0);
    EXPECT_EQ(IsIdentity(r.optimizer->GetDirections()), !c.replace);
  }
}

// A diagonal quadratic is solved along the coordinate directions in the
// first sweep; the second sweep meets the value test.
TEST(PowellOptimizer, DiagonalBowlStopsInSecondSweep)
{
  PowellRun r(DiagonalBowl, MakeParameters(3.0, 2.0));
  r.optimizer->StartOptimization();

  EXPECT_EQ(r.recorder->events,
            (std::vector<std::string>{ "StartEvent", "IterationEvent", "IterationEvent", "EndEvent" }));
  // One less than the number of iteration events: the sweep that meets the value test sends its
  // event but is not counted. At the iteration limit the two numbers agree.
  EXPECT_EQ(r.optimizer->GetCurrentIteration(), 1u);
  ASSERT_EQ(r.recorder->iterationPositions.size(), 2u);
  EXPECT_NEAR(r.recorder->iterationPositions[0][0], 1.0, 1e-6);
  EXPECT_NEAR(r.recorder->iterationPositions[0][1], -0.5, 1e-6);
}

TEST(PowellOptimizer, IterationLimitCountsSweeps)
{
  struct Case
  {
    unsigned int maximum;
    unsigned int sweeps;
  };
  // A maximum of 0 still gives one sweep, since the limit takes effect after a sweep has been
  // done.
  for (const Case & c : { Case{ 0, 1 }, Case{ 1, 1 }, Case{ 3, 3 } })
  {
    SCOPED_TRACE(c.maximum);
    const Parameters start = MakeParameters(-1.2, 1.0);
    PowellRun        r(Rosenbrock, start);
    r.optimizer->SetMaximumIterations(c.maximum);
    r.optimizer->StartOptimization();

    EXPECT_EQ(r.optimizer->GetCurrentIteration(), c.sweeps);
    // The two extra events are the StartEvent and the EndEvent.
    EXPECT_EQ(r.recorder->events.size(), c.sweeps + 2);
    EXPECT_EQ(std::count(r.recorder->events.begin(), r.recorder->events.end(), "IterationEvent"),
              static_cast<long>(c.sweeps));
    EXPECT_EQ(r.recorder->events.back(), "EndEvent");
    EXPECT_EQ(r.optimizer->GetStopCondition(), 0);
    EXPECT_EQ(r.cost->points.front(), start);
    EXPECT_LT(r.optimizer->GetValue(), Rosenbrock(start));
  }
}

// Each line search starts with an evaluation at the current position and
// one at the direction's step; the steps are halved after every sweep and
// belong to the directions in parameter order.
TEST(PowellOptimizer, StepLengthsHalvePerSweepAndFollowParameterOrder)
{
  struct Case
  {
    const char *              name;
    std::vector<unsigned int> order;
    unsigned int              first; // parameter searched first
  };
  // An order whose length differs from the number of parameters is replaced by the natural one, so
  // { 1 } starts with parameter 0.
  const Case cases[] = { { "natural order", { 0, 1 }, 0 }, { "reversed", { 1, 0 }, 1 }, { "too short", { 1 }, 0 } };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    PowellRun                     r(DiagonalBowl, MakeParameters(3.0, 2.0));
    PowellOptimizer::ParameterOrderType order(static_cast<unsigned int>(c.order.size()));
    std::copy(c.order.begin(), c.order.end(), order.begin());
    r.optimizer->SetParameterOrder(order);
    // Steps go by place in the order, not by parameter index: with the reversed order parameter 1
    // is stepped by 10 and parameter 0 by 0.1.
    r.optimizer->SetStepLengths(MakeParameters(10.0, 0.1));
    r.optimizer->StartOptimization();

    const auto & points = r.cost->points;
    ASSERT_EQ(r.recorder->evaluationsAtIteration.size(), 2u);
    const unsigned int second = 1 - c.first;
    // Sweep k starts at evaluation index start[k]; index 0 is the initial value.
    const size_t sweepStart[2] = { 1, r.recorder->evaluationsAtIteration[0] };
    // The second sweep therefore steps by 5 and 0.05.
    const double scale[2] = { 1.0, 0.5 };
    for (int k = 0; k < 2; ++k)
    {
      SCOPED_TRACE(k == 0 ? "first sweep" : "second sweep");
      const size_t i = sweepStart[k];
      ASSERT_LT(i + 1, points.size());
      // In natural order the first sweep evaluates (3, 2) and then (13, 2); reversed, it goes from
      // (3, 2) to (3, 12).
      EXPECT_NEAR(points[i + 1][c.first] - points[i][c.first], 10.0 * scale[k], 1e-12);
      EXPECT_EQ(points[i + 1][second], points[i][second]);
      // The second line search begins where the other parameter first moves.
      size_t j = i;
      // The loop ends with j at the second search's evaluation of its own starting point, where
      // the second parameter has not moved yet; j + 1 is then its first step.
      while (j + 1 < points.size() && points[j + 1][second] == points[j][second])
      {
        ++j;
      }
      ASSERT_LT(j + 1, points.size());
      EXPECT_NEAR(points[j + 1][second] - points[j][second], 0.1 * scale[k], 1e-12);
      // An unchanged first parameter confirms that j and j + 1 belong to the same line search.
      EXPECT_EQ(points[j + 1][c.first], points[j][c.first]);
    }
    // After the run the getter gives the order in use, which has two entries even when the one set
    // was too short.
    const auto & used = r.optimizer->GetParameterOrder();
    ASSERT_EQ(used.GetSize(), 2u);
    EXPECT_EQ(used[0], c.first);
  }
}

TEST(PowellOptimizer, CostErrorEndsRunAndPropagates)
{
  // Evaluation 1 is the initial value, before any line search. The limit of 10 sweeps has to leave
  // room for 60 evaluations, or the last case would end without an exception.
  for (size_t failAt : { 1u, 6u, 60u })
  {
    SCOPED_TRACE(failAt);
    PowellRun r(Rosenbrock, MakeParameters(-1.2, 1.0));
    r.optimizer->SetMaximumIterations(10);
    r.cost->failAt = failAt;
    try
    {
      r.optimizer->StartOptimization();
      ADD_FAILURE() << "no exception";
    }
    catch (const itk::ExceptionObject & e)
    {
      EXPECT_NE(std::string(e.GetDescription()).find("cost failed at evaluation"), std::string::npos);
    }
    // The failing evaluation is itself recorded, and none may follow it.
    EXPECT_EQ(r.cost->points.size(), failAt);
    EXPECT_EQ(r.optimizer->GetStopCondition(), 1);
    // Holds for a failure in the very first evaluation too, so the StartEvent has to be sent
    // before the cost is called.
    EXPECT_EQ(r.recorder->events.front(), "StartEvent");
    EXPECT_EQ(r.recorder->events.back(), "EndEvent");
    EXPECT_EQ(std::count(r.recorder->events.begin(), r.recorder->events.end(), "EndEvent"), 1);

    // A later run that reaches the iteration limit reports that instead.
    r.cost->failAt = 0;
    // The same optimizer is reused, so the stop condition of 1 has to be reset by the new run.
    r.optimizer->SetMaximumIterations(2);
    r.optimizer->StartOptimization();
    EXPECT_EQ(r.optimizer->GetStopCondition(), 0);
  }
}

TEST(PowellOptimizer, RejectsParameterOrderOutsideParameters)
{
  PowellRun                           r(DiagonalBowl, MakeParameters(0.0, 0.0));
  PowellOptimizer::ParameterOrderType order(2);
  order[0] = 0;
  // The length is right but index 2 lies outside 0 to 1. Unlike an order of the wrong length, this
  // is an error, raised before any evaluation.
  order[1] = 2;
  r.optimizer->SetParameterOrder(order);
  EXPECT_THROW(r.optimizer->StartOptimization(), itk::ExceptionObject);
  EXPECT_TRUE(r.cost->points.empty());
}

TEST(PowellOptimizer, ArraySettersMarkModifiedOnlyOnChangeAndPrintout)
{
  auto optimizer = PowellOptimizer::New();
  optimizer->SetStepLengths(MakeParameters(1.0, 2.0));
  PowellOptimizer::ParameterOrderType order(2);
  order[0] = 1;
  order[1] = 0;
  optimizer->SetParameterOrder(order);
  const auto t0 = optimizer->GetMTime();
  optimizer->SetStepLengths(MakeParameters(1.0, 2.0));
  optimizer->SetParameterOrder(order);
  // Setting equal contents again must leave the modification time alone.
  EXPECT_EQ(optimizer->GetMTime(), t0);
  // The repeated index does no harm here, because this optimizer is not started.
  order[1] = 1;
  optimizer->SetParameterOrder(order);
  EXPECT_GT(optimizer->GetMTime(), t0);

  optimizer->SetMaximumIterations(7);
  std::ostringstream out;
  optimizer->Print(out);
  EXPECT_NE(out.str().find("MaximumIterations: 7\n"), std::string::npos);
  EXPECT_NE(out.str().find("StopCondition: 0\n"), std::string::npos);
  // Without a cost function the printout leaves this entry out.
  EXPECT_EQ(out.str().find("CostFunction: "), std::string::npos);
}

// Starting needs a cost function with parameters, as many as the start has.
TEST(PowellOptimizer, RefusesMissingOrMismatchedCostFunction)
{
  struct Case
  {
    const char * name;
    int          numberOfParameters; // -1: no cost function
    const char * message;
  };
  const Case cases[] = {
    { "no cost function", -1, "No cost function set" },
    { "no parameters", 0, "The cost function has no parameters" },
    { "other length", 3, "Initial position has 2 entries but the cost function has 3 parameters" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    auto optimizer = PowellOptimizer::New();
    auto cost = quenra_test::RecordingCost::New();
    cost->function = Rosenbrock;
    // With -1 the cost is created but not handed over, so the optimizer has none.
    if (c.numberOfParameters >= 0)
    {
      cost->numberOfParameters = static_cast<unsigned int>(c.numberOfParameters);
      optimizer->SetCostFunction(cost);
    }
    optimizer->SetInitialPosition(MakeParameters(0.0, 0.0));
    try
    {
      optimizer->StartOptimization();
      ADD_FAILURE() << "no error";
    }
    catch (const itk::ExceptionObject & e)
    {
      const std::string description = e.GetDescription();
      // Searching backwards from position 0 can match just at the start, which makes this a prefix
      // test. The object's address after 0x varies from run to run.
      EXPECT_EQ(description.rfind("itk::ERROR: PowellOptimizer(0x", 0), 0u) << description;
      // Cuts off everything up to and including the three characters that close the prefix, so the
      // rest must equal the message exactly.
      EXPECT_EQ(description.substr(description.find("): ") + 3), c.message);
    }
    EXPECT_TRUE(cost->points.empty());
  }
}
} // namespace
