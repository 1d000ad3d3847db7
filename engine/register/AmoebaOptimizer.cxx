/*
 * Minimises a cost function without derivatives by moving a simplex of n + 1 points through the
 * n-dimensional parameter space. StartOptimization builds the simplex, then in each pass ranks the
 * vertices, tests for convergence and replaces the worst vertex through TryVertex, or shrinks the
 * whole simplex towards the best one. m_Simplex and m_SimplexValues are parallel arrays, so a
 * vertex and its value must change together.
 */
#include "AmoebaOptimizer.h"
#include "CostFunctionMismatch.h"
#include "muITKExceptionMacro.h"

#include "itkEventObject.h"

#include <cmath>
#include <iomanip>
#include <iostream>

AmoebaOptimizer::AmoebaOptimizer()
  : m_InitialSimplexDeltas(1)
{
  // The default has a single entry, so a cost function with more parameters needs
  // SetInitialSimplexDeltas before StartOptimization.
  m_InitialSimplexDeltas.Fill(1.0);
}

void
AmoebaOptimizer::SetInitialSimplexDeltas(const DeltasType & deltas)
{
  if (deltas.GetSize() == m_InitialSimplexDeltas.GetSize() && deltas == m_InitialSimplexDeltas)
  {
    return;
  }
  m_InitialSimplexDeltas = deltas;
  this->Modified();
}

double
AmoebaOptimizer::TryVertex(unsigned int w, double x)
{
  const unsigned int numberOfVertices = static_cast<unsigned int>(m_Simplex.size());
  const unsigned int n = m_Simplex[0].GetSize();

  ParametersType trial(n);
  for (unsigned int j = 0; j < n; ++j)
  {
    double centroid = 0.0;
    // The centroid includes vertex w itself and is recomputed on each call, so it follows a vertex
    // replaced by the previous trial.
    for (unsigned int v = 0; v < numberOfVertices; ++v)
    {
      centroid += m_Simplex[v][j];
    }
    centroid /= numberOfVertices;
    trial[j] = (1.0 - x) * centroid + x * m_Simplex[w][j];
  }

  const double value = m_CostFunction->GetValue(trial);
  if (value < m_SimplexValues[w])
  {
    m_Simplex[w] = trial;
    m_SimplexValues[w] = value;
  }
  return value;
}

void
AmoebaOptimizer::StartOptimization()
{
  const std::string mismatch = CostFunctionMismatch(m_CostFunction, this->GetInitialPosition());
  if (!mismatch.empty())
  {
    muITKExceptionMacro(<< mismatch);
  }
  const unsigned int n = m_CostFunction->GetNumberOfParameters();
  if (m_InitialSimplexDeltas.GetSize() != n)
  {
    muITKExceptionMacro(<< "Initial simplex deltas have " << m_InitialSimplexDeltas.GetSize()
                      << " entries but the cost function has " << n << " parameters");
  }

  m_CurrentIteration = 0;
  this->SetCurrentPosition(this->GetInitialPosition());

  // Vertex 0 is the start; vertex i+1 steps along parameter i.
  m_Simplex.clear();
  m_SimplexValues.clear();
  m_Simplex.push_back(m_CurrentPosition);
  for (unsigned int i = 0; i < n; ++i)
  {
    ParametersType vertex = m_CurrentPosition;
    vertex[i] += m_InitialSimplexDeltas[i];
    m_Simplex.push_back(vertex);
  }
  for (unsigned int v = 0; v <= n; ++v)
  {
    m_SimplexValues.push_back(m_CostFunction->GetValue(m_Simplex[v]));
  }

  // Sent after all n + 1 vertices are evaluated, but before m_Value takes their minimum.
  this->InvokeEvent(itk::StartEvent());

  m_Value = m_SimplexValues[0];
  for (unsigned int v = 1; v <= n; ++v)
  {
    if (m_SimplexValues[v] < m_Value)
    {
      m_Value = m_SimplexValues[v];
    }
  }

  ParametersType bestPosition;
  double         bestValue = 0.0;
  bool           limitReached = false;
  for (;;)
  {
    ++m_CurrentIteration;

    // Ranking: among equal minima the last vertex is the best.
    unsigned int best = 0;
    unsigned int worst = 0;
    unsigned int secondWorst = 1;
    // Starts worst and secondWorst on different vertices. For values 3, 1, 2 they begin as 0 and
    // 1, and the loop then moves secondWorst to 2.
    if (m_SimplexValues[1] > m_SimplexValues[0])
    {
      worst = 1;
      secondWorst = 0;
    }
    for (unsigned int i = 0; i <= n; ++i)
    {
      const double value = m_SimplexValues[i];
      if (value <= m_SimplexValues[best])
      {
        best = i;
      }
      if (value > m_SimplexValues[worst])
      {
        secondWorst = worst;
        worst = i;
      }
      else if (value > m_SimplexValues[secondWorst] && i != worst)
      {
        secondWorst = i;
      }
    }
    bestPosition = m_Simplex[best];
    bestValue = m_SimplexValues[best];

    if (m_Verbose && m_CurrentIteration % n == 1)
    {
      std::cout << std::fixed << std::setprecision(3);
      std::cout << "Iter " << m_CurrentIteration << " simplex: best value = " << bestValue
                << " worst value = " << m_SimplexValues[worst] << "\n";
      std::cout << "best = ";
      for (unsigned int j = 0; j < n; ++j)
      {
        std::cout << bestPosition[j] << " ";
      }
      std::cout << "\n";
    }

    // size is the largest distance in a single coordinate from the best vertex, and spread the
    // largest difference in value from it. Either one falling below its tolerance ends the search.
    double size = 0.0;
    double spread = 0.0;
    for (unsigned int i = 0; i <= n; ++i)
    {
      const double valueDifference = std::fabs(m_SimplexValues[i] - bestValue);
      if (valueDifference > spread)
      {
        spread = valueDifference;
      }
      if (i == best)
      {
        continue;
      }
      for (unsigned int j = 0; j < n; ++j)
      {
        const double difference = std::fabs(m_Simplex[i][j] - bestPosition[j]);
        if (difference > size)
        {
          size = difference;
        }
      }
    }

    // The counter was raised at the top of the pass, so a limit of 100 stops in pass 101, before
    // any move is tried.
    limitReached = m_CurrentIteration > m_MaximumNumberOfIterations;
    if (limitReached || m_ParametersConvergenceTolerance > size || spread < m_FunctionConvergenceTolerance)
    {
      break;
    }

    // With ranked values 1, 4 and 9, a reflected value of 0.5 leads to an expansion, 2 is simply
    // kept, and 6 leads to a contraction.
    const double reflected = this->TryVertex(worst, -1.0);
    if (reflected <= bestValue)
    {
      this->TryVertex(worst, 2.0);
    }
    else if (reflected >= m_SimplexValues[secondWorst])
    {
      // Read after the reflection, which may already have lowered it: in the case of 6 above, the
      // contraction must beat 6, not 9.
      const double worstValue = m_SimplexValues[worst];
      const double contracted = this->TryVertex(worst, 0.5);
      if (contracted >= worstValue)
      {
        // Neither trial helped enough, so every other vertex moves halfway to the best: a
        // coordinate of 4 with the best at 2 becomes 3. The best vertex keeps its value, which
        // saves one evaluation.
        for (unsigned int i = 0; i <= n; ++i)
        {
          if (i == best)
          {
            continue;
          }
          for (unsigned int j = 0; j < n; ++j)
          {
            m_Simplex[i][j] = 0.5 * (m_Simplex[i][j] + bestPosition[j]);
          }
          m_SimplexValues[i] = m_CostFunction->GetValue(m_Simplex[i]);
        }
      }
    }

    // Observers see the best vertex as ranked at the start of this pass; an improvement made by
    // the moves above shows in the next one.
    this->SetCurrentPosition(bestPosition);
    m_Value = bestValue;
    this->InvokeEvent(itk::IterationEvent());
  }

  // True whenever the limit was passed, even if a tolerance was met in the same pass.
  m_MaximumIterationsReached = limitReached;
  this->SetCurrentPosition(bestPosition);
  m_Value = bestValue;
  this->InvokeEvent(itk::EndEvent());
}

void
AmoebaOptimizer::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "MaximumNumberOfIterations: " << m_MaximumNumberOfIterations << std::endl;
  os << indent << "FunctionConvergenceTolerance: " << m_FunctionConvergenceTolerance << std::endl;
  os << indent << "ParametersConvergenceTolerance: " << m_ParametersConvergenceTolerance << std::endl;
  os << indent << "InitialSimplexDeltas: " << m_InitialSimplexDeltas << std::endl;
  os << indent << "CurrentIteration: " << m_CurrentIteration << std::endl;
  os << indent << "Value: " << m_Value << std::endl;
  os << indent << "Verbose: " << (m_Verbose ? "On" : "Off") << std::endl;
  os << indent << "MaximumIterationsReached: " << (m_MaximumIterationsReached ? "true" : "false") << std::endl;
}
