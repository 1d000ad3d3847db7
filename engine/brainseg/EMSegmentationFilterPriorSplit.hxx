/*
 * Turns one prior's class into several by giving each of its Gaussians a starting mean, and in the
 * clustering variant a covariance too. Both variants pass through BeginSplit, which rejects a bad
 * index and skips priors with a single Gaussian. SplitPrior only scales means that are already
 * set; SplitPriorMST draws intensity samples where the prior is strong, clusters them and measures
 * each cluster. Results go straight into the shared m_Means and m_Covariances, whose last class is
 * kept at zero mean.
 */
#ifndef EMSegmentationFilterPriorSplit_hxx
#define EMSegmentationFilterPriorSplit_hxx

// Prior splitting of EMSegmentationFilter: one prior's Gaussians initialised
// by intensity sorting or by minimum-spanning-tree clustering.
// Included by EMSegmentationFilter.hxx.

#include "MSTClustering.h"


// Returns false, leaving first untouched, when the prior has one Gaussian and there is nothing to
// split; callers must then return without using first.
template <class TInputImage, class TProbabilityImage>
bool
EMSegmentationFilter<TInputImage, TProbabilityImage>::BeginSplit(unsigned int prior, unsigned int & first)
{
  if (prior >= m_Priors.GetSize())
  {
    muITKExceptionMacro(<< "Invalid prior index");
  }
  if (m_PriorGaussianNumbers[prior] == 1)
  {
    return false;
  }
  emsLogMacro("Splitting distributions for prior " << prior + 1 << "\n");

  first = this->FirstClassOfPrior(prior);
  return true;
}

// Spreads the prior's means by a falling factor: 1, 0.8, 0.64 and so on, so means of 100 become
// 100, 80, 64. It multiplies in place, so the means must be set beforehand and a second call would
// shrink them again. Covariances stay as they are.
template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SplitPrior(unsigned int prior)
{
  unsigned int first = 0;
  if (!this->BeginSplit(prior, first))
  {
    return;
  }
  const unsigned int numGaussians = m_PriorGaussianNumbers[prior];
  const unsigned int n = m_Means.rows();
  const unsigned int K = m_Means.cols();

  for (unsigned int k = 0; k < numGaussians; ++k)
  {
    const double factor = 1.0 / std::pow(1.25, static_cast<double>(k));
    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, first + k) *= factor;
    }
  }
  // Done whichever prior is split: the last class has zero mean in each image.
  for (unsigned int i = 0; i < n; ++i)
  {
    m_Means(i, K - 1) = 0.0;
  }
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::SplitPriorMST(unsigned int prior)
{
  using namespace EMSegmentationFilterDetail;

  unsigned int first = 0;
  if (!this->BeginSplit(prior, first))
  {
    return;
  }
  const unsigned int numGaussians = m_PriorGaussianNumbers[prior];
  const unsigned int n = m_CorrectedImages.GetSize();
  const unsigned int K = m_Means.cols();

  const auto size = m_InputImages[0]->GetLargestPossibleRegion().GetSize();
  const long nx = size[0], ny = size[1], nz = size[2];
  long       steps[3];
  this->GetSampleSteps(steps);

  const float *         priorValues = m_Priors[prior]->GetBufferPointer();
  const unsigned char * mask = m_Mask->GetBufferPointer();
  const long            numVoxels = nx * ny * nz;

  // The threshold is relative to the prior's own peak inside the mask: a peak of 0.8 gives tau =
  // 0.68, so a prior that never comes near 1 still yields samples.
  double maxPrior = 0.0;
  for (long k = 0; k < numVoxels; ++k)
  {
    if (mask[k] != 0 && priorValues[k] > maxPrior)
    {
      maxPrior = priorValues[k];
    }
  }
  const double tau = 0.85 * maxPrior;
  emsLogMacro("Sampling with threshold tau = " << tau << "\n");

  // Buffer offsets of the voxels on the sampling grid that pass the threshold, x running fastest.
  // The same offset is used for the mask, the prior and the corrected images, so these must share
  // one grid.
  std::vector<uint32_t> candidates;
  for (long z = 0; z < nz; z += steps[2])
  {
    for (long y = 0; y < ny; y += steps[1])
    {
      for (long x = 0; x < nx; x += steps[0])
      {
        const long o = (z * ny + y) * nx + x;
        if (mask[o] != 0 && priorValues[o] >= tau)
        {
          candidates.push_back(static_cast<uint32_t>(o));
        }
      }
    }
  }
  const uint32_t numCandidates = static_cast<uint32_t>(candidates.size());
  const uint32_t numSamples = std::min<uint32_t>(numCandidates, 20000);
  emsLogMacro("  Selecting " << numSamples << " / " << numCandidates << "\n");
  // Reached when no grid voxel lies in the mask and passes tau; clustering needs at least one
  // sample.
  if (numCandidates == 0)
  {
    muITKExceptionMacro(<< "Failed clustering prior " << prior + 1);
  }

  // A generator of its own, so that every call draws the same samples.
  MersenneTwisterRNG rng;
  std::vector<char>  marked(numCandidates, numSamples < numCandidates ? 0 : 1);
  // Draws distinct candidates by redrawing those already marked. The loop can end because fewer
  // are wanted than exist; when all are wanted, marked starts out as 1 and no draw is made.
  if (numSamples < numCandidates)
  {
    uint32_t numMarked = 0;
    while (numMarked < numSamples)
    {
      const uint32_t r = rng.GenerateUniformIntegerUpToK(numCandidates - 1);
      if (!marked[r])
      {
        marked[r] = 1;
        ++numMarked;
      }
    }
  }

  Log::GetInstance()->WriteString("  Finding samples...\n");
  std::vector<const float *>  correctedList(n);
  DynArray<vnl_vector<float>> samples;
  samples.Allocate(numSamples);
  for (unsigned int i = 0; i < n; ++i)
  {
    correctedList[i] = m_CorrectedImages[i]->GetBufferPointer();
  }
  // Walks the candidates in grid order, not draw order. Exactly numSamples are marked, so the
  // samples fill the allocated space and labels[s] later belongs to samples[s].
  for (uint32_t j = 0; j < numCandidates; ++j)
  {
    if (!marked[j])
    {
      continue;
    }
    vnl_vector<float> sample(n);
    for (unsigned int i = 0; i < n; ++i)
    {
      sample[i] = correctedList[i][candidates[j]];
    }
    samples.Append(sample);
  }

  Log::GetInstance()->WriteString("  Create MST...\n");
  MSTClustering clustering;
  clustering.SetInputVertices(samples);
  clustering.SetSortFlag(true);

  Log::GetInstance()->WriteString("  Allocate maps...\n");
  std::vector<unsigned int> labels(numSamples, 0);

  // Lowers the threshold from 2.0 in steps of 0.01 until the clustering is usable, and gives up
  // below 1.0. The first T that passes is taken, so the result has the largest workable threshold.
  double T = 2.0;
  while (true)
  {
    emsLogMacro("  MST clustering, T = " << T << "\n");
    const unsigned int numClusters = clustering.GetClusters(labels.data(), static_cast<float>(T));
    bool               accepted = numClusters >= numGaussians;
    if (accepted)
    {
      std::vector<unsigned int> counts(numGaussians, 0);
      // Clusters numbered numGaussians or above are ignored here and in the estimates below; their
      // samples belong to no Gaussian.
      for (unsigned int label : labels)
      {
        if (label < numGaussians)
        {
          ++counts[label];
        }
      }
      for (unsigned int count : counts)
      {
        // Ten samples per cluster is the least accepted, which also keeps the divisions by count
        // and count - 1 below away from zero.
        accepted = accepted && count >= 10;
      }
    }
    if (accepted)
    {
      break;
    }
    T -= 0.01;
    if (!(T >= 1.0))
    {
      muITKExceptionMacro(<< "Failed clustering prior " << prior + 1);
    }
  }

  for (unsigned int j = 0; j < numGaussians; ++j)
  {
    const unsigned int c = first + j;
    unsigned int       count = 0;
    VectorType         mean(n, 0.0);
    for (uint32_t s = 0; s < numSamples; ++s)
    {
      if (labels[s] != j)
      {
        continue;
      }
      ++count;
      for (unsigned int i = 0; i < n; ++i)
      {
        mean[i] += samples[s][i];
      }
    }
    emsLogMacro("  Estimating Gaussian parameters for class " << c);
    emsLogMacro(" with " << count << " samples\n");
    mean /= static_cast<double>(count);

    MatrixType cov(n, n, 0.0);
    for (uint32_t s = 0; s < numSamples; ++s)
    {
      if (labels[s] != j)
      {
        continue;
      }
      // Only the upper triangle is summed; the lower one is mirrored when the sums are scaled.
      for (unsigned int k = 0; k < n; ++k)
      {
        for (unsigned int l = k; l < n; ++l)
        {
          cov(k, l) += (samples[s][k] - mean[k]) * (samples[s][l] - mean[l]);
        }
      }
    }
    for (unsigned int k = 0; k < n; ++k)
    {
      for (unsigned int l = k; l < n; ++l)
      {
        // Sample covariance, widened by a fifth: a sum of 180 over 10 samples gives about 180 / 9
        // = 20, stored as 24. TinyValue goes on the diagonal only, so that an image in which the
        // samples all agree does not leave a zero variance.
        double v = cov(k, l) / ((count - 1.0) + Epsilon);
        if (k == l)
        {
          v += TinyValue;
        }
        cov(k, l) = v * 1.2;
        cov(l, k) = v * 1.2;
      }
    }

    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, c) = mean[i];
    }
    m_Covariances[c] = cov;
  }

  // Applies to the last prior only, whose final Gaussian is class K - 1.
  if (prior + 1 == m_Priors.GetSize())
  {
    // The darkest background class gives its place to the zero-mean one.
    unsigned int darkest = first;
    double       darkestNorm = m_Means.get_column(first).squared_magnitude();
    for (unsigned int j = 1; j < numGaussians; ++j)
    {
      const double norm = m_Means.get_column(first + j).squared_magnitude();
      if (norm < darkestNorm)
      {
        darkestNorm = norm;
        darkest = first + j;
      }
    }
    // The mean in the last place moves into the darkest one's slot before it is zeroed, so only
    // the darkest mean is lost: 50, 10, 30 becomes 50, 30, 0. If the darkest is already last,
    // zeroing is enough.
    if (darkest != K - 1)
    {
      emsLogMacro("  Replacing " << m_Means.get_column(darkest) << " with zero\n");
      m_Means.set_column(darkest, m_Means.get_column(K - 1));
    }
    for (unsigned int i = 0; i < n; ++i)
    {
      m_Means(i, K - 1) = 0.0;
    }
  }
}

#endif
