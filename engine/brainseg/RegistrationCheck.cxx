#include "RegistrationCheck.h"

#include "itkMacro.h"
#include "itkMultiThreaderBase.h"

#include "vnl/vnl_inverse.h"
#include "vnl/vnl_matrix_fixed.h"
#include "vnl/vnl_vector_fixed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

namespace
{

constexpr int    Bins = 32;
constexpr double SampleSpacing = 4.0; // mm between samples, about
constexpr double Pi = 3.14159265358979323846;
constexpr int    MaximumEvaluations = 400;

using Matrix = vnl_matrix_fixed<double, 3, 3>;
using Vector = vnl_vector_fixed<double, 3>;

// A pose relative to the found one: shifts (mm), turns (degrees) about the
// axes through the head's centre, and stretches (relative) along them.
using Parameters = std::array<double, 9>;

// The size of the first simplex along shifts, turns and stretches; the
// search stops when every vertex is within SmallestSimplex of those from
// the best one.
constexpr double FirstStep[3] = { 4.0, 6.0, 0.06 };
constexpr double SmallestSimplex = 0.1;

// Entropy (nats) of a histogram of total count.
double
Entropy(const std::uint64_t * histogram, int size, std::uint64_t total)
{
  double entropy = 0.0;
  for (int k = 0; k < size; ++k)
  {
    if (histogram[k] > 0)
    {
      const double p = static_cast<double>(histogram[k]) / static_cast<double>(total);
      entropy -= p * std::log(p);
    }
  }
  return entropy;
}

// The linear part of a pose: turns about x, then y, then z, after the stretches.
Matrix
LinearPart(const Parameters & pose)
{
  Matrix linear;
  linear.set_identity();
  for (int a = 0; a < 3; ++a)
  {
    Matrix       turn;
    const double angle = pose[3 + a] * Pi / 180.0;
    const int    u = (a + 1) % 3, v = (a + 2) % 3;
    turn.set_identity();
    turn(u, u) = std::cos(angle);
    turn(u, v) = -std::sin(angle);
    turn(v, u) = std::sin(angle);
    turn(v, v) = std::cos(angle);
    linear = turn * linear;
  }
  Matrix stretch;
  stretch.set_identity();
  for (int a = 0; a < 3; ++a)
  {
    stretch(a, a) = 1.0 + pose[6 + a];
  }
  return linear * stretch;
}

float
FiniteOr(float value, float fallback)
{
  return std::isfinite(value) ? value : fallback;
}

// Both images averaged over blocks of about SampleSpacing mm (which also
// quietens their noise, so that moving the registered one by interpolation
// smooths it little), and the match of the registered image, moved, with
// the first image on that coarse grid.
class Matcher
{
public:
  Matcher(const RegistrationCheck::ImageType * registered, const RegistrationCheck::ImageType * image)
  {
    const auto   size = image->GetBufferedRegion().GetSize();
    std::size_t  block[3];
    for (unsigned int d = 0; d < 3; ++d)
    {
      block[d] = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(SampleSpacing / image->GetSpacing()[d])));
      m_Count[d] = std::max<std::size_t>(1, size[d] / block[d]);
      block[d] = std::min<std::size_t>(block[d], size[d]);
      m_Last[d] = static_cast<double>(m_Count[d]) - 1.0;
    }
    const std::vector<float> a = Averages(registered->GetBufferPointer(), size, block);
    const std::vector<float> b = Averages(image->GetBufferPointer(), size, block);
    m_Registered = a;
    float bLow = std::numeric_limits<float>::max(), bHigh = std::numeric_limits<float>::lowest();
    for (std::size_t k = 0; k < a.size(); ++k)
    {
      m_Low = std::min(m_Low, a[k]);
      m_High = std::max(m_High, a[k]);
      bLow = std::min(bLow, b[k]);
      bHigh = std::max(bHigh, b[k]);
    }
    m_Constant = !(m_High > m_Low) || !(bHigh > bLow);
    if (m_Constant)
    {
      return;
    }
    m_Scale = Bins / (static_cast<double>(m_High) - m_Low);
    const double bScale = Bins / (static_cast<double>(bHigh) - bLow);

    // The coarse grid: voxel q sits at the centre of its block.
    Vector blockCentre;
    for (unsigned int r = 0; r < 3; ++r)
    {
      blockCentre[r] = 0.5 * (static_cast<double>(block[r]) - 1.0);
    }
    for (unsigned int r = 0; r < 3; ++r)
    {
      m_Origin[r] = image->GetOrigin()[r];
      for (unsigned int c = 0; c < 3; ++c)
      {
        const double axis = image->GetDirection()[r][c] * image->GetSpacing()[c];
        m_ToPhysical(r, c) = axis * static_cast<double>(block[c]);
        m_Origin[r] += axis * blockCentre[c];
      }
    }
    m_ToVoxel = vnl_inverse(m_ToPhysical);

    // One sample in every other cell between coarse voxels (a checkerboard),
    // at a fixed random place inside it: every pose, the found one included, then reads the
    // registered image between its voxels alike, so that interpolation
    // favours none of them.
    if (m_Count[0] < 2 || m_Count[1] < 2 || m_Count[2] < 2)
    {
      m_Constant = true;
      return;
    }
    std::mt19937 random(20270103u);
    const auto   fraction = [&random]() { return static_cast<double>(random() >> 8) / 16777216.0; };
    std::vector<double> values;
    for (std::size_t z = 0; z + 1 < m_Count[2]; ++z)
    {
      for (std::size_t y = 0; y + 1 < m_Count[1]; ++y)
      {
        for (std::size_t x = (y + z) % 2; x + 1 < m_Count[0]; x += 2)
        {
          const Vector u(static_cast<double>(x) + fraction(), static_cast<double>(y) + fraction(),
                         static_cast<double>(z) + fraction());
          m_Samples.push_back(u);
          values.push_back(Interpolate(b.data(), u));
        }
      }
    }
    double mean = 0.0;
    m_ImageBins.resize(values.size());
    for (std::size_t k = 0; k < values.size(); ++k)
    {
      mean += values[k];
      m_ImageBins[k] = static_cast<std::uint8_t>(
        std::max(0, std::min(Bins - 1, static_cast<int>((values[k] - bLow) * bScale))));
    }
    mean /= static_cast<double>(values.size());

    // The head: samples above the first image's mean; its centre and the
    // points over which poses are compared.
    m_Centre.fill(0.0);
    for (std::size_t k = 0; k < values.size(); ++k)
    {
      if (values[k] > mean)
      {
        m_Head.push_back(m_Origin + m_ToPhysical * m_Samples[k]);
        m_Centre += m_Head.back();
      }
    }
    if (m_Head.empty())
    {
      m_Constant = true;
      return;
    }
    m_Centre /= static_cast<double>(m_Head.size());
    m_Threader = itk::MultiThreaderBase::New();
  }

  bool
  IsConstant() const
  {
    return m_Constant;
  }

  // Root mean square distance (mm) over the head by which the pose moves it.
  double
  Distance(const Parameters & pose) const
  {
    const Matrix linear = LinearPart(pose);
    const Vector shift(pose[0], pose[1], pose[2]);
    double       sum = 0.0;
    for (const Vector & p : m_Head)
    {
      sum += (linear * (p - m_Centre) + m_Centre + shift - p).squared_magnitude();
    }
    return std::sqrt(sum / static_cast<double>(m_Head.size()));
  }

  // The match with the registered image moved by pose: the first image's
  // physical point p meets the registered image at L (p - c) + c + t.
  double
  Match(const Parameters & pose) const
  {
    // In voxel coordinates of the coarse grid q' = m q + offset, with
    // m = A^-1 L A for A = direction * spacing.
    const Matrix linear = LinearPart(pose);
    const Matrix m = m_ToVoxel * linear * m_ToPhysical;
    const Vector shift(pose[0], pose[1], pose[2]);
    const Vector offset = m_ToVoxel * (linear * (m_Origin - m_Centre) + m_Centre + shift - m_Origin);

    // Runs of samples, each with its own histogram; counts add up exactly
    // in any order.
    const std::size_t                                   n = m_Samples.size();
    const std::size_t                                   runs = std::min<std::size_t>(n, 8);
    std::vector<std::array<std::uint64_t, Bins * Bins>> joint(runs);
    const float *                                       a = m_Registered.data();
    m_Threader->ParallelizeArray(
      0,
      runs,
      [&](itk::SizeValueType r) {
        std::array<std::uint64_t, Bins * Bins> & histogram = joint[r];
        histogram.fill(0);
        const double m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2), m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2),
                     m20 = m(2, 0), m21 = m(2, 1), m22 = m(2, 2), o0 = offset[0], o1 = offset[1], o2 = offset[2];
        for (std::size_t k = n * r / runs, last = n * (r + 1) / runs; k < last; ++k)
        {
          const double * u = m_Samples[k].data_block();
          const double   value = this->Interpolate(a, m00 * u[0] + m01 * u[1] + m02 * u[2] + o0,
                                                   m10 * u[0] + m11 * u[1] + m12 * u[2] + o1,
                                                   m20 * u[0] + m21 * u[1] + m22 * u[2] + o2);
          const int    bin = std::max(0, std::min(Bins - 1, static_cast<int>((value - m_Low) * m_Scale)));
          ++histogram[bin * Bins + m_ImageBins[k]];
        }
      },
      nullptr);

    std::vector<std::uint64_t> total(Bins * Bins, 0);
    for (const auto & histogram : joint)
    {
      for (int i = 0; i < Bins * Bins; ++i)
      {
        total[i] += histogram[i];
      }
    }
    std::uint64_t aMarginal[Bins] = {}, bMarginal[Bins] = {}, count = 0;
    for (int i = 0; i < Bins; ++i)
    {
      for (int j = 0; j < Bins; ++j)
      {
        aMarginal[i] += total[i * Bins + j];
        bMarginal[j] += total[i * Bins + j];
        count += total[i * Bins + j];
      }
    }
    const double jointEntropy = Entropy(total.data(), Bins * Bins, count);
    return jointEntropy > 0.0 ? (Entropy(aMarginal, Bins, count) + Entropy(bMarginal, Bins, count)) / jointEntropy
                              : 1.0;
  }

private:
  // Linear interpolation of a coarse image at voxel coordinates q; 0 outside.
  double
  Interpolate(const float * image, const Vector & q) const
  {
    return this->Interpolate(image, q[0], q[1], q[2]);
  }

  double
  Interpolate(const float * image, double qx, double qy, double qz) const
  {
    // Outside unless 0 <= q < count - 1 along every axis (also for NaN).
    if (!(qx >= 0.0 && qy >= 0.0 && qz >= 0.0 && qx < m_Last[0] && qy < m_Last[1] && qz < m_Last[2]))
    {
      return 0.0;
    }
    const double      fx = std::floor(qx), fy = std::floor(qy), fz = std::floor(qz);
    const std::size_t sy = m_Count[0], sz = m_Count[0] * m_Count[1];
    const double      tx = qx - fx, ty = qy - fy, tz = qz - fz;
    const float *     c =
      image + static_cast<std::size_t>(fz) * sz + static_cast<std::size_t>(fy) * sy + static_cast<std::size_t>(fx);
    const double c00 = c[0] + tx * (c[1] - c[0]);
    const double c10 = c[sy] + tx * (c[sy + 1] - c[sy]);
    const double c01 = c[sz] + tx * (c[sz + 1] - c[sz]);
    const double c11 = c[sz + sy] + tx * (c[sz + sy + 1] - c[sz + sy]);
    const double c0 = c00 + ty * (c10 - c00);
    const double c1 = c01 + ty * (c11 - c01);
    return c0 + tz * (c1 - c0);
  }

  // The means of the image over blocks of block[0] x block[1] x block[2]
  // voxels, those that fit whole; values that are not finite count as the
  // image's lowest finite value.
  std::vector<float>
  Averages(const float * values, const itk::Size<3> & size, const std::size_t block[3]) const
  {
    const std::size_t n = size[0] * size[1] * size[2];
    float             low = std::numeric_limits<float>::max();
    for (std::size_t v = 0; v < n; ++v)
    {
      if (std::isfinite(values[v]))
      {
        low = std::min(low, values[v]);
      }
    }
    if (!(low < std::numeric_limits<float>::max()))
    {
      low = 0.0f;
    }
    const std::size_t   nx = m_Count[0], ny = m_Count[1], nz = m_Count[2];
    std::vector<double> sums(nx * ny * nz, 0.0);
    for (std::size_t z = 0; z < nz * block[2]; ++z)
    {
      for (std::size_t y = 0; y < ny * block[1]; ++y)
      {
        const float * row = values + (z * size[1] + y) * size[0];
        double *      target = sums.data() + ((z / block[2]) * ny + y / block[1]) * nx;
        for (std::size_t x = 0; x < nx * block[0]; ++x)
        {
          target[x / block[0]] += FiniteOr(row[x], low);
        }
      }
    }
    const double       volume = static_cast<double>(block[0] * block[1] * block[2]);
    std::vector<float> averages(sums.size());
    for (std::size_t k = 0; k < sums.size(); ++k)
    {
      averages[k] = static_cast<float>(sums[k] / volume);
    }
    return averages;
  }

  std::vector<float>              m_Registered;
  std::size_t                     m_Count[3] = { 0, 0, 0 };
  double                          m_Last[3] = { 0.0, 0.0, 0.0 }; // count - 1
  float                           m_Low = std::numeric_limits<float>::max();
  float                           m_High = std::numeric_limits<float>::lowest();
  double                          m_Scale = 1.0;
  bool                            m_Constant = false;
  std::vector<Vector>             m_Samples; // coarse voxel coordinates
  std::vector<std::uint8_t>       m_ImageBins;
  std::vector<Vector>             m_Head;
  Vector                          m_Centre;
  Vector                          m_Origin;
  Matrix                          m_ToPhysical;
  Matrix                          m_ToVoxel;
  itk::MultiThreaderBase::Pointer m_Threader;
};

} // namespace

namespace
{

// The search for the best pose near the found one; also measures how sharp
// the match's peak is there when sharpness is set.
RegistrationCheck::Rating
RatePose(const RegistrationCheck::ImageType * registered, const RegistrationCheck::ImageType * image, bool sharpness)
{
  using Rating = RegistrationCheck::Rating;
  if (registered->GetBufferedRegion().GetSize() != image->GetBufferedRegion().GetSize())
  {
    itkGenericExceptionMacro(<< "The registered image and the first image differ in size");
  }
  Rating        rating;
  const Matcher matcher(registered, image);
  if (matcher.IsConstant())
  {
    rating.constant = true;
    return rating;
  }

  // A downhill simplex search for the best pose near the found one, in
  // units of the first steps; vertex 0 is the found pose.
  const auto poseOf = [](const Parameters & units) {
    Parameters pose;
    for (int k = 0; k < 9; ++k)
    {
      pose[k] = units[k] * FirstStep[k / 3];
    }
    return pose;
  };
  std::vector<Parameters> simplex(10, Parameters{});
  std::vector<double>     cost(10);
  for (int v = 0; v < 10; ++v)
  {
    if (v > 0)
    {
      simplex[v][v - 1] = 1.0;
    }
    cost[v] = -matcher.Match(poseOf(simplex[v]));
  }
  rating.match = -cost[0];
  int evaluations = 10;
  std::vector<int> order(10);
  while (evaluations < MaximumEvaluations)
  {
    for (int v = 0; v < 10; ++v)
    {
      order[v] = v;
    }
    std::stable_sort(order.begin(), order.end(), [&](int i, int j) { return cost[i] < cost[j]; });
    const int best = order[0], worst = order[9], second = order[8];
    double    size = 0.0;
    for (int v = 1; v < 10; ++v)
    {
      for (int k = 0; k < 9; ++k)
      {
        size = std::max(size, std::abs(simplex[order[v]][k] - simplex[best][k]));
      }
    }
    if (size < SmallestSimplex)
    {
      break;
    }
    Parameters centroid{};
    for (int v = 0; v < 9; ++v)
    {
      for (int k = 0; k < 9; ++k)
      {
        centroid[k] += simplex[order[v]][k] / 9.0;
      }
    }
    const auto along = [&](double t) {
      Parameters point;
      for (int k = 0; k < 9; ++k)
      {
        point[k] = centroid[k] + t * (simplex[worst][k] - centroid[k]);
      }
      return point;
    };
    const Parameters reflected = along(-1.0);
    const double     reflectedCost = -matcher.Match(poseOf(reflected));
    ++evaluations;
    if (reflectedCost < cost[best])
    {
      const Parameters expanded = along(-2.0);
      const double     expandedCost = -matcher.Match(poseOf(expanded));
      ++evaluations;
      simplex[worst] = expandedCost < reflectedCost ? expanded : reflected;
      cost[worst] = std::min(expandedCost, reflectedCost);
      continue;
    }
    if (reflectedCost < cost[second])
    {
      simplex[worst] = reflected;
      cost[worst] = reflectedCost;
      continue;
    }
    const bool       outside = reflectedCost < cost[worst];
    const Parameters contracted = along(outside ? -0.5 : 0.5);
    const double     contractedCost = -matcher.Match(poseOf(contracted));
    ++evaluations;
    if (contractedCost < std::min(reflectedCost, cost[worst]))
    {
      simplex[worst] = contracted;
      cost[worst] = contractedCost;
      continue;
    }
    for (int v = 1; v < 10; ++v)
    {
      Parameters & vertex = simplex[order[v]];
      for (int k = 0; k < 9; ++k)
      {
        vertex[k] = simplex[best][k] + 0.5 * (vertex[k] - simplex[best][k]);
      }
      cost[order[v]] = -matcher.Match(poseOf(vertex));
      ++evaluations;
    }
  }
  const int  bestVertex = static_cast<int>(std::min_element(cost.begin(), cost.end()) - cost.begin());
  const Parameters best = poseOf(simplex[bestVertex]);
  const double     bestMatch = -cost[bestVertex];
  rating.bestMatch = bestMatch;
  rating.distance = matcher.Distance(best);
  for (int a = 0; a < 3; ++a)
  {
    rating.shift[a] = best[a];
    rating.turn[a] = best[3 + a];
    rating.stretch[a] = best[6 + a];
  }
  rating.good = rating.distance <= RegistrationCheck::Tolerance;
  if (sharpness)
  {
    // The mean fall of the match when the best pose moves by SharpnessShift
    // along each axis, each way, relative to the match's height above 1.
    double sum = 0.0;
    for (int a = 0; a < 3; ++a)
    {
      for (const double sign : { -1.0, 1.0 })
      {
        Parameters moved = best;
        moved[a] += sign * RegistrationCheck::SharpnessShift;
        sum += matcher.Match(moved);
      }
    }
    rating.sharpness = bestMatch > 1.0 ? std::max(0.0, (bestMatch - sum / 6.0) / (bestMatch - 1.0)) : 0.0;
    // Judged only where the best pose nearby is the found one: away from
    // it the search may have stopped short of the peak.
    rating.sameHead = rating.distance > RegistrationCheck::Tolerance ||
                      rating.sharpness >= RegistrationCheck::SmallestSharpness;
    rating.good = rating.good && rating.sameHead;
  }
  return rating;
}

} // namespace

RegistrationCheck::Rating
RegistrationCheck::Rate(const ImageType * registered, const ImageType * image)
{
  return RatePose(registered, image, false);
}

RegistrationCheck::Rating
RegistrationCheck::RateFurtherImage(const ImageType * registered, const ImageType * image)
{
  return RatePose(registered, image, true);
}

const char *
RegistrationCheck::Verdict(const Rating & rating)
{
  return rating.good ? "good" : "poor";
}

namespace
{

// Rounded to a whole number, without a sign for zero.
double
Whole(double value)
{
  return std::round(value) + 0.0;
}

std::string
Describe(const RegistrationCheck::Rating & rating)
{
  char text[320];
  if (rating.constant)
  {
    return std::string("one of the images is constant (") + RegistrationCheck::Verdict(rating) + ")\n";
  }
  std::snprintf(text, sizeof(text), "match %.3f, best nearby %.3f at %.1f mm", rating.match, rating.bestMatch,
                rating.distance);
  std::string line = text;
  const bool  measured = rating.sharpness >= 0.0;
  if (measured)
  {
    std::snprintf(text, sizeof(text), ", peak sharpness %.2f", rating.sharpness);
    line += text;
  }
  if (rating.distance > RegistrationCheck::Tolerance)
  {
    std::snprintf(text, sizeof(text),
                  " (shifted %.0f, %.0f, %.0f mm, turned %.0f, %.0f, %.0f degrees, stretched %.0f, %.0f, %.0f %%)",
                  Whole(rating.shift[0]), Whole(rating.shift[1]), Whole(rating.shift[2]), Whole(rating.turn[0]),
                  Whole(rating.turn[1]), Whole(rating.turn[2]), Whole(100.0 * rating.stretch[0]),
                  Whole(100.0 * rating.stretch[1]), Whole(100.0 * rating.stretch[2]));
    line += text;
  }
  if (measured && !rating.sameHead)
  {
    std::snprintf(text, sizeof(text), " (below %.2f: the image may show another head)",
                  RegistrationCheck::SmallestSharpness);
    line += text;
  }
  return line + " (" + RegistrationCheck::Verdict(rating) + ")\n";
}

} // namespace

std::string
RegistrationCheck::LogLine(const Rating & rating)
{
  return "Atlas registration check: template " + Describe(rating);
}

std::string
RegistrationCheck::ImageLogLine(unsigned int number, const std::string & name, const Rating & rating)
{
  return "Image registration check: image " + std::to_string(number) + " (" + name + ") to image 1: " +
         Describe(rating);
}
