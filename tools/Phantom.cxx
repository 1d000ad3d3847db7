// The synthetic head: its shape model, partial-volume sampling, imaging and
// atlas priors.

#include "Phantom.h"

#include "FractionSampling.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace phantom
{

// Joins 27 bits of one draw and 26 of the next into a 53-bit whole number and divides by 2^53,
// giving a value in [0, 1). The standard fixes the output of mt19937 but not that of its
// distributions, so this keeps a seed's numbers the same across libraries. The two draws are
// separate statements to fix their order.
double
Uniform(std::mt19937 & rng)
{
  const double a = static_cast<double>(rng() >> 5);
  const double b = static_cast<double>(rng() >> 6);
  return (a * 67108864.0 + b) / 9007199254740992.0;
}

double
Uniform(std::mt19937 & rng, double low, double high)
{
  return low + (high - low) * Uniform(rng);
}

// Draws a size between low and high and then a sign, so with 2 and 5 the result lies in -5 ... -2
// or 2 ... 5 and stays away from 0.
double
SignedMagnitude(std::mt19937 & rng, double low, double high)
{
  const double m = Uniform(rng, low, high);
  return Uniform(rng) < 0.5 ? -m : m;
}

// The Box-Muller transform: two uniform numbers give two independent standard normal ones.
void
NormalPair(std::mt19937 & rng, double & n1, double & n2)
{
  // Uniform can return 0 but not 1; turning it round keeps log away from 0, where it would be
  // infinite.
  const double u1 = 1.0 - Uniform(rng); // (0, 1]
  const double u2 = Uniform(rng);
  const double r = std::sqrt(-2.0 * std::log(u1));
  n1 = r * std::cos(2.0 * M_PI * u2);
  n2 = r * std::sin(2.0 * M_PI * u2);
}

// Three independent normal numbers have no preferred direction, so scaling them to length 1
// spreads the directions evenly over the sphere. The fourth number is dropped but still advances
// the generator; the lower limit on the length avoids a division by zero.
Vector3
RandomDirection(std::mt19937 & rng)
{
  double n1, n2, n3, n4;
  NormalPair(rng, n1, n2);
  NormalPair(rng, n3, n4);
  const double length = std::max(1e-12, std::sqrt(n1 * n1 + n2 * n2 + n3 * n3));
  return { n1 / length, n2 / length, n3 / length };
}

// The same seed with another stream number gives an unrelated sequence. Each use with its own
// stream keeps its numbers when another one starts to draw more or fewer.
std::mt19937
MakeGenerator(uint32_t seed, uint32_t stream)
{
  std::seed_seq sequence{ seed, stream, 0x9e3779b9u };
  return std::mt19937(sequence);
}

double
Dot(const Vector3 & a, const Vector3 & b)
{
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vector3
Apply(const Matrix3 & m, const Vector3 & v)
{
  return { Dot(m[0], v), Dot(m[1], v), Dot(m[2], v) };
}

Matrix3
Multiply(const Matrix3 & a, const Matrix3 & b)
{
  // The empty braces set all entries to 0, which the sums below start from.
  Matrix3 c{};
  for (unsigned int i = 0; i < 3; ++i)
    for (unsigned int j = 0; j < 3; ++j)
      for (unsigned int k = 0; k < 3; ++k)
        c[i][j] += a[i][k] * b[k][j];
  return c;
}

Matrix3
Transpose(const Matrix3 & a)
{
  Matrix3 t{};
  for (unsigned int i = 0; i < 3; ++i)
    for (unsigned int j = 0; j < 3; ++j)
      t[i][j] = a[j][i];
  return t;
}

Matrix3
IdentityMatrix()
{
  return Matrix3{ Vector3{ 1, 0, 0 }, Vector3{ 0, 1, 0 }, Vector3{ 0, 0, 1 } };
}

Matrix3
RotationZ(double angle)
{
  const double c = std::cos(angle), s = std::sin(angle);
  return Matrix3{ Vector3{ c, -s, 0 }, Vector3{ s, c, 0 }, Vector3{ 0, 0, 1 } };
}

Matrix3
RotationXYZ(double alpha, double beta, double gamma)
{
  const double ca = std::cos(alpha), sa = std::sin(alpha);
  const double cb = std::cos(beta), sb = std::sin(beta);
  const Matrix3 rx{ Vector3{ 1, 0, 0 }, Vector3{ 0, ca, -sa }, Vector3{ 0, sa, ca } };
  const Matrix3 ry{ Vector3{ cb, 0, sb }, Vector3{ 0, 1, 0 }, Vector3{ -sb, 0, cb } };
  // The rightmost factor acts first: the rotation about x, then the one about y, then the one
  // about z.
  return Multiply(RotationZ(gamma), Multiply(ry, rx));
}

// The largest factor by which m can stretch a vector, found by power iteration on the transpose of
// m times m, whose largest eigenvalue is the square of that factor. For a diagonal m of 2, 1, 1
// lambda tends to 4 and the result is 2.
double
OperatorNorm(const Matrix3 & m)
{
  const Matrix3 mtm = Multiply(Transpose(m), m);
  // All parts differ from 0, so that for a diagonal matrix the start has a share along the
  // dominant axis, whichever it is; without one the iteration could not find it.
  Vector3       v{ 1.0, 0.7, 0.4 };
  double        lambda = 0.0;
  for (unsigned int it = 0; it < 50; ++it)
  {
    const Vector3 w = Apply(mtm, v);
    lambda = std::sqrt(Dot(w, w));
    // A zero product leaves no direction to go on with, and the division below would fail.
    if (lambda == 0.0)
      return 0.0;
    v = { w[0] / lambda, w[1] / lambda, w[2] / lambda };
  }
  return std::sqrt(lambda);
}

// Replaces the waves by count new ones with random direction, frequency and phase. The scale
// brings the sum to a spread of about 1 for any count: 16 waves have a standard deviation of
// sqrt(8), about 2.83, and get the scale 0.354. For a count of 0 the max avoids a division by
// zero.
void
SpherePattern::Randomize(std::mt19937 & rng, unsigned int count, double minFrequency, double maxFrequency)
{
  m_Waves.clear();
  for (unsigned int i = 0; i < count; ++i)
  {
    Wave w;
    w.direction = RandomDirection(rng);
    w.frequency = Uniform(rng, minFrequency, maxFrequency);
    w.phase = Uniform(rng, 0.0, 2.0 * M_PI);
    m_Waves.push_back(w);
  }
  // The sum of count random-phase cosines has standard deviation sqrt(count / 2).
  m_Scale = 1.0 / std::sqrt(0.5 * std::max(1u, count));
}

// The pattern at the unit vector u, squeezed by tanh into -1 ... 1. With a gradient pointer it
// also gives the steepness of the pattern along the unit sphere, per unit of direction; callers
// divide by a radius to get it per length.
double
SpherePattern::Evaluate(const Vector3 & u, double * gradient) const
{
  double  sum = 0.0;
  Vector3 g{ 0.0, 0.0, 0.0 };
  for (const Wave & w : m_Waves)
  {
    const double argument = w.frequency * Dot(w.direction, u) + w.phase;
    sum += std::cos(argument);
    if (gradient)
    {
      const double d = -w.frequency * std::sin(argument);
      g[0] += d * w.direction[0];
      g[1] += d * w.direction[1];
      g[2] += d * w.direction[2];
    }
  }
  const double value = std::tanh(sum * m_Scale);
  if (gradient)
  {
    // The pattern is used on the sphere only, so the part of the gradient along u is taken out.
    // This needs u to have length 1. What remains is then scaled by the derivative of tanh, 1 -
    // value^2.
    const double radial = Dot(g, u);
    const Vector3 t{ g[0] - radial * u[0], g[1] - radial * u[1], g[2] - radial * u[2] };
    *gradient = (1.0 - value * value) * m_Scale * std::sqrt(Dot(t, t));
  }
  return value;
}

// Returns the scaled distance from the centre: below 1 inside, 1 on the surface, above 1 outside.
// distanceBound is a length that the true distance to the surface does not fall below.
double
Ellipsoid::Locate(const Vector3 & p, double & distanceBound) const
{
  const double dx = p[0] - centre[0], dy = p[1] - centre[1], dz = p[2] - centre[2];
  // Turns the offset back by yaw about z into the ellipsoid's own axes before dividing by the
  // radii, which must not be 0.
  const double c = std::cos(yaw), s = std::sin(yaw);
  const double lx = (c * dx + s * dy) / radii[0];
  const double ly = (-s * dx + c * dy) / radii[1];
  const double lz = dz / radii[2];
  const double q = std::sqrt(lx * lx + ly * ly + lz * lz);
  // Moving by a length d changes q by at most d over the smallest radius. With radii 5, 22, 9 and
  // q = 1.4 the surface is therefore at least 0.4 * 5 = 2 away.
  distanceBound = std::abs(q - 1.0) * std::min({ radii[0], radii[1], radii[2] });
  return q;
}

// Radii of the outer and inner face of the cortex in direction u. Sulci run where the fold pattern
// crosses 0: there valley is 1 and pial lies sulcalDepth below hull, while far from a crossing
// valley goes to 0 and pial returns to hull.
void
HeadShape::CorticalSurfaces(const Vector3 & u, double hull, double & pial, double & white, double & ribbon,
                 double & slope) const
{
  double       gradient = 0.0;
  const double f = folds.Evaluate(u, &gradient);
  // The thickness pattern in -1 ... 1 is mapped onto the range from ribbonMinimum to
  // ribbonMaximum.
  ribbon = ribbonMinimum + (ribbonMaximum - ribbonMinimum) * 0.5 * (1.0 + thickness.Evaluate(u));
  // The radius at the floor of a sulcus, where a given change of direction covers the least length
  // and slopes come out steepest. The limit of 1 keeps the divisions below defined.
  const double radius = std::max(hull - sulcalDepth, 1.0);
  const double a = f / sulcalWidth;
  const double valley = std::exp(-a * a);
  // Change of the fold pattern over one ribbon thickness along the surface.
  const double widening = ribbon * gradient / radius;
  // The larger width makes the valley of the white surface broader than that of pial, so the
  // sulcus walls get grey matter as well as its floor. As the exponential with b is not below the
  // one with a, white stays at least ribbon under pial.
  const double b = f / (sulcalWidth + widening);
  pial = hull - sulcalDepth * valley;
  white = hull - ribbon - sulcalDepth * std::exp(-b * b);
  // The derivative of pial along the surface, as rise per length. MakeHeadShape takes the largest
  // one to set cortexSlack.
  slope = sulcalDepth * 2.0 * std::abs(a) * valley * gradient / sulcalWidth / radius;
}

// Finds the tissue at the head-frame point p by going inwards from the outside. margin estimates
// how far p can move before the tissue may change, and each surface tested lowers it.
// ComputeTissueFractions takes a voxel as pure on the strength of margin, so a new shape added
// here must lower margin too, even where p lies outside it.
Tissue
HeadShape::Classify(const Vector3 & p, double & margin) const
{
  const double rho = std::sqrt(Dot(p, p));
  // At the centre itself no direction is defined, so one is chosen to avoid dividing by 0.
  Vector3      u{ 0.0, 0.0, 1.0 };
  if (rho > 1e-9)
  {
    u = { p[0] / rho, p[1] / rho, p[2] / rho };
  }
  const double qx = u[0] / headRadii[0], qy = u[1] / headRadii[1], qz = u[2] / headRadii[2];
  // The radius of the head ellipsoid in direction u; straight up it equals headRadii[2]. The
  // layers below it are measured along the same ray.
  const double head = 1.0 / std::sqrt(qx * qx + qy * qy + qz * qz);
  const double skullOuter = head - scalpThickness;
  const double skullInner = skullOuter - skullThickness;
  const double hull = skullInner - minimumCsf;

  // These gaps are measured along the ray and can exceed the shortest distance to a slanted
  // surface, so they are divided by outerSlack.
  margin = std::min({ std::abs(rho - head), std::abs(rho - skullOuter), std::abs(rho - skullInner) }) / outerSlack;
  // Eyes and neck are looked at out here only. A point further in needs no margin for them, since
  // margin already holds its gap to skullInner.
  if (rho > skullInner)
  {
    // Outside the skull's inner surface the eyes and the neck break the
    // symmetry of the ellipsoids, so that a registration can tell up from
    // down and left from right.
    Tissue outer = rho > head ? Air : (rho > skullOuter ? Scalp : Skull);
    for (const Ellipsoid & e : eyes)
    {
      double       bound;
      const double q = e.Locate(p, bound);
      margin = std::min(margin, bound);
      // An eye replaces whatever layer it meets, be it skull, scalp or air.
      if (q < 1.0)
        outer = Eye;
    }
    // The neck is an elliptic cylinder along z that ends at neckTop. It fills only what would be
    // air, so it does not cover the head or the eyes.
    const double nx = p[0] / neckRadii[0], ny = (p[1] - neckCentreY) / neckRadii[1];
    const double q = std::sqrt(nx * nx + ny * ny);
    margin = std::min(
      { margin, std::abs(q - 1.0) * std::min(neckRadii[0], neckRadii[1]), std::abs(p[2] - neckTop) });
    if (outer == Air && q < 1.0 && p[2] < neckTop)
      outer = Scalp;
    return outer;
  }

  // Every cortical surface (and, near the midline, the fissure) lies
  // between the hull and this depth below it.
  const double ax = std::abs(p[0]);
  const double liningMaximum = fissureHalfWidth + ribbonMaximum;
  const bool   nearMidline = ax < liningMaximum;
  // Below this depth no cortical surface can occur, so the costly wave sums are skipped there.
  // Near the midline the fissure reaches deeper and its floor has a ribbon of its own.
  const double deepest =
    hull - sulcalDepth - ribbonMaximum - (nearMidline ? fissureDepth + ribbonMaximum : 0.0);
  if (rho >= hull)
  {
    margin = std::min(margin, (rho - hull) / cortexSlack);
    return Csf;
  }
  Tissue tissue = White;
  // These starting values hold for points below deepest, where CorticalSurfaces is not called. The
  // fissure's lining then ends no lower than hull - fissureDepth - ribbonMaximum, which is still
  // above deepest, so such a point stays white there.
  double pial = hull;
  double ribbon = ribbonMaximum;
  if (rho > deepest)
  {
    double white = 0.0, slope = 0.0;
    this->CorticalSurfaces(u, hull, pial, white, ribbon, slope);
    margin = std::min(margin, std::min(std::abs(rho - pial), std::abs(rho - white)) / cortexSlack);
    tissue = rho > pial ? Csf : (rho > white ? Grey : White);
  }
  else
  {
    margin = std::min(margin, (deepest - rho) / cortexSlack);
  }
  // Fluid in a sulcus is final; the fissure, ventricles and deep grey matter below change brain
  // tissue only.
  if (tissue == Csf)
    return tissue;

  // Interhemispheric fissure over the upper half: a CSF sheet lined by grey
  // matter, growing from nothing just below the equator to its full depth.
  if (nearMidline)
  {
    // Rises from 0 at u[2] = -0.1 to 1 at u[2] = 0.2, and is 0.5 at 0.05. The divisor 0.3 is also
    // used for fissureSlack in MakeHeadShape and must change there too.
    const double taper = std::min(1.0, std::max(0.0, (u[2] + 0.1) / 0.3));
    const double lining = fissureHalfWidth + ribbon;
    const double bottom = pial - fissureDepth * taper;
    margin = std::min({ margin, std::abs(ax - fissureHalfWidth), std::abs(ax - lining),
                        std::abs(rho - bottom) / fissureSlack, std::abs(rho - bottom + ribbon) / fissureSlack });
    // The fluid is tested before the lining, whose wider and deeper range includes it.
    if (taper > 0.0 && ax < fissureHalfWidth && rho > bottom)
      return Csf;
    if (taper > 0.0 && ax < lining && rho > bottom - ribbon)
      tissue = Grey;
  }
  else
  {
    // Off the midline the fissure is not tested, so margin must not reach into the zone where it
    // would be.
    margin = std::min(margin, ax - liningMaximum);
  }

  for (const Ellipsoid & v : ventricles)
  {
    double       bound;
    const double q = v.Locate(p, bound);
    margin = std::min(margin, bound);
    // Ventricles are tested before the deep grey matter, so fluid wins where the two overlap.
    if (q < 1.0)
      return Csf;
  }
  for (const Ellipsoid & g : deepGrey)
  {
    double       bound;
    const double q = g.Locate(p, bound);
    margin = std::min(margin, bound);
    // The deep nuclei come back as Grey here, not as DeepGrey, so they add to the same fraction as
    // the cortex.
    if (q < 1.0 && tissue == White)
      tissue = Grey;
  }
  return tissue;
}

// Draws a whole head from one generator. The order of the draws is part of the result: one draw
// more or less changes everything after it for a given seed. With a jitter of 0 the sizes keep
// their nominal values, but folds and thickness still depend on seed and stream.
HeadShape
MakeHeadShape(uint32_t seed, uint32_t stream, double jitter)
{
  std::mt19937 rng = MakeGenerator(seed, stream);
  HeadShape    shape;
  Vector3      scale{ 1.0, 1.0, 1.0 };
  for (double & s : scale)
    s = 1.0 + Uniform(rng, -jitter, jitter);
  for (unsigned int i = 0; i < 3; ++i)
    shape.headRadii[i] *= scale[i];
  shape.folds.Randomize(rng, 16, 7.0, 12.0);
  shape.thickness.Randomize(rng, 4, 1.0, 2.5);

  // Returns value changed by up to the given fraction either way. The calls below stand in braced
  // lists, which C++ evaluates from left to right, so the draws keep a fixed order.
  auto vary = [&](double value, double fraction) { return value * (1.0 + Uniform(rng, -fraction, fraction)); };
  for (int side = 0; side < 2; ++side)
  {
    const double sign = side == 0 ? -1.0 : 1.0;
    Ellipsoid &  v = shape.ventricles[side];
    v.centre = { sign * 7.0 * scale[0], 3.0 * scale[1], 9.0 * scale[2] };
    // Ventricles vary five times as much as the head: a jitter of 0.03 changes each radius by up
    // to 15 percent. Each side draws its own numbers, so the two sides differ slightly.
    v.radii = { vary(5.0, 5 * jitter), vary(22.0, 5 * jitter), vary(9.0, 5 * jitter) };
    // The sign mirrors the tilt, so that the left and right shapes lean opposite ways.
    v.yaw = sign * vary(0.14, 5 * jitter);
    Ellipsoid & g = shape.deepGrey[side];
    g.centre = { sign * 13.0 * scale[0], -5.0 * scale[1], -3.0 * scale[2] };
    g.radii = { vary(7.0, 3 * jitter), vary(12.0, 3 * jitter), vary(7.0, 3 * jitter) };
    g.yaw = sign * vary(0.1, 5 * jitter);
    Ellipsoid & e = shape.eyes[side];
    e.centre = { sign * vary(31.0, jitter) * scale[0], vary(66.0, jitter) * scale[1], vary(-26.0, jitter) * scale[2] };
    const double radius = vary(12.0, jitter);
    e.radii = { radius, radius, radius };
  }
  shape.neckRadii = { vary(36.0, jitter) * scale[0], vary(42.0, jitter) * scale[1] };
  // Slope bounds from sampled directions, with room for the steeper spots
  // that the sample missed and for the white surface.
  const double radius = std::min({ shape.headRadii[0], shape.headRadii[1], shape.headRadii[2] }) -
                        shape.scalpThickness - shape.skullThickness - shape.minimumCsf;
  // The slopes are sampled with the smallest hull radius, where they are steepest, and after the
  // head radii and folds are set, since both enter the result.
  double slope = 0.0;
  for (unsigned int i = 0; i < 20000; ++i)
  {
    double pial, white, ribbon, s = 0.0;
    shape.CorticalSurfaces(RandomDirection(rng), radius, pial, white, ribbon, s);
    slope = std::max(slope, s);
  }
  // A radial gap to a surface of slope s is about sqrt(1 + s^2) times the shortest distance. Slope
  // 0 gives a slack of 2 and slope 2 gives about 3.85. Too small a slack would let mixed voxels
  // pass as pure, while a larger one only costs time.
  shape.cortexSlack = 1.5 * std::sqrt(1.0 + slope * slope) + 0.5;
  // The fissure's floor drops by fissureDepth while u[2] changes by 0.3; divided by the radius
  // this is its slope per length.
  shape.fissureSlack = std::max(shape.cortexSlack, 1.5 * shape.fissureDepth / 0.3 / radius);
  return shape;
}

// The middle between the first and last voxel centres. A size of 0 is not allowed, as the unsigned
// subtraction would wrap round.
Vector3
Grid::Centre() const
{
  return { origin[0] + 0.5 * (size[0] - 1) * spacing[0], origin[1] + 0.5 * (size[1] - 1) * spacing[1],
           origin[2] + 0.5 * (size[2] - 1) * spacing[2] };
}

Grid
CentredGrid(unsigned int nx, unsigned int ny, unsigned int nz, double spacing)
{
  Grid grid;
  grid.size = { nx, ny, nz };
  grid.spacing = { spacing, spacing, spacing };
  // Puts the middle of the grid at 0: 180 voxels of 1 mm start at -89.5 and end at 89.5.
  for (unsigned int i = 0; i < 3; ++i)
    grid.origin[i] = -0.5 * (grid.size[i] - 1) * spacing;
  return grid;
}

// Takes size, spacing and origin only. The direction matrix and the region's start index are not
// carried over, so the image must have identity direction and start at index 0.
Grid
GridOf(const itk::ImageBase<3> * image)
{
  Grid grid;
  for (unsigned int i = 0; i < 3; ++i)
  {
    grid.size[i] = static_cast<unsigned int>(image->GetLargestPossibleRegion().GetSize()[i]);
    grid.spacing[i] = image->GetSpacing()[i];
    grid.origin[i] = image->GetOrigin()[i];
  }
  return grid;
}

// Maps a physical point to the head frame; the offset is taken off first, because it is where the
// head's origin lies in physical space.
Vector3
Placement::ToHead(const Vector3 & x) const
{
  return Apply(matrix, Vector3{ x[0] - offset[0], x[1] - offset[1], x[2] - offset[2] });
}

// Gives the map from the grid's physical space back to the head. Forwards, a head point is scaled
// along the head's axes, rotated and then moved to the grid centre plus the shifts, so the inverse
// undoes these steps in reverse order.
Placement
Misalignment::PlacementOn(const Grid & grid, const Vector3 & extraShift) const
{
  const double  k = M_PI / 180.0;
  const Matrix3 r = RotationXYZ(rotationDegrees[0] * k, rotationDegrees[1] * k, rotationDegrees[2] * k);
  // The transpose of a rotation is its inverse. Dividing row i by scaling[i] then undoes the
  // scaling after the rotation; it needs scalings other than 0.
  Matrix3       inverse = Transpose(r);
  for (unsigned int i = 0; i < 3; ++i)
    for (unsigned int j = 0; j < 3; ++j)
      inverse[i][j] /= scaling[i];
  Placement     placement;
  const Vector3 c = grid.Centre();
  placement.matrix = inverse;
  for (unsigned int i = 0; i < 3; ++i)
    placement.offset[i] = c[i] + translation[i] + extraShift[i];
  return placement;
}

// Every rotation is 2 to 5 degrees and every shift 2 to 5 mm, either way, and every scale lies in
// 0.97 ... 0.99 or 1.01 ... 1.03. No axis is thus left aligned by chance.
Misalignment
DrawMisalignment(uint32_t seed)
{
  std::mt19937 rng = MakeGenerator(seed, MisalignmentStream);
  Misalignment m;
  for (unsigned int i = 0; i < 3; ++i)
  {
    m.rotationDegrees[i] = SignedMagnitude(rng, 2.0, 5.0);
    m.translation[i] = SignedMagnitude(rng, 2.0, 5.0);
    m.scaling[i] = 1.0 + SignedMagnitude(rng, 0.01, 0.03);
  }
  return m;
}

// Finds how much of each voxel each tissue fills. The centre is classified first, and only voxels
// that a surface may cross are sampled at n * n * n points.
TissueFractions
ComputeTissueFractions(const HeadShape & shape, const Grid & grid, const Placement & placement,
                       unsigned int supersampling)
{
  const Supersampling points(supersampling);
  const unsigned int  n = points.Count();
  const double        weight = 1.0 / (double(n) * n * n);
  // The distance from a voxel's centre to its corners, carried into the head frame, where margin
  // is measured. With 1 mm voxels and no scaling it is 0.866.
  const double        halfDiagonal =
    0.5 * std::sqrt(Dot(grid.spacing, grid.spacing)) * OperatorNorm(placement.matrix);
  return SampleFractions(grid, [&](const Vector3 & centre, const std::array<float *, TissueCount> & buffers,
                                   size_t index) {
    double       margin = 0.0;
    const Tissue tissue = shape.Classify(placement.ToHead(centre), margin);
    // No surface comes near this voxel, so one tissue fills it. Only that tissue's buffer is
    // written, which relies on the others holding 0.
    if (margin > halfDiagonal)
    {
      buffers[tissue][index] = 1.0f;
      return;
    }
    // Summed in double and stored as float at the end, so that adding many small weights does not
    // build up rounding errors.
    std::array<double, TissueCount> sum{};
    points.ForEachPoint(centre, grid.spacing, [&](const Vector3 & point) {
      double unused;
      sum[shape.Classify(placement.ToHead(point), unused)] += weight;
    });
    for (unsigned int t = 0; t < TissueCount; ++t)
      buffers[t][index] = static_cast<float>(sum[t]);
  });
}

LabelImage::Pointer
MajorityLabels(const TissueFractions & fractions)
{
  const Grid grid = GridOf(fractions.images[0]);
  auto       labels = AllocateImage<LabelImage>(grid, 0);
  // Indexed by Tissue, so its order must follow that enumeration; air, scalp, skull and eye all
  // become OtherLabel.
  static const unsigned char code[TissueCount] = { OtherLabel, OtherLabel, OtherLabel, CsfLabel,
                                                   GreyLabel,  WhiteLabel, OtherLabel, GreyLabel };
  unsigned char * out = labels->GetBufferPointer();
  const size_t    count = grid.NumberOfVoxels();
  const float *   deep = fractions.Buffer(DeepGrey);
  for (size_t v = 0; v < count; ++v)
  {
    // Deep grey matter adds to the cortical grey and does not compete itself.
    auto         value = [&](unsigned int t) { return t == Grey ? fractions.Buffer(Grey)[v] + deep[v] : fractions.Buffer(t)[v]; };
    unsigned int best = 0;
    float        bestValue = value(0);
    // The loop ends before DeepGrey, which therefore has to be the last tissue. The non-brain
    // tissues compete one by one: 0.3 scalp, 0.3 skull and 0.4 CSF give CSF.
    for (unsigned int t = 1; t < DeepGrey; ++t)
    {
      const float f = value(t);
      // A tie keeps the earlier tissue, so equal halves of CSF and grey matter give CSF.
      if (f > bestValue)
      {
        best = t;
        bestValue = f;
      }
    }
    out[v] = code[best];
  }
  return labels;
}

TissueValues
T1Intensities()
{
  // Air, scalp, skull, CSF, GM, WM, eye, deep GM
  return { 0.0, 130.0, 20.0, 30.0, 75.0, 110.0, 25.0, 82.0 };
}

// In the same tissue order as T1Intensities, but with the brain's contrast reversed: CSF is
// brightest and white matter darkest.
TissueValues
T2Intensities()
{
  return { 0.0, 90.0, 15.0, 160.0, 100.0, 70.0, 170.0, 92.0 };
}

TissueValues
PDIntensities()
{
  return { 0.0, 105.0, 12.0, 120.0, 100.0, 80.0, 125.0, 95.0 };
}

BiasField::BiasField(std::mt19937 & rng, const Grid & grid, double amplitude)
  : m_Amplitude(amplitude)
{
  m_Centre = grid.Centre();
  // The lower limit keeps the division in operator() defined for an axis with a single voxel.
  for (unsigned int i = 0; i < 3; ++i)
    m_HalfExtent[i] = std::max(1e-6, 0.5 * (grid.size[i] - 1) * grid.spacing[i]);
  // The first three coefficients are the linear terms; the six quadratic ones get half the range,
  // so that the field is mostly a slope.
  for (unsigned int c = 0; c < 9; ++c)
    m_Coefficients[c] = Uniform(rng, -1.0, 1.0) * (c < 3 ? 1.0 : 0.5);
  double largest = 0.0;
  // Looks for the largest value on 11 points per axis, corners included, and scales it to 1. On
  // these points the field then stays within 1 - amplitude ... 1 + amplitude.
  for (int k = -5; k <= 5; ++k)
    for (int j = -5; j <= 5; ++j)
      for (int i = -5; i <= 5; ++i)
        largest = std::max(largest, std::abs(this->Polynomial({ i / 5.0, j / 5.0, k / 5.0 })));
  m_Normaliser = largest > 0.0 ? 1.0 / largest : 0.0;
}

double
BiasField::operator()(const Vector3 & x) const
{
  // Brings the grid to -1 ... 1 on each axis. The polynomial has no constant term, so the field is
  // 1 at the grid centre.
  const Vector3 q{ (x[0] - m_Centre[0]) / m_HalfExtent[0], (x[1] - m_Centre[1]) / m_HalfExtent[1],
                   (x[2] - m_Centre[2]) / m_HalfExtent[2] };
  return 1.0 + m_Amplitude * m_Normaliser * this->Polynomial(q);
}

double
BiasField::Polynomial(const Vector3 & q) const
{
  const double * c = m_Coefficients.data();
  return c[0] * q[0] + c[1] * q[1] + c[2] * q[2] + c[3] * q[0] * q[0] + c[4] * q[1] * q[1] + c[5] * q[2] * q[2] +
         c[6] * q[0] * q[1] + c[7] * q[0] * q[2] + c[8] * q[1] * q[2];
}

// Mixes the tissue means by their fractions, then applies the bias and then the noise. A null bias
// leaves that step out; noise needs both a generator and a sigma above 0.
FloatImage::Pointer
ImageTissues(const TissueFractions & fractions, const TissueValues & means, const BiasField * bias, double sigma,
             std::mt19937 * rng)
{
  const Grid  grid = GridOf(fractions.images[0]);
  auto        image = AllocateImage<FloatImage>(grid, 0.0f);
  float *     out = image->GetBufferPointer();
  const bool  noisy = rng != nullptr && sigma > 0.0;
  size_t      v = 0;
  // x runs fastest, as in the image buffer, so v can count along. The order also decides which
  // noise numbers a voxel gets.
  for (unsigned int z = 0; z < grid.size[2]; ++z)
    for (unsigned int y = 0; y < grid.size[1]; ++y)
      for (unsigned int x = 0; x < grid.size[0]; ++x, ++v)
      {
        double value = 0.0;
        for (unsigned int t = 0; t < TissueCount; ++t)
          value += fractions.Buffer(t)[v] * means[t];
        if (bias)
        {
          value *= (*bias)(Vector3{ grid.origin[0] + x * grid.spacing[0], grid.origin[1] + y * grid.spacing[1],
                                    grid.origin[2] + z * grid.spacing[2] });
        }
        if (noisy)
        {
          double n1, n2;
          NormalPair(*rng, n1, n2);
          // The size of a complex signal with normal noise in both parts, as in magnitude MR
          // images (Rician noise). Values stay at or above 0, and air gets a positive mean. The
          // bias comes first, so it does not change the noise level.
          const double re = value + sigma * n1, im = sigma * n2;
          value = std::sqrt(re * re + im * im);
        }
        out[v] = static_cast<float>(value);
      }
  return image;
}

// Blurs along one axis after another, which equals a full 3-D Gaussian at much less cost. The work
// is done on a copy; a sigma of 0 or less returns that copy unchanged.
FloatImage::Pointer
SmoothGaussian(const FloatImage * input, double sigma)
{
  const Grid grid = GridOf(input);
  auto       result = AllocateImage<FloatImage>(grid, 0.0f);
  std::copy(input->GetBufferPointer(), input->GetBufferPointer() + grid.NumberOfVoxels(), result->GetBufferPointer());
  if (sigma <= 0.0)
    return result;
  std::vector<float> line;
  const size_t       stride[3] = { 1, grid.size[0], size_t(grid.size[0]) * grid.size[1] };
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    // sigma is in physical units and is turned into voxels per axis. A sigma of 2 with 1 mm voxels
    // gives a radius of 6 and 13 weights.
    const double        s = sigma / grid.spacing[axis];
    const int           radius = static_cast<int>(std::ceil(3.0 * s));
    std::vector<double> kernel(2 * radius + 1);
    double              total = 0.0;
    for (int k = -radius; k <= radius; ++k)
      total += kernel[k + radius] = std::exp(-0.5 * k * k / (s * s));
    // The kernel is cut off at three sigma, so its weights are scaled to add up to 1; otherwise
    // the image would change in brightness.
    for (double & w : kernel)
      w /= total;

    const unsigned int length = grid.size[axis];
    const unsigned int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
    line.resize(length);
    float * data = result->GetBufferPointer();
    for (unsigned int j = 0; j < grid.size[a2]; ++j)
      for (unsigned int i = 0; i < grid.size[a1]; ++i)
      {
        float * start = data + i * stride[a1] + j * stride[a2];
        // The line is copied first because the results overwrite the voxels that later sums still
        // need.
        for (unsigned int k = 0; k < length; ++k)
          line[k] = start[k * stride[axis]];
        for (unsigned int k = 0; k < length; ++k)
        {
          double sum = 0.0;
          for (int d = -radius; d <= radius; ++d)
          {
            // Positions beyond the ends take the end voxel's value, so a constant image stays
            // constant up to its border.
            const int at = std::min<int>(std::max<int>(int(k) + d, 0), int(length) - 1);
            sum += kernel[d + radius] * line[at];
          }
          start[k * stride[axis]] = static_cast<float>(sum);
        }
      }
  }
  return result;
}

// Bias and noise have generators of their own, so changing the amplitude or the noise does not
// alter the random numbers of the other. grid must be the one the fractions were made on.
FloatImage::Pointer
ImageSubjectContrast(const TissueFractions & fractions, const TissueValues & means, const Grid & grid,
                     double biasAmplitude, uint32_t seed, Stream biasStream, Stream noiseStream, double sigma)
{
  std::mt19937    biasRng = MakeGenerator(seed, biasStream);
  const BiasField bias(biasRng, grid, biasAmplitude);
  std::mt19937    noiseRng = MakeGenerator(seed, noiseStream);
  return ImageTissues(fractions, means, &bias, sigma, &noiseRng);
}

// Returns the priors in the order white, grey, CSF, background. Smoothing blurs them, and the last
// step makes them add up to 1 in each voxel.
std::array<FloatImage::Pointer, 4>
MakePriors(const TissueFractions & fractions, double sigma)
{
  const Grid   grid = GridOf(fractions.images[0]);
  const size_t count = grid.NumberOfVoxels();
  auto         background = AllocateImage<FloatImage>(grid, 0.0f);
  float *      b = background->GetBufferPointer();
  for (size_t v = 0; v < count; ++v)
    b[v] =
      fractions.Buffer(Air)[v] + fractions.Buffer(Scalp)[v] + fractions.Buffer(Skull)[v] + fractions.Buffer(Eye)[v];

  auto    grey = AllocateImage<FloatImage>(grid, 0.0f);
  float * g = grey->GetBufferPointer();
  for (size_t v = 0; v < count; ++v)
    g[v] = fractions.Buffer(Grey)[v] + fractions.Buffer(DeepGrey)[v];

  std::array<FloatImage::Pointer, 4> priors = { SmoothGaussian(fractions.images[White], sigma),
                                                SmoothGaussian(grey, sigma),
                                                SmoothGaussian(fractions.images[Csf], sigma),
                                                SmoothGaussian(background, sigma) };
  std::array<float *, 4> p;
  for (unsigned int k = 0; k < 4; ++k)
    p[k] = priors[k]->GetBufferPointer();
  for (size_t v = 0; v < count; ++v)
  {
    double sum = 0.0;
    // Clips negative values and stores the result before summing, so that the division below uses
    // the same numbers as the sum.
    for (unsigned int k = 0; k < 4; ++k)
      sum += p[k][v] = std::max(0.0f, p[k][v]);
    if (sum > 0.0)
    {
      for (unsigned int k = 0; k < 4; ++k)
        p[k][v] = static_cast<float>(p[k][v] / sum);
    }
    else
    {
      // A voxel without any tissue counts as background, which keeps the sum at 1 there as well.
      p[0][v] = p[1][v] = p[2][v] = 0.0f;
      p[3][v] = 1.0f;
    }
  }
  return priors;
}

// Each size covers the same 180 x 220 x 180 mm; full has 180 x 220 x 180 voxels, small 90 x 110 x
// 90 and tiny 45 x 55 x 45.
PhantomSettings
SettingsForSize(const std::string & size)
{
  double spacing;
  if (size == "full")
    spacing = 1.0;
  else if (size == "small")
    spacing = 2.0;
  else if (size == "tiny")
    spacing = 4.0;
  else
    throw std::invalid_argument("unknown phantom size \"" + size + "\" (expected small or full)");
  PhantomSettings settings;
  const unsigned int nx = static_cast<unsigned int>(std::lround(180.0 / spacing));
  const unsigned int ny = static_cast<unsigned int>(std::lround(220.0 / spacing));
  settings.subjectGrid = CentredGrid(nx, ny, nx, spacing);
  settings.atlasGrid = settings.subjectGrid;
  // The atlas starts at 0 while the subject's grid is centred on 0, so the two heads lie far apart
  // in physical space: for full size the atlas centre is at 89.5, 109.5, 89.5.
  settings.atlasGrid.origin = { 0.0, 0.0, 0.0 };
  // Larger voxels cross more surfaces and get 4 * 4 * 4 = 64 sample points, smaller ones 3 * 3 * 3
  // = 27.
  settings.supersampling = spacing >= 2.0 ? 4 : 3;
  return settings;
}

// Makes the subject's images from any source of fractions: fractionsAt is called with a placement
// and must return fractions on subjectGrid. data.misalignment has to be set before.
void
ImageSubject(PhantomData & data, uint32_t seed, const PhantomSettings & settings,
             const std::function<TissueFractions(const Placement &)> & fractionsAt)
{
  // One noise level, taken from the T1 white matter, serves all contrasts: a fraction of 0.03
  // gives 0.03 * 110 = 3.3.
  const double sigma = settings.noiseFraction * T1Intensities()[White];
  {
    const TissueFractions fractions = fractionsAt(data.misalignment.PlacementOn(settings.subjectGrid));
    data.subjectT1 = ImageSubjectContrast(fractions, T1Intensities(), settings.subjectGrid,
                                           settings.biasAmplitude, seed, BiasT1Stream, NoiseT1Stream, sigma);
    data.truthLabels = MajorityLabels(fractions);
    if (settings.keepFractions)
      data.fractions = fractions;
  }
  if (settings.makeT2 || settings.makePD)
  {
    // T2 and PD share a second sampling with the head moved by t2Shift, so the truth labels, made
    // from the first one, fit the T1 image. The first set has gone out of scope by now, which
    // limits the memory in use.
    const TissueFractions fractions =
      fractionsAt(data.misalignment.PlacementOn(settings.subjectGrid, settings.t2Shift));
    if (settings.makeT2)
    {
      data.subjectT2 = ImageSubjectContrast(fractions, T2Intensities(), settings.subjectGrid,
                                             settings.biasAmplitude, seed, BiasT2Stream, NoiseT2Stream, sigma);
    }
    if (settings.makePD)
    {
      data.subjectPD = ImageSubjectContrast(fractions, PDIntensities(), settings.subjectGrid,
                                             settings.biasAmplitude, seed, BiasPDStream, NoisePDStream, sigma);
    }
  }
}

// Makes atlas and subject from one seed. Each part has its own stream, so the same seed and
// settings give the same data again.
PhantomData
GeneratePhantom(uint32_t seed, const PhantomSettings & settings)
{
  PhantomData data;
  // Drawn first, because ImageSubject reads it to place the head.
  data.misalignment = DrawMisalignment(seed);

  // Atlas: a differently shaped head centred on its grid, noise- and bias-free.
  {
    const HeadShape atlasShape = MakeHeadShape(seed, AtlasShapeStream, settings.atlasJitter);
    Placement       centred;
    centred.offset = settings.atlasGrid.Centre();
    const TissueFractions fractions =
      ComputeTissueFractions(atlasShape, settings.atlasGrid, centred, settings.supersampling);
    data.atlasTemplate = ImageTissues(fractions, T1Intensities(), nullptr, 0.0, nullptr);
    data.priors = MakePriors(fractions, settings.priorSigma);
  }

  // The jitter of 0 gives the subject the nominal sizes; the atlas head differs from it by its
  // jitter and by its own folds.
  const HeadShape subjectShape = MakeHeadShape(seed, SubjectShapeStream, 0.0);
  ImageSubject(data, seed, settings, [&](const Placement & placement) {
    return ComputeTissueFractions(subjectShape, settings.subjectGrid, placement, settings.supersampling);
  });
  return data;
}

} // namespace phantom
