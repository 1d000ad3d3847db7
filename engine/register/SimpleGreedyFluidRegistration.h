#ifndef SimpleGreedyFluidRegistration_h
#define SimpleGreedyFluidRegistration_h

#include "DynArray.h"
#include "VectorBlurImageFilter.h"

#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactory.h"
#include "itkVector.h"

// Greedy fluid registration of moving images to fixed images of the same
// channels. Every iteration takes the sum-of-squared-differences force on
// the currently warped moving images, scales it so that the first
// iteration's largest vector is MaxStep times the smallest voxel spacing,
// smooths it with a Gaussian and composes it onto the accumulated mapping.
// The result is a displacement field on the grid of the first fixed image.
template <class TPixel, unsigned int Dimension>
class SimpleGreedyFluidRegistration : public itk::Object
{
public:
  ITK_DISALLOW_COPY_AND_ASSIGN(SimpleGreedyFluidRegistration);

  using Self = SimpleGreedyFluidRegistration;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  using ImageType = itk::Image<TPixel, Dimension>;
  using ImagePointer = typename ImageType::Pointer;
  using VectorType = itk::Vector<float, Dimension>;
  using VectorImageType = itk::Image<VectorType, Dimension>;
  using VectorImagePointer = typename VectorImageType::Pointer;

  itkSetMacro(Iterations, unsigned int);
  itkSetMacro(MaxStep, double);
  itkSetMacro(KernelWidth, double);
  itkSetMacro(KernelRadius, unsigned int);

  // One image per channel; the moving images lie on the fixed images' grid.
  void
  SetFixedImages(DynArray<ImagePointer> images);
  void
  SetMovingImages(DynArray<ImagePointer> images);

  // Optional displacement field on the fixed grid to start from.
  void
  SetInitialDisplacementField(VectorImageType * field);

  // Runs the registration when the images were set since the last run.
  void
  Update();

  VectorImagePointer
  GetDisplacementField();

  // The moving images under the current deformation, after an update.
  DynArray<ImagePointer>
  GetWarpedImages() const
  {
    return m_WarpedImages;
  }

  // The update scale chosen in the first iteration of the last run.
  double
  GetDelta() const
  {
    return m_Delta;
  }

protected:
  SimpleGreedyFluidRegistration();
  ~SimpleGreedyFluidRegistration() override = default;

  // One greedy iteration.
  void
  Step();

private:
  // Where x + v(x) lies more than half a voxel outside the grid, the vector
  // warp pads the composed mapping with zero, which would send x to the
  // world origin. There composed becomes x + v(x) + u(q) instead, u = h - x
  // being the displacement of the previous mapping and q the nearest point
  // of the grid: the displacement continues from the grid's edge.
  void
  ContinuePastTheGrid(const VectorImageType * previous, const VectorImageType * velocity,
                      VectorImageType * composed);

  // h(x + v(x)) with the same continuation past the grid, in one pass, for
  // a velocity on the grid of the previous mapping; written into reuse
  // when it is given.
  VectorImagePointer
  ComposeContinuingPastTheGrid(const VectorImageType * previous, const VectorImageType * velocity,
                               VectorImageType * reuse);

  // Warps every moving image with the current displacement field.
  void
  WarpMovingImages();

  unsigned int           m_Iterations;
  double                 m_MaxStep;
  double                 m_KernelWidth;
  unsigned int           m_KernelRadius;
  double                 m_Delta;
  DynArray<ImagePointer> m_FixedImages;
  DynArray<ImagePointer> m_MovingImages;
  DynArray<ImagePointer> m_WarpedImages;
  VectorImagePointer     m_HField;
  VectorImagePointer     m_DisplacementField;
  VectorImagePointer     m_InitialDisplacementField;
  bool                   m_Modified;

  // Buffers handed from one iteration to the next within a run, so that
  // the iterations do not fault in fresh pages: the previous mapping (the
  // next force field) and the blur with its output. Released after a run.
  using BlurType = VectorBlurImageFilter<VectorImageType, VectorImageType>;
  VectorImagePointer         m_SpareField;
  typename BlurType::Pointer m_Blur;
};

#include "SimpleGreedyFluidRegistration.hxx"

#endif
