/*
 * Start records both clocks and clears the results, and the first Stop afterwards splits the wall
 * time into hours, minutes and seconds. The three part getters stop a running timer themselves, so
 * reading one ends the measurement.
 */
#include "Timer.h"

#include <cmath>

Timer::Timer()
{
  this->Start();
}

void
Timer::Start()
{
  m_StartClock = std::clock();
  m_StartTime = static_cast<int64_t>(std::time(nullptr));
  m_Hours = 0;
  m_Minutes = 0;
  m_Seconds = 0;
  m_ElapsedWallTime = 0.0;
  m_ElapsedCPUTime = 0.0;
  m_Running = true;
}

void
Timer::Stop()
{
  if (!m_Running)
  {
    return;
  }
  const double cpu = static_cast<double>(std::clock() - m_StartClock) / CLOCKS_PER_SEC;
  // std::time gives the wall time in whole seconds.
  const double wall = static_cast<double>(static_cast<int64_t>(std::time(nullptr)) - m_StartTime);
  this->StopWithElapsed(wall, cpu);
}

void
Timer::StopWithElapsed(double wallSeconds, double cpuSeconds)
{
  if (!m_Running)
  {
    return;
  }
  m_ElapsedCPUTime = cpuSeconds;
  m_ElapsedWallTime = wallSeconds;
  // 3725.9 s gives 1 hour, rest 125.9, then 2 minutes and 5.9 seconds, which the cast cuts to 5.
  const double hours = std::floor(wallSeconds / 3600.0);
  const double rest = wallSeconds - 3600.0 * hours;
  const double minutes = std::floor(rest / 60.0);
  const double seconds = rest - 60.0 * minutes;
  m_Hours = static_cast<int32_t>(hours);
  m_Minutes = static_cast<int32_t>(minutes);
  m_Seconds = static_cast<int32_t>(seconds);
  m_Running = false;
}

int
Timer::GetElapsedHours()
{
  this->Stop();
  return m_Hours;
}

int
Timer::GetElapsedMinutes()
{
  this->Stop();
  return m_Minutes;
}

int
Timer::GetElapsedSeconds()
{
  this->Stop();
  return m_Seconds;
}
