/*
 * Tests the growth, bounds checks and copying of DynArray and the extraction order of Heap.
 * Expected capacities are exact numbers, so a change of the growth rule has to be carried through
 * several tests. Error cases go through RaisedDetail, which turns a raised mu::Exception into a
 * comparable text.
 */
#include "DynArray.h"
#include "Heap.h"
#include "Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Runs an action that must raise mu::Exception and returns the detail text
// (the message after the location header). The terminal output of the
// raising is swallowed.
std::string
RaisedDetail(const std::function<void()> & action)
{
  // Stays in place if the action raises nothing, and then matches none of the expected details.
  std::string message = "no exception";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try
  {
    action();
  }
  catch (const mu::Exception & e)
  {
    message = e.what();
  }
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  // Cuts at the first line break, so "header\ndetail" gives "detail"; a message without one is
  // returned whole.
  const std::string::size_type eol = message.find('\n');
  return eol == std::string::npos ? message : message.substr(eol + 1);
}

// Ordered by key alone. The id takes no part in comparisons, which makes the order among equal
// keys visible.
struct Keyed
{
  int  key = 0;
  char id = ' ';
  bool operator<(const Keyed & other) const { return key < other.key; }
};

// Larger counts come out first.
struct Counted
{
  unsigned int count = 0;
  bool         operator<(const Counted & other) const { return count > other.count; }
};

} // namespace

TEST(DynArray, GrowsTo2cPlus1AndKeepsContents)
{
  DynArray<std::string> a;
  EXPECT_EQ(a.GetSize(), 0U);
  EXPECT_EQ(a.GetCapacity(), 5U);
  // Capacity after each append. The array fills up completely before it grows: the 6th append
  // takes it from 5 to 2 * 5 + 1 = 11, the 12th from 11 to 23.
  const unsigned int expectedCapacity[] = { 5, 5, 5, 5, 5, 11, 11, 11, 11, 11, 11, 23 };
  for (unsigned int i = 0; i < 12; ++i)
  {
    a.Append(std::to_string(i));
    EXPECT_EQ(a.GetCapacity(), expectedCapacity[i]) << "after append " << i + 1;
  }
  ASSERT_EQ(a.GetSize(), 12U);
  for (unsigned int i = 0; i < 12; ++i)
  {
    EXPECT_EQ(a[i], std::to_string(i));
  }

  // Appending one of its own elements while growing.
  DynArray<std::string> full;
  for (int i = 0; i < 5; ++i)
  {
    full.Append("element " + std::to_string(i));
  }
  // The array is full, so this append replaces the storage its own argument refers to. The value
  // has to be copied before the old storage is released.
  full.Append(full[0]);
  EXPECT_EQ(full[5], "element 0");
}

TEST(DynArray, BoundsErrors)
{
  DynArray<int> empty;
  DynArray<int> three;
  three.Initialize(3, 7);
  struct Case
  {
    std::function<void()> action;
    const char *          detail;
  };
  const Case cases[] = {
    { [&] { empty[0]; }, "DynArray[i] access out of bounds, index = 0, size = 0" },
    { [&] { three[3]; }, "DynArray[i] access out of bounds, index = 3, size = 3" },
    { [&] { three[static_cast<unsigned int>(-1)]; },
      "DynArray[i] access out of bounds, index = 4294967295, size = 3" },
    { [&] {
       // The const reference selects the const version of operator[], which must check bounds as
       // well.
       const DynArray<int> & c = three;
       c[5];
     },
      "DynArray[i] access out of bounds, index = 5, size = 3" },
    { [&] { three.Remove(3); }, "DynArray::Remove access out of bounds, index = 3, size = 3" },
    { [&] { empty.Remove(0); }, "DynArray::Remove access out of bounds, index = 0, size = 0" },
    { [&] { three.WrapArray(nullptr, 4); }, "Cannot wrap a NULL array" },
    // One spare slot beyond the largest 32-bit count cannot be had.
    { [&] { three.Initialize(4294967295U, 1); }, "DynArray: Failed allocating 4294967296 elements" },
    { [&] { three.Allocate(4294967295U); }, "DynArray: Failed allocating 4294967296 elements" },
  };
  // The cases run one after another on the same two arrays, so a failed operation that changed one
  // would also show in the sizes reported by later cases.
  for (const Case & c : cases)
  {
    EXPECT_EQ(RaisedDetail(c.action), c.detail);
  }
  // Failed operations leave the arrays as they were.
  EXPECT_EQ(empty.GetSize(), 0U);
  ASSERT_EQ(three.GetSize(), 3U);
  EXPECT_EQ(three.GetCapacity(), 4U);
  EXPECT_EQ(three[2], 7);
}

TEST(DynArray, RemoveClosesTheGap)
{
  DynArray<int> a;
  for (int i = 0; i < 6; ++i)
  {
    a.Append(i);
  }
  a.Remove(1);
  // The first removal left 0 2 3 4 5, so index 4 now holds the 5. The capacity stays at 11, as
  // removing does not shrink the storage.
  a.Remove(4); // the last one
  EXPECT_EQ(a.GetCapacity(), 11U);
  ASSERT_EQ(a.GetSize(), 4U);
  const int expected[] = { 0, 2, 3, 4 };
  for (unsigned int i = 0; i < 4; ++i)
  {
    EXPECT_EQ(a[i], expected[i]);
  }
}

TEST(DynArray, AllocateInitializeWrapClear)
{
  DynArray<int> a;
  a.Allocate(0);
  EXPECT_EQ(a.GetCapacity(), 5U);
  a.Allocate(10);
  EXPECT_EQ(a.GetCapacity(), 11U);
  EXPECT_EQ(a.GetSize(), 0U);

  for (int i = 0; i < 12; ++i)
  {
    a.Append(i);
  }
  // The twelve appends overflowed the 11 slots: 2 * 11 + 1 = 23.
  EXPECT_EQ(a.GetCapacity(), 23U);
  a.Allocate(12); // not above the size: nothing changes
  EXPECT_EQ(a.GetCapacity(), 23U);
  a.Allocate(15); // shrinks to n + 1, keeping the contents
  EXPECT_EQ(a.GetCapacity(), 16U);
  ASSERT_EQ(a.GetSize(), 12U);
  EXPECT_EQ(a[11], 11);

  a.Initialize(0, 9);
  EXPECT_EQ(a.GetSize(), 0U);
  // Initialize sets the capacity to exactly n + 1, even below the 5 of a new array.
  EXPECT_EQ(a.GetCapacity(), 1U);
  a.Initialize(3, 9);
  EXPECT_EQ(a.GetSize(), 3U);
  EXPECT_EQ(a.GetCapacity(), 4U);
  EXPECT_EQ(a[0] + a[1] + a[2], 27);

  int * raw = new int[4]{ 4, 5, 6, 7 };
  // The test does not delete raw after handing it over. The wrapped array has no spare slot, so
  // the next append grows it from 4 to 2 * 4 + 1 = 9.
  a.WrapArray(raw, 4);
  EXPECT_EQ(a.GetSize(), 4U);
  EXPECT_EQ(a.GetCapacity(), 4U);
  EXPECT_EQ(a[3], 7);
  a.Append(8);
  EXPECT_EQ(a.GetCapacity(), 9U);
  EXPECT_EQ(a[0], 4);
  EXPECT_EQ(a[4], 8);

  for (int i = 0; i < 100; ++i)
  {
    a.Append(i);
  }
  a.Clear();
  EXPECT_EQ(a.GetSize(), 0U);
  EXPECT_EQ(a.GetCapacity(), 5U);
}

TEST(DynArray, CopiesAreDeep)
{
  DynArray<std::string> a;
  for (int i = 0; i < 7; ++i)
  {
    a.Append(std::to_string(i));
  }
  DynArray<std::string> copy(a);
  DynArray<std::string> assigned;
  assigned.Append("old");
  assigned = a;
  // Changed after both copies were made; they would show "changed" if they shared storage with the
  // original.
  a[0] = "changed";
  for (const DynArray<std::string> * c : { &copy, &assigned })
  {
    EXPECT_EQ(c->GetSize(), 7U);
    EXPECT_EQ(c->GetCapacity(), 11U);
    EXPECT_EQ((*c)[0], "0");
    EXPECT_EQ((*c)[6], "6");
  }
  DynArray<std::string> & self = assigned;
  // Self-assignment must not release the elements before they are copied.
  assigned = self;
  EXPECT_EQ(assigned.GetSize(), 7U);
  EXPECT_EQ(assigned[6], "6");
}

TEST(Heap, ExtractsInOrder)
{
  Heap<Keyed> heap;
  for (int key : { 5, 3, 8, 3 })
  {
    Keyed k;
    k.key = key;
    // Insert has to give back the element just inserted even when it moves up, as the first 3 does
    // past the 5.
    EXPECT_EQ(heap.Insert(k).key, key);
  }
  EXPECT_EQ(heap.GetSize(), 4U);
  for (int expected : { 3, 3, 5, 8 })
  {
    EXPECT_EQ(heap.ExtractMinimum().key, expected);
  }
  EXPECT_EQ(heap.GetSize(), 0U);
  // Extracting from an empty heap raises an error instead of returning a default element.
  EXPECT_EQ(RaisedDetail([&] { heap.ExtractMinimum(); }), "[Heap::ExtractMinimum] Heap is empty");

  // A larger set against a sort.
  std::vector<int> keys;
  for (int i = 0; i < 200; ++i)
  {
    // 7919 leaves 41 when divided by 101, so the keys run 0, 41, 82, 22 and so on. As 101 is
    // prime, the first 101 keys are distinct and the other 99 repeat them, which gives many ties.
    keys.push_back((i * 7919) % 101);
  }
  for (int key : keys)
  {
    Keyed k;
    k.key = key;
    heap.Insert(k);
  }
  std::sort(keys.begin(), keys.end());
  for (int key : keys)
  {
    ASSERT_EQ(heap.ExtractMinimum().key, key);
  }
}

TEST(Heap, TiesAndReversedOrdering)
{
  // Equal keys: an inserted element stays below its equal parent, and
  // sifting down leaves a node in place among equals.
  Heap<Keyed> heap;
  for (char id : { 'a', 'b', 'c' })
  {
    Keyed k;
    k.key = 1;
    k.id = id;
    heap.Insert(k);
  }
  std::string order;
  while (heap.GetSize() > 0)
  {
    order += heap.ExtractMinimum().id;
  }
  // Inserting keeps a b c. Extracting a moves the last element, c, to the top, where it stays
  // because b is not smaller. So c comes out before b.
  EXPECT_EQ(order, "acb");

  Heap<Counted> counts;
  for (unsigned int c : { 4U, 90U, 17U, 90U, 1U })
  {
    Counted x;
    x.count = c;
    counts.Insert(x);
  }
  // Counted reverses the comparison, so the "minimum" is the largest count, and the duplicate 90
  // comes out twice.
  for (unsigned int expected : { 90U, 90U, 17U, 4U, 1U })
  {
    EXPECT_EQ(counts.ExtractMinimum().count, expected);
  }
}
