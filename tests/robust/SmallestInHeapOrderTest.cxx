// The ranking of the robust estimator hands out keys in exactly the order of
// the program's heap, ties included.

#include "Heap.h"
#include "SmallestInHeapOrder.h"

#include <gtest/gtest.h>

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
  } cases[] = { { 1, 1, false },   { 1, 2, false },  { 1, 17, false },  { 2, 9, false },     { 3, 31, false },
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
