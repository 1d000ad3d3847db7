/*
 * Returns the text for the first test that fails, with the null test ahead of the call through
 * cost.
 */
#include "CostFunctionMismatch.h"

#include <sstream>

std::string
CostFunctionMismatch(const itk::SingleValuedCostFunction * cost, const itk::OptimizerParameters<double> & initialPosition)
{
  if (!cost)
  {
    return "No cost function set";
  }
  const unsigned int n = cost->GetNumberOfParameters();
  // Tested separately because an empty position would match a count of zero.
  if (n == 0)
  {
    return "The cost function has no parameters";
  }
  if (initialPosition.GetSize() != n)
  {
    std::ostringstream text;
    text << "Initial position has " << initialPosition.GetSize() << " entries but the cost function has " << n
         << " parameters";
    return text.str();
  }
  return std::string();
}
