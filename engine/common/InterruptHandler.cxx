#include "InterruptHandler.h"

#include "Log.h"
#include "WholeFile.h"

#include <csignal>
#include <unistd.h>

const char * const InterruptedLogLine = "The run was interrupted";

namespace
{

extern "C" void
OnInterrupt(int signal)
{
  RemoveTemporariesOnSignal();
  // A line of its own, whatever the log held last.
  Log::GetInstance()->WriteOnSignal("\nThe run was interrupted\n");
  ::_exit(128 + signal);
}

} // namespace

void
InstallInterruptHandler()
{
  // The log object exists before a signal can need it.
  Log::GetInstance();
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}
