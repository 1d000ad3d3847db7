#ifndef Heap_hxx
#define Heap_hxx

#include "muException.h"

// Positions below are one-based: node k has children 2k and 2k + 1.
template <class T>
T &
Heap<T>::Insert(const T & x)
{
  m_Elements.Append(x);
  const T      item = x;
  unsigned int k = m_Elements.GetSize();
  while (k > 1)
  {
    const unsigned int p = k / 2;
    if (!(item < m_Elements[p - 1]))
    {
      break;
    }
    m_Elements[k - 1] = m_Elements[p - 1];
    k = p;
  }
  m_Elements[k - 1] = item;
  return m_Elements[k - 1];
}

template <class T>
T
Heap<T>::ExtractMinimum()
{
  if (m_Elements.GetSize() == 0)
  {
    muExceptionMacro("[Heap::ExtractMinimum] Heap is empty");
  }
  const T result = m_Elements[0];
  m_Elements[0] = m_Elements[m_Elements.GetSize() - 1];
  m_Elements.Remove(m_Elements.GetSize() - 1);

  const unsigned int n = m_Elements.GetSize();
  unsigned int       k = 1;
  while (true)
  {
    unsigned int c = k;
    if (2 * k <= n && m_Elements[2 * k - 1] < m_Elements[c - 1])
    {
      c = 2 * k;
    }
    if (2 * k + 1 <= n && m_Elements[2 * k] < m_Elements[c - 1])
    {
      c = 2 * k + 1;
    }
    if (c == k)
    {
      break;
    }
    const T tmp = m_Elements[k - 1];
    m_Elements[k - 1] = m_Elements[c - 1];
    m_Elements[c - 1] = tmp;
    k = c;
  }
  return result;
}

#endif
