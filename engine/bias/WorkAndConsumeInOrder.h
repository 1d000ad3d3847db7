#ifndef WorkAndConsumeInOrder_h
#define WorkAndConsumeInOrder_h

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

// Runs work(i) for every i in [0, count) on the threader's threads, taking
// the items in turn, and consume(i) for every i in increasing order, each
// after work(i) has finished and never two at once. Whichever thread
// finishes an item goes on with the consumption as far as the items are
// done, so a serial sum over the items runs alongside the work, yet always
// in item order, whatever the number of threads.
template <class TWork, class TConsume>
void
WorkAndConsumeInOrder(itk::MultiThreaderBase * threader, std::size_t count, TWork work, TConsume consume)
{
  std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[count]);
  for (std::size_t i = 0; i < count; ++i)
  {
    done[i].store(false);
  }
  std::atomic<std::size_t> nextWork(0);
  std::mutex               consumer;
  std::size_t              nextConsume = 0;
  auto                     tryConsume = [&]() {
    while (true)
    {
      std::unique_lock<std::mutex> lock(consumer, std::try_to_lock);
      if (!lock.owns_lock())
      {
        return;
      }
      while (nextConsume < count && done[nextConsume].load())
      {
        consume(nextConsume);
        ++nextConsume;
      }
      const std::size_t next = nextConsume;
      lock.unlock();
      // An item finished while this thread held the lock is taken up here.
      if (next >= count || !done[next].load())
      {
        return;
      }
    }
  };
  const unsigned int lanes = std::max(1U, threader->GetNumberOfWorkUnits());
  threader->ParallelizeArray(
    0,
    lanes,
    [&](itk::SizeValueType) {
      while (true)
      {
        const std::size_t i = nextWork.fetch_add(1);
        if (i >= count)
        {
          break;
        }
        work(i);
        done[i].store(true);
        tryConsume();
      }
    },
    nullptr);
  // All work is done: what is left is consumed here.
  while (nextConsume < count)
  {
    consume(nextConsume);
    ++nextConsume;
  }
}

#endif
