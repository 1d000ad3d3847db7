#ifndef Phantom_h
#define Phantom_h

// A synthetic head for demonstrations and tests: an analytic tissue model
// (scalp, skull, CSF, a folded grey-matter ribbon over a white-matter core,
// ventricles, deep grey nuclei, eyes and a neck) sampled with partial volume onto voxel
// grids, imaged in T1-like and T2-like contrasts with a bias field and Rician
// noise, plus a matching atlas (template and smoothed tissue priors) made
// from a differently shaped instance of the same model.
//
// Everything is deterministic for a seed: random draws come from std::mt19937
// (whose output sequence is fixed by the language standard) through the
// conversions below, and the only multi-threaded step computes every voxel
// independently.

#include "itkImage.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace phantom
{

using FloatImage = itk::Image<float, 3>;
using LabelImage = itk::Image<unsigned char, 3>;
using Vector3 = std::array<double, 3>;
using Matrix3 = std::array<Vector3, 3>;

enum Tissue : unsigned int
{
  Air = 0,
  Scalp,
  Skull,
  Csf,
  Grey,
  White,
  Eye,      // vitreous fluid of the eyeballs
  DeepGrey, // grey nuclei deep in the brain (labelled grey matter in the truth)
  TissueCount
};

// Labels of the truth image and numbers of the atlas priors.
enum TruthLabel : unsigned char
{
  OtherLabel = 0,
  WhiteLabel = 1,
  GreyLabel = 2,
  CsfLabel = 3
};

using TissueValues = std::array<double, TissueCount>;

// ---------------------------------------------------------------- random draws

// Uniform in [0, 1) with 53 random bits.
double
Uniform(std::mt19937 & rng);

double
Uniform(std::mt19937 & rng, double low, double high);

// A value of magnitude in [low, high] with a random sign.
double
SignedMagnitude(std::mt19937 & rng, double low, double high);

// Standard normal pair by the Box-Muller transform.
void
NormalPair(std::mt19937 & rng, double & n1, double & n2);

// A direction uniformly distributed on the unit sphere.
Vector3
RandomDirection(std::mt19937 & rng);

// An independent generator for one purpose (stream) of one seed.
std::mt19937
MakeGenerator(uint32_t seed, uint32_t stream);

// Generator streams of one seed.
enum Stream : uint32_t
{
  SubjectShapeStream = 1,
  AtlasShapeStream = 2,
  MisalignmentStream = 3,
  BiasT1Stream = 4,
  BiasT2Stream = 5,
  NoiseT1Stream = 6,
  NoiseT2Stream = 7,
  BiasPDStream = 8,
  NoisePDStream = 9,
  DeformationStream = 10
};

// ---------------------------------------------------------------- small algebra

double
Dot(const Vector3 & a, const Vector3 & b);

Vector3
Apply(const Matrix3 & m, const Vector3 & v);

Matrix3
Multiply(const Matrix3 & a, const Matrix3 & b);

Matrix3
Transpose(const Matrix3 & a);

Matrix3
IdentityMatrix();

// Rotation about z by angle (radians).
Matrix3
RotationZ(double angle);

// Rz(gamma) * Ry(beta) * Rx(alpha).
Matrix3
RotationXYZ(double alpha, double beta, double gamma);

// Largest singular value (operator norm) by power iteration on m^T m.
double
OperatorNorm(const Matrix3 & m);

// ---------------------------------------------------------------- shape model

// A smooth random pattern on the unit sphere, a sum of plane waves
// cos(frequency * dot(direction, u) + phase) squashed into (-1, 1). Plane waves
// have no pole singularities, and the frequency range sets the size of the folds.
class SpherePattern
{
public:
  void
  Randomize(std::mt19937 & rng, unsigned int count, double minFrequency, double maxFrequency);

  // Value at the unit direction u; with gradient given, also the length of the
  // tangential gradient (change per radian).
  double
  Evaluate(const Vector3 & u, double * gradient = nullptr) const;

private:
  struct Wave
  {
    Vector3 direction;
    double  frequency;
    double  phase;
  };
  std::vector<Wave> m_Waves;
  double            m_Scale = 1.0;
};

struct Ellipsoid
{
  Vector3 centre{ 0, 0, 0 };
  Vector3 radii{ 1, 1, 1 };
  double  yaw = 0.0; // rotation about z, radians

  // Normalised radius (1 on the surface) and a lower bound of the distance
  // to the surface: a convex body holding a ball of radius r_min around its
  // centre is at least |q - 1| r_min away from its q-scaled copy.
  double
  Locate(const Vector3 & p, double & distanceBound) const;
};

// One instance of the head model, in a head-centred frame in millimetres:
// x runs left-right, y posterior-anterior, z inferior-superior.
struct HeadShape
{
  Vector3       headRadii{ 66.0, 84.0, 70.0 }; // outer surface of the scalp
  double        scalpThickness = 5.0;
  double        skullThickness = 6.0;
  double        minimumCsf = 2.5;   // CSF between the skull and the gyral crowns
  double        sulcalDepth = 12.0; // pial surface below the crowns at the sulcal fundi
  double        sulcalWidth = 0.3;  // of the valleys around the zero lines of the fold pattern
  double        ribbonMinimum = 2.5; // cortical thickness range
  double        ribbonMaximum = 4.0;
  double        fissureHalfWidth = 1.0;
  double        fissureDepth = 22.0;
  SpherePattern folds;
  SpherePattern thickness;
  Ellipsoid     ventricles[2];
  Ellipsoid     deepGrey[2];
  Ellipsoid     eyes[2];
  // Soft tissue of the neck: an elliptic cylinder below the head.
  std::array<double, 2> neckRadii{ 36.0, 42.0 };
  double                neckCentreY = -12.0;
  double                neckTop = -30.0;

  // Bounds of the surface slopes, for the partial-volume margins.
  double outerSlack = 1.25;
  double cortexSlack = 3.0;
  double fissureSlack = 3.0;

  // The pial and white surfaces in direction u below the hull radius, the
  // cortical thickness there and the pial slope (radial change per unit of
  // arc length). Sulci are narrow valleys along the zero lines of the fold
  // pattern, which form a network of curves like the sulci of a brain; the
  // gyri lie between them. The white surface lies one ribbon thickness below
  // the pial one with a valley wider by that thickness on either side, so
  // the grey ribbon also lines the sulcal walls.
  void
  CorticalSurfaces(const Vector3 & u, double hull, double & pial, double & white, double & ribbon,
                   double & slope) const;

  // The tissue at p and a lower bound of the distance from p to the nearest
  // tissue boundary (used to skip supersampling away from boundaries).
  Tissue
  Classify(const Vector3 & p, double & margin) const;
};

// A head instance. Instances of different streams differ in their folding,
// cortical thickness pattern and, with jitter > 0, in their sizes (each
// dimension scaled by up to +-jitter) and deep structures (up to +-5 jitter).
HeadShape
MakeHeadShape(uint32_t seed, uint32_t stream, double jitter);

// ---------------------------------------------------------------- grids

// A voxel grid with identity direction.
struct Grid
{
  std::array<unsigned int, 3> size{ 0, 0, 0 };
  Vector3                     spacing{ 1, 1, 1 };
  Vector3                     origin{ 0, 0, 0 };

  Vector3
  Centre() const;
  size_t NumberOfVoxels() const { return size_t(size[0]) * size[1] * size[2]; }
};

// A grid of the given size and spacing whose centre is at the physical origin.
Grid
CentredGrid(unsigned int nx, unsigned int ny, unsigned int nz, double spacing);

template <class TImage>
typename TImage::Pointer
AllocateImage(const Grid & grid, typename TImage::PixelType value)
{
  auto                        image = TImage::New();
  typename TImage::SizeType   size;
  typename TImage::SpacingType spacing;
  typename TImage::PointType  origin;
  for (unsigned int i = 0; i < 3; ++i)
  {
    size[i] = grid.size[i];
    spacing[i] = grid.spacing[i];
    origin[i] = grid.origin[i];
  }
  image->SetRegions(typename TImage::RegionType(size));
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

Grid
GridOf(const itk::ImageBase<3> * image);

// Where a head lies in physical space: the head-frame point of a physical
// point x is matrix * (x - offset).
struct Placement
{
  Matrix3 matrix = IdentityMatrix();
  Vector3 offset{ 0, 0, 0 };

  Vector3
  ToHead(const Vector3 & x) const;
};

// The small affine misalignment of the subject: the head is scaled per axis,
// rotated (about x, then y, then z) and translated from the subject grid's
// centre.
struct Misalignment
{
  Vector3 rotationDegrees{ 0, 0, 0 };
  Vector3 translation{ 0, 0, 0 };
  Vector3 scaling{ 1, 1, 1 };

  // Physical point = centre + translation + R S (head point); the inverse map.
  Placement
  PlacementOn(const Grid & grid, const Vector3 & extraShift = Vector3{ 0, 0, 0 }) const;
};

Misalignment
DrawMisalignment(uint32_t seed);

// ---------------------------------------------------------------- partial volume

// Per-tissue volume fractions of every voxel (they sum to 1).
struct TissueFractions
{
  std::array<FloatImage::Pointer, TissueCount> images;

  const float * Buffer(unsigned int tissue) const { return images[tissue]->GetBufferPointer(); }
};

// Samples the head on the grid. Voxels farther than their half diagonal from
// every tissue boundary take the tissue at their centre; the others are
// supersampled on n x n x n points.
TissueFractions
ComputeTissueFractions(const HeadShape & shape, const Grid & grid, const Placement & placement,
                       unsigned int supersampling);

// The truth label of every voxel: its majority tissue, WM 1, GM 2, CSF 3,
// everything else 0 (ties go to the tissue listed first in Tissue). Grey
// and DeepGrey count as one tissue.
LabelImage::Pointer
MajorityLabels(const TissueFractions & fractions);

// ---------------------------------------------------------------- imaging

// Mean intensities of the two contrasts.
TissueValues
T1Intensities();

TissueValues
T2Intensities();

TissueValues
PDIntensities();

// A smooth multiplicative field 1 + amplitude * P(q), P a random polynomial
// of degree 2 without constant term, q the physical position scaled to
// [-1, 1] over the grid; P is scaled so that its largest magnitude on the
// grid's box is 1.
class BiasField
{
public:
  BiasField() = default;

  BiasField(std::mt19937 & rng, const Grid & grid, double amplitude);

  double
  operator()(const Vector3 & x) const;

private:
  double
  Polynomial(const Vector3 & q) const;

  std::array<double, 9> m_Coefficients{};
  Vector3               m_Centre{ 0, 0, 0 };
  Vector3               m_HalfExtent{ 1, 1, 1 };
  double                m_Amplitude = 0.0;
  double                m_Normaliser = 0.0;
};

// Intensity = bias * sum of fraction * tissue mean, then Rician noise (the
// magnitude of the value plus complex Gaussian noise of deviation sigma).
// Without a generator or with sigma 0 no noise is added.
FloatImage::Pointer
ImageTissues(const TissueFractions & fractions, const TissueValues & means, const BiasField * bias, double sigma,
             std::mt19937 * rng);

// One contrast of the subject: a bias field from the seed's biasStream and
// Rician noise of deviation sigma from its noiseStream over ImageTissues.
FloatImage::Pointer
ImageSubjectContrast(const TissueFractions & fractions, const TissueValues & means, const Grid & grid,
                     double biasAmplitude, uint32_t seed, Stream biasStream, Stream noiseStream, double sigma);

// ---------------------------------------------------------------- atlas priors

// Separable Gaussian smoothing with a kernel cut at three deviations and the
// edge voxels repeated outside the image, so that zero regions farther than
// the cut from any non-zero voxel stay exactly zero.
FloatImage::Pointer
SmoothGaussian(const FloatImage * input, double sigma);

// The four atlas priors (white matter, grey matter, CSF, everything else)
// from tissue fractions: smoothed, then normalised to sum to 1 per voxel.
std::array<FloatImage::Pointer, 4>
MakePriors(const TissueFractions & fractions, double sigma);

// ---------------------------------------------------------------- the whole data set

struct PhantomSettings
{
  Grid         subjectGrid;
  Grid         atlasGrid;
  unsigned int supersampling = 3;
  double       noiseFraction = 0.035; // Rician deviation as a fraction of the T1 white-matter intensity
  double       biasAmplitude = 0.12;
  double       priorSigma = 2.5;    // mm
  double       atlasJitter = 0.03;  // relative size differences of the atlas head
  Vector3      t2Shift{ 0.6, -0.4, 0.0 }; // mm, the T2 (and PD) head relative to the T1 head
  bool         makeT2 = true;
  bool         makePD = false;
  bool         keepFractions = false; // keep the T1 image's tissue fractions in PhantomData
};

// "small": 2 mm voxels, "full": 1 mm voxels, "tiny": 4 mm voxels (for tests),
// all covering 180 x 220 x 180 mm. The atlas grid has its corner at the origin.
PhantomSettings
SettingsForSize(const std::string & size);

struct PhantomData
{
  FloatImage::Pointer                subjectT1;
  FloatImage::Pointer                subjectT2; // null when not asked for
  FloatImage::Pointer                subjectPD; // null when not asked for
  LabelImage::Pointer                truthLabels;
  TissueFractions                    fractions; // of the T1 image, when asked for (else null images)
  FloatImage::Pointer                atlasTemplate;
  std::array<FloatImage::Pointer, 4> priors; // WM, GM, CSF, background
  Misalignment                       misalignment;
  // How the subject's anatomy relates to the atlas's (empty: the analytic
  // heads, which differ in shape).
  std::string anatomyNote;
};

// The subject's images of data.misalignment: T1 and the truth labels from
// the fractions fractionsAt gives for the subject's placement, T2 and PD (as
// settings asks) from those for the placement shifted by settings.t2Shift.
void
ImageSubject(PhantomData & data, uint32_t seed, const PhantomSettings & settings,
             const std::function<TissueFractions(const Placement &)> & fractionsAt);

PhantomData
GeneratePhantom(uint32_t seed, const PhantomSettings & settings);

} // namespace phantom

#endif
