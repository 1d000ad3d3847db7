/*
 * Compares the generator's output with fixed reference values, with std::mt19937 and with a second
 * generator of the same class. Equal seeds give equal sequences, and a generator that was never
 * seeded behaves as if seeded with 5489. The exact comparisons therefore depend on how many raw
 * outputs each call uses up, and adding or reordering a draw changes the values that follow.
 */
#include "MersenneTwisterRNG.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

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
  // Five outputs are already used, and this loop discards 9994 more (5 to 9998), so the next one
  // is the 10000th.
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

  // A length of zero gives a null pointer, not an empty array.
  EXPECT_EQ(rng.GenerateIntegerSequence(0, 4), nullptr);

  // n > k: independent draws, repeats allowed, all within range.
  uint32_t * repeated = rng.GenerateIntegerSequence(3, 2);
  for (int i = 0; i < 3; ++i)
  {
    EXPECT_LE(repeated[i], 2U);
  }
  // The caller owns the returned array and must release it with delete[].
  delete[] repeated;

  // n <= k: distinct values.
  for (int trial = 0; trial < 50; ++trial)
  {
    // Two values out of 0, 1 and 2. Independent draws would repeat in about one trial in three, so
    // fifty trials would almost surely expose them.
    uint32_t * distinct = rng.GenerateIntegerSequence(2, 2);
    EXPECT_NE(distinct[0], distinct[1]);
    delete[] distinct;
  }
  uint32_t *         all = rng.GenerateIntegerSequence(10, 10);
  // The bound is inclusive: ten distinct values come from the eleven in 0 to 10. The set drops
  // duplicates, so a size of 10 proves there were none.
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
  // The closed interval divides by 2^32 - 1, so the largest output gives exactly 1.
  EXPECT_DOUBLE_EQ(a.GenerateUniformRealClosedInterval(), 3499211612.0 / 4294967295.0);
  b.GenerateUniformInteger();
  // The first output is skipped, so this uses the second. Adding 0.5 and dividing by 2^32 keeps
  // the result between 0.5 / 2^32 and 1 - 0.5 / 2^32, so neither end is reached.
  EXPECT_DOUBLE_EQ(b.GenerateUniformRealOpenInterval(), (581869302.0 + 0.5) / 4294967296.0);
}

TEST(MersenneTwisterRNG, DistinctSequenceIsTheRejectionDrawsInTurn)
{
  // Against distinct values drawn one by one with GenerateUniformIntegerUpToK,
  // skipping repeats: the same values, and the generator left in the same
  // state. Seeds 0 stand for an unseeded generator.
  const struct
  {
    uint32_t seed, n, k;
  } cases[] = { { 0, 5, 9 },      { 1, 1, 1 },       { 7, 63, 63 },      { 7, 64, 64 },        { 87584359, 50001, 99999 },
                { 3, 1000, 1024 }, { 3, 4095, 4095 }, { 11, 2, 3000000 }, { 5, 20000, 3000000 } };
  for (const auto & c : cases)
  {
    MersenneTwisterRNG sequence;
    MersenneTwisterRNG plain;
    if (c.seed != 0)
    {
      sequence.Initialize(c.seed);
      plain.Initialize(c.seed);
    }
    std::set<uint32_t>    taken;
    std::vector<uint32_t> expected;
    // Ends only if n is at most k + 1, the number of values there are; each case keeps to that.
    while (expected.size() < c.n)
    {
      const uint32_t value = plain.GenerateUniformIntegerUpToK(c.k);
      if (taken.insert(value).second)
      {
        expected.push_back(value);
      }
    }
    uint32_t * drawn = sequence.GenerateIntegerSequence(c.n, c.k);
    EXPECT_EQ(std::vector<uint32_t>(drawn, drawn + c.n), expected) << "n = " << c.n << ", k = " << c.k;
    delete[] drawn;
    // Equal next outputs show that both generators used up the same number of draws, rejected
    // repeats included.
    EXPECT_EQ(sequence.GenerateUniformInteger(), plain.GenerateUniformInteger()) << "n = " << c.n << ", k = " << c.k;
  }
}
