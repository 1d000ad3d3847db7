// Times the registration check on the phantom head at 1 and 2 mm: the T2
// image rated as a further image against the T1 image of the same head (both
// on one grid, peak sharpness included), with
// one and with several worker threads. Prints the seconds per rating (best
// of the repeats) and the rating's log line.
//
// usage: registration_check_bench [THREADS] [REPEATS]   (defaults: ITK's default, 3)

#include "Phantom.h"
#include "RegistrationCheck.h"

#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

int
main(int argc, char * argv[])
{
  const unsigned int threads = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1]))
                                        : itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  const int          repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  for (const char * size : { "full", "small" })
  {
    const phantom::PhantomData data = phantom::GeneratePhantom(1, phantom::SettingsForSize(size));
    for (const unsigned int n : { 1u, threads })
    {
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(n);
      double                     best = 1e300;
      RegistrationCheck::Rating rating;
      for (int r = 0; r < repeats; ++r)
      {
        const auto start = std::chrono::steady_clock::now();
        rating = RegistrationCheck::RateFurtherImage(data.subjectT2, data.subjectT1);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      std::cout << size << " (" << data.subjectT1->GetSpacing()[0] << " mm), " << n << " threads: " << best
                << " s; " << RegistrationCheck::ImageLogLine(2, "T2", rating);
    }
  }
  return 0;
}
