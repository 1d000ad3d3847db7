#ifndef Heap_hxx
#define Heap_hxx

#include "muException.h"

// Positions below are one-based: node k has children 2k and 2k + 1. The sift
// loops work on the raw storage: every position they touch lies below the
// size, which the loops check themselves.
template <class T>
T &
Heap<T>::Insert(const T & x)
{
  const T item = x; // x may live in the heap's own storage
  m_Elements.Append(item);
  T *          a = m_Elements.GetRawArray();
  unsigned int k = m_Elements.GetSize();
  while (k > 1)
  {
    const unsigned int p = k / 2;
    if (!(item < a[p - 1]))
    {
      break;
    }
    a[k - 1] = a[p - 1];
    k = p;
  }
  a[k - 1] = item;
  return a[k - 1];
}

template <class T>
T
Heap<T>::ExtractMinimum()
{
  if (m_Elements.GetSize() == 0)
  {
    muExceptionMacro("[Heap::ExtractMinimum] Heap is empty");
  }
  T *     a = m_Elements.GetRawArray();
  const T result = a[0];
  a[0] = a[m_Elements.GetSize() - 1];
  m_Elements.Remove(m_Elements.GetSize() - 1);

  const unsigned int n = m_Elements.GetSize();
  unsigned int       k = 1;
  while (true)
  {
    unsigned int c = k;
    if (2 * k <= n && a[2 * k - 1] < a[c - 1])
    {
      c = 2 * k;
    }
    if (2 * k + 1 <= n && a[2 * k] < a[c - 1])
    {
      c = 2 * k + 1;
    }
    if (c == k)
    {
      break;
    }
    const T tmp = a[k - 1];
    a[k - 1] = a[c - 1];
    a[c - 1] = tmp;
    k = c;
  }
  return result;
}

#endif
