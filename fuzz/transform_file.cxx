// Fuzz target for the transform file reader. Every input is stored as a file
// and read with ReadAffineTransform. The transform read must write and read
// back to the same parameters, centres and order, up to the 50 decimals that
// the writer keeps.

#include "FuzzInputFile.h"
#include "PairRegistrationMethod.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace
{

// Equal, both NaN, or within what fixed-point text with 50 decimals keeps.
bool
SameValue(double a, double b)
{
  if (std::isnan(a) || std::isnan(b))
  {
    return std::isnan(a) && std::isnan(b);
  }
  if (a == b)
  {
    return true;
  }
  return std::fabs(a - b) <= 1e-49 + 1e-15 * std::fabs(a);
}

void
Require(bool condition, const char * what, unsigned int index, double a, double b)
{
  if (!condition)
  {
    std::fprintf(stderr, "%s %u changed on a write and read: %.17g became %.17g\n", what, index, a, b);
    std::abort();
  }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
  quenra_fuzz::ScratchDirectory & scratch = quenra_fuzz::ScratchDirectory::Instance();
  const std::string               input = scratch.File("input.affine");
  const std::string               copy = scratch.File("copy.affine");
  scratch.Write(input, data, size);

  ChainedAffineTransform3D::Pointer transform;
  try
  {
    transform = ReadAffineTransform(input.c_str());
  }
  catch (const std::exception &)
  {
    return 0;
  }
  if (transform.IsNull())
  {
    std::fprintf(stderr, "the reader returned no transform\n");
    std::abort();
  }

  WriteAffineTransform(copy.c_str(), transform);
  ChainedAffineTransform3D::Pointer again = ReadAffineTransform(copy.c_str());

  const ChainedAffineTransform3D::ParametersType & p = transform->GetParameters();
  const ChainedAffineTransform3D::ParametersType & q = again->GetParameters();
  Require(p.Size() == 12 && q.Size() == 12, "parameter count", 0, p.Size(), q.Size());
  for (unsigned int i = 0; i < 12; ++i)
  {
    Require(SameValue(p[i], q[i]), "parameter", i, p[i], q[i]);
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    Require(SameValue(transform->GetSourceCenter()[i], again->GetSourceCenter()[i]), "source centre", i,
            transform->GetSourceCenter()[i], again->GetSourceCenter()[i]);
    Require(SameValue(transform->GetTargetCenter()[i], again->GetTargetCenter()[i]), "target centre", i,
            transform->GetTargetCenter()[i], again->GetTargetCenter()[i]);
  }
  Require(transform->GetForwardCompositionOrder() == again->GetForwardCompositionOrder(), "order flag", 0,
          transform->GetForwardCompositionOrder(), again->GetForwardCompositionOrder());
  return 0;
}
