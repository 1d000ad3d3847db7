/*
 * Scores how well two images match under a transform, as a negated sum over their joint histogram,
 * and estimates derivatives of that score by finite differences. Setting an image turns it into
 * bin numbers at once; an evaluation then writes the parameters into the transform, has the
 * sampler fill the histogram and sums its terms. Under linear transforms recent scores are kept by
 * sampling map, so a setter that changes what an evaluation gives must clear them. The const
 * evaluation methods write to shared buffers and to the transform, so one object can serve one
 * evaluation at a time.
 */
#include "NegativeHCImageMatchMetric.h"
#include "muITKExceptionMacro.h"

#include "MersenneTwisterRNG.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

namespace
{

using Matrix3 = JointHistogramSampler::Matrix3;
using Vector3 = JointHistogramSampler::Vector3;
using LinearTransformType = JointHistogramSampler::LinearTransformType;

} // namespace

// The sampler gets the same 255 as m_NumberOfBins. The two must stay equal, because histogram rows
// are addressed here with m_NumberOfBins as their length.
NegativeHCImageMatchMetric::NegativeHCImageMatchMetric()
  : m_NumberOfBins(255)
  , m_SampleSpacing(4.0)
  , m_Alpha(1.1)
  , m_DerivativeStepLengths(1)
  , m_Sampler(255)
{
  m_SampleSteps[0] = 1;
  m_SampleSteps[1] = 1;
  m_SampleSteps[2] = 1;
  m_DerivativeStepLengths.Fill(0.01);
  m_FixedMarginal.assign(m_NumberOfBins, 0.0);
  m_MovingColumns.reserve(m_NumberOfBins);
}

void
NegativeHCImageMatchMetric::SetDerivativeStepLengths(const StepLengthsType & steps)
{
  if (steps.Size() == m_DerivativeStepLengths.Size() && steps == m_DerivativeStepLengths)
  {
    return;
  }
  // Remembered values stay: the steps decide where GetValue is asked, not what it answers there.
  m_DerivativeStepLengths = steps;
  this->Modified();
}

void
NegativeHCImageMatchMetric::SetAlpha(double alpha)
{
  // ComputeHCValue divides by alpha * (alpha - 1), which is 0 at both orders. The throw comes
  // before the assignment, so a refused order leaves the old one in force.
  if (!std::isfinite(alpha) || alpha == 0.0 || alpha == 1.0)
  {
    muITKExceptionMacro(<< "Invalid order alpha: " << alpha);
  }
  if (alpha != m_Alpha)
  {
    m_Alpha = alpha;
    this->ForgetValues();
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
    // With a sample spacing of 4, voxels of 1.5 give 2.67 and a step of 2; voxels of 5 give 0.8,
    // cut to 0 and then raised to 1. The negated test below also turns NaN into 1.
    double s = std::trunc(m_SampleSpacing / spacing[d]);
    // A step of at least 1, and no larger than keeps the arithmetic in range.
    if (!(s >= 1.0))
    {
      s = 1.0;
    }
    // 2 to the power 30 fits an int, so the cast is defined even for a huge or infinite quotient.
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
    m_Sampler.SetFixedBinImage(nullptr);
    this->ForgetValues();
    return;
  }
  this->ComputeSampleSteps(image, m_SampleSteps);
  // Quantised again even for the same pointer, so a repeated call picks up pixels changed in
  // place.
  m_Sampler.SetFixedBinImage(this->QuantizeImage(image, m_NumberOfBins));
  this->ForgetValues();
}

void
NegativeHCImageMatchMetric::SetMovingImage(const ImageType * image)
{
  if (this->m_MovingImage != image)
  {
    this->m_MovingImage = image;
    this->Modified();
  }
  // No steps are stored here: sampling walks the fixed image's grid, and the moving image's own
  // steps matter only inside QuantizeImage.
  m_Sampler.SetMovingBinImage(image ? this->QuantizeImage(image, m_NumberOfBins) : BinImageType::Pointer());
  this->ForgetValues();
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

  try
  {
    // Whatever can fail to allocate comes first and the swaps cannot throw, so a failure leaves
    // the marginal, the sampler and the bin count as they were.
    std::vector<double>       fixedMarginal(n, 0.0);
    std::vector<unsigned int> columns;
    columns.reserve(n);
    // The sampler drops its bin images; they are quantised again below.
    m_Sampler.SetNumberOfBins(n);
    m_FixedMarginal.swap(fixedMarginal);
    m_MovingColumns.swap(columns);
  }
  catch (const std::exception &)
  {
    muITKExceptionMacro(<< "Cannot allocate a joint histogram of " << n << " x " << n << " bins");
  }
  m_NumberOfBins = n;

  if (this->m_FixedImage)
  {
    m_Sampler.SetFixedBinImage(this->QuantizeImage(this->m_FixedImage, m_NumberOfBins));
  }
  if (this->m_MovingImage)
  {
    m_Sampler.SetMovingBinImage(this->QuantizeImage(this->m_MovingImage, m_NumberOfBins));
  }
  this->ForgetValues();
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
  // Remembered values are keyed by the sampling map, which does not contain the steps, so they
  // must go. The bin images stay, with the intensity range of the grid they were quantised on.
  this->ForgetValues();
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
  // The range comes from the grid voxels alone, while the last loop bins the whole buffer. With no
  // finite voxel on the grid both limits stay 0, and the image is treated as constant.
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
  // For a range of 0 to 1000, low is 5 and width is 990. With 200 bins a voxel of 500 then gives r
  // = 0.5 and bin 99 (99.5 cut), and voxels from 995 up land in bin 199.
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
  // Voxels off the grid may lie outside the range, hence the clamping; r at most 1 keeps the
  // result within bins - 1, as the sampler asks.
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
  // The bin images are tested, since those are what the sampler reads. A null image given to a
  // setter drops its bin image and so fails here.
  if (!m_Sampler.GetFixedBinImage() || !m_Sampler.GetMovingBinImage())
  {
    muITKExceptionMacro(<< "Fixed or moving image is not set");
  }
}

void
NegativeHCImageMatchMetric::ForgetValues() const
{
  // The ring position returns to 0 together with the entries, so that refilling starts in step
  // with it.
  m_ValueMemo.clear();
  m_ValueMemoNext = 0;
}


void
NegativeHCImageMatchMetric::SetJitterSamples(bool jitter)
{
  if (jitter != m_Sampler.GetJitterSamples())
  {
    m_Sampler.SetJitterSamples(jitter);
    this->ForgetValues();
    this->Modified();
  }
}

void
NegativeHCImageMatchMetric::ComputeJointHistogram() const
{
  this->CheckReady();
  m_Sampler.Fill(this->m_Transform, m_SampleSteps);
}

// Sums h^alpha / (pF * pM)^(alpha - 1) over the filled entries and divides by alpha * (alpha - 1).
// At order 1.1, independent bins give a sum of 1 and a value near 9.09; two diagonal entries of
// 0.5 give about 1.072 and 9.74. An empty histogram gives 0. Both paths add row sums and terms in
// the same order, so the number of workers does not show in the rounding.
double
NegativeHCImageMatchMetric::ComputeHCValue() const
{
  this->ComputeJointHistogram();
  const unsigned int    B = m_NumberOfBins;
  const unsigned int    workers = m_Sampler.TailWorkers();
  const double *        histogram = m_Sampler.GetJointHistogram();
  const unsigned char * rowUsed = m_Sampler.GetRowUsed();
  double *              pF = m_FixedMarginal.data();
  const double *        pM = m_Sampler.GetMovingMarginal();

  // Marginals, each summed in ascending bin order. The moving one comes with
  // the histogram; the fixed one is summed here, or row by row with the
  // terms when those are spread over the workers.
  const bool serialTerms = workers <= 1 || B > 4096;
  // The parallel path needs room for B x B doubles, which at the limit of 4096 bins is 128 MiB.
  if (serialTerms)
  {
    for (unsigned int i = 0; i < B; ++i)
    {
      pF[i] = 0.0;
      if (!rowUsed[i])
      {
        continue;
      }
      const double * row = histogram + static_cast<size_t>(i) * B;
      double         rowSum = 0.0;
      for (unsigned int j = 0; j < B; ++j)
      {
        rowSum += row[j];
      }
      pF[i] = rowSum;
    }
  }
  // Listing the filled columns once spares each row the empty ones. The ascending order fixes the
  // order in which a row's terms are summed.
  m_MovingColumns.clear();
  for (unsigned int j = 0; j < B; ++j)
  {
    if (pM[j] > 0.0)
    {
      m_MovingColumns.push_back(j);
    }
  }

  // The terms of the entries (entries of unused rows and columns are 0 and
  // contribute nothing), summed in row-major order. With several workers
  // (and a histogram of moderate size) the terms are computed row by row
  // into an array first, then summed in the same order.
  const double         alpha = m_Alpha;
  const unsigned int * columns = m_MovingColumns.data();
  const size_t         columnCount = m_MovingColumns.size();
  // The callback receives each term: the serial path adds it to S, the parallel one stores it in
  // the row's slots.
  auto                 rowTerms = [=](unsigned int i, auto && use) {
    const double * row = histogram + static_cast<size_t>(i) * B;
    for (size_t k = 0; k < columnCount; ++k)
    {
      const unsigned int j = columns[k];
      const double       h = row[j];
      if (h > 0.0)
      {
        const double product = pF[i] * pM[j];
        // Both marginals are positive where h is, but their product can still underflow to 0, and
        // dividing by a power of it would give infinity for orders above 1.
        if (product > 0.0)
        {
          use(std::pow(h, alpha) / std::pow(product, alpha - 1.0));
        }
      }
    }
  };
  double S = 0.0;
  if (serialTerms)
  {
    for (unsigned int i = 0; i < B; ++i)
    {
      if (rowUsed[i] && pF[i] > 0.0)
      {
        rowTerms(i, [&S](double term) { S += term; });
      }
    }
    return S / (alpha * (alpha - 1.0));
  }
  // Row i owns the B slots from i * B on, enough for one term per column, so workers write without
  // locks. The arrays stay allocated for the next evaluation.
  m_Terms.resize(static_cast<size_t>(B) * B);
  m_TermCounts.resize(B);
  double *       terms = m_Terms.data();
  unsigned int * termCounts = m_TermCounts.data();
  // Rows are dealt out in turn (row i to worker i % workers): the rows
  // with many entries lie together, and contiguous blocks of rows would
  // leave some workers far more terms than others.
  const auto rowTermsInto = [=](unsigned int i) {
    double rowSum = 0.0;
    if (rowUsed[i])
    {
      const double * row = histogram + static_cast<size_t>(i) * B;
      for (unsigned int j = 0; j < B; ++j)
      {
        rowSum += row[j];
      }
    }
    // rowTerms reads pF[i], so the sum must be stored before the row's terms are made; the sums of
    // other rows are not needed.
    pF[i] = rowSum;
    unsigned int count = 0;
    if (rowUsed[i] && pF[i] > 0.0)
    {
      double * out = terms + static_cast<size_t>(i) * B;
      rowTerms(i, [out, &count](double term) { out[count++] = term; });
    }
    termCounts[i] = count;
  };
  // One index per worker, each striding over its own rows: with 8 workers and 200 bins, worker 3
  // takes rows 3, 11 and so on up to 195.
  m_Sampler.ForEachIndex(workers, workers, [=](unsigned int worker) {
    for (unsigned int i = worker; i < B; i += workers)
    {
      rowTermsInto(i);
    }
  });
  // ForEachIndex returns once its indices are finished, so the calling thread can now read the
  // rows in order.
  for (unsigned int i = 0; i < B; ++i)
  {
    const double * out = terms + static_cast<size_t>(i) * B;
    for (unsigned int k = 0; k < termCounts[i]; ++k)
    {
      S += out[k];
    }
  }
  return S / (alpha * (alpha - 1.0));
}

NegativeHCImageMatchMetric::MeasureType
NegativeHCImageMatchMetric::GetValue(const ParametersType & parameters) const
{
  this->CheckReady();
  // The transform keeps these parameters after the call, also when the value is a remembered one.
  // It therefore shows the last point asked for, not the best one.
  this->m_Transform->SetParameters(parameters);
  const auto * linear = dynamic_cast<const LinearTransformType *>(this->m_Transform.GetPointer());
  // Without a matrix and an offset there is no key to remember the value by.
  if (linear == nullptr)
  {
    return -this->ComputeHCValue();
  }
  // Optimisers come back to points they evaluated a few calls before; the
  // same sampling map gives the same histogram, so the same value.
  RememberedValue key;
  Matrix3         M;
  Vector3         t;
  JointHistogramSampler::SamplingMap(*linear, m_Sampler.GetFixedBinImage(), m_Sampler.GetMovingBinImage(), M, t);
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      key.map[3 * r + c] = M[r][c];
    }
    key.map[9 + r] = t[r];
  }
  for (const RememberedValue & entry : m_ValueMemo)
  {
    // Bits are compared, not numbers: 0.0 and -0.0 count as different, which costs just a
    // recomputation.
    if (std::memcmp(entry.map, key.map, sizeof(key.map)) == 0)
    {
      return entry.value;
    }
  }
  key.value = -this->ComputeHCValue();
  if (m_ValueMemo.size() < ValueMemoSize)
  {
    m_ValueMemo.push_back(key);
  }
  else
  {
    m_ValueMemo[m_ValueMemoNext] = key;
  }
  // The position also advances while the list is filling. After 16 values it is back at 0, the
  // oldest entry, which the 17th value replaces.
  m_ValueMemoNext = (m_ValueMemoNext + 1) % ValueMemoSize;
  return key.value;
}

// Each parameter is stepped alone by -h and +h, which takes 2N evaluations when no step is 0. The
// transform ends at the last point stepped to, not at the given parameters.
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
    // Restored by copying rather than by subtracting h, so no rounding is carried into the next
    // parameter's pair.
    p[i] = parameters[i];
    derivative[i] = (plus - minus) / (2.0 * h);
  }
}

// Both evaluations move the whole parameter vector, and each entry divides the same difference by
// its own signed step. With steps 0.1 and 0.2, signs + and -, and a difference of 0.04, the
// entries are 0.2 and -0.1.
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
    // One draw per parameter, steps of 0 included, so a call advances the shared generator by N
    // draws.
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
    // A step of 0 leaves its parameter unmoved; its entry is set to 0 instead of dividing by 0.
    derivative[i] = (delta[i] != 0.0) ? d / (2.0 * delta[i]) : 0.0;
  }
}

void
NegativeHCImageMatchMetric::GetValueAndDerivative(const ParametersType & parameters, MeasureType & value,
                                                  DerivativeType & derivative) const
{
  // The value belongs to the given parameters, while the derivative is the randomised estimate,
  // not the one of GetDerivative, so repeated calls can return different derivatives.
  value = this->GetValue(parameters);
  this->GetStochasticDerivative(parameters, derivative);
}

void
NegativeHCImageMatchMetric::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfBins: " << m_NumberOfBins << std::endl;
}
