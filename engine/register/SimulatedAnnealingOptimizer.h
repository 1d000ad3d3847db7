#ifndef SimulatedAnnealingOptimizer_h
#define SimulatedAnnealingOptimizer_h

#include "itkArray.h"
#include "itkSingleValuedNonLinearOptimizer.h"

#include <cstdint>

// Stochastic minimiser: draws trial positions uniformly around the current
// point from the shared MersenneTwisterRNG, accepts them by the Metropolis
// rule and reports the best position seen. The temperature is lowered in ten
// steps between fixed end points (both 1, so it stays constant). The scales
// of the base class are ignored.
class SimulatedAnnealingOptimizer : public itk::SingleValuedNonLinearOptimizer
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SimulatedAnnealingOptimizer);

  using Self = SimulatedAnnealingOptimizer;
  using Superclass = itk::SingleValuedNonLinearOptimizer;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  using ParametersType = Superclass::ParametersType;
  using MeasureType = Superclass::MeasureType;
  using StepSizesType = itk::Array<double>;

  itkNewMacro(Self);
  itkTypeMacro(SimulatedAnnealingOptimizer, SingleValuedNonLinearOptimizer);

  // Keep the base's GetValue(parameters) visible beside GetValue().
  using Superclass::GetValue;

  // Per-parameter step size; trial offsets lie within +-(step size)^2. Must
  // hold at least one entry per parameter.
  virtual void
  SetStepSizes(const StepSizesType & steps);
  itkGetConstReferenceMacro(StepSizes, StepSizesType);

  // Number of trials.
  itkSetMacro(NumberOfIterations, unsigned int);
  itkGetConstMacro(NumberOfIterations, unsigned int);

  // Best cost found.
  virtual MeasureType
  GetValue() const
  {
    return m_Value;
  }

  itkGetConstMacro(CurrentIteration, unsigned int);

  void
  StartOptimization() override;

protected:
  SimulatedAnnealingOptimizer();
  ~SimulatedAnnealingOptimizer() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  StepSizesType m_StepSizes;
  unsigned int  m_NumberOfIterations{ 1000 };
  unsigned int  m_CurrentIteration{ 0 };
  MeasureType   m_Value{ 0.0 };
  uint8_t       m_StartTemperature{ 1 };
  uint8_t       m_EndTemperature{ 1 };
};

#endif
