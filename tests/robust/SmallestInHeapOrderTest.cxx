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
  // Number of distinct key values (0: all keys differ) and key counts.
  const struct
  {
    unsigned int distinct;
    unsigned int count;
  } cases[] = { { 1, 1 }, { 1, 2 }, { 1, 17 }, { 2, 9 }, { 3, 31 }, { 4, 64 }, { 5, 100 }, { 50, 1000 }, { 0, 257 } };
  std::mt19937                 generator(7);
  HeapOrderWork                work;
  for (const auto & c : cases)
  {
    for (int trial = 0; trial < 20; ++trial)
    {
      std::vector<float> keys(c.count);
      for (float & key : keys)
      {
        key = c.distinct ? static_cast<float>(generator() % c.distinct) : static_cast<float>(generator() % 100000) * 0.5f;
      }
      for (unsigned int m : { 0u, 1u, c.count / 2 + 1, c.count - 1, c.count })
      {
        if (m > c.count)
        {
          continue;
        }
        std::vector<unsigned int> rows(m + 1, 12345u);
        SmallestInHeapOrder(keys, m, rows.data(), work);
        rows.resize(m);
        ASSERT_EQ(rows, HeapOrder(keys, m)) << c.distinct << " distinct keys, " << c.count << " keys, m = " << m;
      }
    }
  }
}

} // namespace
