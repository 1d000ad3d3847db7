#ifndef PowellOptimizer_h
#define PowellOptimizer_h

#include "itkArray.h"
#include "itkSingleValuedNonLinearOptimizer.h"
#include "vnl/vnl_matrix.h"

// Powell's direction-set minimiser with golden-section bracketing and Brent
// line searches; only the cost function's value is used. Each direction has
// its own initial step length, halved after every sweep. Replacing the
// direction of largest decrease is optional; with it off every sweep searches
// the coordinate directions plus one extrapolated direction. The scales of
// the base class are ignored.
class PowellOptimizer : public itk::SingleValuedNonLinearOptimizer
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(PowellOptimizer);

  using Self = PowellOptimizer;
  using Superclass = itk::SingleValuedNonLinearOptimizer;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  using ParametersType = Superclass::ParametersType;
  using MeasureType = Superclass::MeasureType;
  using StepLengthsType = itk::Array<double>;
  using ParameterOrderType = itk::Array<unsigned int>;

  itkNewMacro(Self);
  itkTypeMacro(PowellOptimizer, SingleValuedNonLinearOptimizer);

  // Keep the base's GetValue(parameters) visible beside GetValue().
  using Superclass::GetValue;

  // Maximum number of sweeps.
  itkGetConstMacro(MaximumIterations, unsigned int);
  itkSetMacro(MaximumIterations, unsigned int);

  // Sweeps completed.
  itkGetConstMacro(CurrentIteration, unsigned int);

  virtual MeasureType
  GetValue() const
  {
    return m_Value;
  }

  // 0: the iteration limit ended the run; 1: the cost function raised an error.
  itkGetConstMacro(StopCondition, int);

  // Direction k starts as the unit vector of parameter order[k]; an order
  // shorter than the number of parameters is replaced by 0, 1, ..., N-1.
  itkGetConstReferenceMacro(ParameterOrder, ParameterOrderType);
  virtual void
  SetParameterOrder(const ParameterOrderType & order);

  // Initial step of the line search along each direction; replaced by ones
  // when its length differs from the number of parameters.
  itkGetConstReferenceMacro(StepLengths, StepLengthsType);
  virtual void
  SetStepLengths(const StepLengthsType & steps);

  itkGetConstMacro(ValueTolerance, double);
  itkSetMacro(ValueTolerance, double);
  itkGetConstMacro(MaximumBracketSteps, int);
  itkSetMacro(MaximumBracketSteps, int);
  itkGetConstMacro(MaximumMagnification, double);
  itkSetMacro(MaximumMagnification, double);
  itkGetConstMacro(MaximumLineIterations, int);
  itkSetMacro(MaximumLineIterations, int);
  itkGetConstMacro(LineAbsoluteTolerance, double);
  itkSetMacro(LineAbsoluteTolerance, double);
  itkGetConstMacro(LineRelativeTolerance, double);
  itkSetMacro(LineRelativeTolerance, double);
  itkGetConstMacro(ReplaceDirections, bool);
  itkSetMacro(ReplaceDirections, bool);
  itkBooleanMacro(ReplaceDirections);

  // The direction set of the last run, one direction per row.
  const vnl_matrix<double> &
  GetDirections() const
  {
    return m_Directions;
  }

  void
  StartOptimization() override;

protected:
  PowellOptimizer();
  ~PowellOptimizer() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  // Cost at current position + x * line direction.
  double
  LineValue(double x) const;

  // Minimises along m_LineDirection from the current position, starting the
  // bracket with the given step; moves the current position to the lowest
  // point found and stores its value in m_Value.
  void
  LineMinimize(double initialStep);

  // One pass over the direction set; may set the stop flag.
  void
  Sweep();

  MeasureType        m_Value{ 0.0 };
  int                m_StopCondition{ 0 };
  unsigned int       m_MaximumIterations{ 20 };
  unsigned int       m_CurrentIteration{ 0 };
  double             m_ValueTolerance{ 0.00001 };
  int                m_MaximumBracketSteps{ 1000000 };
  double             m_MaximumMagnification{ 100.0 };
  int                m_MaximumLineIterations{ 100 };
  double             m_LineAbsoluteTolerance{ 0.001 };
  double             m_LineRelativeTolerance{ 0.01 };
  StepLengthsType    m_StepLengths;
  StepLengthsType    m_CurrentStepLengths;
  ParameterOrderType m_ParameterOrder;
  vnl_matrix<double> m_Directions;
  StepLengthsType    m_LineDirection;
  bool               m_ReplaceDirections{ false };
  bool               m_Stop{ false };
};

#endif
