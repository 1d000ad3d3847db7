#ifndef ParallelForEachInTurn_h
#define ParallelForEachInTurn_h

// Runs body(i) for every i in [0, count) on a threader's work units, each
// unit taking the next item not yet taken. The threader's own array loop
// hands every unit one contiguous range; where items cost very different
// amounts (slices at the ends of a head hold little tissue), some units then
// finish early and wait. Taking items in turn keeps them all busy. Which
// unit runs an item does not change what the item computes, so results that
// are kept per item and merged in item order stay the same for any number
// of threads.

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>

template <class TBody>
void
ParallelForEachInTurn(itk::MultiThreaderBase * threader, itk::SizeValueType count, TBody && body)
{
  if (count == 0)
  {
    return;
  }
  const itk::SizeValueType units =
    std::min<itk::SizeValueType>(count, std::max<itk::SizeValueType>(1, threader->GetNumberOfWorkUnits()));
  if (units == 1)
  {
    for (itk::SizeValueType i = 0; i < count; ++i)
    {
      body(i);
    }
    return;
  }
  std::atomic<itk::SizeValueType> next(0);
  threader->ParallelizeArray(
    0,
    units,
    [&](itk::SizeValueType) {
      for (itk::SizeValueType i = next.fetch_add(1); i < count; i = next.fetch_add(1))
      {
        body(i);
      }
    },
    nullptr);
}

#endif
