/*
 * Filters optimiser events down to iteration events and writes one log text for each. The sender's
 * type is found by trying a cast to each known optimiser in turn.
 */
#include "AffineIterationUpdate.h"

#include "AmoebaOptimizer.h"
#include "PowellOptimizer.h"
#include "SimulatedAnnealingOptimizer.h"

#include "Log.h"

#include <sstream>
#include <stdexcept>

namespace
{

// Returns false without logging when the caller is not a TOptimizer, so the calls can be chained.
template <class TOptimizer>
bool
LogIteration(const itk::Object * caller)
{
  const auto * optimizer = dynamic_cast<const TOptimizer *>(caller);
  if (optimizer == nullptr)
  {
    return false;
  }
  std::ostringstream text;
  text << "  Iter: " << optimizer->GetCurrentIteration() << " ||  "
       << "-MI: " << optimizer->GetValue() << "\n";
  const itk::Optimizer::ParametersType & position = optimizer->GetCurrentPosition();
  text << "  [";
  for (unsigned int i = 0; i < position.GetSize(); ++i)
  {
    if (i > 0)
    {
      text << ", ";
    }
    text << position[i];
  }
  text << "]\n";
  Log::GetInstance()->WriteString(text.str());
  return true;
}

} // namespace

void
AffineIterationUpdate::Execute(itk::Object * caller, const itk::EventObject & event)
{
  // The cast selects the const overload, where the work is done; without it this function would
  // call itself.
  this->Execute(static_cast<const itk::Object *>(caller), event);
}

void
AffineIterationUpdate::Execute(const itk::Object * caller, const itk::EventObject & event)
{
  if (!itk::IterationEvent().CheckEvent(&event))
  {
    return;
  }
  // A registration running beside an earlier one that failed is not wanted
  // any more: it ends at its next iteration.
  if (Log::IsThreadWorkDiscarded())
  {
    // Leaves through the optimiser's InvokeEvent call, so AmoebaOptimizer sends no EndEvent.
    throw std::runtime_error("Registration stopped: an earlier one failed");
  }
  // Short-circuiting stops at the first matching type.
  LogIteration<PowellOptimizer>(caller) || LogIteration<AmoebaOptimizer>(caller) ||
    LogIteration<SimulatedAnnealingOptimizer>(caller);
}
