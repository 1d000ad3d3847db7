/*
 * Minimises a function of several parameters from its values alone, by repeated searches along
 * single lines. A run sets up one direction per parameter and then sweeps over them; each line
 * search brackets a minimum, narrows it and moves the current position and value together. Those
 * two members, the line direction and the working step lengths carry the state between the
 * methods, and the value has to belong to the position when a sweep begins. A run ends when a
 * sweep gains too little, when the sweep limit is reached or when an evaluation throws, and
 * observers get an end event in each case.
 */
#include "PowellOptimizer.h"
#include "CostFunctionMismatch.h"
#include "muITKExceptionMacro.h"

#include "itkEventObject.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
// The first factor lengthens a bracket, the second, 2 minus the first, divides an interval. The
// last constant keeps tolerances and a divisor away from zero.
constexpr double GoldenRatio = 1.618033988749895;
constexpr double GoldenSection = 0.3819660112501051;
constexpr double Tiny = 1e-20;

// |a| with the sign of b.
double
WithSignOf(double a, double b)
{
  return b >= 0.0 ? std::fabs(a) : -std::fabs(a);
}
} // namespace

PowellOptimizer::PowellOptimizer() = default;

void
PowellOptimizer::SetParameterOrder(const ParameterOrderType & order)
{
  // Setting an equal order leaves the modification time as it was.
  if (order.GetSize() == m_ParameterOrder.GetSize() && order == m_ParameterOrder)
  {
    return;
  }
  m_ParameterOrder = order;
  this->Modified();
}

void
PowellOptimizer::SetStepLengths(const StepLengthsType & steps)
{
  if (steps.GetSize() == m_StepLengths.GetSize() && steps == m_StepLengths)
  {
    return;
  }
  m_StepLengths = steps;
  this->Modified();
}

double
PowellOptimizer::LineValue(double x) const
{
  const unsigned int n = m_CurrentPosition.GetSize();
  ParametersType     point(n);
  for (unsigned int j = 0; j < n; ++j)
  {
    point[j] = m_CurrentPosition[j] + x * m_LineDirection[j];
  }
  return m_CostFunction->GetValue(point);
}

void
PowellOptimizer::LineMinimize(double initialStep)
{
  // Lowest point seen anywhere in this line search.
  double xLowest = 0.0;
  double fLowest = 0.0;
  auto   evaluate = [&](double x) {
    const double value = this->LineValue(x);
    if (value < fLowest)
    {
      xLowest = x;
      fLowest = value;
    }
    return value;
  };

  // Golden-section bracketing with limited parabolic extrapolation.
  double ax = 0.0;
  double bx = initialStep;
  // Called directly, not through evaluate, because fLowest holds no real value until the next
  // line.
  double fa = this->LineValue(ax);
  fLowest = fa;
  double fb = evaluate(bx);
  // From here on a to b runs downhill. If a step of 0.1 raises the value, the points swap to a =
  // 0.1 and b = 0, and c becomes -0.1618, so the other side is tried.
  if (fb > fa)
  {
    std::swap(ax, bx);
    std::swap(fa, fb);
  }
  double cx = bx + GoldenRatio * (bx - ax);
  double fc = evaluate(cx);
  int    steps = 0;
  while (fb > fc && steps < m_MaximumBracketSteps)
  {
    ++steps;
    const double r = (bx - ax) * (fb - fc);
    const double q = (bx - cx) * (fb - fa);
    // Vertex of the parabola through the three points. For (x - 2)^2 at 0, 1 and 2.618, r is 0.618
    // and q 4.854, which gives u = 2. The lower bound on the divisor covers points on a straight
    // line.
    double       u = bx - ((bx - cx) * q - (bx - ax) * r) / (2.0 * WithSignOf(std::max(std::fabs(q - r), Tiny), q - r));
    const double ulim = bx + m_MaximumMagnification * (cx - bx);
    double       fu;
    if ((bx - u) * (u - cx) > 0.0)
    {
      // Parabolic point between bx and cx.
      fu = evaluate(u);
      // A value below fc means that bx, u and cx enclose the minimum; one above fb means that ax,
      // bx and u do. Otherwise the parabola was no help and a golden step past cx follows.
      if (fu < fc)
      {
        ax = bx;
        bx = u;
        fa = fb;
        fb = fu;
        break;
      }
      if (fu > fb)
      {
        cx = u;
        fc = fu;
        break;
      }
      u = cx + GoldenRatio * (cx - bx);
      fu = evaluate(u);
    }
    else if ((cx - u) * (u - ulim) > 0.0)
    {
      // Parabolic point beyond cx, within the magnification limit.
      fu = evaluate(u);
      // Still falling, so the points move on once here and once more in the common shift below; ax
      // is left alone because that shift overwrites it.
      if (fu < fc)
      {
        bx = cx;
        cx = u;
        u = cx + GoldenRatio * (cx - bx);
        fb = fc;
        fc = fu;
        fu = evaluate(u);
      }
    }
    else if ((u - ulim) * (ulim - cx) >= 0.0)
    {
      u = ulim;
      fu = evaluate(u);
    }
    else
    {
      u = cx + GoldenRatio * (cx - bx);
      fu = evaluate(u);
    }
    ax = bx;
    bx = cx;
    cx = u;
    fa = fb;
    fb = fc;
    fc = fu;
  }

  // Brent's method on the bracket (ax, bx, cx).
  double a = std::min(ax, cx);
  double b = std::max(ax, cx);
  double x = bx;
  double w = bx;
  double v = bx;
  double fx = fb;
  double fw = fb;
  double fv = fb;
  double d = 0.0;
  double e = 0.0;
  for (int iteration = 0; iteration < m_MaximumLineIterations; ++iteration)
  {
    const double xm = 0.5 * (a + b);
    const double halfWidth = 0.5 * (b - a);
    const double tol1 = m_LineRelativeTolerance * std::fabs(x) + Tiny;
    const double tol2 = 2.0 * tol1;
    // The second test is on half the width: with the default of 0.001 a bracket narrower than
    // 0.002 is not refined.
    if (std::fabs(x - xm) + halfWidth <= tol2 || m_LineAbsoluteTolerance > halfWidth)
    {
      break;
    }
    if (std::fabs(e) > tol1)
    {
      // Trial parabola through x, w and v.
      const double r = (x - w) * (fx - fv);
      double       q = (x - v) * (fx - fw);
      double       p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0)
      {
        p = -p;
      }
      q = std::fabs(q);
      const double previousStep = e;
      e = d;
      // The parabola's step is used only if it is shorter than half the step before last and lands
      // inside the bracket; otherwise the larger part is cut by golden section.
      if (std::fabs(p) >= std::fabs(0.5 * q * previousStep) || p <= q * (a - x) || p >= q * (b - x))
      {
        e = (x >= xm) ? a - x : b - x;
        d = GoldenSection * e;
      }
      else
      {
        d = p / q;
        const double u = x + d;
        if (u - a < tol2 || b - u < tol2)
        {
          d = WithSignOf(tol1, xm - x);
        }
      }
    }
    else
    {
      e = (x >= xm) ? a - x : b - x;
      d = GoldenSection * e;
    }
    // Steps below tol1 are lengthened to it, since closer points could not be told apart reliably.
    const double u = (std::fabs(d) >= tol1) ? x + d : x + WithSignOf(tol1, d);
    const double fu = evaluate(u);
    if (fu <= fx)
    {
      if (u >= x)
      {
        a = x;
      }
      else
      {
        b = x;
      }
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    }
    else
    {
      if (u < x)
      {
        a = u;
      }
      else
      {
        b = u;
      }
      if (fu <= fw || w == x)
      {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      }
      else if (fu <= fv || v == x || v == w)
      {
        v = u;
        fv = fu;
      }
    }
  }

  // Brent's point unless the bracketing met a strictly lower one.
  if (!(fLowest < fx))
  {
    xLowest = x;
    fLowest = fx;
  }

  const unsigned int n = m_CurrentPosition.GetSize();
  ParametersType     position(m_CurrentPosition);
  for (unsigned int j = 0; j < n; ++j)
  {
    position[j] += xLowest * m_LineDirection[j];
  }
  this->SetCurrentPosition(position);
  // Taken from the search itself, so value and position agree without another evaluation.
  m_Value = fLowest;
}

void
PowellOptimizer::Sweep()
{
  const unsigned int   n = m_CurrentPosition.GetSize();
  const ParametersType p0(m_CurrentPosition);
  const double         f0 = m_Value;
  double               largestDecrease = 0.0;
  unsigned int         largestIndex = 0;

  for (unsigned int k = 0; k < n; ++k)
  {
    for (unsigned int j = 0; j < n; ++j)
    {
      m_LineDirection[j] = m_Directions(k, j);
    }
    const double before = m_Value;
    this->LineMinimize(m_CurrentStepLengths[k]);
    if (before - m_Value > largestDecrease)
    {
      largestDecrease = before - m_Value;
      largestIndex = k;
    }
  }

  for (unsigned int k = 0; k < n; ++k)
  {
    // Halving comes before any replacement of directions, so a newly inserted direction keeps its
    // full step of 1.
    m_CurrentStepLengths[k] /= 2.0;
  }

  const double f1 = m_Value;
  // A relative test: with the default tolerance and values near -2, a sweep that gains 0.00002 or
  // less ends the run.
  if (2.0 * (f0 - f1) <= m_ValueTolerance * (std::fabs(f0) + std::fabs(f1)) + Tiny)
  {
    this->InvokeEvent(itk::IterationEvent());
    m_Stop = true;
    this->InvokeEvent(itk::EndEvent());
    return;
  }

  const ParametersType p1(m_CurrentPosition);
  ParametersType       extrapolated(n);
  for (unsigned int j = 0; j < n; ++j)
  {
    extrapolated[j] = 2.0 * p1[j] - p0[j];
  }
  const double fe = m_CostFunction->GetValue(extrapolated);
  if (fe < f0)
  {
    // With f0 = 10, f1 = 6, fe = 4 and a largest decrease of 2, t is 16 - 72 = -56, so the sweep's
    // overall direction is searched too.
    const double t = 2.0 * (f0 - 2.0 * f1 + fe) * (f0 - f1 - largestDecrease) * (f0 - f1 - largestDecrease) -
                     largestDecrease * (f0 - fe) * (f0 - fe);
    if (t < 0.0)
    {
      for (unsigned int j = 0; j < n; ++j)
      {
        m_LineDirection[j] = p1[j] - p0[j];
      }
      // Starts at p1, so the first trial with step 1 is the extrapolated point.
      this->LineMinimize(1.0);
      if (m_ReplaceDirections)
      {
        for (unsigned int j = 0; j < n; ++j)
        {
          // The last direction fills the gap and the new one goes to the end; the step lengths
          // move in the same way.
          m_Directions(largestIndex, j) = m_Directions(n - 1, j);
          m_Directions(n - 1, j) = p1[j] - p0[j];
        }
        m_CurrentStepLengths[largestIndex] = m_CurrentStepLengths[n - 1];
        m_CurrentStepLengths[n - 1] = 1.0;
      }
    }
  }

  this->InvokeEvent(itk::IterationEvent());
}

void
PowellOptimizer::StartOptimization()
{
  const std::string mismatch = CostFunctionMismatch(m_CostFunction, this->GetInitialPosition());
  if (!mismatch.empty())
  {
    muITKExceptionMacro(<< mismatch);
  }
  const unsigned int n = m_CostFunction->GetNumberOfParameters();

  m_CurrentIteration = 0;
  if (m_ParameterOrder.GetSize() < n)
  {
    m_ParameterOrder.SetSize(n);
    for (unsigned int k = 0; k < n; ++k)
    {
      m_ParameterOrder[k] = k;
    }
  }
  for (unsigned int k = 0; k < n; ++k)
  {
    // An entry outside the range would write past the direction matrix below.
    if (m_ParameterOrder[k] >= n)
    {
      muITKExceptionMacro(<< "Parameter order entry " << k << " is " << m_ParameterOrder[k]
                        << " but the cost function has " << n << " parameters");
    }
  }

  m_Directions.set_size(n, n);
  m_Directions.fill(0.0);
  for (unsigned int k = 0; k < n; ++k)
  {
    m_Directions(k, m_ParameterOrder[k]) = 1.0;
  }

  if (m_StepLengths.GetSize() != n)
  {
    m_StepLengths.SetSize(n);
    m_StepLengths.Fill(1.0);
  }
  // Sweeps halve this copy, so another run starts with the full steps again.
  m_CurrentStepLengths = m_StepLengths;

  if (m_LineDirection.GetSize() != n)
  {
    m_LineDirection.SetSize(n);
    m_LineDirection.Fill(0.0);
    m_LineDirection[m_ParameterOrder[0]] = 1.0;
  }

  this->SetCurrentPosition(this->GetInitialPosition());

  m_Stop = false;
  this->InvokeEvent(itk::StartEvent());

  try
  {
    m_Value = m_CostFunction->GetValue(m_CurrentPosition);
    do
    {
      if (m_Stop)
      {
        return;
      }
      this->Sweep();
      if (m_Stop)
      {
        return;
      }
      ++m_CurrentIteration;
    } while (m_CurrentIteration < m_MaximumIterations);
  }
  catch (...)
  {
    // A line search moves the position only at its end, so after an error the position is that of
    // the last completed search.
    m_StopCondition = 1;
    m_Stop = true;
    this->InvokeEvent(itk::EndEvent());
    throw;
  }

  m_StopCondition = 0;
  m_Stop = true;
  this->InvokeEvent(itk::EndEvent());
}

void
PowellOptimizer::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "MaximumIterations: " << m_MaximumIterations << std::endl;
  os << indent << "CurrentIteration: " << m_CurrentIteration << std::endl;
  os << indent << "Value: " << m_Value << std::endl;
  if (m_CostFunction)
  {
    os << indent << "CostFunction: " << m_CostFunction.GetPointer() << std::endl;
  }
  os << indent << "StopCondition: " << m_StopCondition << std::endl;
}
