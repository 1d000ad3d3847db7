/*
 * Deforms the atlas to follow the subject, using the current classification. DoWarping merges the
 * class posteriors per prior, uses them to match corrected channel 0 to the template's
 * intensities, and runs a fluid registration that updates m_DeformationField. It then warps the
 * original priors and template by that field, replaces m_Priors and m_WarpedTemplateImage, and
 * recomputes the mask in between. The field and the warped template carry over to the next call,
 * so successive calls build on each other.
 */
#ifndef EMSegmentationFilterWarping_hxx
#define EMSegmentationFilterWarping_hxx

// Atlas warping of EMSegmentationFilter: merged posteriors, warping of priors
// and template by the accumulated displacement field.
// Included by EMSegmentationFilter.hxx.

#include "DisplacementWarp.h"
#include "IntensityMatcher.h"
#include "SimpleGreedyFluidRegistration.h"
#include "itkWarpImageFilter.h"


// Sums the posteriors of all classes that m_PriorLookupTable assigns to the same prior, giving one
// image per prior except the last. A prior without classes yields an image of zeros. At least one
// posterior must exist, since the first supplies the grid.
template <class TInputImage, class TProbabilityImage>
typename EMSegmentationFilter<TInputImage, TProbabilityImage>::InternalImageList
EMSegmentationFilter<TInputImage, TProbabilityImage>::ComputeMergedPosteriors() const
{
  using namespace EMSegmentationFilterDetail;

  const unsigned int K = m_Posteriors.GetSize();
  const unsigned int numPriors = m_Priors.GetSize();
  const auto         size = m_Posteriors[0]->GetLargestPossibleRegion().GetSize();
  const long         sliceSize = static_cast<long>(size[0] * size[1]);
  const long         nz = static_cast<long>(size[2]);

  InternalImageList merged;
  // Writing p + 1 < numPriors rather than p < numPriors - 1 keeps the unsigned bound from wrapping
  // round when there are no priors.
  for (unsigned int p = 0; p + 1 < numPriors; ++p)
  {
    std::vector<const float *> members;
    unsigned int               single = 0;
    for (unsigned int c = 0; c < K; ++c)
    {
      if (m_PriorLookupTable[c] == p)
      {
        members.push_back(m_Posteriors[c]->GetBufferPointer());
        single = c;
      }
    }
    if constexpr (std::is_same<TProbabilityImage, InternalImageType>::value)
    {
      // Adding one posterior to zeros gives the posterior itself; the
      // matcher only reads the list, so it can be shared.
      if (members.size() == 1)
      {
        merged.Append(m_Posteriors[single]);
        continue;
      }
    }
    InternalImagePointer image = AllocateLike<InternalImageType>(m_Posteriors[0]);
    float *              out = image->GetBufferPointer();
    // Each task fills and sums one slice only, so threads never write to the same voxel. The
    // classes are added in ascending order in every slice, so the rounding does not depend on the
    // number of threads.
    ParallelForEachInTurn(m_Threader, nz,
      [&](itk::SizeValueType z) {
        const long begin = static_cast<long>(z) * sliceSize;
        const long end = begin + sliceSize;
        std::fill(out + begin, out + end, 0.0f);
        for (const float * post : members)
        {
          for (long o = begin; o < end; ++o)
          {
            out[o] += post[o];
          }
        }
      });
    merged.Append(image);
  }
  return merged;
}

// The output takes the image's own origin, spacing and direction, so warping does not change its
// grid.
template <class TInputImage, class TProbabilityImage>
template <class TImage>
typename TImage::Pointer
EMSegmentationFilter<TInputImage, TProbabilityImage>::WarpWithDeformationField(TImage * image) const
{
  return WarpByDisplacement<TImage, DeformationFieldType>(image, m_DeformationField, image->GetOrigin(),
                                                         image->GetSpacing(), image->GetDirection());
}

template <class TInputImage, class TProbabilityImage>
void
EMSegmentationFilter<TInputImage, TProbabilityImage>::DoWarping()
{
  emsLogMacro("Computing fluid warping with " << m_WarpFluidIterations << " iterations\n");
  // Without iterations the field, priors, mask and warped template all stay as they were.
  if (m_WarpFluidIterations == 0)
  {
    return;
  }
  if (m_TemplateImage.IsNull())
  {
    muITKExceptionMacro(<< "Atlas warping needs a template image");
  }

  // Corrected channel 0 on the intensity scale of the current template.
  InternalImagePointer matched;
  {
    using MatcherType = IntensityMatcher<InternalImageType, InternalImageType>;
    auto matcher = MatcherType::New();
    matcher->SetSourceImage(m_CorrectedImages[0]);
    matcher->SetTargetImage(m_WarpedTemplateImage);
    matcher->SetProbabilities(this->ComputeMergedPosteriors());
    matched = matcher->GetOutput();
  }

  {
    using FluidType = SimpleGreedyFluidRegistration<float, 3>;
    auto                 fluid = FluidType::New();
    DynArray<InternalImagePointer> fixedImages, movingImages;
    fixedImages.Append(matched);
    movingImages.Append(m_WarpedTemplateImage);
    fluid->SetFixedImages(fixedImages);
    fluid->SetMovingImages(movingImages);
    // The registration starts from the field accumulated so far, and its result replaces that
    // field below.
    fluid->SetInitialDisplacementField(m_DeformationField);
    fluid->SetIterations(m_WarpFluidIterations);
    fluid->SetMaxStep(1.0);
    fluid->SetKernelWidth(2.0);
    fluid->SetKernelRadius(3);
    fluid->Update();
    m_DeformationField = fluid->GetDisplacementField();
  }
  matched = nullptr;

  // Always from the unwarped priors with the accumulated field, so that no
  // prior is interpolated twice. Images of one grid are warped in one pass
  // over the field, the template with the priors when it has their type.
  std::vector<const TProbabilityImage *> unwarped;
  for (unsigned int i = 0; i < m_InitialPriors.GetSize(); ++i)
  {
    unwarped.push_back(m_InitialPriors[i].GetPointer());
  }
  // The choice has to be made at compile time: with differing types, the template pointer could
  // not be stored in the list of priors and the code would not compile.
  constexpr bool templateWithPriors = std::is_same<TProbabilityImage, InternalImageType>::value;
  if constexpr (templateWithPriors)
  {
    unwarped.push_back(m_TemplateImage.GetPointer());
  }
  // The last warp's priors, where nothing else holds them, take the new
  // ones in their buffers.
  std::vector<typename TProbabilityImage::Pointer> spare;
  for (unsigned int i = 0; i < m_Priors.GetSize() && i < m_InitialPriors.GetSize(); ++i)
  {
    spare.push_back(m_Priors[i]);
  }
  // m_Priors must give up its references before the counts are tested, or every image would count
  // at least 2 and none could be reused.
  m_Priors.Clear();
  for (auto & image : spare)
  {
    // A count of 1 means that only spare holds the image. A prior that m_InitialPriors also holds
    // counts at least 2 and is dropped here, so the unwarped originals are not overwritten.
    if (image.IsNotNull() && image->GetReferenceCount() != 1)
    {
      image = nullptr;
    }
  }
  auto warped =
    WarpAllByDisplacement<TProbabilityImage, DeformationFieldType>(unwarped, m_DeformationField, std::move(spare));
  unwarped.clear();

  InternalImagePointer warpedTemplate;
  if constexpr (templateWithPriors)
  {
    // The template was pushed last, so it comes back last. It has to be removed before the loop
    // below, or it would be appended as an extra prior.
    warpedTemplate = warped.back();
    warped.pop_back();
  }
  for (auto & prior : warped)
  {
    m_Priors.Append(prior);
  }
  warped.clear();

  // Runs only after m_Priors holds the warped images, so that the mask is not left over from their
  // previous position.
  this->ComputeMask();
  {
    const unsigned char * mask = m_Mask->GetBufferPointer();
    const long            n = EMSegmentationFilterDetail::NumberOfVoxels(m_Mask);
    if (std::find_if(mask, mask + n, [](unsigned char m) { return m != 0; }) == mask + n)
    {
      muITKExceptionMacro(<< "Empty classification mask after atlas warping");
    }
  }

  if constexpr (!templateWithPriors)
  {
    warpedTemplate = this->WarpWithDeformationField<InternalImageType>(m_TemplateImage);
  }
  // The next call uses this image both as the intensity target and as the moving image.
  m_WarpedTemplateImage = warpedTemplate;
}

#endif
