#ifndef SmallestInHeapOrder_h
#define SmallestInHeapOrder_h

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Work space of the ranking below, reused between calls.
struct HeapOrderWork
{
  std::vector<uint32_t> Storage;
  uint32_t *            Keys = nullptr; // one-based heap positions, 64-byte aligned
  uint32_t *            Rows = nullptr; // the row of the key at each position
  unsigned int          Capacity = 0; // number of keys the storage is laid out for
  unsigned int          Histogram[4 * 2048];
};

namespace SmallestInHeapOrderDetail
{

// A key as an unsigned integer of the same order: equal floats (+0 and -0
// too) give equal integers. The largest value is never a key's (that would
// take a NaN), so it stands for every key that cannot be chosen.
inline uint32_t
OrderedBits(float key)
{
  key += 0.0f; // -0 becomes +0; every other key stays as it is
  uint32_t bits;
  std::memcpy(&bits, &key, sizeof bits);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

constexpr uint32_t Beyond = 0xFFFFFFFFu;

// The m-th smallest of the n keys as ordered bits (1 <= m <= n), by counting
// on 11, 11 and 10 bits in turn. Four interleaved counts keep increments of
// one bucket from waiting for each other.
inline uint32_t
MthSmallest(const float * keys, unsigned int n, unsigned int m, unsigned int * histogram)
{
  uint32_t     prefix = 0;
  unsigned int rank = m; // rank of the wanted key among those with the prefix
  const struct
  {
    unsigned int shift, width;
  } digits[3] = { { 21, 11 }, { 10, 11 }, { 0, 10 } };
  for (unsigned int d = 0; d < 3; ++d)
  {
    const unsigned int shift = digits[d].shift;
    const unsigned int buckets = 1u << digits[d].width;
    const uint32_t     mask = buckets - 1u;
    const unsigned int high = shift + digits[d].width;
    std::memset(histogram, 0, 4 * sizeof(unsigned int) * buckets);
    for (unsigned int r = 0; r < n; ++r)
    {
      const uint32_t b = OrderedBits(keys[r]);
      if (d == 0 || (b >> high) == (prefix >> high))
      {
        ++histogram[(r & 3u) * buckets + ((b >> shift) & mask)];
      }
    }
    uint32_t digit = 0;
    while (true)
    {
      const unsigned int count =
        histogram[digit] + histogram[buckets + digit] + histogram[2 * buckets + digit] + histogram[3 * buckets + digit];
      if (count >= rank)
      {
        break;
      }
      rank -= count;
      ++digit;
    }
    prefix |= digit << shift;
  }
  return prefix;
}

} // namespace SmallestInHeapOrderDetail

// Writes into rows the positions of the m smallest keys, in exactly the
// order in which a Heap (engine/common) of records ordered by key, filled with
// keys[0], keys[1], ... in turn, hands them out by ExtractMinimum: equal keys
// included, whose order the heap's arrangement decides. Keys must not be NaN.
//
// Only keys up to the m-th smallest, T, can come out, and a larger key never
// moves one of those: an insert lifts its item over larger keys only, and
// the sift-down after an extraction passes a larger key only where both
// children are larger than T. So every key above T, and every position past
// the end, counts as one value above all others (Beyond), and the rest of
// the heap is followed exactly. Keys above T are placed without sifting.
//
// The inserts are the heap's own. An extraction moves the hole down the path
// of smaller children (the left one on a tie) as long as a child holds a key
// up to T, then lifts the last element up over the path elements that it
// precedes. Keys do not decrease along the path, so the element comes to
// rest at the node where the usual sift-down stops. The hole goes down three
// levels at a time where the storage holds them: the seven comparisons of
// a node's children, grandchildren and great-grandchildren do not wait for
// each other, and the path through them is picked without branches.
inline void
SmallestInHeapOrder(const std::vector<float> & keys, unsigned int m, unsigned int * rows, HeapOrderWork & work)
{
  using namespace SmallestInHeapOrderDetail;
  const unsigned int n = static_cast<unsigned int>(keys.size());
  if (m > n)
  {
    m = n;
  }
  if (m == 0)
  {
    return;
  }

  // Keys at positions 1 ... 2n + 1: the heap and, past it, children that
  // never exist; those only ever receive Beyond, so they are filled once
  // per n.
  if (work.Capacity != n || work.Keys == nullptr)
  {
    const std::size_t keySlots = (2 * static_cast<std::size_t>(n) + 2 + 15) & ~static_cast<std::size_t>(15);
    // Rows take as many slots: a step copies the row of a Beyond child too.
    work.Storage.assign(16 + 2 * keySlots, Beyond);
    const uintptr_t address = reinterpret_cast<uintptr_t>(work.Storage.data());
    work.Keys = work.Storage.data() + ((64 - (address & 63)) & 63) / sizeof(uint32_t);
    work.Rows = work.Keys + keySlots;
    work.Capacity = n;
  }
  uint32_t * const K = work.Keys;
  uint32_t * const I = work.Rows;

  const uint32_t threshold = MthSmallest(keys.data(), n, m, work.Histogram);

  // A Beyond stops at once, so the same loop places it, without a branch
  // of its own.
  for (unsigned int r = 0; r < n; ++r)
  {
    uint32_t key = OrderedBits(keys[r]);
    key = key > threshold ? Beyond : key;
    unsigned int k = r + 1;
    while (k > 1 && key < K[k / 2])
    {
      K[k] = K[k / 2];
      I[k] = I[k / 2];
      k /= 2;
    }
    K[k] = key;
    I[k] = r;
  }

  // Three-level steps from node k read up to position 8k + 7.
  const unsigned int blockLimit = n >= 3 ? (2 * n - 6) / 8 : 0;
  unsigned int       size = n;
  for (unsigned int e = 0; e < m; ++e)
  {
    rows[e] = I[1];
    const uint32_t lastKey = K[size];
    const uint32_t lastRow = I[size];
    K[size] = Beyond;
    --size;
    unsigned int k = 1;
    while (k <= blockLimit)
    {
      const uint32_t * g = K + 4 * static_cast<std::size_t>(k);
      const uint32_t * h = K + 8 * static_cast<std::size_t>(k);
      const unsigned int t1 = K[2 * k + 1] < K[2 * k];
      const unsigned int pairs2 = (g[1] < g[0]) | (g[3] < g[2]) << 1;
      const unsigned int pairs3 = (h[1] < h[0]) | (h[3] < h[2]) << 1 | (h[5] < h[4]) << 2 | (h[7] < h[6]) << 3;
      const unsigned int t2 = (pairs2 >> t1) & 1u;
      const unsigned int t3 = (pairs3 >> (2 * t1 + t2)) & 1u;
      const unsigned int c1 = 2 * k + t1;
      const unsigned int c2 = 2 * c1 + t2;
      const unsigned int c3 = 2 * c2 + t3;
      const uint32_t v1 = K[c1];
      const uint32_t v2 = K[c2];
      const uint32_t v3 = K[c3];
      K[k] = v1;
      I[k] = I[c1];
      K[c1] = v2;
      I[c1] = I[c2];
      K[c2] = v3;
      I[c2] = I[c3];
      if (v3 == Beyond)
      {
        // The path ends inside these levels, at the last node before the
        // first Beyond (below a Beyond all is Beyond). The moves past that
        // node only copied Beyond over Beyond, and the lift below fills the
        // node itself.
        k = v1 == Beyond ? k : (v2 == Beyond ? c1 : c2);
        goto lift;
      }
      k = c3;
    }
    while (true)
    {
      const unsigned int c = 2 * k + (K[2 * k + 1] < K[2 * k]);
      if (K[c] == Beyond)
      {
        break;
      }
      K[k] = K[c];
      I[k] = I[c];
      k = c;
    }
  lift:
    // Path elements that the last element does not precede go back down.
    while (k > 1 && !(K[k / 2] < lastKey))
    {
      K[k] = K[k / 2];
      I[k] = I[k / 2];
      k /= 2;
    }
    K[k] = lastKey;
    I[k] = lastRow;
  }
}

#endif
