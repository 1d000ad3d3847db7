/*
 * Manages one heap block of T whose first m_Size slots are live elements and the rest spare. Where
 * an operation needs a bigger or fresh block, it allocates and fills the new one before deleting
 * the old, so a failed allocation raises with the contents untouched. Pointers and references into
 * the array become invalid once the block is replaced.
 */
#ifndef DynArray_hxx
#define DynArray_hxx

#include "muException.h"

#include <cstdint>
#include <limits>
#include <new>

// Counts are taken as 64-bit so that a request beyond the 32-bit capacity
// (n + 1 or 2c + 1 overflowing) fails instead of wrapping round.
template <class T>
T *
DynArray<T>::AllocateStorage(uint64_t n)
{
  T * storage = nullptr;
  if (n <= std::numeric_limits<unsigned int>::max())
  {
    // The nothrow form gives null when memory runs out, so that case and an oversized n both end
    // in the exception below.
    storage = new (std::nothrow) T[static_cast<std::size_t>(n)];
  }
  if (storage == nullptr)
  {
    muExceptionMacro("DynArray: Failed allocating " << n << " elements");
  }
  return storage;
}

template <class T>
DynArray<T>::DynArray()
  : m_Array(nullptr)
  , m_Capacity(5)
  , m_Size(0)
{
  m_Array = AllocateStorage(m_Capacity);
}

template <class T>
DynArray<T>::DynArray(const DynArray & other)
  : m_Array(nullptr)
  , m_Capacity(other.m_Capacity)
  , m_Size(other.m_Size)
{
  m_Array = AllocateStorage(m_Capacity);
  for (unsigned int i = 0; i < m_Size; ++i)
  {
    m_Array[i] = other.m_Array[i];
  }
}

template <class T>
DynArray<T> &
DynArray<T>::operator=(const DynArray & other)
{
  if (this == &other)
  {
    return *this;
  }
  T * storage = AllocateStorage(other.m_Capacity);
  for (unsigned int i = 0; i < other.m_Size; ++i)
  {
    storage[i] = other.m_Array[i];
  }
  delete[] m_Array;
  m_Array = storage;
  m_Capacity = other.m_Capacity;
  m_Size = other.m_Size;
  return *this;
}

template <class T>
DynArray<T>::~DynArray()
{
  delete[] m_Array;
}

template <class T>
T &
DynArray<T>::operator[](unsigned int i)
{
  if (i >= m_Size)
  {
    muExceptionMacro("DynArray[i] access out of bounds, index = " << i << ", size = " << m_Size);
  }
  return m_Array[i];
}

template <class T>
const T &
DynArray<T>::operator[](unsigned int i) const
{
  if (i >= m_Size)
  {
    muExceptionMacro("DynArray[i] access out of bounds, index = " << i << ", size = " << m_Size);
  }
  return m_Array[i];
}

template <class T>
void
DynArray<T>::Append(const T & x)
{
  if (m_Size == m_Capacity)
  {
    // From the default the capacity runs 5, 11, 23; the + 1 lets an array wrapped with zero slots
    // grow too.
    const uint64_t capacity = 2 * static_cast<uint64_t>(m_Capacity) + 1;
    T *            storage = AllocateStorage(capacity);
    for (unsigned int i = 0; i < m_Size; ++i)
    {
      storage[i] = m_Array[i];
    }
    // x may refer to an element of the old storage: assign before releasing.
    storage[m_Size] = x;
    delete[] m_Array;
    m_Array = storage;
    m_Capacity = static_cast<unsigned int>(capacity);
    ++m_Size;
    return;
  }
  m_Array[m_Size] = x;
  ++m_Size;
}

template <class T>
void
DynArray<T>::Remove(unsigned int i)
{
  if (i >= m_Size)
  {
    muExceptionMacro("DynArray::Remove access out of bounds, index = " << i << ", size = " << m_Size);
  }
  // Keeps the order by moving later elements down: removing index 1 of 4 copies 2 to 1 and 3 to 2.
  // The vacated last slot keeps its old value.
  for (unsigned int k = i; k + 1 < m_Size; ++k)
  {
    m_Array[k] = m_Array[k + 1];
  }
  --m_Size;
}

template <class T>
void
DynArray<T>::Allocate(unsigned int n)
{
  // The test is against the size, not the capacity, so a call can also shrink the block: with 3
  // elements in 11 slots, Allocate(4) leaves 5.
  if (n == 0 || m_Size >= n)
  {
    return;
  }
  T * storage = AllocateStorage(static_cast<uint64_t>(n) + 1);
  for (unsigned int i = 0; i < m_Size; ++i)
  {
    storage[i] = m_Array[i];
  }
  delete[] m_Array;
  m_Array = storage;
  m_Capacity = n + 1;
}

template <class T>
void
DynArray<T>::Initialize(unsigned int n, const T & value)
{
  // value may refer to an element of the old block, which therefore lives until every slot is
  // filled.
  T * storage = AllocateStorage(static_cast<uint64_t>(n) + 1);
  for (unsigned int i = 0; i < n; ++i)
  {
    storage[i] = value;
  }
  delete[] m_Array;
  m_Array = storage;
  m_Size = n;
  m_Capacity = n + 1;
}

// Takes ownership without copying: the block is later released with delete[], so it must come from
// new T[] and the caller must not free it.
template <class T>
void
DynArray<T>::WrapArray(T * array, unsigned int n)
{
  if (array == nullptr)
  {
    muExceptionMacro("Cannot wrap a NULL array");
  }
  if (array != m_Array)
  {
    delete[] m_Array;
  }
  m_Array = array;
  m_Size = n;
  m_Capacity = n;
}

template <class T>
void
DynArray<T>::Clear()
{
  T * storage = AllocateStorage(5);
  delete[] m_Array;
  m_Array = storage;
  m_Capacity = 5;
  m_Size = 0;
}

#endif
