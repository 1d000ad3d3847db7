// The realistic head: sampling the real head's tissue model onto subject and
// atlas grids, and the mismatched subject's changes of anatomy.

#include "RealHead.h"

#include "FractionSampling.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace phantom
{

SmoothDeformation::SmoothDeformation(std::mt19937 & rng, double largest)
{
  // Bumps of 20 to 35 mm over the brain; each moves its centre by half to
  // all of the largest displacement, so their gradients stay well below 1
  // and the map stays one to one.
  for (unsigned int k = 0; k < 8; ++k)
  {
    Bump b;
    // The draws inside the braces run left to right, so a generator state fixes the whole field.
    // Adding or reordering a draw changes everything drawn after it.
    b.centre = { Uniform(rng, -55.0, 55.0), Uniform(rng, -70.0, 70.0), Uniform(rng, -30.0, 50.0) };
    const Vector3 direction = RandomDirection(rng);
    const double  length = Uniform(rng, 0.5 * largest, largest);
    b.displacement = { length * direction[0], length * direction[1], length * direction[2] };
    const double sigma = Uniform(rng, 20.0, 35.0);
    // Stored ready for the exponent: a sigma of 20 mm gives 0.5 / 400 = 0.00125, so 20 mm from the
    // centre the weight is exp(-0.5), about 0.61.
    b.inverseTwoSigmaSquared = 0.5 / (sigma * sigma);
    m_Bumps.push_back(b);
  }
}

// Overlapping bumps add up, so the total can exceed the largest displacement of a single bump.
// Without bumps, as after default construction, the result is zero.
Vector3
SmoothDeformation::operator()(const Vector3 & p) const
{
  Vector3 d{ 0.0, 0.0, 0.0 };
  for (const Bump & b : m_Bumps)
  {
    const Vector3 r{ p[0] - b.centre[0], p[1] - b.centre[1], p[2] - b.centre[2] };
    const double  w = std::exp(-Dot(r, r) * b.inverseTwoSigmaSquared);
    for (unsigned int i = 0; i < 3; ++i)
      d[i] += w * b.displacement[i];
  }
  return d;
}

// Works on a copy and leaves the input labels alone. The growth ends at the target or when no
// brain voxel touches the front any more, so enclosed ventricles can end up smaller than asked. A
// factor of 1, or a model without ventricle voxels, gives a plain copy.
LabelImage::Pointer
EnlargeVentricles(const LabelImage * labels, double factor)
{
  const Grid grid = GridOf(labels);
  auto       grown = AllocateImage<LabelImage>(grid, 0);
  const size_t count = grid.NumberOfVoxels();
  unsigned char * out = grown->GetBufferPointer();
  std::copy(labels->GetBufferPointer(), labels->GetBufferPointer() + count, out);

  const long nx = grid.size[0], ny = grid.size[1], nz = grid.size[2];
  std::vector<size_t> front;
  for (size_t v = 0; v < count; ++v)
    if (out[v] == VentricleLabel)
      front.push_back(v);
  // Rounded up so that the volume is not below the factor: 1001 voxels grown 1.5 times need 1502.
  const size_t target = static_cast<size_t>(std::ceil(factor * double(front.size())));
  size_t       total = front.size();
  auto brain = [](unsigned char t) { return t == Grey || t == White || t == DeepGrey; };
  while (total < target && !front.empty())
  {
    std::vector<size_t> next;
    for (size_t v : front)
    {
      // The flat index is split into coordinates because the border test needs them: the voxel
      // after the end of a row in memory is the start of the next row, not a neighbour.
      const long x = long(v % nx), y = long((v / nx) % ny), z = long(v / (size_t(nx) * ny));
      const long step[6][3] = { { -1, 0, 0 }, { 1, 0, 0 }, { 0, -1, 0 }, { 0, 1, 0 }, { 0, 0, -1 }, { 0, 0, 1 } };
      for (const auto & s : step)
      {
        const long X = x + s[0], Y = y + s[1], Z = z + s[2];
        if (X < 0 || Y < 0 || Z < 0 || X >= nx || Y >= ny || Z >= nz)
          continue;
        const size_t n = size_t((Z * ny + Y) * nx + X);
        // The label is written at once, so a voxel reached from two sides is no longer brain the
        // second time and counts once. Testing the total here too stops the growth in mid-layer,
        // exactly at the target.
        if (brain(out[n]) && total < target)
        {
          out[n] = VentricleLabel;
          next.push_back(n);
          ++total;
        }
      }
    }
    // Only the new layer can still have brain neighbours, since those of the older voxels have
    // just been taken.
    front.swap(next);
  }
  return grown;
}

TissueFractions
SampleHeadModel(const LabelImage * labels, const Vector3 & centre, const Grid & grid, const Placement & placement,
                unsigned int supersampling, const SmoothDeformation * deformation)
{
  const Grid            model = GridOf(labels);
  const unsigned char * label = labels->GetBufferPointer();
  // Model labels as tissues: ventricular CSF is CSF.
  std::array<unsigned char, TissueCount + 1> tissueOf;
  for (unsigned int t = 0; t < TissueCount; ++t)
    tissueOf[t] = static_cast<unsigned char>(t);
  tissueOf[VentricleLabel] = Csf;

  const Supersampling points(supersampling);
  const unsigned int  n = points.Count();
  // Each sample point adds an equal share to one tissue. With n = 2 there are 8 points of 0.125,
  // so 5 in grey matter and 3 in CSF give 0.625 and 0.375.
  const float         weight = 1.0f / float(n * n * n);
  return SampleFractions(grid, [&](const Vector3 & voxel, const std::array<float *, TissueCount> & buffers,
                                   size_t index) {
    // The deformation is smooth over a voxel: taken once at its centre.
    Vector3 shift{ centre[0], centre[1], centre[2] };
    if (deformation)
    {
      const Vector3 d = (*deformation)(placement.ToHead(voxel));
      // The displacement says where to read, not where tissue moves to: the head point h shows the
      // model's anatomy found at h + d.
      for (unsigned int i = 0; i < 3; ++i)
        shift[i] += d[i];
    }
    std::array<float, TissueCount> sum{};
    points.ForEachPoint(voxel, grid.spacing, [&](const Vector3 & point) {
      const Vector3 h = placement.ToHead(point);
      long          m[3];
      bool          inside = true;
      for (unsigned int a = 0; a < 3; ++a)
      {
        // Labels cannot be averaged, so the nearest model voxel is taken: at 0.5 mm spacing, 10.3
        // mm from the origin is 20.6 and rounds to voxel 21.
        m[a] = std::lround((h[a] + shift[a] - model.origin[a]) / model.spacing[a]);
        inside = inside && m[a] >= 0 && m[a] < long(model.size[a]);
      }
      // The label buffer may be indexed only when all three coordinates are inside; points beyond
      // the model count as air.
      const unsigned char t =
        inside ? tissueOf[label[(size_t(m[2]) * model.size[1] + size_t(m[1])) * model.size[0] + size_t(m[0])]]
               : static_cast<unsigned char>(Air);
      sum[t] += weight;
    });
    for (unsigned int t = 0; t < TissueCount; ++t)
      buffers[t][index] = sum[t];
  });
}

PhantomSettings
RealHeadSettingsForSize(const std::string & size)
{
  PhantomSettings settings = SettingsForSize(size);
  // Sample points 1/3 to 1/2 mm apart, about the model's 0.5 mm.
  const double spacing = settings.subjectGrid.spacing[0];
  // A 1 mm grid gives 2.5, rounded to 3 points per axis; a 2 mm grid gives 5. Fine grids keep at
  // least 2, so partial volume is still sampled.
  settings.supersampling = static_cast<unsigned int>(std::lround(std::max(2.0, 2.5 * spacing)));
  settings.noiseFraction = 0.03;
  settings.biasAmplitude = 0.2;
  return settings;
}

void
MakeHeadAtlas(const HeadModel & model, const Grid & grid, const Placement & placement, unsigned int supersampling,
              double priorSigma, FloatImage::Pointer & atlasTemplate, std::array<FloatImage::Pointer, 4> & priors)
{
  // Template and priors are made from the same fractions, so they agree voxel for voxel.
  const TissueFractions fractions =
    SampleHeadModel(model.labels, model.centre, grid, placement, supersampling, nullptr);
  atlasTemplate = ImageTissues(fractions, T1Intensities(), nullptr, 0.0, nullptr);
  priors = MakePriors(fractions, priorSigma);
}

Grid
ModelSpaceGrid(const HeadModel & model, Placement & placement)
{
  const Grid space = GridOf(model.labels);
  // The distance between the first and last voxel centres, in whole millimetres, plus one point:
  // 400 voxels of 0.5 mm span 199.5 mm and give 200 points.
  Grid       grid = CentredGrid(static_cast<unsigned int>(std::floor((space.size[0] - 1) * space.spacing[0])) + 1,
                          static_cast<unsigned int>(std::floor((space.size[1] - 1) * space.spacing[1])) + 1,
                          static_cast<unsigned int>(std::floor((space.size[2] - 1) * space.spacing[2])) + 1, 1.0);
  for (unsigned int i = 0; i < 3; ++i)
    grid.origin[i] += model.centre[i];
  placement = Placement();
  // The same centre that moved the grid, because SampleHeadModel adds it back when it looks up the
  // model.
  placement.offset = model.centre;
  return grid;
}

// The atlas is made first, from the untouched model; the mismatch options change only the anatomy
// the subject is sampled from.
PhantomData
GenerateRealHead(const HeadModel & model, uint32_t seed, const PhantomSettings & settings,
                 const RealHeadOptions & options)
{
  if (!model.labels)
    throw std::invalid_argument("no head model");
  PhantomData data;
  data.misalignment = DrawMisalignment(seed);

  {
    Placement centred;
    centred.offset = settings.atlasGrid.Centre();
    MakeHeadAtlas(model, settings.atlasGrid, centred, settings.supersampling, settings.priorSigma,
                  data.atlasTemplate, data.priors);
  }

  // A smart pointer, so that it keeps the enlarged copy alive after the block below has ended.
  LabelImage::ConstPointer anatomy = model.labels.GetPointer();
  SmoothDeformation        deformation;
  if (options.mismatch)
  {
    anatomy = EnlargeVentricles(model.labels, options.ventricleGrowth).GetPointer();
    std::mt19937 rng = MakeGenerator(seed, DeformationStream);
    deformation = SmoothDeformation(rng, options.deformation);
  }
  // Null rather than an empty field, which spares evaluating a zero displacement at every voxel.
  const SmoothDeformation * warp = options.mismatch ? &deformation : nullptr;
  ImageSubject(data, seed, settings, [&](const Placement & placement) {
    return SampleHeadModel(anatomy, model.centre, settings.subjectGrid, placement, settings.supersampling, warp);
  });
  std::ostringstream note;
  note << "the atlas is the same real head, centred on its grid";
  if (options.mismatch)
    note << "; the subject's anatomy differs from it: a smooth deformation of up to about " << options.deformation
         << " mm per bump and ventricles enlarged " << options.ventricleGrowth << " times";
  data.anatomyNote = note.str();
  return data;
}

} // namespace phantom
