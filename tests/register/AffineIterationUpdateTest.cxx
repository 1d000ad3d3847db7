/*
 * Checks what the iteration observer writes to the log for three kinds of optimiser, and that it
 * ends a run whose output is no longer wanted. The first test sends single events and compares the
 * logged text character by character. The second runs two jobs through Log::RunInOrder: the
 * earlier one fails on a signal from the later one, which sends events to the observer before and
 * after that failure.
 */
#include "AffineIterationUpdate.h"

#include "AmoebaOptimizer.h"
#include "PowellOptimizer.h"
#include "SimulatedAnnealingOptimizer.h"

#include "Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{
std::string
LoggedBy(const itk::Object * caller, const itk::EventObject & event)
{
  std::string text;
  // The listener is a plain function pointer and cannot capture, so the string to fill travels
  // through the data pointer.
  Log::GetInstance()->SetListener([](const char * t, void * data) { *static_cast<std::string *>(data) += t; }, &text);
  // The log is shared by the whole program, so the echo setting is remembered and put back for the
  // code that follows.
  const bool echo = Log::GetInstance()->GetEchoFlag();
  Log::GetInstance()->SetEchoFlag(false);
  AffineIterationUpdate::New()->Execute(caller, event);
  Log::GetInstance()->SetEchoFlag(echo);
  // The listener points to the local text and must be removed before this function returns.
  Log::GetInstance()->SetListener(nullptr, nullptr);
  return text;
}
// A Powell optimiser whose current position can be placed directly.
class PlacedPowell : public PowellOptimizer
{
public:
  using Self = PlacedPowell;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  // ITK keeps SetCurrentPosition protected; opening it here allows a chosen position to be logged
  // without running an optimisation.
  void Place(const ParametersType & p) { this->SetCurrentPosition(p); }
};
} // namespace

TEST(AffineIterationUpdate, LogsIterationsOfTheThreeOptimisers)
{
  itk::Optimizer::ParametersType position(3);
  position[0] = 1.5;
  position[1] = -2.0;
  position[2] = 0.25;
  auto placed = PlacedPowell::New();
  placed->Place(position);
  // Nothing has been optimised, so iteration and value are 0. Numbers appear in short form: -2.0
  // is written as "-2".
  EXPECT_EQ(LoggedBy(placed, itk::IterationEvent()), "  Iter: 0 ||  -MI: 0\n  [1.5, -2, 0.25]\n");

  auto powell = PowellOptimizer::New();
  auto amoeba = AmoebaOptimizer::New();
  auto annealing = SimulatedAnnealingOptimizer::New();
  const itk::Optimizer * optimizers[] = { powell, amoeba, annealing };
  for (const itk::Optimizer * optimizer : optimizers)
  {
    // The current position of a fresh optimiser is empty.
    EXPECT_EQ(LoggedBy(optimizer, itk::IterationEvent()), "  Iter: 0 ||  -MI: 0\n  []\n")
      << optimizer->GetNameOfClass();
    EXPECT_EQ(LoggedBy(optimizer, itk::StartEvent()), "") << optimizer->GetNameOfClass();
  }
  auto other = itk::Object::New();
  // A caller that is not one of the three optimisers is passed over silently, even for an
  // iteration event.
  EXPECT_EQ(LoggedBy(other, itk::IterationEvent()), "");
}

// Beside an earlier registration that failed, the next iteration event ends
// the optimiser's run by an exception; other events pass as before.
TEST(AffineIterationUpdate, StopsARegistrationWhoseLogIsDiscarded)
{
  auto              powell = PowellOptimizer::New();
  auto              command = AffineIterationUpdate::New();
  std::atomic<bool> started(false);
  bool              stoppedBefore = false;
  bool              stoppedAfter = false;
  bool              otherEventStopped = false;
  std::string       message;
  try
  {
    Log::RunInOrder({ [&] {
                       // Holds the failure back until the later job has sent its first event;
                       // otherwise that event might already be stopped.
                       while (!started)
                       {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }
                       throw std::runtime_error("earlier failed");
                     },
                      [&] {
                        auto stops = [&](const itk::EventObject & event) {
                          try
                          {
                            // The non-const pointer selects the other Execute overload than the
                            // one LoggedBy uses, so both are covered.
                            command->Execute(powell.GetPointer(), event);
                          }
                          catch (const std::runtime_error &)
                          {
                            return true;
                          }
                          return false;
                        };
                        stoppedBefore = stops(itk::IterationEvent());
                        started = true;
                        // Limits the wait to ten seconds, so a discard that never comes fails the
                        // last expectation instead of hanging the test.
                        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                        while (!Log::IsThreadWorkDiscarded() && std::chrono::steady_clock::now() < end)
                        {
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        // Sent while the work is already discarded, to show that the event type
                        // decides and not the discard alone.
                        otherEventStopped = stops(itk::StartEvent());
                        stoppedAfter = stops(itk::IterationEvent());
                      } });
  }
  catch (const std::exception & e)
  {
    message = e.what();
  }
  // RunInOrder passes on the exception of the earlier job. The one from the observer was caught
  // inside the later job and does not compete with it.
  EXPECT_EQ(message, "earlier failed");
  EXPECT_FALSE(stoppedBefore);
  EXPECT_FALSE(otherEventStopped);
  EXPECT_TRUE(stoppedAfter);
}
