#ifndef FastMCDSampleFilter_h
#define FastMCDSampleFilter_h

#include "DynArray.h"
#include "SmallestInHeapOrder.h"

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <atomic>
#include <functional>
#include <vector>

// Robust location and scatter of multivariate samples: the mean and
// covariance of the subset with the smallest covariance determinant, found
// from random starting subsets refined by concentration steps (FAST-MCD).
// Random subsets come from the global MersenneTwisterRNG. The starts are
// refined in parallel on ITK's worker threads; results do not depend on
// their number. An estimate can be split into its preparation, which draws
// the starting subsets, and its computation; several prepared estimates
// computed together share the worker threads and give the bits each gives
// alone.
class FastMCDSampleFilter
{
public:
  FastMCDSampleFilter();

  void SetTolerance(double tol) { m_Tolerance = tol; }
  void SetSubsetFraction(double f) { m_SubsetFraction = f; }
  void SetNumberOfStarts(unsigned int n) { m_NumberOfStarts = n; }
  // Raises mu::Exception for k = 0 and keeps the previous value.
  void SetMaxCStepIterations(unsigned int k);

  double       GetTolerance() const { return m_Tolerance; }
  double       GetSubsetFraction() const { return m_SubsetFraction; }
  unsigned int GetNumberOfStarts() const { return m_NumberOfStarts; }
  unsigned int GetMaxCStepIterations() const { return m_MaxCStepIterations; }

  // samples: one row per sample. Returns the robust mean and covariance.
  void GetRobustEstimate(vnl_vector<float> & mean, vnl_matrix<float> & covariance, const vnl_matrix<float> & samples);

  // One estimate between its preparation and its computation. The samples
  // are not copied: they must stay in place until the computation ends.
  struct PreparedEstimate
  {
    const vnl_matrix<float> *        Samples = nullptr;
    unsigned int                     Rows = 0; // the planned sample count
    unsigned int                     Columns = 0;
    unsigned int                     SubsetSize = 0;
    bool                             UseAllSamples = false; // too few samples for subsets
    DynArray<DynArray<unsigned int>> Subsets; // the starting subsets, freed by the computation
    std::atomic<unsigned int>        Drawn{ 0 }; // subsets drawn so far
    vnl_vector<float>                Mean;
    vnl_matrix<float>                Covariance;
  };

  // Decides the subset size and the number of starts for rows x columns
  // samples; draws nothing.
  void PlanEstimate(PreparedEstimate & estimate, unsigned int rows, unsigned int columns) const;
  // Draws the planned estimate's starting subsets from the global generator,
  // in the order GetRobustEstimate draws them. The samples must have the
  // planned size.
  void DrawSubsets(PreparedEstimate & estimate, const vnl_matrix<float> & samples) const;
  // PlanEstimate and DrawSubsets.
  void PrepareEstimate(PreparedEstimate & estimate, const vnl_matrix<float> & samples) const;

  // Computes the prepared estimates (Mean, Covariance), their starts in one
  // queue over the worker threads. Each estimate's result is the one
  // GetRobustEstimate gives for its samples and subsets.
  void ComputeEstimates(std::vector<PreparedEstimate> & estimates) const;
  // The same for planned estimates whose subsets draw() draws meanwhile on a
  // thread of its own, calling DrawSubsets for every estimate in order; a
  // start waits until its subset is drawn. draw must not use ITK's threads.
  void ComputeEstimates(std::vector<PreparedEstimate> & estimates, const std::function<void()> & draw) const;

  // Plain mean (1 x p) and covariance (p x p) of the listed sample rows.
  void ComputeEllipsoid(vnl_matrix<float> & mean, vnl_matrix<float> & covariance, const vnl_matrix<float> & samples,
                        const DynArray<unsigned int> & subset) const;

private:
  // Ranks samples by distance and starting subsets by determinant; the
  // smaller key comes out of a heap first.
  struct RankRecord
  {
    unsigned int Index = 0;
    double       Key = 0.0;
    bool         operator<(const RankRecord & other) const { return Key < other.Key; }
  };

  // Buffers of the C-steps, reused by the starts that one worker runs.
  struct ConcentrationWork
  {
    std::vector<float>        Distances;
    std::vector<unsigned int> Next;
    HeapOrderWork             Ranking;
  };

  // A subset as the C-steps see it: the mean (1 x p) and covariance of its
  // rows. A C-step reads nothing else of the subset, so a start is carried
  // by its ellipsoid once its drawn rows have been summed.
  struct Ellipsoid
  {
    vnl_matrix<float> Mean;
    vnl_matrix<float> Covariance;
  };

  // The C-steps already taken from given ellipsoids of one estimate's
  // samples, shared by its starts (defined with the steps).
  class StepMemo;

  // Replaces the ellipsoid of a subset of subsetSize rows in place by
  // C-steps; returns its determinant. Reads no state but the tolerance, so
  // that starts can run in parallel.
  float ConcentrationSteps(const vnl_matrix<float> & samples, unsigned int subsetSize, Ellipsoid & ellipsoid,
                           unsigned int maxSteps, ConcentrationWork & work, StepMemo & memo) const;
  // One C-step from the ellipsoid: the ellipsoid of the m rows at the
  // smallest distances from it, and its determinant.
  float ConcentrationStep(const vnl_matrix<float> & samples, unsigned int m, const Ellipsoid & from, Ellipsoid & to,
                          ConcentrationWork & work) const;

  // ComputeEllipsoid of m listed rows, known to be in range.
  static void EllipsoidOfRows(vnl_matrix<float> & mean, vnl_matrix<float> & covariance, const vnl_matrix<float> & samples,
                        const unsigned int * rows, unsigned int m);
  template <unsigned int P>
  static void EllipsoidOf(vnl_matrix<float> & mean, vnl_matrix<float> & covariance,
                          const vnl_matrix<float> & samples, const unsigned int * rows, unsigned int m);

  double       m_Tolerance;
  double       m_SubsetFraction;
  unsigned int m_MaxCStepIterations;
  unsigned int m_NumberOfStarts;
};

#endif
