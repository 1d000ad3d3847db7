#ifndef RealHead_h
#define RealHead_h

// A synthetic subject and atlas made from the real head's tissue model: the
// model is sampled with partial volume onto the subject's grid (misaligned
// as the analytic phantom's subject is) and imaged in T1-, T2- and PD-like
// contrasts with bias and Rician noise; the atlas template and priors come
// from the same, undeformed model centred on the atlas grid.
//
// A mismatched subject has another anatomy than the atlas: its model is
// deformed smoothly by several millimetres and its ventricles are enlarged
// (into the surrounding tissue) to about 1.5 times their volume.

#include "HeadModel.h"
#include "Phantom.h"

namespace phantom
{

struct RealHeadOptions
{
  bool   mismatch = false;
  double ventricleGrowth = 1.5; // volume factor of the mismatched subject's ventricles
  double deformation = 5.0;     // mm, largest displacement of one of its smooth deformation's bumps
};

// A smooth displacement field: a sum of Gaussian bumps in the head frame.
class SmoothDeformation
{
public:
  SmoothDeformation() = default;

  SmoothDeformation(std::mt19937 & rng, double largest);

  Vector3
  operator()(const Vector3 & p) const;

private:
  struct Bump
  {
    Vector3 centre;
    Vector3 displacement;
    double  inverseTwoSigmaSquared;
  };
  std::vector<Bump> m_Bumps;
};

// Grows the ventricle labels of the model, a face-neighbour layer at a time
// into brain tissue, until they hold at least factor times their voxels.
LabelImage::Pointer
EnlargeVentricles(const LabelImage * labels, double factor);

// Tissue fractions of grid voxels sampled on n x n x n points each from the
// model labels; the head-frame point h of a voxel centre is looked up at
// model.centre + h + deformation(h) (deformation may be null).
TissueFractions
SampleHeadModel(const LabelImage * labels, const Vector3 & centre, const Grid & grid, const Placement & placement,
                unsigned int supersampling, const SmoothDeformation * deformation);

// The settings of SettingsForSize with the supersampling the 0.5 mm model
// needs at the grid's voxel size, 3 % noise and a bias of 20 %.
PhantomSettings
RealHeadSettingsForSize(const std::string & size);

// The atlas (noise- and bias-free T1 template and smoothed priors) of the
// undeformed model on grid, the model placed by placement.
void
MakeHeadAtlas(const HeadModel & model, const Grid & grid, const Placement & placement, unsigned int supersampling,
              double priorSigma, FloatImage::Pointer & atlasTemplate, std::array<FloatImage::Pointer, 4> & priors);

// A 1 mm grid over the whole model, in the model's own physical space (that
// of the scans it was made from), and the placement that keeps it there.
Grid
ModelSpaceGrid(const HeadModel & model, Placement & placement);

PhantomData
GenerateRealHead(const HeadModel & model, uint32_t seed, const PhantomSettings & settings,
                 const RealHeadOptions & options);

} // namespace phantom

#endif
