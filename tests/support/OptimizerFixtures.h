/*
 * Lets a test run an optimiser on a function of its choice and look afterwards at what happened.
 * The cost object logs each evaluation, the observer logs each event, and at iterations the
 * observer reads the length of the cost's log to tie the two together. ObservedOptimizerRun
 * connects them in its constructor; the test then configures and starts the optimiser itself.
 */
#ifndef OptimizerFixtures_h
#define OptimizerFixtures_h

// Cost functions and observers shared by the optimiser tests.

#include "itkCommand.h"
#include "itkSingleValuedCostFunction.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace quenra_test
{

using OptimizerParameters = itk::SingleValuedCostFunction::ParametersType;

// Cost given by a function; records every evaluated point and value and can
// raise an error at a chosen evaluation (counted from 1; 0: never).
class RecordingCost : public itk::SingleValuedCostFunction
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(RecordingCost);
  using Self = RecordingCost;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  std::function<double(const OptimizerParameters &)> function;
  // Reported as it stands: the length of the start position does not change it.
  unsigned int                                        numberOfParameters = 2;
  size_t                                              failAt = 0;
  mutable std::vector<OptimizerParameters>            points;
  mutable std::vector<double>                         values;

  MeasureType
  GetValue(const ParametersType & p) const override
  {
    // The point is stored before the failure check and the value after it, so with failAt = 3 the
    // throw leaves three points and two values.
    points.push_back(p);
    if (points.size() == failAt)
    {
      itkExceptionMacro(<< "cost failed at evaluation " << failAt);
    }
    values.push_back(function(p));
    return values.back();
  }
  void
  GetDerivative(const ParametersType &, DerivativeType &) const override
  {
    itkExceptionMacro(<< "no derivative");
  }
  unsigned int
  GetNumberOfParameters() const override
  {
    return numberOfParameters;
  }

protected:
  RecordingCost() = default;
};

// Records the events of an optimiser, with its value, position and the
// number of cost evaluations so far at each iteration.
template <class TOptimizer>
class EventRecorder : public itk::Command
{
public:
  using Self = EventRecorder;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  std::vector<std::string>         events;
  std::vector<double>              iterationValues;
  std::vector<OptimizerParameters> iterationPositions;
  std::vector<size_t>              evaluationsAtIteration;
  const RecordingCost *            cost = nullptr;

  void
  Execute(itk::Object * caller, const itk::EventObject & event) override
  {
    events.push_back(event.GetEventName());
    // Events of classes derived from IterationEvent match too. The cast is unchecked, so the
    // recorder may only observe a TOptimizer.
    if (itk::IterationEvent().CheckEvent(&event))
    {
      auto * optimizer = static_cast<TOptimizer *>(caller);
      iterationValues.push_back(optimizer->GetValue());
      iterationPositions.push_back(optimizer->GetCurrentPosition());
      evaluationsAtIteration.push_back(cost ? cost->points.size() : 0);
    }
  }
  // Events sent by a const object are dropped, since this overload records nothing.
  void
  Execute(const itk::Object *, const itk::EventObject &) override
  {}
};

// An optimiser on a recording cost, observed from start to end.
template <class TOptimizer>
struct ObservedOptimizerRun
{
  typename TOptimizer::Pointer                optimizer = TOptimizer::New();
  RecordingCost::Pointer                      cost = RecordingCost::New();
  typename EventRecorder<TOptimizer>::Pointer recorder = EventRecorder<TOptimizer>::New();

  ObservedOptimizerRun(std::function<double(const OptimizerParameters &)> f, const OptimizerParameters & start)
  {
    cost->function = std::move(f);
    // A plain pointer that does not own the cost; the cost member of this struct keeps it alive.
    recorder->cost = cost;
    optimizer->SetCostFunction(cost);
    optimizer->SetInitialPosition(start);
    optimizer->AddObserver(itk::StartEvent(), recorder);
    optimizer->AddObserver(itk::IterationEvent(), recorder);
    optimizer->AddObserver(itk::EndEvent(), recorder);
  }
};

inline OptimizerParameters
MakeParameters(std::initializer_list<double> values)
{
  OptimizerParameters p(static_cast<unsigned int>(values.size()));
  unsigned int        i = 0;
  for (double v : values)
  {
    p[i++] = v;
  }
  return p;
}

// The inner braces select the list overload, so this does not call itself.
inline OptimizerParameters
MakeParameters(double a, double b)
{
  return MakeParameters({ a, b });
}

} // namespace quenra_test

#endif
