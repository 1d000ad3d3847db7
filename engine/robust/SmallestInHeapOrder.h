#ifndef SmallestInHeapOrder_h
#define SmallestInHeapOrder_h

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

// A heap of words at positions 1 ... 2n + 1 (64-byte aligned), reused
// between calls with the same n.
template <class Word>
struct HeapWordStorage
{
  std::vector<Word> Storage;
  Word *            Words = nullptr;
  unsigned int      Capacity = 0; // number of keys the storage is laid out for
};

// Work space of the ranking below, reused between calls.
struct HeapOrderWork
{
  unsigned int Histogram[4 * 2048];
  // The keys as ordered bits, and those that share the digits found so far
  // in the search for the m-th smallest.
  std::vector<uint32_t> Bits;
  std::vector<uint32_t> Candidates;
  // The sort by key: (key bits, position) pairs, the counts of its digits
  // and the sorted pairs (in one of the two buffers).
  std::vector<uint64_t> Pairs;
  std::vector<uint64_t> PairsSwap;
  unsigned int          DigitCounts[2048 + 2048 + 1024];
  const uint64_t *      Sorted = nullptr;
  // The heap of words: the sorted place where each group of equal keys
  // begins, a word per key (32 bits where rank and place fit, else 64),
  // the rows of the chosen keys in row order and the heaps' storage.
  std::vector<uint32_t>     GroupStart;
  std::vector<uint32_t>     WordOf;
  std::vector<uint64_t>     WideWordOf;
  std::vector<uint64_t>     WideOut;
  std::vector<uint32_t>     ChosenRows;
  HeapWordStorage<uint32_t> NarrowHeap;
  HeapWordStorage<uint64_t> WideHeap;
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

// The ordered bits of the n keys, in work.Bits.
inline const uint32_t *
OrderedBitsOf(const float * keys, unsigned int n, HeapOrderWork & work)
{
  work.Bits.resize(n);
  uint32_t * const bits = work.Bits.data();
  for (unsigned int r = 0; r < n; ++r)
  {
    bits[r] = OrderedBits(keys[r]);
  }
  return bits;
}

// The m-th smallest of n ordered bits (1 <= m <= n), by counting on 11, 11
// and 10 bits in turn. Four interleaved counts keep increments of one bucket
// from waiting for each other. After the first digit only the keys that
// share it are counted, gathered into a list of their own.
inline uint32_t
MthSmallest(const uint32_t * bits, unsigned int n, unsigned int m, HeapOrderWork & work)
{
  unsigned int * const histogram = work.Histogram;
  uint32_t             prefix = 0;
  unsigned int         rank = m; // rank of the wanted key among those with the prefix
  const struct
  {
    unsigned int shift, width;
  } digits[3] = { { 21, 11 }, { 10, 11 }, { 0, 10 } };
  const uint32_t * from = bits;
  unsigned int     count = n;
  for (unsigned int d = 0; d < 3; ++d)
  {
    const unsigned int shift = digits[d].shift;
    const unsigned int buckets = 1u << digits[d].width;
    const uint32_t     mask = buckets - 1u;
    if (d > 0)
    {
      // Keep the keys whose higher digits are those of the prefix; every
      // key is written, the count moves on only for those.
      const unsigned int high = shift + digits[d].width;
      if (work.Candidates.size() < static_cast<std::size_t>(count) + 1)
      {
        work.Candidates.resize(static_cast<std::size_t>(count) + 1);
      }
      uint32_t * const kept = work.Candidates.data();
      unsigned int     k = 0;
      for (unsigned int r = 0; r < count; ++r)
      {
        const uint32_t b = from[r];
        kept[k] = b;
        k += (b >> high) == (prefix >> high);
      }
      from = kept;
      count = k;
    }
    std::memset(histogram, 0, 4 * sizeof(unsigned int) * buckets);
    for (unsigned int r = 0; r < count; ++r)
    {
      ++histogram[(r & 3u) * buckets + ((from[r] >> shift) & mask)];
    }
    uint32_t digit = 0;
    while (true)
    {
      const unsigned int inBucket =
        histogram[digit] + histogram[buckets + digit] + histogram[2 * buckets + digit] + histogram[3 * buckets + digit];
      if (inBucket >= rank)
      {
        break;
      }
      rank -= inBucket;
      ++digit;
    }
    prefix |= digit << shift;
  }
  return prefix;
}

// Sorts the keys up to threshold by key and, among equal keys, by position:
// three stable counting passes on 11, 11 and 10 bits, a pass skipped where
// all share its digit. Returns their number; the (key bits, position) pairs
// are in work.Sorted.
inline unsigned int
SortBelow(const uint32_t * bits, unsigned int n, uint32_t threshold, HeapOrderWork & work)
{
  if (work.Pairs.size() < static_cast<std::size_t>(n) + 1)
  {
    work.Pairs.resize(static_cast<std::size_t>(n) + 1);
    work.PairsSwap.resize(static_cast<std::size_t>(n) + 1);
  }
  uint64_t * from = work.Pairs.data();
  uint64_t * to = work.PairsSwap.data();

  // Every pair is written, the count moves on only for the chosen.
  unsigned int c = 0;
  for (unsigned int r = 0; r < n; ++r)
  {
    const uint32_t key = bits[r];
    from[c] = static_cast<uint64_t>(key) << 32 | r;
    c += key <= threshold;
  }

  unsigned int * const counts = work.DigitCounts;
  std::memset(counts, 0, sizeof work.DigitCounts);
  for (unsigned int e = 0; e < c; ++e)
  {
    const uint32_t key = static_cast<uint32_t>(from[e] >> 32);
    ++counts[key & 2047u];
    ++counts[2048 + (key >> 11 & 2047u)];
    ++counts[4096 + (key >> 22)];
  }
  const struct
  {
    unsigned int shift, buckets, offset;
  } digits[3] = { { 32, 2048, 0 }, { 43, 2048, 2048 }, { 54, 1024, 4096 } };
  for (const auto & digit : digits)
  {
    unsigned int * const bucket = counts + digit.offset;
    if (bucket[(from[0] >> digit.shift) & (digit.buckets - 1u)] == c)
    {
      continue;
    }
    unsigned int start = 0;
    for (unsigned int b = 0; b < digit.buckets; ++b)
    {
      const unsigned int count = bucket[b];
      bucket[b] = start;
      start += count;
    }
    for (unsigned int e = 0; e < c; ++e)
    {
      const uint64_t pair = from[e];
      to[bucket[(pair >> digit.shift) & (digit.buckets - 1u)]++] = pair;
    }
    std::swap(from, to);
  }
  work.Sorted = from;
  return c;
}

// Number of bits that hold the values 0 ... v.
inline unsigned int
BitsFor(unsigned int v)
{
  unsigned int bits = 0;
  while (bits < 32 && (v >> bits) != 0)
  {
    ++bits;
  }
  return bits;
}

// Bit i tells whether word h[2i + 1] precedes word h[2i] (i = 0 ... 3): the
// comparisons of the great-grandchildren in a three-level step.
template <class Word>
inline unsigned int
PairsOfFour(const Word * h, Word high)
{
  return (h[1] < (h[0] & high)) | (h[3] < (h[2] & high)) << 1 | (h[5] < (h[4] & high)) << 2 |
         (h[7] < (h[6] & high)) << 3;
}

#if defined(__SSE2__)
// The same four comparisons of 32-bit words side by side; h is 16-byte
// aligned. Unsigned order is signed order once the sign bits are flipped.
inline unsigned int
PairsOfFourSse2(const uint32_t * h, uint32_t high)
{
  const __m128  low = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(h)));
  const __m128  up = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(h + 4)));
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(low, up, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(low, up, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i mask = _mm_set1_epi32(static_cast<int>(high));
  const __m128i precedes =
    _mm_cmpgt_epi32(_mm_xor_si128(_mm_and_si128(even, mask), sign), _mm_xor_si128(odd, sign));
  return static_cast<unsigned int>(_mm_movemask_ps(_mm_castsi128_ps(precedes)));
}
#endif

// Asks for the 64-byte lines of bytes address ... address + Bytes - 1 (a
// multiple of 64 from a multiple of 64). A prefetch never faults, so the
// address is an integer: it may lie past the storage, near the heap's end.
template <std::size_t Bytes>
inline void
PrefetchLines(uintptr_t address)
{
  for (std::size_t offset = 0; offset < Bytes; offset += 64)
  {
    __builtin_prefetch(reinterpret_cast<const void *>(address + offset));
  }
}

// Whether the walk below can compare 32-bit words four at a time.
#if defined(__SSE2__)
constexpr bool VectorPairs = true;
#else
constexpr bool VectorPairs = false;
#endif

// The heap's order of the keys for the first `count` extractions, on one
// word per key: for the keys up to the m-th smallest, T, the rank of the
// key among the distinct keys up to T above the low `offsetBits` bits, and
// below them its place among equal keys; all ones (Beyond) for the others.
// Key a precedes key b exactly when word a is below word b with b's low bits
// cleared. Writes the words handed out.
//
// Only keys up to T can come out, and a larger key never moves one of
// those: an insert lifts its item over larger keys only, and the sift-down
// after an extraction passes a larger key only where both children are
// larger than T. So every key above T, and every position past the end,
// counts as one value above all others, and the rest of the heap is
// followed exactly. Keys above T stay where they are inserted, so the heap
// starts as Beyond everywhere and only the keys up to T are inserted, in
// row order.
//
// The inserts are the heap's own. An extraction moves the hole down the path
// of smaller children (the left one on a tie) as long as a child holds a key
// up to T, then lifts the last element up over the path elements that it
// precedes. Keys do not decrease along the path, so the element comes to
// rest at the node where the usual sift-down stops. The hole goes down three
// levels at a time where the storage holds them: the seven comparisons of
// a node's children, grandchildren and great-grandchildren do not wait for
// each other, and the path through them is picked without branches; with
// Vector, the four comparisons of the great-grandchildren of 32-bit words
// are made side by side (the same comparisons).
template <class Word, bool Vector = VectorPairs>
inline void
WordHeapOrder(const Word * words, unsigned int n, unsigned int count, unsigned int offsetBits, Word * out,
              HeapWordStorage<Word> & heap, std::vector<uint32_t> & chosenRows)
{
  constexpr Word beyond = ~static_cast<Word>(0);
  constexpr std::size_t perLine = 64 / sizeof(Word);
  if (heap.Capacity != n || heap.Words == nullptr)
  {
    // Positions past n only ever hold Beyond; they are filled once per n.
    const std::size_t slots = (2 * static_cast<std::size_t>(n) + 2 + perLine - 1) & ~(perLine - 1);
    heap.Storage.assign(perLine + slots, beyond);
    const uintptr_t address = reinterpret_cast<uintptr_t>(heap.Storage.data());
    heap.Words = heap.Storage.data() + ((64 - (address & 63)) & 63) / sizeof(Word);
    heap.Capacity = n;
  }
  Word * const W = heap.Words;
  const Word   high = ~((static_cast<Word>(1) << offsetBits) - 1);

  // The rows of the keys up to T, in row order: every row is written, the
  // count moves on only for those.
  if (chosenRows.size() < static_cast<std::size_t>(n) + 1)
  {
    chosenRows.resize(static_cast<std::size_t>(n) + 1);
  }
  uint32_t *   chosen = chosenRows.data();
  unsigned int c = 0;
  for (unsigned int r = 0; r < n; ++r)
  {
    chosen[c] = r;
    c += words[r] != beyond;
  }
  std::fill(W + 1, W + static_cast<std::size_t>(n) + 1, beyond);
  for (unsigned int i = 0; i < c; ++i)
  {
    const unsigned int r = chosen[i];
    const Word         word = words[r];
    unsigned int       k = r + 1;
    while (k > 1 && word < (W[k / 2] & high))
    {
      W[k] = W[k / 2];
      k /= 2;
    }
    W[k] = word;
  }

  // Three-level steps from node k read up to position 8k + 7.
  const unsigned int blockLimit = n >= 3 ? (2 * n - 6) / 8 : 0;
  unsigned int       size = n;
  for (unsigned int e = 0; e < count; ++e)
  {
    out[e] = W[1];
    const Word last = W[size];
    W[size] = beyond;
    --size;
    unsigned int k = 1;
    while (k <= blockLimit)
    {
      const Word *       g = W + 4 * static_cast<std::size_t>(k);
      const Word *       h = W + 8 * static_cast<std::size_t>(k);
      // Whichever great-grandchild the path takes, the next step reads its
      // three levels from positions 16k, 32k and 64k on (16, 32 and 64
      // words): their lines are fetched while this step compares.
      const uintptr_t start = reinterpret_cast<uintptr_t>(W);
      const uintptr_t step = sizeof(Word) * static_cast<uintptr_t>(k);
      PrefetchLines<16 * sizeof(Word)>(start + 16 * step);
      PrefetchLines<32 * sizeof(Word)>(start + 32 * step);
      PrefetchLines<64 * sizeof(Word)>(start + 64 * step);
      const unsigned int t1 = W[2 * k + 1] < (W[2 * k] & high);
      const unsigned int pairs2 = (g[1] < (g[0] & high)) | (g[3] < (g[2] & high)) << 1;
      unsigned int       pairs3;
#if defined(__SSE2__)
      if constexpr (Vector && sizeof(Word) == sizeof(uint32_t))
      {
        pairs3 = PairsOfFourSse2(reinterpret_cast<const uint32_t *>(h), static_cast<uint32_t>(high));
      }
      else
#endif
      {
        pairs3 = PairsOfFour(h, high);
      }
      const unsigned int t2 = (pairs2 >> t1) & 1u;
      const unsigned int t3 = (pairs3 >> (2 * t1 + t2)) & 1u;
      const unsigned int c1 = 2 * k + t1;
      const unsigned int c2 = 2 * c1 + t2;
      const unsigned int c3 = 2 * c2 + t3;
      const Word         v1 = W[c1];
      const Word         v2 = W[c2];
      const Word         v3 = W[c3];
      W[k] = v1;
      W[c1] = v2;
      W[c2] = v3;
      if (v3 == beyond)
      {
        // The path ends inside these levels, at the last node before the
        // first Beyond (below a Beyond all is Beyond). The moves past that
        // node only copied Beyond over Beyond, and the lift below fills the
        // node itself.
        k = v1 == beyond ? k : (v2 == beyond ? c1 : c2);
        goto lift;
      }
      k = c3;
    }
    while (true)
    {
      const unsigned int c = 2 * k + (W[2 * k + 1] < (W[2 * k] & high));
      if (W[c] == beyond)
      {
        break;
      }
      W[k] = W[c];
      k = c;
    }
  lift:
    // Path elements that the last element does not precede go back down.
    while (k > 1 && !(W[k / 2] < (last & high)))
    {
      W[k] = W[k / 2];
      k /= 2;
    }
    W[k] = last;
  }
}

// The rows of the words handed out: the sorted place of each.
template <class Word>
inline void
RowsOfWords(const Word * handed, unsigned int count, unsigned int offsetBits, const uint64_t * sorted,
            const uint32_t * groupStart, unsigned int * rows)
{
  const Word low = (static_cast<Word>(1) << offsetBits) - 1;
  for (unsigned int e = 0; e < count; ++e)
  {
    const Word word = handed[e];
    rows[e] = static_cast<uint32_t>(sorted[groupStart[word >> offsetBits] + static_cast<uint32_t>(word & low)]);
  }
}

// Given the c keys up to the threshold sorted in work.Sorted, in `groups`
// groups of equal keys of at most `largest` members: writes the rows of the
// first heapEnd of the m smallest in the heap's order, the rest in the
// order of key and position.
inline void
RowsInHeapOrder(unsigned int n, unsigned int m, unsigned int c, unsigned int heapEnd, unsigned int groups,
                unsigned int largest, unsigned int * rows, HeapOrderWork & work)
{
  const uint64_t * sorted = work.Sorted;
  if (heapEnd > 0)
  {
    const unsigned int offsetBits = BitsFor(largest - 1);
    // The ranks 0 ... groups - 1 and Beyond's all-ones rank must fit a
    // word of 32 bits, else words of 64 bits take them.
    const bool narrow = offsetBits + BitsFor(groups) <= 32;
    work.GroupStart.resize(groups);
    if (narrow)
    {
      work.WordOf.assign(n, Beyond);
    }
    else
    {
      work.WideWordOf.assign(n, ~static_cast<uint64_t>(0));
    }
    unsigned int rank = 0;
    for (unsigned int begin = 0; begin < c; ++rank)
    {
      work.GroupStart[rank] = begin;
      unsigned int e = begin;
      do
      {
        const uint32_t row = static_cast<uint32_t>(sorted[e]);
        if (narrow)
        {
          work.WordOf[row] = rank << offsetBits | (e - begin);
        }
        else
        {
          work.WideWordOf[row] = static_cast<uint64_t>(rank) << offsetBits | (e - begin);
        }
        ++e;
      } while (e < c && (sorted[e] ^ sorted[begin]) >> 32 == 0);
      begin = e;
    }
    if (narrow)
    {
      WordHeapOrder(work.WordOf.data(), n, heapEnd, offsetBits, rows, work.NarrowHeap, work.ChosenRows);
      RowsOfWords(rows, heapEnd, offsetBits, sorted, work.GroupStart.data(), rows);
    }
    else
    {
      work.WideOut.resize(heapEnd);
      WordHeapOrder(work.WideWordOf.data(), n, heapEnd, offsetBits, work.WideOut.data(), work.WideHeap,
                    work.ChosenRows);
      RowsOfWords(work.WideOut.data(), heapEnd, offsetBits, sorted, work.GroupStart.data(), rows);
    }
  }
  for (unsigned int e = heapEnd; e < m; ++e)
  {
    rows[e] = static_cast<uint32_t>(sorted[e]);
  }
}

} // namespace SmallestInHeapOrderDetail

// Writes into rows the positions of the m smallest keys, in exactly the
// order in which a Heap (engine/common) of records ordered by key, filled with
// keys[0], keys[1], ... in turn, hands them out by ExtractMinimum: equal keys
// included, whose order the heap's arrangement decides. Keys must not be NaN.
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
  const uint32_t *   bits = OrderedBitsOf(keys.data(), n, work);
  const unsigned int c = SortBelow(bits, n, MthSmallest(bits, n, m, work), work);
  const uint64_t *   sorted = work.Sorted;
  unsigned int       groups = 0;
  unsigned int       largest = 0;
  for (unsigned int begin = 0; begin < c;)
  {
    unsigned int end = begin + 1;
    while (end < c && (sorted[end] ^ sorted[begin]) >> 32 == 0)
    {
      ++end;
    }
    largest = std::max(largest, end - begin);
    ++groups;
    begin = end;
  }
  RowsInHeapOrder(n, m, c, m, groups, largest, rows, work);
}

// The m smallest keys for a caller that reads each chosen key's row of
// items (p floats per key) in turn and nothing else: writes into rows the
// order of SmallestInHeapOrder, except among equal keys whose rows all have
// the same bits (the caller reads the same sequence of rows either way).
// Returns the number of leading positions that followed the heap; past
// them the order is that of key and position.
//
// The heap hands out keys in order of key; only the order among equal keys,
// and which of the threshold's group are taken, is its own. So the keys up
// to the threshold are sorted, and the heap is followed only up to the end
// of the last group of equal keys with differing rows (all of the m when it
// is the threshold's group, whose members count taken or not).
inline unsigned int
SmallestUpToEqualRows(const std::vector<float> & keys, unsigned int m, const float * items, unsigned int p,
                      unsigned int * rows, HeapOrderWork & work)
{
  using namespace SmallestInHeapOrderDetail;
  const unsigned int n = static_cast<unsigned int>(keys.size());
  if (m > n)
  {
    m = n;
  }
  if (m == 0)
  {
    return 0;
  }
  const uint32_t *   bits = OrderedBitsOf(keys.data(), n, work);
  const unsigned int c = SortBelow(bits, n, MthSmallest(bits, n, m, work), work);
  const uint64_t *   sorted = work.Sorted;
  // Two rows have the same bits, compared a float's bits at a time.
  const auto sameRow = [items, p](uint64_t a, uint64_t b) {
    const float * x = items + static_cast<std::size_t>(static_cast<uint32_t>(a)) * p;
    const float * y = items + static_cast<std::size_t>(static_cast<uint32_t>(b)) * p;
    for (unsigned int i = 0; i < p; ++i)
    {
      uint32_t u;
      uint32_t v;
      std::memcpy(&u, x + i, sizeof u);
      std::memcpy(&v, y + i, sizeof v);
      if (u != v)
      {
        return false;
      }
    }
    return true;
  };

  // Groups of equal keys: where the last mixed one ends, how many there
  // are and the largest.
  unsigned int heapEnd = 0;
  unsigned int groups = 0;
  unsigned int largest = 0;
  for (unsigned int begin = 0; begin < c;)
  {
    unsigned int end = begin + 1;
    bool         mixed = false;
    while (end < c && (sorted[end] ^ sorted[begin]) >> 32 == 0)
    {
      mixed = mixed || !sameRow(sorted[end], sorted[end - 1]);
      ++end;
    }
    if (mixed)
    {
      heapEnd = end;
    }
    largest = std::max(largest, end - begin);
    ++groups;
    begin = end;
  }
  heapEnd = std::min(heapEnd, m);
  RowsInHeapOrder(n, m, c, heapEnd, groups, largest, rows, work);
  return heapEnd;
}

#endif
