#include "InterruptHandler.h"

#include "Log.h"
#include "WholeFile.h"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

const char * const InterruptedLogLine = "The run was interrupted";

void
InstallInterruptHandler()
{
  // The log object exists before the signal thread can need it.
  Log::GetInstance();
  // Every thread started from here on inherits the blocked signals, so
  // SIGINT and SIGTERM reach only the thread below. There the program can
  // wait for the writes under way: a handler running on some worker thread
  // could remove the temporaries while another thread creates a new one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals]() {
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0)
    {
    }
    // A file being written is finished (renamed into place or removed)
    // before the rest is cleaned up; a write that does not end in time is
    // removed under the writer.
    StopWritesAndWait(std::chrono::seconds(10));
    RemoveTemporariesOnSignal();
    // A line of its own, whatever the log held last.
    Log::GetInstance()->WriteLastText("\nThe run was interrupted\n");
    ::_exit(128 + signal);
  }).detach();
}
