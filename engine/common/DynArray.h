#ifndef DynArray_h
#define DynArray_h

#include <cstdint>

// Growable array with bounds-checked indexing. Grows to 2c + 1 slots when
// full; elements are moved only by assignment. Misuse raises mu::Exception.
template <class T>
class DynArray
{
public:
  DynArray();
  DynArray(const DynArray & other);
  DynArray & operator=(const DynArray & other);
  ~DynArray();

  T &       operator[](unsigned int i);
  const T & operator[](unsigned int i) const;

  unsigned int GetSize() const { return m_Size; }
  unsigned int GetCapacity() const { return m_Capacity; }

  // Unchecked access to the storage, for loops that have checked their range.
  T *       GetRawArray() { return m_Array; }
  const T * GetRawArray() const { return m_Array; }

  void Append(const T & x);
  void Remove(unsigned int i);
  void Allocate(unsigned int n);
  void Initialize(unsigned int n, const T & value);
  void WrapArray(T * array, unsigned int n);
  void Clear();

private:
  static T * AllocateStorage(uint64_t n);

  T *          m_Array;
  unsigned int m_Capacity;
  unsigned int m_Size;
};

#include "DynArray.hxx"

#endif
