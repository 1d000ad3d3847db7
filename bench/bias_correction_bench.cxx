// Times LLSBiasCorrector::CorrectImages on a synthetic 180 x 220 x 180
// channel (about 7.1 million voxels) with an ellipsoidal mask and three soft
// class probabilities, at polynomial degree 4, at full and at working
// resolution. Settings follow the classifier: estimation spacing 4 mm,
// working spacing 2 mm, 1 mm voxels. Each configuration keeps one corrector
// for all its calls and sets mask and degree again before each, as the
// classifier does in every EM iteration. With --plain the normal equations
// are built by the plain vector code even where AVX is there.

#include "LLSBiasCorrector.h"

#include "itkImage.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>

namespace
{

using FloatImage = itk::Image<float, 3>;
using ByteImage = itk::Image<unsigned char, 3>;
using Corrector = LLSBiasCorrector<FloatImage, FloatImage>;

constexpr unsigned int NX = 180;
constexpr unsigned int NY = 220;
constexpr unsigned int NZ = 180;

template <class TImage>
typename TImage::Pointer
NewImage()
{
  auto                        image = TImage::New();
  typename TImage::SizeType   size = { { NX, NY, NZ } };
  typename TImage::RegionType region(size);
  image->SetRegions(region);
  image->Allocate();
  return image;
}

double
Seconds(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int
main(int argc, char * argv[])
{
  // --plain: the plain vector code even where AVX is there.
  const bool plain = argc > 1 && std::string(argv[1]) == "--plain";
  lls_bias_detail::PlainKernelsOnly() = plain;
  auto                       mask = NewImage<ByteImage>();
  DynArray<FloatImage::Pointer> probabilities;
  for (int j = 0; j < 3; ++j)
  {
    probabilities.Append(NewImage<FloatImage>());
  }
  DynArray<FloatImage::Pointer> inputs;
  inputs.Append(NewImage<FloatImage>());

  unsigned char * m = mask->GetBufferPointer();
  float *         in = inputs[0]->GetBufferPointer();
  float *         p[3] = { probabilities[0]->GetBufferPointer(), probabilities[1]->GetBufferPointer(),
                   probabilities[2]->GetBufferPointer() };
  const double    means[3] = { 400.0, 900.0, 1500.0 };
  std::size_t     k = 0;
  std::size_t     inside = 0;
  for (unsigned int z = 0; z < NZ; ++z)
  {
    for (unsigned int y = 0; y < NY; ++y)
    {
      for (unsigned int x = 0; x < NX; ++x, ++k)
      {
        const double dx = (x - 90.0) / 80.0, dy = (y - 110.0) / 100.0, dz = (z - 90.0) / 80.0;
        const bool   brain = dx * dx + dy * dy + dz * dz < 1.0;
        m[k] = brain ? 1 : 0;
        inside += brain;
        // Soft class memberships from a smooth pattern.
        const double s = 0.5 + 0.5 * std::sin(0.21 * x + 0.13 * y) * std::cos(0.17 * z);
        const double w[3] = { brain ? (1.0 - s) * (1.0 - s) : 0.0, brain ? 2.0 * s * (1.0 - s) : 0.0,
                              brain ? s * s : 0.0 };
        double       truth = 0.0;
        for (int j = 0; j < 3; ++j)
        {
          p[j][k] = static_cast<float>(w[j]);
          truth += w[j] * means[j];
        }
        const double bias = 20.0 * dx - 15.0 * dy * dy + 10.0 * dx * dz;
        in[k] = static_cast<float>((1.0 + truth) * std::exp(bias / 100.0) - 1.0);
      }
    }
  }

  std::cout << "Volume " << NX << " x " << NY << " x " << NZ << " = " << k << " voxels, " << inside
            << " in mask, ITK threads " << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()
            << (plain ? ", plain vector code" : "") << std::endl;

  for (unsigned int channels : { 1U, 2U })
  {
    while (inputs.GetSize() < channels)
    {
      auto copy = NewImage<FloatImage>();
      std::copy(in, in + k, copy->GetBufferPointer());
      inputs.Append(copy);
    }
    for (bool fullRes : { true, false })
    {
      // One corrector for all calls, as the classifier keeps one through its
      // iterations: the first call also orthogonalises the basis, the later
      // ones find it ready.
      DynArray<FloatImage::Pointer> outputs;
      for (unsigned int a = 0; a < channels; ++a)
      {
        outputs.Append(FloatImage::New());
      }
      auto start = std::chrono::steady_clock::now();
      auto corrector = Corrector::New();
      corrector->SetClampBias(false);
      corrector->SetMaximumBiasMagnitude(5.0);
      corrector->SetMaxDegree(4);
      corrector->SetSampleSpacing(4.0);
      corrector->SetWorkingSpacing(2.0);
      corrector->SetMask(mask);
      corrector->SetProbabilities(probabilities);
      const double setup = Seconds(start);
      double       first = 0.0;
      double       best = 1e300;
      for (int rep = 0; rep < 4; ++rep)
      {
        start = std::chrono::steady_clock::now();
        corrector->SetMask(nullptr);
        corrector->SetMaxDegree(4);
        corrector->SetMask(mask);
        corrector->SetProbabilities(probabilities);
        corrector->CorrectImages(inputs, outputs, fullRes);
        const double t = Seconds(start);
        if (rep == 0)
        {
          first = t;
        }
        else
        {
          best = std::min(best, t);
        }
      }
      std::cout << "degree 4, " << channels << " channel(s), " << (fullRes ? "full resolution   " : "working resolution")
                << ": first call " << first << " s, later calls " << best << " s (best of 3), " << best / channels
                << " s per channel; set-up " << setup << " s" << std::endl;
    }
  }
  return 0;
}
