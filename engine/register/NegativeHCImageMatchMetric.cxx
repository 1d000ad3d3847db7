#include "NegativeHCImageMatchMetric.h"
#include "muITKExceptionMacro.h"

#include "MersenneTwisterRNG.h"

#include "itkMatrixOffsetTransformBase.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace
{

using Matrix3 = itk::Matrix<double, 3, 3>;
using Vector3 = itk::Vector<double, 3>;

// floor(v) for -1 < v < LONG_MAX, without a library call.
inline long
FloorOf(double v)
{
  long n = static_cast<long>(v); // truncates towards zero
  if (static_cast<double>(n) > v)
  {
    --n;
  }
  return n;
}

// Asks the cache for the moving voxels a few samples further along the row;
// on large volumes these lookups are the main cost besides the additions.
inline void
PrefetchAhead(const unsigned int * movingBins, const long n[3], const double c[3], const double dx[3])
{
  const double ahead = 6.0;
  const double px = c[0] + ahead * dx[0];
  const double py = c[1] + ahead * dx[1];
  const double pz = c[2] + ahead * dx[2];
  if (px > 0.0 && px < n[0] - 1 && py > 0.0 && py < n[1] - 1 && pz > 0.0 && pz < n[2] - 1)
  {
    const unsigned int * p =
      movingBins + (static_cast<long>(pz) * n[1] + static_cast<long>(py)) * n[0] + static_cast<long>(px);
    __builtin_prefetch(p);
    __builtin_prefetch(p + n[0]);
    __builtin_prefetch(p + n[0] * n[1]);
    __builtin_prefetch(p + n[0] * n[1] + n[0]);
  }
}

// Holds the histogram cell that received the last weight in a register, so
// that successive weights for the same cell (the common case: whole regions
// fall into one pair of bins) do not wait for a store and a reload. The
// additions and their order are exactly those of adding every weight to the
// histogram in turn.
struct CellAccumulator
{
  double * cell = nullptr;
  double   value = 0.0;

  void
  Add(double * target, double weight)
  {
    if (target != cell)
    {
      if (cell != nullptr)
      {
        *cell = value;
      }
      cell = target;
      value = *target;
    }
    value += weight;
  }

  void
  Flush()
  {
    if (cell != nullptr)
    {
      *cell = value;
      cell = nullptr;
    }
  }
};

// Adds one mapped sample with fixed bin f at moving continuous index c
// (relative to the moving buffer) to the histogram row of f; false when no
// corner lies inside the moving image.
inline bool
AddSample(CellAccumulator & accumulator, double * row, const unsigned int * movingBins, const long n[3],
          unsigned int bins, const double c[3])
{
  // Some corner is inside along an axis exactly when -1 < c < size; this also
  // rejects NaN and infinite positions.
  if (!(c[0] > -1.0 && c[0] < n[0] && c[1] > -1.0 && c[1] < n[1] && c[2] > -1.0 && c[2] < n[2]))
  {
    return false;
  }
  const long   x0 = FloorOf(c[0]);
  const long   y0 = FloorOf(c[1]);
  const long   z0 = FloorOf(c[2]);
  const double fx = c[0] - x0;
  const double fy = c[1] - y0;
  const double fz = c[2] - z0;
  const double wx[2] = { 1.0 - fx, fx };
  const double wy[2] = { 1.0 - fy, fy };
  const double wz[2] = { 1.0 - fz, fz };
  const long   sliceSize = n[0] * n[1];

  if (x0 >= 0 && y0 >= 0 && z0 >= 0 && x0 + 1 < n[0] && y0 + 1 < n[1] && z0 + 1 < n[2])
  {
    // All eight corners inside.
    const unsigned int * p = movingBins + (z0 * n[1] + y0) * n[0] + x0;
    const unsigned int * q = p + sliceSize;
    const unsigned int   m[8] = { p[0], p[1], p[n[0]], p[n[0] + 1], q[0], q[1], q[n[0]], q[n[0] + 1] };
    const double         w[8] = { wx[0] * wy[0] * wz[0], wx[1] * wy[0] * wz[0], wx[0] * wy[1] * wz[0],
                                  wx[1] * wy[1] * wz[0], wx[0] * wy[0] * wz[1], wx[1] * wy[0] * wz[1],
                                  wx[0] * wy[1] * wz[1], wx[1] * wy[1] * wz[1] };
    for (int corner = 0; corner < 8; ++corner)
    {
      if (m[corner] < bins)
      {
        accumulator.Add(row + m[corner], w[corner]);
      }
    }
    return true;
  }

  bool added = false;
  for (int dz = 0; dz < 2; ++dz)
  {
    const long z = z0 + dz;
    if (z < 0 || z >= n[2])
    {
      continue;
    }
    for (int dy = 0; dy < 2; ++dy)
    {
      const long y = y0 + dy;
      if (y < 0 || y >= n[1])
      {
        continue;
      }
      for (int dx = 0; dx < 2; ++dx)
      {
        const long x = x0 + dx;
        if (x < 0 || x >= n[0])
        {
          continue;
        }
        const unsigned int m = movingBins[(z * n[1] + y) * n[0] + x];
        if (m < bins)
        {
          accumulator.Add(row + m, wx[dx] * wy[dy] * wz[dz]);
          added = true;
        }
      }
    }
  }
  return added;
}

// Direction times spacing: maps index offsets to physical offsets, as the
// image itself does.
Matrix3
IndexToPhysical(const NegativeHCImageMatchMetric::BinImageType * image)
{
  Matrix3 scale;
  scale.Fill(0.0);
  for (unsigned int d = 0; d < 3; ++d)
  {
    scale[d][d] = image->GetSpacing()[d];
  }
  return image->GetDirection() * scale;
}

} // namespace

NegativeHCImageMatchMetric::NegativeHCImageMatchMetric()
  : m_NumberOfBins(255)
  , m_SampleSpacing(4.0)
  , m_Alpha(1.1)
  , m_DerivativeStepLengths(1)
{
  m_SampleSteps[0] = 1;
  m_SampleSteps[1] = 1;
  m_SampleSteps[2] = 1;
  m_DerivativeStepLengths.Fill(0.01);
  const size_t entries = static_cast<size_t>(m_NumberOfBins) * m_NumberOfBins;
  m_JointHistogram.assign(entries, 0.0);
  m_RowUsed.assign(m_NumberOfBins, 0);
  m_FixedMarginal.assign(m_NumberOfBins, 0.0);
  m_MovingMarginal.assign(m_NumberOfBins, 0.0);
  m_MovingColumns.reserve(m_NumberOfBins);
}

void
NegativeHCImageMatchMetric::SetDerivativeStepLengths(const StepLengthsType & steps)
{
  if (steps.Size() == m_DerivativeStepLengths.Size() && steps == m_DerivativeStepLengths)
  {
    return;
  }
  m_DerivativeStepLengths = steps;
  this->Modified();
}

void
NegativeHCImageMatchMetric::SetAlpha(double alpha)
{
  if (!std::isfinite(alpha) || alpha == 0.0 || alpha == 1.0)
  {
    muITKExceptionMacro(<< "Invalid order alpha: " << alpha);
  }
  if (alpha != m_Alpha)
  {
    m_Alpha = alpha;
    this->Modified();
  }
}

unsigned int
NegativeHCImageMatchMetric::GetNumberOfParameters() const
{
  return this->m_Transform ? this->m_Transform->GetNumberOfParameters() : 0;
}

void
NegativeHCImageMatchMetric::ComputeSampleSteps(const ImageType * image, int steps[3]) const
{
  const ImageType::SpacingType & spacing = image->GetSpacing();
  for (unsigned int d = 0; d < 3; ++d)
  {
    double s = std::trunc(m_SampleSpacing / spacing[d]);
    // A step of at least 1, and no larger than keeps the arithmetic in range.
    if (!(s >= 1.0))
    {
      s = 1.0;
    }
    s = std::min(s, 1073741824.0);
    steps[d] = static_cast<int>(s);
  }
}

void
NegativeHCImageMatchMetric::SetFixedImage(const ImageType * image)
{
  if (this->m_FixedImage != image)
  {
    this->m_FixedImage = image;
    this->Modified();
  }
  if (image == nullptr)
  {
    m_FixedBinImage = nullptr;
    return;
  }
  this->ComputeSampleSteps(image, m_SampleSteps);
  m_FixedBinImage = this->QuantizeImage(image, m_NumberOfBins);
}

void
NegativeHCImageMatchMetric::SetMovingImage(const ImageType * image)
{
  if (this->m_MovingImage != image)
  {
    this->m_MovingImage = image;
    this->Modified();
  }
  m_MovingBinImage = image ? this->QuantizeImage(image, m_NumberOfBins) : nullptr;
}

void
NegativeHCImageMatchMetric::SetNumberOfBins(unsigned int n)
{
  if (n < 2)
  {
    n = 2;
    itkWarningMacro(<< "Clamping number of bins to " << n);
  }
  else if (n == std::numeric_limits<unsigned int>::max())
  {
    n = n - 1;
    itkWarningMacro(<< "Clamping number of bins to " << n);
  }

  const size_t entries = static_cast<size_t>(n) * n;
  try
  {
    std::vector<double> histogram(entries, 0.0);
    std::vector<unsigned char> rowUsed(n, 0);
    std::vector<double>        fixedMarginal(n, 0.0);
    std::vector<double>        movingMarginal(n, 0.0);
    std::vector<unsigned int>  columns;
    columns.reserve(n);
    m_JointHistogram.swap(histogram);
    m_RowUsed.swap(rowUsed);
    m_FixedMarginal.swap(fixedMarginal);
    m_MovingMarginal.swap(movingMarginal);
    m_MovingColumns.swap(columns);
  }
  catch (const std::exception &)
  {
    muITKExceptionMacro(<< "Cannot allocate a joint histogram of " << n << " x " << n << " bins");
  }
  m_NumberOfBins = n;

  if (this->m_FixedImage)
  {
    m_FixedBinImage = this->QuantizeImage(this->m_FixedImage, m_NumberOfBins);
  }
  if (this->m_MovingImage)
  {
    m_MovingBinImage = this->QuantizeImage(this->m_MovingImage, m_NumberOfBins);
  }
  this->Modified();
}

void
NegativeHCImageMatchMetric::SetSampleSpacing(double spacing)
{
  if (spacing != m_SampleSpacing)
  {
    m_SampleSpacing = spacing;
    this->Modified();
  }
  if (this->m_FixedImage)
  {
    this->ComputeSampleSteps(this->m_FixedImage, m_SampleSteps);
  }
}

NegativeHCImageMatchMetric::BinImageType::Pointer
NegativeHCImageMatchMetric::QuantizeImage(const ImageType * image, unsigned int bins) const
{
  const ImageType::RegionType region = image->GetBufferedRegion();
  const ImageType::SizeType   size = region.GetSize();
  const float *               in = image->GetBufferPointer();
  const size_t                count = region.GetNumberOfPixels();

  int steps[3];
  this->ComputeSampleSteps(image, steps);

  // Intensity range over the sampling grid.
  double lowest = 0.0;
  double highest = 0.0;
  bool   first = true;
  for (size_t k = 0; k < size[2]; k += steps[2])
  {
    for (size_t j = 0; j < size[1]; j += steps[1])
    {
      const float * row = in + (k * size[1] + j) * size[0];
      for (size_t i = 0; i < size[0]; i += steps[0])
      {
        const double v = row[i];
        if (!std::isfinite(v))
        {
          continue;
        }
        if (first)
        {
          lowest = v;
          highest = v;
          first = false;
        }
        else if (v < lowest)
        {
          lowest = v;
        }
        else if (v > highest)
        {
          highest = v;
        }
      }
    }
  }
  const double range = highest - lowest;
  const double low = lowest + 0.005 * range;
  const double width = 0.99 * range;

  auto output = BinImageType::New();
  output->SetRegions(region);
  output->SetSpacing(image->GetSpacing());
  output->SetOrigin(image->GetOrigin());
  output->SetDirection(image->GetDirection());
  output->Allocate();
  unsigned int * out = output->GetBufferPointer();

  // A constant image (zero width) puts every voxel into bin 0.
  const bool   spread = width > 0.0 && std::isfinite(width);
  const double top = static_cast<double>(bins - 1);
  for (size_t n = 0; n < count; ++n)
  {
    double r = spread ? (in[n] - low) / width : 0.0;
    if (!(r > 0.0))
    {
      r = 0.0; // also maps NaN to the lowest bin
    }
    else if (r > 1.0)
    {
      r = 1.0;
    }
    out[n] = static_cast<unsigned int>(r * top);
  }
  return output;
}

void
NegativeHCImageMatchMetric::CheckReady() const
{
  if (!this->m_Transform)
  {
    muITKExceptionMacro(<< "Transform is not set");
  }
  if (!m_FixedBinImage || !m_MovingBinImage)
  {
    muITKExceptionMacro(<< "Fixed or moving image is not set");
  }
}

void
NegativeHCImageMatchMetric::ComputeJointHistogram() const
{
  this->CheckReady();
  const unsigned int B = m_NumberOfBins;
  double *           histogram = m_JointHistogram.data();

  // Zero the rows the previous evaluation used; all others are still 0.
  for (unsigned int f = 0; f < B; ++f)
  {
    if (m_RowUsed[f])
    {
      std::fill(histogram + static_cast<size_t>(f) * B, histogram + static_cast<size_t>(f + 1) * B, 0.0);
      m_RowUsed[f] = 0;
    }
  }

  const BinImageType::RegionType fixedRegion = m_FixedBinImage->GetBufferedRegion();
  const BinImageType::RegionType movingRegion = m_MovingBinImage->GetBufferedRegion();
  const long nf[3] = { static_cast<long>(fixedRegion.GetSize(0)), static_cast<long>(fixedRegion.GetSize(1)),
                       static_cast<long>(fixedRegion.GetSize(2)) };
  const long nm[3] = { static_cast<long>(movingRegion.GetSize(0)), static_cast<long>(movingRegion.GetSize(1)),
                       static_cast<long>(movingRegion.GetSize(2)) };
  const unsigned int * fixedBins = m_FixedBinImage->GetBufferPointer();
  const unsigned int * movingBins = m_MovingBinImage->GetBufferPointer();
  const long           sx = m_SampleSteps[0];
  const long           sy = m_SampleSteps[1];
  const long           sz = m_SampleSteps[2];

  CellAccumulator accumulator;
  using LinearTransformType = itk::MatrixOffsetTransformBase<double, 3, 3>;
  const auto * linear = dynamic_cast<const LinearTransformType *>(this->m_Transform.GetPointer());

  if (linear != nullptr)
  {
    // Moving continuous index of fixed buffer index i: c = M * i + t, with
    // M = P_m * A * Q_f and t = P_m * (A * (O_f + Q_f * start_f) + o - O_m) - start_m,
    // where Q_f maps fixed indices to physical offsets, P_m physical offsets
    // to moving indices, and A, o are the transform's matrix and offset.
    const Matrix3 & A = linear->GetMatrix();
    const Vector3   o = linear->GetOffset();
    const Matrix3   Qf = IndexToPhysical(m_FixedBinImage);
    const Matrix3   Pm(IndexToPhysical(m_MovingBinImage).GetInverse());
    Vector3         fixedOrigin;
    Vector3         movingOrigin;
    Vector3         fixedStart;
    for (unsigned int d = 0; d < 3; ++d)
    {
      fixedOrigin[d] = m_FixedBinImage->GetOrigin()[d];
      movingOrigin[d] = m_MovingBinImage->GetOrigin()[d];
      fixedStart[d] = static_cast<double>(fixedRegion.GetIndex(d));
    }
    const Matrix3 M = Pm * A * Qf;
    Vector3       t = Pm * (A * (fixedOrigin + Qf * fixedStart) + o - movingOrigin);
    for (unsigned int d = 0; d < 3; ++d)
    {
      t[d] -= static_cast<double>(movingRegion.GetIndex(d));
    }
    const double dx[3] = { M[0][0] * sx, M[1][0] * sx, M[2][0] * sx };

    for (long k = 0; k < nf[2]; k += sz)
    {
      for (long j = 0; j < nf[1]; j += sy)
      {
        double c[3];
        for (unsigned int d = 0; d < 3; ++d)
        {
          c[d] = t[d] + M[d][1] * j + M[d][2] * k;
        }
        const unsigned int * fixedRow = fixedBins + (k * nf[1] + j) * nf[0];
        for (long i = 0; i < nf[0]; i += sx, c[0] += dx[0], c[1] += dx[1], c[2] += dx[2])
        {
          PrefetchAhead(movingBins, nm, c, dx);
          const unsigned int f = fixedRow[i];
          if (f >= B)
          {
            continue;
          }
          if (AddSample(accumulator, histogram + static_cast<size_t>(f) * B, movingBins, nm, B, c))
          {
            m_RowUsed[f] = 1;
          }
        }
      }
    }
  }
  else
  {
    // Any other transform: map every sample point by point.
    BinImageType::IndexType index;
    for (long k = 0; k < nf[2]; k += sz)
    {
      for (long j = 0; j < nf[1]; j += sy)
      {
        const unsigned int * fixedRow = fixedBins + (k * nf[1] + j) * nf[0];
        for (long i = 0; i < nf[0]; i += sx)
        {
          const unsigned int f = fixedRow[i];
          if (f >= B)
          {
            continue;
          }
          index[0] = fixedRegion.GetIndex(0) + i;
          index[1] = fixedRegion.GetIndex(1) + j;
          index[2] = fixedRegion.GetIndex(2) + k;
          BinImageType::PointType point;
          m_FixedBinImage->TransformIndexToPhysicalPoint(index, point);
          const BinImageType::PointType mapped = this->m_Transform->TransformPoint(point);
          const auto cindex = m_MovingBinImage->TransformPhysicalPointToContinuousIndex<double>(mapped);
          double     c[3];
          for (unsigned int d = 0; d < 3; ++d)
          {
            c[d] = cindex[d] - static_cast<double>(movingRegion.GetIndex(d));
          }
          if (AddSample(accumulator, histogram + static_cast<size_t>(f) * B, movingBins, nm, B, c))
          {
            m_RowUsed[f] = 1;
          }
        }
      }
    }
  }

  accumulator.Flush();

  // Normalise by the sum of all entries (rows left unused hold only zeros).
  double sum = 0.0;
  for (unsigned int f = 0; f < B; ++f)
  {
    if (m_RowUsed[f])
    {
      const double * row = histogram + static_cast<size_t>(f) * B;
      for (unsigned int m = 0; m < B; ++m)
      {
        sum += row[m];
      }
    }
  }
  if (sum != 0.0)
  {
    for (unsigned int f = 0; f < B; ++f)
    {
      if (m_RowUsed[f])
      {
        double * row = histogram + static_cast<size_t>(f) * B;
        for (unsigned int m = 0; m < B; ++m)
        {
          row[m] /= sum;
        }
      }
    }
  }
}

double
NegativeHCImageMatchMetric::ComputeHCValue() const
{
  this->ComputeJointHistogram();
  const unsigned int B = m_NumberOfBins;
  const double *     histogram = m_JointHistogram.data();
  double *           pF = m_FixedMarginal.data();
  double *           pM = m_MovingMarginal.data();

  // Marginals, each summed in ascending bin order.
  std::fill(pM, pM + B, 0.0);
  for (unsigned int i = 0; i < B; ++i)
  {
    pF[i] = 0.0;
    if (!m_RowUsed[i])
    {
      continue;
    }
    const double * row = histogram + static_cast<size_t>(i) * B;
    double         rowSum = 0.0;
    for (unsigned int j = 0; j < B; ++j)
    {
      rowSum += row[j];
      pM[j] += row[j];
    }
    pF[i] = rowSum;
  }
  m_MovingColumns.clear();
  for (unsigned int j = 0; j < B; ++j)
  {
    if (pM[j] > 0.0)
    {
      m_MovingColumns.push_back(j);
    }
  }

  // Sum over the entries in row-major order; entries of unused rows and
  // columns are 0 and contribute nothing.
  const double alpha = m_Alpha;
  double       S = 0.0;
  for (unsigned int i = 0; i < B; ++i)
  {
    if (!m_RowUsed[i] || !(pF[i] > 0.0))
    {
      continue;
    }
    const double * row = histogram + static_cast<size_t>(i) * B;
    for (const unsigned int j : m_MovingColumns)
    {
      const double h = row[j];
      if (h > 0.0)
      {
        const double product = pF[i] * pM[j];
        if (product > 0.0)
        {
          S += std::pow(h, alpha) / std::pow(product, alpha - 1.0);
        }
      }
    }
  }
  return S / (alpha * (alpha - 1.0));
}

NegativeHCImageMatchMetric::MeasureType
NegativeHCImageMatchMetric::GetValue(const ParametersType & parameters) const
{
  this->CheckReady();
  this->m_Transform->SetParameters(parameters);
  return -this->ComputeHCValue();
}

void
NegativeHCImageMatchMetric::GetDerivative(const ParametersType & parameters, DerivativeType & derivative) const
{
  this->CheckReady();
  const unsigned int N = this->m_Transform->GetNumberOfParameters();
  if (N != m_DerivativeStepLengths.Size())
  {
    muITKExceptionMacro(<< "Derivative step lengths not set");
  }
  derivative.SetSize(N);
  derivative.Fill(0.0);
  ParametersType p = parameters;
  for (unsigned int i = 0; i < N; ++i)
  {
    const double h = m_DerivativeStepLengths[i];
    if (h == 0.0)
    {
      continue; // no step, no estimate: the entry stays 0
    }
    p[i] = parameters[i] - h;
    const double minus = this->GetValue(p);
    p[i] = parameters[i] + h;
    const double plus = this->GetValue(p);
    p[i] = parameters[i];
    derivative[i] = (plus - minus) / (2.0 * h);
  }
}

void
NegativeHCImageMatchMetric::GetStochasticDerivative(const ParametersType & parameters,
                                                    DerivativeType &       derivative) const
{
  this->CheckReady();
  const unsigned int N = this->m_Transform->GetNumberOfParameters();
  if (N != m_DerivativeStepLengths.Size())
  {
    muITKExceptionMacro(<< "Derivative step lengths not set");
  }
  derivative.SetSize(N);
  derivative.Fill(0.0);

  MersenneTwisterRNG * rng = MersenneTwisterRNG::GetGlobalInstance();
  std::vector<double>  delta(N);
  for (unsigned int i = 0; i < N; ++i)
  {
    const double u = rng->GenerateUniformRealClosedInterval();
    delta[i] = (u >= 0.5) ? m_DerivativeStepLengths[i] : -m_DerivativeStepLengths[i];
  }
  ParametersType plus = parameters;
  ParametersType minus = parameters;
  for (unsigned int i = 0; i < N; ++i)
  {
    plus[i] += delta[i];
    minus[i] -= delta[i];
  }
  const double upper = this->GetValue(plus);
  const double lower = this->GetValue(minus);
  const double d = upper - lower;
  for (unsigned int i = 0; i < N; ++i)
  {
    derivative[i] = (delta[i] != 0.0) ? d / (2.0 * delta[i]) : 0.0;
  }
}

void
NegativeHCImageMatchMetric::GetValueAndDerivative(const ParametersType & parameters, MeasureType & value,
                                                  DerivativeType & derivative) const
{
  value = this->GetValue(parameters);
  this->GetStochasticDerivative(parameters, derivative);
}

void
NegativeHCImageMatchMetric::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfBins: " << m_NumberOfBins << std::endl;
}
