#ifndef ImageHeaderMutex_h
#define ImageHeaderMutex_h

// ITK 5.2's NIfTI reader keeps the name of the last header it read in a
// static string that every header read writes, so image headers read on
// several threads at once (an input beside the atlas priors, outputs read
// back beside one another) take turns under this lock.

#include <mutex>

inline std::mutex &
ImageHeaderMutex()
{
  static std::mutex mutex;
  return mutex;
}

#endif
