#ifndef JointHistogramSampler_hxx
#define JointHistogramSampler_hxx

#include "itkPoolMultiThreader.h"
#include "itkThreadPool.h"

#include <exception>
#include <future>

template <typename TFunction>
void
JointHistogramSampler::ForEachIndex(unsigned int count, unsigned int workers, const TFunction & function) const
{
  if (workers <= 1 || count <= 1)
  {
    for (unsigned int i = 0; i < count; ++i)
    {
      function(i);
    }
    return;
  }
  auto * pooled = dynamic_cast<itk::PoolMultiThreader *>(m_Threader.GetPointer());
  if (pooled == nullptr)
  {
    m_Threader->ParallelizeArray(
      0, count, [&function](itk::SizeValueType i) { function(static_cast<unsigned int>(i)); }, nullptr);
    return;
  }
  // Indices 1 .. count - 1 go to the toolkit's pool and the calling thread
  // takes index 0 itself instead of waiting idle: one hand-off fewer on
  // the way to the result. Which thread takes an index changes nothing.
  itk::ThreadPool::Pointer         pool = itk::ThreadPool::GetInstance();
  std::vector<std::future<void>> done;
  done.reserve(count - 1);
  for (unsigned int i = 1; i < count; ++i)
  {
    done.push_back(pool->AddWork([&function, i]() { function(i); }));
  }
  std::exception_ptr failure;
  try
  {
    function(0);
  }
  catch (...)
  {
    failure = std::current_exception();
  }
  // Every index must be finished before the function and its data go.
  for (std::future<void> & d : done)
  {
    d.wait();
  }
  for (std::future<void> & d : done)
  {
    try
    {
      d.get();
    }
    catch (...)
    {
      if (!failure)
      {
        failure = std::current_exception();
      }
    }
  }
  if (failure)
  {
    std::rethrow_exception(failure);
  }
}

#endif
