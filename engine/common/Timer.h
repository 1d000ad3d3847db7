#ifndef Timer_h
#define Timer_h

#include <cstdint>
#include <ctime>

// Measures processor and wall time from construction (or Start) to the first
// Stop; later Stop calls keep the first result.
class Timer
{
public:
  Timer();

  void Start();
  void Stop();

  int GetElapsedHours();
  int GetElapsedMinutes();
  int GetElapsedSeconds();

  double GetElapsedWallTime() const { return m_ElapsedWallTime; }
  double GetElapsedCPUTime() const { return m_ElapsedCPUTime; }

  // Fixes the result as if the given wall and processor times had elapsed;
  // lets callers and tests split a known duration.
  void StopWithElapsed(double wallSeconds, double cpuSeconds);

private:
  std::clock_t m_StartClock;
  int64_t      m_StartTime;
  int32_t      m_Hours;
  int32_t      m_Minutes;
  int32_t      m_Seconds;
  double       m_ElapsedWallTime;
  double       m_ElapsedCPUTime;
  bool         m_Running;
};

#endif
