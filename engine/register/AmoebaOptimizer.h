#ifndef AmoebaOptimizer_h
#define AmoebaOptimizer_h

#include "itkArray.h"
#include "itkSingleValuedNonLinearOptimizer.h"

#include <vector>

// Downhill simplex minimiser (Nelder-Mead style) that only evaluates the cost
// function's value. Trial points are placed relative to the centroid of all
// vertices, the worst one included; the position reported after an iteration
// is the best vertex as ranked at the start of that iteration. The scales of
// the base class are ignored.
class AmoebaOptimizer : public itk::SingleValuedNonLinearOptimizer
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(AmoebaOptimizer);

  using Self = AmoebaOptimizer;
  using Superclass = itk::SingleValuedNonLinearOptimizer;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  using ParametersType = Superclass::ParametersType;
  using MeasureType = Superclass::MeasureType;
  using DeltasType = itk::Array<double>;

  itkNewMacro(Self);
  itkTypeMacro(AmoebaOptimizer, SingleValuedNonLinearOptimizer);

  // Keep the base's GetValue(parameters) visible beside GetValue().
  using Superclass::GetValue;

  itkSetMacro(MaximumNumberOfIterations, unsigned int);
  itkGetConstMacro(MaximumNumberOfIterations, unsigned int);
  itkSetMacro(FunctionConvergenceTolerance, double);
  itkGetConstMacro(FunctionConvergenceTolerance, double);
  itkSetMacro(ParametersConvergenceTolerance, double);
  itkGetConstMacro(ParametersConvergenceTolerance, double);

  // Cost of the reported position.
  virtual MeasureType
  GetValue() const
  {
    return m_Value;
  }

  itkGetConstMacro(CurrentIteration, unsigned int);
  itkSetMacro(Verbose, bool);
  itkGetConstMacro(Verbose, bool);
  itkBooleanMacro(Verbose);

  // Offset of initial vertex i+1 along parameter i; must hold one entry per
  // parameter of the cost function.
  virtual void
  SetInitialSimplexDeltas(const DeltasType & deltas);
  itkGetConstReferenceMacro(InitialSimplexDeltas, DeltasType);

  // True when the iteration limit ended the last run.
  itkGetConstMacro(MaximumIterationsReached, bool);

  void
  StartOptimization() override;

protected:
  AmoebaOptimizer();
  ~AmoebaOptimizer() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  // Moves vertex w to (1 - x) * centroid + x * w when that lowers its value;
  // returns the trial value.
  double
  TryVertex(unsigned int w, double x);

  DeltasType                  m_InitialSimplexDeltas;
  std::vector<ParametersType> m_Simplex;
  std::vector<double>         m_SimplexValues;
  unsigned int                m_MaximumNumberOfIterations{ 1000 };
  double                      m_FunctionConvergenceTolerance{ 0.01 };
  double                      m_ParametersConvergenceTolerance{ 0.001 };
  unsigned int                m_CurrentIteration{ 0 };
  MeasureType                 m_Value{ 0.0 };
  bool                        m_Verbose{ false };
  bool                        m_MaximumIterationsReached{ true };
};

#endif
