#ifndef EMSegmentationFilterLabels_hxx
#define EMSegmentationFilterLabels_hxx

// Labels and clean-up of EMSegmentationFilter: maximum-posterior labels, the
// largest connected brain component, rescaled corrected images.
// Included by EMSegmentationFilter.hxx.

#include "ConnectedComponentsFilter.h"
#include "OpeningReconstructionFilter.h"


template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeLabels()
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int K = m_Posteriors.GetSize();
  const unsigned int numTissueClasses = K - m_PriorGaussianNumbers[m_PriorGaussianNumbers.GetSize() - 1];

  m_Labels = AllocateLike<ByteImageType>(m_InputImages[0]);
  auto foreground = AllocateLike<ByteImageType>(m_InputImages[0]);

  const long            numVoxels = NumberOfVoxels(m_Labels);
  unsigned char *       labels = m_Labels->GetBufferPointer();
  unsigned char *       fg = foreground->GetBufferPointer();
  const unsigned char * mask = m_Mask->GetBufferPointer();
  const std::vector<const float *> post =
    EMSegmentationFilterDetail::BufferPointers<const float>(m_Posteriors, K);

  // The class of largest posterior decides; a tissue class labels the voxel
  // with its prior (label k + 1 for prior k), whichever of the prior's
  // Gaussians it is. Ties go to the lower class.
  std::vector<unsigned char> classLabel(K, 0);
  for (unsigned int c = 0; c < numTissueClasses; ++c)
  {
    classLabel[c] = static_cast<unsigned char>(m_PriorLookupTable[c] + 1);
  }

  ForEachBlock(m_Threader, numVoxels, [&](long, long begin, long end) {
    std::fill(labels + begin, labels + end, static_cast<unsigned char>(0));
    std::fill(fg + begin, fg + end, static_cast<unsigned char>(0));
    for (long k = begin; k < end; ++k)
    {
      if (mask[k] == 0)
      {
        continue;
      }
      unsigned int best = 0;
      float        bestValue = post[0][k];
      for (unsigned int c = 1; c < K; ++c)
      {
        if (post[c][k] > bestValue)
        {
          bestValue = post[c][k];
          best = c;
        }
      }
      if (bestValue > 0.0f && best < numTissueClasses)
      {
        labels[k] = classLabel[best];
        fg[k] = 1;
      }
    }
  });

  // Opening removes structures thinner than the ball; then only the largest
  // connected piece of tissue is kept.
  using BallType = itk::BinaryBallStructuringElement<unsigned char, 3>;
  using ErodeType = itk::BinaryErodeImageFilter<ByteImageType, ByteImageType, BallType>;
  using DilateType = itk::BinaryDilateImageFilter<ByteImageType, ByteImageType, BallType>;
  using ComponentImageType = itk::Image<unsigned short, 3>;
  using ComponentsType = ConnectedComponentsFilter<ByteImageType, ComponentImageType>;

  auto components = ComponentsType::New();
  constexpr unsigned int openingRadius = 2;
  static const long      squaredRadius = BallSquaredRadius(openingRadius);
  if (squaredRadius >= 0)
  {
    // The same opening in the exact distance-threshold form, on the worker
    // threads: the toolkit's erosion counts voxels outside the image as
    // tissue, so it is the complement of the dilated complement (outside
    // counting as background), and its dilation counts them as background.
    const auto  size = foreground->GetLargestPossibleRegion().GetSize();
    const long  nx = static_cast<long>(size[0]), ny = static_cast<long>(size[1]), nz = static_cast<long>(size[2]);
    auto        work = AllocateLike<ByteImageType>(foreground);
    auto        opened = AllocateLike<ByteImageType>(foreground);
    unsigned char * w = work->GetBufferPointer();
    unsigned char * o = opened->GetBufferPointer();
    ForEachBlock(m_Threader, numVoxels, [&](long, long begin, long end) {
      for (long k = begin; k < end; ++k)
      {
        o[k] = fg[k] == 1 ? 0 : 1;
      }
    });
    DilateByBall(o, w, nx, ny, nz, squaredRadius, m_Threader);
    ForEachBlock(m_Threader, numVoxels, [&](long, long begin, long end) {
      for (long k = begin; k < end; ++k)
      {
        w[k] = fg[k] == 1 && w[k] == 0 ? 1 : 0;
      }
    });
    DilateByBall(w, o, nx, ny, nz, squaredRadius, m_Threader);
    components->SetInput(opened);
    components->Update();
  }
  else
  {
    BallType ball;
    ball.SetRadius(openingRadius);
    ball.CreateStructuringElement();

    auto erode = ErodeType::New();
    erode->SetInput(foreground);
    erode->SetKernel(ball);
    erode->SetErodeValue(1);

    auto dilate = DilateType::New();
    dilate->SetInput(erode->GetOutput());
    dilate->SetKernel(ball);
    dilate->SetDilateValue(1);

    components->SetInput(dilate->GetOutput());
    components->Update();
  }

  // On request, tissue the opening shaved off the kept piece within the
  // ball's reach comes back (cortex crowns); other pieces stay removed.
  if (m_ReconstructOpenedTissue)
  {
    auto reconstruct = OpeningReconstructionFilter<ComponentImageType, ByteImageType>::New();
    reconstruct->SetInput(components->GetOutput());
    reconstruct->SetForegroundImage(foreground);
    reconstruct->SetRadius(2);
    reconstruct->Update();
    const unsigned char * kept = reconstruct->GetOutput()->GetBufferPointer();
    ForEachBlock(m_Threader, numVoxels, [&](long, long begin, long end) {
      for (long k = begin; k < end; ++k)
      {
        if (kept[k] == 0)
        {
          labels[k] = 0;
        }
      }
    });
    return;
  }

  const unsigned short * component = components->GetOutput()->GetBufferPointer();
  ForEachBlock(m_Threader, numVoxels, [&](long, long begin, long end) {
    for (long k = begin; k < end; ++k)
    {
      if (component[k] != 1)
      {
        labels[k] = 0;
      }
    }
  });
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::CleanUp()
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int    K = m_Posteriors.GetSize();
  const unsigned int    numTissueClasses = K - m_PriorGaussianNumbers[m_PriorGaussianNumbers.GetSize() - 1];
  const long            numVoxels = NumberOfVoxels(m_Labels);
  const long            numBlocks = NumberOfBlocks(numVoxels);
  const unsigned char * labels = m_Labels->GetBufferPointer();
  const unsigned char * mask = m_Mask->GetBufferPointer();

  for (unsigned int i = 0; i < m_CorrectedImages.GetSize(); ++i)
  {
    float * values = m_CorrectedImages[i]->GetBufferPointer();
    // Block extremes merged in block order with the same strict comparisons
    // keep the value a single scan finds first.
    std::vector<float> blockMin(numBlocks), blockMax(numBlocks);
    ForEachBlock(m_Threader, numVoxels, [&](long b, long begin, long end) {
      float lo = FLT_MAX;
      float hi = -FLT_MAX;
      for (long k = begin; k < end; ++k)
      {
        if (labels[k] == 0)
        {
          continue;
        }
        if (values[k] < lo)
        {
          lo = values[k];
        }
        if (values[k] > hi)
        {
          hi = values[k];
        }
      }
      blockMin[b] = lo;
      blockMax[b] = hi;
    });
    float minValue = FLT_MAX;
    float maxValue = -FLT_MAX;
    for (long b = 0; b < numBlocks; ++b)
    {
      if (blockMin[b] < minValue)
      {
        minValue = blockMin[b];
      }
      if (blockMax[b] > maxValue)
      {
        maxValue = blockMax[b];
      }
    }
    const double range = static_cast<double>(maxValue) - static_cast<double>(minValue);
    if (!(range > 0.0) || !std::isfinite(range))
    {
      // No labelled voxel, or a flat image: there is no scale to map.
      std::fill(values, values + numVoxels, 0.0f);
      continue;
    }
    ForEachBlock(m_Threader, numVoxels, [&](long, long begin, long end) {
      for (long k = begin; k < end; ++k)
      {
        double v = values[k];
        if (!(v > minValue))
        {
          v = minValue;
        }
        else if (v > maxValue)
        {
          v = maxValue;
        }
        values[k] = static_cast<float>(std::floor((v - minValue) / range * 32767.0 + 0.5));
      }
    });
  }

  // Tissue posteriors cleared outside the labels, then all posteriors
  // renormalised inside the mask; each voxel on its own.
  const std::vector<float *> post =
    EMSegmentationFilterDetail::BufferPointers<float>(m_Posteriors, K);
  ForEachBlock(m_Threader, numVoxels, [&](long, long begin, long end) {
    for (unsigned int c = 0; c < numTissueClasses; ++c)
    {
      for (long k = begin; k < end; ++k)
      {
        if (labels[k] == 0)
        {
          post[c][k] = 0.0f;
        }
      }
    }
    // Class by class over runs of voxels, so that the loops vectorise: each
    // voxel's sum still adds its classes in order.
    constexpr long      Run = 512;
    double              sums[Run];
    for (long first = begin; first < end; first += Run)
    {
      const long count = std::min(Run, end - first);
      for (long j = 0; j < count; ++j)
      {
        sums[j] = TinyValue;
      }
      for (unsigned int c = 0; c < K; ++c)
      {
        const float * p = post[c] + first;
        for (long j = 0; j < count; ++j)
        {
          sums[j] += p[j];
        }
      }
      // Outside the mask the divisor is 1, which gives every float back
      // unchanged.
      const unsigned char * m = mask + first;
      for (long j = 0; j < count; ++j)
      {
        if (m[j] == 0)
        {
          sums[j] = 1.0;
        }
      }
      for (unsigned int c = 0; c < K; ++c)
      {
        float * p = post[c] + first;
        for (long j = 0; j < count; ++j)
        {
          p[j] = static_cast<float>(p[j] / sums[j]);
        }
      }
    }
  });
}

#endif
