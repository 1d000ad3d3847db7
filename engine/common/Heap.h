#ifndef Heap_h
#define Heap_h

#include "DynArray.h"

// Binary heap in level order on a DynArray. The root is an element that no
// other element precedes under T's operator<. Not stable on equal keys.
template <class T>
class Heap
{
public:
  Heap() = default;

  // Adds x; returns the slot where it came to rest.
  T & Insert(const T & x);

  // Removes and returns the root; raises mu::Exception on an empty heap.
  T ExtractMinimum();

  unsigned int GetSize() const { return m_Elements.GetSize(); }

  // Reserves room for n elements.
  void Allocate(unsigned int n) { m_Elements.Allocate(n); }

private:
  DynArray<T> m_Elements;
};

#include "Heap.hxx"

#endif
