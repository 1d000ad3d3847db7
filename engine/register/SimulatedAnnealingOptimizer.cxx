/*
 * Runs a random walk over the cost function's parameters and keeps the lowest cost met on the way.
 * StartOptimization checks the sizes first, then evaluates the initial position and loops over the
 * trials. The walk lives in the locals point and value, while m_CurrentPosition and m_Value hold
 * the best result, so observers of the iteration event read the best and not the latest point.
 */
#include "SimulatedAnnealingOptimizer.h"
#include "muITKExceptionMacro.h"

#include "MersenneTwisterRNG.h"
#include "itkEventObject.h"

#include <cmath>

SimulatedAnnealingOptimizer::SimulatedAnnealingOptimizer()
  : m_StepSizes(1)
{
  m_StepSizes.Fill(1.0);
}

void
SimulatedAnnealingOptimizer::SetStepSizes(const StepSizesType & steps)
{
  // Equal steps return before Modified(), so the modification time stays as it was.
  if (steps.GetSize() == m_StepSizes.GetSize() && steps == m_StepSizes)
  {
    return;
  }
  m_StepSizes = steps;
  this->Modified();
}

void
SimulatedAnnealingOptimizer::StartOptimization()
{
  if (!m_CostFunction)
  {
    muITKExceptionMacro(<< "No cost function set");
  }
  const unsigned int n = m_CostFunction->GetNumberOfParameters();
  if (this->GetInitialPosition().GetSize() != n)
  {
    muITKExceptionMacro(<< "Initial position has " << this->GetInitialPosition().GetSize()
                      << " entries but the cost function has " << n << " parameters");
  }
  // Extra entries are allowed; only the first n are read.
  if (m_StepSizes.GetSize() < n)
  {
    muITKExceptionMacro(<< "Step sizes have " << m_StepSizes.GetSize() << " entries but the cost function has " << n
                      << " parameters");
  }

  m_CurrentIteration = 0;
  this->SetCurrentPosition(this->GetInitialPosition());
  this->InvokeEvent(itk::StartEvent());

  // Ten temperature steps; with fewer than ten trials the temperature stays.
  double             temperature = m_StartTemperature;
  const double       temperatureStep = (static_cast<double>(m_StartTemperature) - m_EndTemperature) / 10.0;
  const unsigned int every = m_NumberOfIterations / 10;

  ParametersType point(m_CurrentPosition);
  ParametersType trial(n);
  ParametersType amplitude(n);
  for (unsigned int j = 0; j < n; ++j)
  {
    // Squared, so a step size of 3 gives offsets up to 9 and 0.5 only up to 0.25.
    amplitude[j] = m_StepSizes[j] * m_StepSizes[j];
  }

  MersenneTwisterRNG * rng = MersenneTwisterRNG::GetGlobalInstance();

  double value = m_CostFunction->GetValue(point);
  m_Value = value;

  for (unsigned int i = 0; i < m_NumberOfIterations; ++i)
  {
    ++m_CurrentIteration;

    for (unsigned int j = 0; j < n; ++j)
    {
      const double u = rng->GenerateUniformRealClosedInterval();
      // Maps u from [0, 1] to [-1, 1]: u = 0.75 with amplitude 4 moves the parameter by +2.
      trial[j] = point[j] + (2.0 * u - 1.0) * amplitude[j];
    }

    // Metropolis rule; a lower value is always accepted, a NaN never.
    const double trialValue = m_CostFunction->GetValue(trial);
    // At temperature 1, a trial worse by 1 is accepted with probability exp(-1), about 0.37.
    const double probability = trialValue <= value ? 1.0 : std::exp(-(trialValue - value) / temperature);
    // Drawn even when the probability is 1, so each trial makes n + 1 generator calls.
    const double v = rng->GenerateUniformRealOpenInterval();
    if (v <= probability)
    {
      point = trial;
      value = trialValue;
    }

    // The walk may climb again, so the best is stored apart; a tie keeps the earlier position.
    if (value < m_Value)
    {
      m_Value = value;
      this->SetCurrentPosition(point);
    }

    // With 1000 trials, every is 100 and the drops follow i = 0, 100, ..., 900.
    if (every > 0 && i % every == 0)
    {
      temperature -= temperatureStep;
    }

    this->InvokeEvent(itk::IterationEvent());
  }
}

void
SimulatedAnnealingOptimizer::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "StepSizes: " << m_StepSizes << std::endl;
  os << indent << "NumberOfIterations: " << m_NumberOfIterations << std::endl;
  os << indent << "CurrentIteration: " << m_CurrentIteration << std::endl;
  os << indent << "Value: " << m_Value << std::endl;
  // The cast prints a number; a stream would write uint8_t as a character.
  os << indent << "StartTemperature: " << static_cast<unsigned int>(m_StartTemperature) << std::endl;
  os << indent << "EndTemperature: " << static_cast<unsigned int>(m_EndTemperature) << std::endl;
}
