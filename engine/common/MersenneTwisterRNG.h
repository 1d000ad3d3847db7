#ifndef MersenneTwisterRNG_h
#define MersenneTwisterRNG_h

#include <cstdint>

// The 32-bit Mersenne Twister MT19937, bit for bit as the reference generator.
// An unseeded instance seeds itself with 5489 on its first draw.
class MersenneTwisterRNG
{
public:
  MersenneTwisterRNG();

  // The program's shared generator, created unseeded on first use.
  static MersenneTwisterRNG * GetGlobalInstance();

  void Initialize(uint32_t seed);

  uint32_t GenerateUniformInteger();

  // An integer in [0, k], both ends included, by masked rejection.
  uint32_t GenerateUniformIntegerUpToK(uint32_t k);

  // n integers in [0, k] in a new array (release with delete[]); null for
  // n = 0. Distinct values when n <= k, independent draws otherwise.
  uint32_t * GenerateIntegerSequence(uint32_t n, uint32_t k);

  // A value in [0, 1].
  double GenerateUniformRealClosedInterval();

  // A value in (0, 1).
  double GenerateUniformRealOpenInterval();

private:
  void Regenerate();

  static constexpr unsigned int StateSize = 624;

  uint32_t     m_State[StateSize];
  unsigned int m_Position;
};

#endif
