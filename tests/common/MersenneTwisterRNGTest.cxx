#include "MersenneTwisterRNG.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

// Reference MT19937 outputs for seed 5489: the first five, and the 10000th
// (the value the C++ standard requires of std::mt19937).
TEST(MersenneTwisterRNG, MatchesReferenceSequence)
{
  const uint32_t first[] = { 3499211612U, 581869302U, 3890346734U, 3586334585U, 545404204U };

  MersenneTwisterRNG seeded;
  seeded.Initialize(5489U);
  MersenneTwisterRNG unseeded;
  for (uint32_t expected : first)
  {
    EXPECT_EQ(seeded.GenerateUniformInteger(), expected);
    EXPECT_EQ(unseeded.GenerateUniformInteger(), expected);
  }
  for (int i = 5; i < 9999; ++i)
  {
    seeded.GenerateUniformInteger();
  }
  EXPECT_EQ(seeded.GenerateUniformInteger(), 4123659995U);

  // Another seed against the standard library's engine.
  MersenneTwisterRNG ours;
  ours.Initialize(87584359U);
  std::mt19937 theirs(87584359U);
  for (int i = 0; i < 2000; ++i)
  {
    ASSERT_EQ(ours.GenerateUniformInteger(), theirs());
  }
}

TEST(MersenneTwisterRNG, BoundedDrawsAndSequences)
{
  MersenneTwisterRNG rng;
  for (int i = 0; i < 100; ++i)
  {
    EXPECT_EQ(rng.GenerateUniformIntegerUpToK(0), 0U);
    EXPECT_LE(rng.GenerateUniformIntegerUpToK(5), 5U);
  }

  EXPECT_EQ(rng.GenerateIntegerSequence(0, 4), nullptr);

  // n > k: independent draws, repeats allowed, all within range.
  uint32_t * repeated = rng.GenerateIntegerSequence(3, 2);
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_LE(repeated[i], 2U);
  }
  delete[] repeated;

  // n <= k: distinct values.
  for (int trial = 0; trial < 50; ++trial)
  {
    uint32_t * distinct = rng.GenerateIntegerSequence(2, 2);
    EXPECT_NE(distinct[0], distinct[1]);
    delete[] distinct;
  }
  uint32_t *         all = rng.GenerateIntegerSequence(10, 10);
  std::set<uint32_t> values(all, all + 10);
  EXPECT_EQ(values.size(), 10U);
  delete[] all;
}

TEST(MersenneTwisterRNG, RealIntervals)
{
  MersenneTwisterRNG rng;
  for (int i = 0; i < 10000; ++i)
  {
    const double closed = rng.GenerateUniformRealClosedInterval();
    const double open = rng.GenerateUniformRealOpenInterval();
    EXPECT_GE(closed, 0.0);
    EXPECT_LE(closed, 1.0);
    EXPECT_GT(open, 0.0);
    EXPECT_LT(open, 1.0);
  }
  MersenneTwisterRNG a;
  MersenneTwisterRNG b;
  EXPECT_DOUBLE_EQ(a.GenerateUniformRealClosedInterval(), 3499211612.0 / 4294967295.0);
  b.GenerateUniformInteger();
  EXPECT_DOUBLE_EQ(b.GenerateUniformRealOpenInterval(), (581869302.0 + 0.5) / 4294967296.0);
}
