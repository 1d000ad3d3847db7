#ifndef CostFunctionMismatch_h
#define CostFunctionMismatch_h

#include "itkOptimizerParameters.h"
#include "itkSingleValuedCostFunction.h"

#include <string>

// Why an optimiser cannot start from initialPosition on cost, or "" when it
// can: it needs a cost function with parameters, as many as initialPosition
// has entries.
std::string
CostFunctionMismatch(const itk::SingleValuedCostFunction * cost, const itk::OptimizerParameters<double> & initialPosition);

#endif
