#ifndef SmallestInHeapOrder_h
#define SmallestInHeapOrder_h

#include <vector>

// One entry of the ranking below: a key and the position it came from.
struct HeapOrderRecord
{
  float        Key;
  unsigned int Index;
};

// Writes into rows the positions of the m smallest keys, in exactly the
// order in which a Heap (engine/common) of records ordered by key, filled with
// keys[0], keys[1], ... in turn, hands them out by ExtractMinimum: equal keys
// included, whose order the heap's arrangement decides. Keys must not be NaN.
// heap is work space, reused between calls.
//
// The inserts are the heap's own. An extraction moves the hole down the path
// of smaller children (the left one on a tie) to a leaf, then lifts the last
// element up over the path elements that it precedes. Keys do not decrease
// along the path, so the element comes to rest at the node where the usual
// sift-down stops, with one comparison per level instead of two.
inline void
SmallestInHeapOrder(const std::vector<float> & keys, unsigned int m, unsigned int * rows,
                    std::vector<HeapOrderRecord> & heap)
{
  const unsigned int n = static_cast<unsigned int>(keys.size());
  if (m > n)
  {
    m = n;
  }
  heap.resize(n + 1); // one-based positions
  HeapOrderRecord * a = heap.data();
  for (unsigned int r = 0; r < n; ++r)
  {
    const HeapOrderRecord item = { keys[r], r };
    unsigned int          k = r + 1;
    while (k > 1 && item.Key < a[k / 2].Key)
    {
      a[k] = a[k / 2];
      k /= 2;
    }
    a[k] = item;
  }
  unsigned int size = n;
  for (unsigned int e = 0; e < m; ++e)
  {
    rows[e] = a[1].Index;
    const HeapOrderRecord last = a[size];
    --size;
    unsigned int k = 1;
    while (2 * k + 1 <= size)
    {
      const unsigned int c = a[2 * k + 1].Key < a[2 * k].Key ? 2 * k + 1 : 2 * k;
      a[k] = a[c];
      k = c;
    }
    if (2 * k == size)
    {
      a[k] = a[2 * k];
      k = 2 * k;
    }
    // Path elements that the last element does not precede go back down.
    while (k > 1 && !(a[k / 2].Key < last.Key))
    {
      a[k] = a[k / 2];
      k /= 2;
    }
    a[k] = last;
  }
}

#endif
