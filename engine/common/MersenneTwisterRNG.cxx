#include "MersenneTwisterRNG.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{
constexpr unsigned int M = 397;
constexpr uint32_t     MatrixA = 0x9908b0dfU;
constexpr uint32_t     UpperMask = 0x80000000U;
constexpr uint32_t     LowerMask = 0x7fffffffU;
} // namespace

MersenneTwisterRNG::MersenneTwisterRNG()
  : m_Position(StateSize + 1)
{
  for (unsigned int i = 0; i < StateSize; ++i)
  {
    m_State[i] = 0;
  }
}

MersenneTwisterRNG *
MersenneTwisterRNG::GetGlobalInstance()
{
  static MersenneTwisterRNG * instance = new MersenneTwisterRNG;
  return instance;
}

void
MersenneTwisterRNG::Initialize(uint32_t seed)
{
  m_State[0] = seed;
  for (unsigned int i = 1; i < StateSize; ++i)
  {
    m_State[i] = 1812433253U * (m_State[i - 1] ^ (m_State[i - 1] >> 30)) + i;
  }
  m_Position = StateSize;
}

void
MersenneTwisterRNG::Regenerate()
{
  if (m_Position == StateSize + 1)
  {
    this->Initialize(5489U);
  }
  unsigned int kk = 0;
  uint32_t     y;
  for (; kk < StateSize - M; ++kk)
  {
    y = (m_State[kk] & UpperMask) | (m_State[kk + 1] & LowerMask);
    m_State[kk] = m_State[kk + M] ^ (y >> 1) ^ ((y & 1U) ? MatrixA : 0U);
  }
  for (; kk < StateSize - 1; ++kk)
  {
    y = (m_State[kk] & UpperMask) | (m_State[kk + 1] & LowerMask);
    m_State[kk] = m_State[kk + M - StateSize] ^ (y >> 1) ^ ((y & 1U) ? MatrixA : 0U);
  }
  y = (m_State[StateSize - 1] & UpperMask) | (m_State[0] & LowerMask);
  m_State[StateSize - 1] = m_State[M - 1] ^ (y >> 1) ^ ((y & 1U) ? MatrixA : 0U);
  m_Position = 0;
}

uint32_t
MersenneTwisterRNG::GenerateUniformInteger()
{
  if (m_Position >= StateSize)
  {
    this->Regenerate();
  }
  uint32_t y = m_State[m_Position++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

namespace
{

// The smallest all-ones mask that covers k: draws are masked with it before
// values above k are rejected.
inline uint32_t
MaskCovering(uint32_t k)
{
  uint32_t mask = k;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  return mask;
}

} // namespace

uint32_t
MersenneTwisterRNG::GenerateUniformIntegerUpToK(uint32_t k)
{
  const uint32_t mask = MaskCovering(k);
  uint32_t value;
  do
  {
    value = this->GenerateUniformInteger() & mask;
  } while (value > k);
  return value;
}

uint32_t *
MersenneTwisterRNG::GenerateIntegerSequence(uint32_t n, uint32_t k)
{
  if (n == 0)
  {
    return nullptr;
  }
  uint32_t * result = new uint32_t[n];
  if (static_cast<uint64_t>(n) >= static_cast<uint64_t>(k) + 1)
  {
    for (uint32_t i = 0; i < n; ++i)
    {
      result[i] = this->GenerateUniformIntegerUpToK(k);
    }
    return result;
  }
  // Draws masked as GenerateUniformIntegerUpToK masks them, in turn: a draw
  // above k or already taken is skipped, as the rejection loops skip it,
  // without a branch: every draw is written and the count moves on only
  // for those taken.
  const uint32_t mask = MaskCovering(k);
  // The draws are GenerateUniformInteger's, with the position held locally.
  std::vector<uint64_t> used((static_cast<std::size_t>(mask) >> 6) + 1, 0); // one bit per value up to the mask
  uint32_t              i = 0;
  unsigned int          position = m_Position;
  while (i < n)
  {
    if (position >= StateSize)
    {
      m_Position = position;
      this->Regenerate();
      position = m_Position;
    }
    uint32_t y = m_State[position++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    const uint32_t value = y & mask;
    uint64_t &     word = used[value >> 6];
    const uint64_t take = static_cast<uint64_t>(value <= k) & ~(word >> (value & 63u)) & 1u;
    result[i] = value;
    word |= take << (value & 63u);
    i += static_cast<uint32_t>(take);
  }
  m_Position = position;
  return result;
}

double
MersenneTwisterRNG::GenerateUniformRealClosedInterval()
{
  return static_cast<double>(this->GenerateUniformInteger()) * (1.0 / 4294967295.0);
}

double
MersenneTwisterRNG::GenerateUniformRealOpenInterval()
{
  return (static_cast<double>(this->GenerateUniformInteger()) + 0.5) * (1.0 / 4294967296.0);
}
