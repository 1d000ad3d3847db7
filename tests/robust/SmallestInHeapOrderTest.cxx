// The ranking of the robust estimator hands out keys in exactly the order of
// the program's heap, ties included.

#include "Heap.h"
#include "SmallestInHeapOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace
{

struct Record
{
  unsigned int Index = 0;
  double       Key = 0.0;
  bool         operator<(const Record & other) const { return Key < other.Key; }
};

std::vector<unsigned int>
HeapOrder(const std::vector<float> & keys, unsigned int m)
{
  Heap<Record> heap;
  for (unsigned int r = 0; r < keys.size(); ++r)
  {
    Record record;
    record.Index = r;
    record.Key = keys[r];
    heap.Insert(record);
  }
  std::vector<unsigned int> order;
  for (unsigned int k = 0; k < m; ++k)
  {
    order.push_back(heap.ExtractMinimum().Index);
  }
  return order;
}

TEST(SmallestInHeapOrderTest, GivesTheHeapsOrderIncludingTies)
{
  // Number of distinct key values (0: all keys differ), key counts, and
  // whether keys take both signs (with -0 and +0, which are equal).
  const struct
  {
    unsigned int distinct;
    unsigned int count;
    bool         signs;
  } cases[] = { { 1, 1, false },   { 1, 2, false },  { 2, 3, false },   { 2, 5, false },     { 3, 6, false },
                { 2, 7, false },   { 3, 8, false },  { 0, 15, false },  { 2, 16, false },    { 1, 17, false },  { 2, 9, false },     { 3, 31, false },
                { 4, 64, false },  { 5, 100, false }, { 50, 1000, false }, { 0, 257, false }, { 7, 300, true },
                { 0, 4099, true }, { 40, 20000, false }, { 0, 20001, false } };
  std::mt19937  generator(7);
  HeapOrderWork work;
  for (const auto & c : cases)
  {
    for (int trial = 0; trial < (c.count > 5000 ? 3 : 20); ++trial)
    {
      std::vector<float> keys(c.count);
      for (float & key : keys)
      {
        key = c.distinct ? static_cast<float>(generator() % c.distinct) : static_cast<float>(generator() % 100000) * 0.5f;
        if (c.signs)
        {
          key -= c.distinct ? static_cast<float>(c.distinct / 2) : 25000.0f;
          if (key == 0.0f && generator() % 2)
          {
            key = -0.0f;
          }
        }
      }
      for (unsigned int m : { 0u, 1u, c.count / 3, c.count / 2 + 1, c.count - 1, c.count })
      {
        if (m > c.count)
        {
          continue;
        }
        std::vector<unsigned int> rows(m + 1, 12345u);
        SmallestInHeapOrder(keys, m, rows.data(), work);
        EXPECT_EQ(rows[m], 12345u) << "wrote past the m rows";
        rows.resize(m);
        ASSERT_EQ(rows, HeapOrder(keys, m)) << c.distinct << " distinct keys, " << c.count << " keys, m = " << m;
      }
    }
  }
}

} // namespace

namespace
{

// Keys from a few values with rows that follow the key, except where a case
// gives one member of a group of equal keys a row of its own: inside the
// chosen keys, or in the group of the m-th smallest key.
enum class Mixed
{
  None,
  Inside,
  Boundary
};

std::vector<float>
RowOfEach(const std::vector<float> & keys, unsigned int p)
{
  std::vector<float> items(keys.size() * p);
  for (std::size_t r = 0; r < keys.size(); ++r)
  {
    for (unsigned int i = 0; i < p; ++i)
    {
      items[r * p + i] = keys[r] * static_cast<float>(i + 1) + 0.25f;
    }
  }
  return items;
}

} // namespace

TEST(SmallestInHeapOrderTest, UpToEqualRowsGivesTheHeapsSequenceOfRows)
{
  const struct
  {
    const char * name;
    unsigned int count;
    unsigned int distinct; // 0: keys drawn from 100000 values
    unsigned int p;
    Mixed        mixed;
  } cases[] = {
    { "all equal", 50, 1, 1, Mixed::None },
    { "few values", 301, 5, 2, Mixed::None },
    { "many ties", 20000, 300, 1, Mixed::None },
    { "many ties, three channels", 5000, 40, 3, Mixed::None },
    { "almost distinct", 4099, 0, 2, Mixed::None },
    { "mixed group inside", 301, 5, 2, Mixed::Inside },
    { "mixed group inside, many ties", 20000, 300, 1, Mixed::Inside },
    { "mixed group at the m-th key", 301, 5, 2, Mixed::Boundary },
    { "mixed group at the m-th key, many ties", 20000, 300, 3, Mixed::Boundary },
    { "mixed, all equal", 64, 1, 1, Mixed::Boundary },
  };
  std::mt19937  generator(11);
  HeapOrderWork work;
  for (const auto & c : cases)
  {
    for (int trial = 0; trial < 3; ++trial)
    {
      std::vector<float> keys(c.count);
      for (float & key : keys)
      {
        key = c.distinct ? static_cast<float>(generator() % c.distinct) : static_cast<float>(generator() % 100000) * 0.5f;
      }
      std::vector<float> items = RowOfEach(keys, c.p);
      const unsigned int m = c.count / 2 + 1;
      const std::vector<unsigned int> heap = HeapOrder(keys, m);

      // The group that gets a differing member: the smallest key with two
      // chosen members, or the m-th smallest key.
      float mixedKey = keys[heap[m - 1]];
      if (c.mixed == Mixed::Inside)
      {
        unsigned int e = 1;
        while (e < m && keys[heap[e]] != keys[heap[e - 1]])
        {
          ++e;
        }
        ASSERT_LT(e, m) << c.name << ": the fixture has no tie among the chosen keys";
        mixedKey = keys[heap[e]];
        ASSERT_NE(mixedKey, keys[heap[m - 1]]) << c.name << ": the tie should lie inside";
      }
      if (c.mixed != Mixed::None)
      {
        for (unsigned int r = 0; r < c.count; ++r)
        {
          if (keys[r] == mixedKey)
          {
            items[static_cast<std::size_t>(r) * c.p] += 1.0f;
            break;
          }
        }
      }

      std::vector<unsigned int> rows(m + 1, 12345u);
      const unsigned int        followed = SmallestUpToEqualRows(keys, m, items.data(), c.p, rows.data(), work);
      EXPECT_EQ(rows[m], 12345u) << c.name << ": wrote past the m rows";
      for (unsigned int e = 0; e < m; ++e)
      {
        ASSERT_EQ(std::memcmp(&items[static_cast<std::size_t>(rows[e]) * c.p],
                              &items[static_cast<std::size_t>(heap[e]) * c.p], c.p * sizeof(float)),
                  0)
          << c.name << ": a different row at position " << e;
      }
      for (unsigned int e = 0; e < followed; ++e)
      {
        ASSERT_EQ(rows[e], heap[e]) << c.name << ": not the heap's order at " << e << " of " << followed;
      }
      switch (c.mixed)
      {
        case Mixed::None:
          EXPECT_EQ(followed, 0u) << c.name;
          break;
        case Mixed::Inside:
          // Up to the end of the mixed group, which ends before the m-th key.
          EXPECT_GT(followed, 0u) << c.name;
          EXPECT_LT(followed, m) << c.name;
          EXPECT_EQ(keys[heap[followed - 1]], mixedKey) << c.name;
          EXPECT_NE(keys[heap[followed]], mixedKey) << c.name;
          break;
        case Mixed::Boundary:
          EXPECT_EQ(followed, m) << c.name;
          break;
      }
    }
  }
}

TEST(SmallestInHeapOrderTest, FollowsTheHeapOnWideWordsWhenRanksRunOutOfBits)
{
  // 2^16 distinct keys and 2^16 equal ones, with differing rows, then keys
  // that are never chosen. With all of the first two kinds chosen, rank and
  // place among equal keys need 33 bits, so the heap moves 64-bit words;
  // with fewer chosen, 32 bits suffice.
  const unsigned int distinct = 1u << 16;
  std::vector<float> keys;
  for (unsigned int r = 0; r < distinct; ++r)
  {
    keys.push_back(static_cast<float>((r * 7919u) % distinct));
    keys.push_back(0.5f);
    keys.push_back(1e9f);
  }
  std::vector<float> items = RowOfEach(keys, 1);
  items[1] += 1.0f;
  HeapOrderWork work;
  for (unsigned int m : { 1000u, 2 * distinct })
  {
    const std::vector<unsigned int> heap = HeapOrder(keys, m);
    std::vector<unsigned int>       rows(m);
    SmallestInHeapOrder(keys, m, rows.data(), work);
    EXPECT_EQ(rows, heap) << "m = " << m;

    // The group of 0.5, which has a differing row, ends after key 0; the
    // distinct keys past it need no heap.
    const unsigned int followed = SmallestUpToEqualRows(keys, m, items.data(), 1, rows.data(), work);
    EXPECT_EQ(followed, std::min(m, distinct + 1)) << "m = " << m;
    for (unsigned int e = 0; e < m; ++e)
    {
      ASSERT_EQ(items[rows[e]], items[heap[e]]) << "m = " << m << ": a different row at " << e;
      if (e < followed)
      {
        ASSERT_EQ(rows[e], heap[e]) << "m = " << m << ": not the heap's order at " << e;
      }
    }
  }
}

TEST(SmallestInHeapOrderTest, WordWalksWithAndWithoutVectorComparisonsGiveTheHeapsOrder)
{
  // Words made from small integer keys: the key as rank above the place
  // among equal keys in row order. Both walks of 32-bit words, and the walk
  // of 64-bit words, must hand out the rows in the heap's order.
  using namespace SmallestInHeapOrderDetail;
  const struct
  {
    unsigned int distinct;
    unsigned int count;
  } cases[] = { { 1, 1 }, { 2, 7 }, { 3, 8 }, { 2, 9 }, { 5, 40 }, { 1, 64 }, { 30, 1001 }, { 400, 30000 } };
  std::mt19937 generator(5);
  for (const auto & c : cases)
  {
    for (int trial = 0; trial < 4; ++trial)
    {
      std::vector<float>        keys(c.count);
      std::vector<unsigned int> seen(c.distinct, 0);
      std::vector<uint32_t>     places(c.count);
      for (unsigned int r = 0; r < c.count; ++r)
      {
        const unsigned int key = generator() % c.distinct;
        keys[r] = static_cast<float>(key);
        places[r] = seen[key]++;
      }
      const unsigned int largest = *std::max_element(seen.begin(), seen.end());
      const unsigned int offsetBits = BitsFor(largest - 1);
      // Keys from the middle value up are never chosen.
      const unsigned int              cut = (c.distinct + 1) / 2;
      std::vector<uint32_t>           words(c.count, Beyond);
      std::vector<uint64_t>           wide(c.count, ~static_cast<uint64_t>(0));
      unsigned int                    chosen = 0;
      std::vector<std::vector<unsigned int>> rowOf(c.distinct);
      for (unsigned int r = 0; r < c.count; ++r)
      {
        const unsigned int key = static_cast<unsigned int>(keys[r]);
        rowOf[key].push_back(r);
        if (key < cut || c.distinct == 1)
        {
          words[r] = key << offsetBits | places[r];
          wide[r] = words[r];
          ++chosen;
        }
      }
      const std::vector<unsigned int> heap = HeapOrder(keys, chosen);
      HeapWordStorage<uint32_t>       narrowHeap;
      HeapWordStorage<uint64_t>       wideHeap;
      std::vector<uint32_t>           rows;
      std::vector<uint32_t>           outScalar(chosen), outVector(chosen);
      std::vector<uint64_t>           outWide(chosen);
      WordHeapOrder<uint32_t, false>(words.data(), c.count, chosen, offsetBits, outScalar.data(), narrowHeap, rows);
      WordHeapOrder<uint32_t, true>(words.data(), c.count, chosen, offsetBits, outVector.data(), narrowHeap, rows);
      WordHeapOrder<uint64_t>(wide.data(), c.count, chosen, offsetBits, outWide.data(), wideHeap, rows);
      for (unsigned int e = 0; e < chosen; ++e)
      {
        const uint32_t word = outVector[e];
        ASSERT_EQ(word, outScalar[e]) << c.count << " keys: the walks differ at " << e;
        ASSERT_EQ(static_cast<uint64_t>(word), outWide[e]) << c.count << " keys: 64-bit words differ at " << e;
        ASSERT_EQ(rowOf[word >> offsetBits][word & ((1u << offsetBits) - 1u)], heap[e])
          << c.count << " keys: not the heap's order at " << e;
      }
    }
  }
}
