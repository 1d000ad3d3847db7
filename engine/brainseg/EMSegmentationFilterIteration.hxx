#ifndef EMSegmentationFilterIteration_hxx
#define EMSegmentationFilterIteration_hxx

// EM iteration of EMSegmentationFilter: class statistics (sums over the sample
// grid, covariances, robust initial means), the E step, the bias step and the
// loop that drives them.
// Included by EMSegmentationFilter.hxx.

#include "FastMCDSampleFilter.h"
#include "LLSBiasCorrector.h"


template <class TInputImage, class TProbabilityImage>
template <class TBody>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ReduceOverSlices(const std::vector<long> & slices,
                                                                       unsigned int width, TBody body,
                                                                       std::vector<double> & result) const
{
  std::vector<double> partials(slices.size() * width, 0.0);
  ParallelForEachInTurn(m_Threader, slices.size(),
    [&](itk::SizeValueType i) { body(slices[i], partials.data() + i * width); });
  result.assign(width, 0.0);
  for (std::size_t i = 0; i < slices.size(); ++i)
  {
    for (unsigned int k = 0; k < width; ++k)
    {
      result[k] += partials[i * width + k];
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SumWeightsAndMeans(
  VectorType & weights, MatrixType & weightedSums, EMSegmentationFilterDetail::GridPack * pack) const
{
  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();
  const auto         size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long         nx = size[0], ny = size[1], nz = size[2];
  long               steps[3];
  this->GetSampleSteps(steps);

  const std::vector<const float *> post =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_Posteriors, K);
  const std::vector<const float *> corrected =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_CorrectedImages, n);
  const unsigned char * mask = m_Mask->GetBufferPointer();

  const std::vector<long> slices = EMSegmentationFilterDetail::SampledSlices(nz, steps[2]);

  const EMSegmentationFilterDetail::GridSumJob job = { n, K, nx, ny, steps[0], steps[1], mask, post.data(),
                                                        corrected.data(), nullptr };
  const EMSegmentationFilterDetail::GridSumFunction sliceSums =
    EMSegmentationFilterDetail::SelectGridSum<false>(n, K);

  if (pack != nullptr)
  {
    pack->slotSize = static_cast<std::size_t>((nx + steps[0] - 1) / steps[0]) * ((ny + steps[1] - 1) / steps[1]) *
                     (K + n);
    // Every voxel read later is written first, so the values are not
    // cleared: only a larger grid grows the buffer.
    if (pack->values.size() < slices.size() * pack->slotSize)
    {
      pack->values.resize(slices.size() * pack->slotSize);
    }
    pack->counts.assign(slices.size(), 0);
  }

  // Partial layout: K posterior sums, then K x n sums of posterior x intensity.
  const unsigned int  width = K * (1 + n);
  std::vector<double> sums;
  this->ReduceOverSlices(
    slices,
    width,
    [&](long z, double * partial) {
      EMSegmentationFilterDetail::SliceSumsWithPack(sliceSums, job, z, steps[2], partial, pack);
    },
    sums);

  weights.set_size(K);
  weightedSums.set_size(n, K);
  for (unsigned int c = 0; c < K; ++c)
  {
    weights[c] = sums[c] + EMSegmentationFilterDetail::Epsilon;
    for (unsigned int i = 0; i < n; ++i)
    {
      weightedSums(i, c) = sums[K + c * n + i];
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeCovariances(
  const VectorType & weights, EMSegmentationFilterDetail::GridPack * pack)
{
  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();
  const auto         size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long         nx = size[0], ny = size[1], nz = size[2];
  long               steps[3];
  this->GetSampleSteps(steps);

  // Matrices kept when the new estimate is near singular.
  DynArray<MatrixType> fallback = m_Covariances;
  if (fallback.GetSize() != K)
  {
    fallback.Clear();
    MatrixType identity(n, n, 0.0);
    identity.fill_diagonal(1e-10);
    for (unsigned int c = 0; c < K; ++c)
    {
      fallback.Append(identity);
    }
  }

  const std::vector<const float *> post =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_Posteriors, K);
  const std::vector<const float *> corrected =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_CorrectedImages, n);
  const unsigned char * mask = m_Mask->GetBufferPointer();
  std::vector<double>   means(K * n);
  for (unsigned int c = 0; c < K; ++c)
  {
    for (unsigned int i = 0; i < n; ++i)
    {
      means[c * n + i] = m_Means(i, c);
    }
  }

  const std::vector<long> slices = EMSegmentationFilterDetail::SampledSlices(nz, steps[2]);

  const EMSegmentationFilterDetail::GridSumJob job = { n, K, nx, ny, steps[0], steps[1], mask, post.data(),
                                                        corrected.data(), means.data() };
  const EMSegmentationFilterDetail::GridSumFunction sliceSums =
    EMSegmentationFilterDetail::SelectGridSum<true>(n, K);

  // Partial layout: K blocks of n x n sums, upper triangle used.
  const unsigned int  width = K * n * n;
  std::vector<double> sums;
  this->ReduceOverSlices(
    slices,
    width,
    [&](long z, double * partial) {
      EMSegmentationFilterDetail::SliceSumsWithPack(sliceSums, job, z, steps[2], partial, pack);
    },
    sums);

  m_Covariances.Clear();
  for (unsigned int c = 0; c < K; ++c)
  {
    MatrixType cov(n, n);
    for (unsigned int i = 0; i < n; ++i)
    {
      for (unsigned int j = i; j < n; ++j)
      {
        double v = sums[c * n * n + i * n + j] / weights[c];
        if (i == j)
        {
          v += EMSegmentationFilterDetail::TinyValue;
        }
        cov(i, j) = v;
        cov(j, i) = v;
      }
    }
    if (vnl_determinant(cov) < EMSegmentationFilterDetail::TinyValue)
    {
      m_Covariances.Append(fallback[c]);
    }
    else
    {
      m_Covariances.Append(cov);
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeInitialDistributions()
{
  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();
  const long         numVoxels = EMSegmentationFilterDetail::NumberOfVoxels(m_Posteriors[0]);

  VectorType weights;
  MatrixType unusedSums;
  this->SumWeightsAndMeans(weights, unusedSums);

  m_Means.set_size(n, K);
  m_Means.fill(0.0);

  const std::vector<const float *> corrected =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_CorrectedImages, n);
  const unsigned char * mask = m_Mask->GetBufferPointer();

  // Every class's candidates are found first. Then, in class order as the
  // generator has always been called, each class's samples are selected and
  // its estimate's subsets drawn, on one thread, while the estimates are
  // computed together, their starts sharing ITK's threads.
  FastMCDSampleFilter mcd;
  mcd.SetTolerance(0.0001);
  mcd.SetSubsetFraction(0.5);
  mcd.SetNumberOfStarts(100);
  mcd.SetMaxCStepIterations(10);
  std::vector<vnl_matrix<float>>                     classSamples(K);
  std::vector<FastMCDSampleFilter::PreparedEstimate> estimates(K);
  std::vector<std::vector<uint32_t>>                 classCandidates(K);

  const long                         numBlocks = EMSegmentationFilterDetail::NumberOfBlocks(numVoxels);
  std::vector<std::vector<uint32_t>> blockCandidates(numBlocks);
  for (unsigned int c = 0; c < K; ++c)
  {
    const float * post = m_Posteriors[c]->GetBufferPointer();

    // Block maxima and block candidate lists, merged in block order: the
    // same maximum and the same candidates in voxel order as one scan.
    std::vector<double> blockMax(numBlocks, 0.0);
    EMSegmentationFilterDetail::ForEachBlock(m_Threader, numVoxels, [&](long b, long begin, long end) {
      double m = 0.0;
      for (long k = begin; k < end; ++k)
      {
        if (post[k] > m)
        {
          m = post[k];
        }
      }
      blockMax[b] = m;
    });
    double maxPosterior = 0.0;
    for (const double m : blockMax)
    {
      if (m > maxPosterior)
      {
        maxPosterior = m;
      }
    }
    const double tau = 0.8 * maxPosterior;

    EMSegmentationFilterDetail::ForEachBlock(m_Threader, numVoxels, [&](long b, long begin, long end) {
      std::vector<uint32_t> & list = blockCandidates[b];
      list.clear();
      for (long k = begin; k < end; ++k)
      {
        if (mask[k] != 0 && post[k] >= tau)
        {
          list.push_back(static_cast<uint32_t>(k));
        }
      }
    });
    std::vector<uint32_t> & candidates = classCandidates[c];
    for (const auto & list : blockCandidates)
    {
      candidates.insert(candidates.end(), list.begin(), list.end());
    }
    const uint32_t numCandidates = static_cast<uint32_t>(candidates.size());
    if (numCandidates == 0)
    {
      muITKExceptionMacro(<< "No candidate voxels for class " << c);
    }

    mcd.PlanEstimate(estimates[c], std::min<uint32_t>(numCandidates / 2 + 1, 100000), n);
  }

  const auto draw = [&]() {
    for (unsigned int c = 0; c < K; ++c)
    {
      const std::vector<uint32_t> & candidates = classCandidates[c];
      const uint32_t                numCandidates = static_cast<uint32_t>(candidates.size());
      const uint32_t                numSamples = std::min<uint32_t>(numCandidates / 2 + 1, 100000);

      std::vector<char> marked(numCandidates, numSamples < numCandidates ? 0 : 1);
      if (numSamples < numCandidates)
      {
        uint32_t * chosen = MersenneTwisterRNG::GetGlobalInstance()->GenerateIntegerSequence(numSamples, numCandidates - 1);
        for (uint32_t s = 0; s < numSamples; ++s)
        {
          marked[chosen[s]] = 1;
        }
        delete[] chosen;
      }

      vnl_matrix<float> & samples = classSamples[c];
      samples.set_size(numSamples, n);
      samples.fill(0.0f);
      uint32_t row = 0;
      for (uint32_t j = 0; j < numCandidates && row < numSamples; ++j)
      {
        if (!marked[j])
        {
          continue;
        }
        for (unsigned int i = 0; i < n; ++i)
        {
          samples(row, i) = corrected[i][candidates[j]];
        }
        ++row;
      }

      mcd.DrawSubsets(estimates[c], samples);
      std::vector<uint32_t>().swap(classCandidates[c]);
    }
  };
  mcd.ComputeEstimates(estimates, draw);
  for (unsigned int c = 0; c < K; ++c)
  {
    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, c) = estimates[c].Mean[i];
    }
  }

  this->ComputeCovariances(weights);
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeDistributions()
{
  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();

  // The covariance sums read the grid values the weight sums copied, from
  // contiguous memory instead of the images.
  VectorType weights;
  MatrixType sums;
  this->SumWeightsAndMeans(weights, sums, &m_GridPack);

  m_Means.set_size(n, K);
  for (unsigned int c = 0; c < K; ++c)
  {
    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, c) = sums(i, c) / weights[c];
    }
  }
  // The last background Gaussian models the dark voxels around the head.
  for (unsigned int i = 0; i < n; ++i)
  {
    m_Means(i, K - 1) = 0.0;
  }

  this->ComputeCovariances(weights, &m_GridPack);
  this->ShareCovariances(weights);
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ShareCovariances(const VectorType & weights)
{
  const unsigned int n = m_InputImages.GetSize();
  for (unsigned int p : m_SharedCovariancePriors)
  {
    const unsigned int g = m_PriorGaussianNumbers[p];
    if (g < 2)
    {
      continue;
    }
    const unsigned int first = this->FirstClassOfPrior(p);
    MatrixType         shared(n, n, 0.0);
    double     total = 0.0;
    for (unsigned int c = first; c < first + g; ++c)
    {
      shared += m_Covariances[c] * weights[c];
      total += weights[c];
    }
    // Without posterior mass the classes keep their own covariances.
    if (!(total > 0.0))
    {
      continue;
    }
    shared /= total;
    for (unsigned int c = first; c < first + g; ++c)
    {
      m_Covariances[c] = shared;
    }
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputePosteriors(bool fullResolution)
{
  using EMSegmentationFilterDetail::PosteriorVoxels;
  if (fullResolution)
  {
    Log::GetInstance()->WriteString("Computing posteriors at full resolution\n");
    this->ComputePosteriorVoxels(PosteriorVoxels::All, false);
  }
  else
  {
    this->ComputePosteriorVoxels(PosteriorVoxels::SampleGrid, true);
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputePosteriorVoxels(
  EMSegmentationFilterDetail::PosteriorVoxels which, bool zeroFirst, double * logLikelihood, unsigned int numClasses)
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = m_Posteriors.GetSize();
  const auto         size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long         nx = size[0], ny = size[1], nz = size[2];

  long steps[3];
  this->GetSampleSteps(steps);

  // Per-class constants, computed once per call. A class whose covariance
  // has no positive determinant stops the step: the classes before it are
  // computed, its own posterior is zeroed and the error is raised.
  std::vector<double>       scale(K), expFloor(K), means(K * n), inverses(K * n * n);
  std::vector<const float *> priors(K);
  unsigned int              numValid = K;
  double                    badDeterminant = 0.0;
  for (unsigned int c = 0; c < K; ++c)
  {
    const double det = vnl_determinant(m_Covariances[c]);
    if (!(det > 0.0))
    {
      numValid = c;
      badDeterminant = det;
      break;
    }
    const double     normaliser = std::pow(TwoPi, n / 2.0) * std::sqrt(det) + Epsilon;
    const MatrixType inverse = vnl_svd<double>(m_Covariances[c], 0.0).inverse();
    const unsigned   p = m_PriorLookupTable[c];
    scale[c] = (m_PriorWeights[p] / m_PriorGaussianNumbers[p]) / normaliser;
    expFloor[c] = ExpFloor(scale[c]);
    priors[c] = m_Priors[p]->GetBufferPointer();
    for (unsigned int i = 0; i < n; ++i)
    {
      means[c * n + i] = m_Means(i, c);
      for (unsigned int j = 0; j < n; ++j)
      {
        inverses[c * n * n + i * n + j] = inverse(i, j);
      }
    }
  }
  // Classes written by this call: the valid ones, plus the failing one
  // (zeroed), up to the classes asked for. Normalising needs them all.
  if (logLikelihood != nullptr)
  {
    numClasses = K;
  }
  const unsigned int numWritten = std::min(std::min(K, numValid + 1), numClasses);
  const unsigned int numComputed = std::min(numValid, numClasses);

  const std::vector<float *> post =
    EMSegmentationFilterDetail::BufferPointers<float>(m_Posteriors, K);
  const std::vector<const float *> corrected =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_CorrectedImages, n);
  const unsigned char * mask = m_Mask->GetBufferPointer();

  if (zeroFirst)
  {
    const long numVoxels = nx * ny * nz;
    for (unsigned int c = 0; c < numWritten; ++c)
    {
      std::fill(post[c], post[c] + numVoxels, 0.0f);
    }
  }

  PosteriorJob job;
  job.n = n;
  job.numValid = numComputed;
  job.numWritten = numWritten;
  job.nx = nx;
  job.ny = ny;
  job.stepX = steps[0];
  job.stepY = steps[1];
  job.stepZ = steps[2];
  job.mask = mask;
  job.corrected = corrected.data();
  job.posteriors = post.data();
  job.priors = priors.data();
  job.scale = scale.data();
  job.expFloor = expFloor.data();
  job.means = means.data();
  job.inverses = inverses.data();
  job.logLikelihood = nullptr;
  job.writeOutsideMask = !m_PosteriorsZeroOutsideMask;

  // The channel count is fixed at compile time for the usual cases so that
  // the small vector loops unroll.
  using SliceFunction = void (*)(const PosteriorJob &, long);
  struct Kernels
  {
    SliceFunction all, grid, offGrid, allNormalised;
  };
  Kernels kernels = { &PosteriorSlice<0, PosteriorVoxels::All>,
                      &PosteriorSlice<0, PosteriorVoxels::SampleGrid>,
                      &PosteriorSlice<0, PosteriorVoxels::OffSampleGrid>,
                      &PosteriorSlice<0, PosteriorVoxels::AllNormalised> };
  switch (n)
  {
    case 1:
      kernels = { &PosteriorSlice<1, PosteriorVoxels::All>,
                  &PosteriorSlice<1, PosteriorVoxels::SampleGrid>,
                  &PosteriorSlice<1, PosteriorVoxels::OffSampleGrid>,
                  &PosteriorSlice<1, PosteriorVoxels::AllNormalised> };
      break;
    case 2:
      kernels = { &PosteriorSlice<2, PosteriorVoxels::All>,
                  &PosteriorSlice<2, PosteriorVoxels::SampleGrid>,
                  &PosteriorSlice<2, PosteriorVoxels::OffSampleGrid>,
                  &PosteriorSlice<2, PosteriorVoxels::AllNormalised> };
      break;
    case 3:
      kernels = { &PosteriorSlice<3, PosteriorVoxels::All>,
                  &PosteriorSlice<3, PosteriorVoxels::SampleGrid>,
                  &PosteriorSlice<3, PosteriorVoxels::OffSampleGrid>,
                  &PosteriorSlice<3, PosteriorVoxels::AllNormalised> };
      break;
    default:
      break;
  }
  if (which == PosteriorVoxels::SampleGrid)
  {
    const std::vector<long> slices = SampledSlices(nz, steps[2]);
    std::vector<double>     slicePartials;
    if (logLikelihood != nullptr && numValid == K)
    {
      slicePartials.assign(slices.size(), 0.0);
      job.logLikelihood = slicePartials.data();
    }
    ParallelForEachInTurn(m_Threader, slices.size(), [&](itk::SizeValueType s) { kernels.grid(job, slices[s]); });
    if (job.logLikelihood != nullptr)
    {
      double total = 0.0;
      for (const double partial : slicePartials)
      {
        total += partial;
      }
      *logLikelihood = total;
    }
  }
  else
  {
    // A failing class ends the step with an error before anything is
    // normalised.
    const SliceFunction sliceFunction = which == PosteriorVoxels::OffSampleGrid ? kernels.offGrid
                                        : which == PosteriorVoxels::AllNormalised && numValid == K
                                          ? kernels.allNormalised
                                          : kernels.all;
    ParallelForEachInTurn(m_Threader, nz, [&](itk::SizeValueType z) { sliceFunction(job, static_cast<long>(z)); });
  }

  if (numValid < K)
  {
    muITKExceptionMacro(<< "Determinant of covariance for class " << numValid << " is <= 0.0 (" << badDeterminant
                        << "), covariance matrix:\n"
                        << m_Covariances[numValid]);
  }
}

template <class TInputImage, class TProbabilityImage>
bool
EMSegmentationFilter<TInputImage, TProbabilityImage>::BiasFitReadsSampleGridOnly() const
{
  // The corrector fits on the grid of twice the sample spacing and, while
  // iterating, corrects and takes its reference mean on the grid of the
  // sample spacing (steps: integer part of spacing / voxel spacing, at least
  // 1). Where both lie on the sample grid, the E step in the loop may leave
  // the voxels off it until something reads them.
  long steps[3];
  this->GetSampleSteps(steps);
  const auto spacing = m_InputImages[0]->GetSpacing();
  for (unsigned int d = 0; d < 3; ++d)
  {
    for (const double gridSpacing : { 2.0 * m_SampleSpacing, m_SampleSpacing })
    {
      const double v = std::floor(std::fabs(gridSpacing / spacing[d]));
      if (!(v < 1e9))
      {
        return false;
      }
      const long step = v >= 1.0 ? static_cast<long>(v) : 1;
      if (step % steps[d] != 0)
      {
        return false;
      }
    }
  }
  return true;
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::CorrectBias(unsigned int degree, bool fullResolution)
{
  emsLogMacro("Bias correction, polynomial degree = " << degree << "\n");
  if (degree == 0)
  {
    return;
  }

  const unsigned int   K = m_Posteriors.GetSize();
  ProbabilityImageList probabilities;
  for (unsigned int c = 0; c + 1 < K; ++c)
  {
    probabilities.Append(m_Posteriors[c]);
  }

  using BiasCorrectorType = LLSBiasCorrector<TInputImage, TProbabilityImage>;
  if (m_BiasCorrector.IsNull())
  {
    m_BiasCorrector = BiasCorrectorType::New();
  }
  BiasCorrectorType * corrector = m_BiasCorrector;
  // Without a mask the settings below apply as to a new corrector; setting
  // the same mask again then finds the basis kept from the last iteration.
  corrector->SetMask(nullptr);
  corrector->SetClampBias(false);
  corrector->SetMaximumBiasMagnitude(5.0);
  corrector->SetMaxDegree(degree);
  corrector->SetSampleSpacing(2.0 * m_SampleSpacing);
  corrector->SetWorkingSpacing(m_SampleSpacing);
  corrector->SetMask(m_Mask);
  corrector->SetProbabilities(probabilities);
  corrector->SetDebug(this->GetDebug());
  corrector->SetOutputsZeroOffGrid(!fullResolution && m_CorrectedZeroOffGrid);
  m_CorrectedZeroOffGrid = false;
  corrector->CorrectImages(m_InputImages, m_CorrectedImages, fullResolution);
  m_CorrectedZeroOffGrid = !fullResolution;
}

template <class TInputImage, class TProbabilityImage>
double
EMSegmentationFilter<TInputImage, TProbabilityImage>::NormaliseOnSampleGrid()
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int K = m_Posteriors.GetSize();
  const auto         size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long         nx = size[0], ny = size[1], nz = size[2];
  long               steps[3];
  this->GetSampleSteps(steps);

  const std::vector<float *> post = BufferPointers<float>(m_Posteriors, K);
  const unsigned char *      mask = m_Mask->GetBufferPointer();
  std::vector<double>        total;
  this->ReduceOverSlices(
    SampledSlices(nz, steps[2]),
    1,
    [&](long z, double * partial) {
      for (long y = 0; y < ny; y += steps[1])
      {
        const long row = (z * ny + y) * nx;
        for (long x = 0; x < nx; x += steps[0])
        {
          const long o = row + x;
          if (mask[o] == 0)
          {
            continue;
          }
          double s = TinyValue;
          for (unsigned int c = 0; c < K; ++c)
          {
            s += post[c][o];
          }
          partial[0] += std::log(s);
          for (unsigned int c = 0; c < K; ++c)
          {
            post[c][o] = static_cast<float>(post[c][o] / s);
          }
        }
      }
    },
    total);
  return total[0];
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::EMLoop()
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int n = m_InputImages.GetSize();
  const unsigned int K = this->GetNumberOfClasses();
  const auto         size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long         nx = size[0], ny = size[1], nz = size[2];
  const long         sliceSize = nx * ny;
  const long         numVoxels = sliceSize * nz;

  m_Posteriors.Clear();
  for (unsigned int c = 0; c < K; ++c)
  {
    m_Posteriors.Append(AllocateLike<TProbabilityImage>(m_InputImages[0]));
  }

  const unsigned char * mask = m_Mask->GetBufferPointer();
  {
    std::vector<float *>       post(K);
    std::vector<const float *> priors(K);
    std::vector<double>        weight(K);
    for (unsigned int c = 0; c < K; ++c)
    {
      const unsigned int p = m_PriorLookupTable[c];
      post[c] = m_Posteriors[c]->GetBufferPointer();
      priors[c] = m_Priors[p]->GetBufferPointer();
      weight[c] = m_PriorWeights[p] / m_PriorGaussianNumbers[p];
    }
    ParallelForEachInTurn(m_Threader, nz,
      [&](itk::SizeValueType z) {
        const long begin = static_cast<long>(z) * sliceSize;
        for (long o = begin; o < begin + sliceSize; ++o)
        {
          for (unsigned int c = 0; c < K; ++c)
          {
            post[c][o] = mask[o] != 0 ? static_cast<float>(priors[c][o] * weight[c]) : 0.0f;
          }
        }
      });
  }
  m_PosteriorsZeroOutsideMask = true;

  for (unsigned int i = 0; i < n; ++i)
  {
    const auto * in = m_InputImages[i]->GetBufferPointer();
    float *      out = m_CorrectedImages[i]->GetBufferPointer();
    ForEachBlock(m_Threader, numVoxels, [&](long, long begin, long end) {
      for (long k = begin; k < end; ++k)
      {
        out[k] = static_cast<float>(in[k]);
      }
    });
  }

  m_CorrectedZeroOffGrid = false;

  this->ComputeInitialDistributions();

  Log::GetInstance()->WriteString("Splitting distributions with same prior\n");
  for (unsigned int i = 0; i < m_PriorGaussianNumbers.GetSize(); ++i)
  {
    if (m_PriorGaussianNumbers[i] > 1)
    {
      if (m_DoMSTSplit)
      {
        this->SplitPriorMST(i);
      }
      else
      {
        this->SplitPrior(i);
      }
    }
  }

  // Until the last iteration, everything that reads the posteriors reads
  // them on the sample grid, except an iteration that warps the atlas (its
  // bias correction and warping read every voxel). The E step fills the grid
  // first and the other voxels only when such a reader comes next; their
  // values are the ones a full pass would have written, as nothing they
  // depend on changes in between.
  const bool deferOffGrid = this->BiasFitReadsSampleGridOnly();
  bool       offGridPending = false;
  // With logLikelihood, the grid posteriors are normalised and the
  // log-likelihood over the grid stored (in the grid pass itself when the
  // other voxels wait).
  auto expectationStep = [&](double * logLikelihood) {
    Log::GetInstance()->WriteString("Computing posteriors at full resolution\n");
    if (deferOffGrid)
    {
      this->ComputePosteriorVoxels(PosteriorVoxels::SampleGrid, false, logLikelihood);
      offGridPending = true;
    }
    else
    {
      this->ComputePosteriorVoxels(PosteriorVoxels::All, false);
      if (logLikelihood != nullptr)
      {
        *logLikelihood = this->NormaliseOnSampleGrid();
      }
    }
  };
  // With numClasses, only the first classes are filled; the others keep
  // what they hold off the grid.
  auto completePosteriors = [&](unsigned int numClasses) {
    if (offGridPending)
    {
      this->ComputePosteriorVoxels(PosteriorVoxels::OffSampleGrid, false, nullptr, numClasses);
      offGridPending = numClasses < K;
    }
  };

  expectationStep(nullptr);

  m_WarpedTemplateImage = m_TemplateImage;
  m_DeformationField = nullptr;

  unsigned int iteration = 0;
  unsigned int degree = 0;
  double       logLikelihood = 1.0 / Epsilon;
  double       delta = 1.0;

  if (m_DoWarp && m_WarpLikelihoodTolerance > delta)
  {
    completePosteriors(K);
  }

  while (true)
  {
    ++iteration;
    emsLogMacro("\n\nEM iteration " << iteration << "\n");
    Log::GetInstance()->WriteString("---------------------\n");
    for (unsigned int c = 0; c < K; ++c)
    {
      emsLogMacro("Class " << c + 1 << " mean: ");
      for (unsigned int i = 0; i < n; ++i)
      {
        emsLogMacro(m_Means(i, c) << "\t");
      }
      Log::GetInstance()->WriteString("\n");
    }

    const bool warp = m_DoWarp && m_WarpLikelihoodTolerance > delta;

    if (m_MaxBiasDegree > 0)
    {
      if (m_BiasLikelihoodTolerance > delta && degree < m_MaxBiasDegree)
      {
        ++degree;
      }
      this->CorrectBias(degree, warp);
    }

    if (warp)
    {
      this->DoWarping();
    }

    this->ComputeDistributions();

    // Log-likelihood over the sample grid, normalising the posteriors there.
    double previous = logLikelihood;
    if (previous == 0.0)
    {
      previous = Epsilon;
    }
    expectationStep(&logLikelihood);

    emsLogMacro("log(likelihood) = " << logLikelihood << "\n");
    delta = std::fabs((logLikelihood - previous) / previous);
    emsLogMacro("delta log(likelihood) = " << delta << "\n");

    if (iteration >= m_MaximumIterations)
    {
      break;
    }
    if (m_LikelihoodTolerance > delta && degree == m_MaxBiasDegree)
    {
      break;
    }
    if (m_DoWarp && m_WarpLikelihoodTolerance > delta)
    {
      completePosteriors(K);
    }
  }

  emsLogMacro("Done computing posteriors with " << iteration << " iterations\n");

  if (m_MaxBiasDegree > 0)
  {
    // The full-resolution bias correction reads its reference class's
    // posterior everywhere and the others on its grid only; the E step at
    // full resolution below then fills every class anew, so the other
    // classes are not needed off the grid.
    // A correction of degree 0 reads nothing.
    const int reference = m_BiasCorrector.IsNull() ? 0 : m_BiasCorrector->GetReferenceClassIndex();
    completePosteriors(degree == 0 ? 0U : static_cast<unsigned int>(reference) + 1);
    this->CorrectBias(degree, true);
    this->ComputeDistributions();
  }

  // The E step at full resolution, every voxel in the mask then divided by
  // its sum.
  Log::GetInstance()->WriteString("Computing posteriors at full resolution\n");
  this->ComputePosteriorVoxels(PosteriorVoxels::AllNormalised, false);
}

#endif
