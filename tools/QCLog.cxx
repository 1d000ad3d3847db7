/*
 * Extracts figures from a run's log by searching for fixed lead texts and parsing what follows
 * them. The functions share no state and each scans the whole text anew. Missing or malformed
 * entries raise no error: they give an empty list or a result whose found flag stays false.
 */
#include "QCLog.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qc
{

std::vector<LikelihoodPoint>
ParseLogLikelihoods(const std::string & logText)
{
  static const std::string valueLead = "log(likelihood) = ";
  static const std::string iterationLead = "EM iteration ";
  std::vector<LikelihoodPoint> points;
  std::istringstream           lines(logText);
  std::string                  line;
  unsigned int                 iteration = 0;
  bool                         numbered = false;
  while (std::getline(lines, line))
  {
    // Comparing from position 0 accepts the lead only at the start of a line.
    if (line.compare(0, iterationLead.size(), iterationLead) == 0)
    {
      const char * start = line.c_str() + iterationLead.size();
      char *       end = nullptr;
      const long   t = std::strtol(start, &end, 10);
      if (end != start && t > 0)
      {
        iteration = static_cast<unsigned int>(t);
        numbered = true;
      }
    }
    else if (line.compare(0, valueLead.size(), valueLead) == 0)
    {
      const char * start = line.c_str() + valueLead.size();
      char *       end = nullptr;
      const double value = std::strtod(start, &end);
      // Without a fresh iteration line the number continues from the last kept point: "EM
      // iteration 3" followed by two values gives iterations 3 and 4.
      if (!numbered)
      {
        iteration = points.empty() ? 1 : points.back().iteration + 1;
      }
      // Cleared even when the value is then dropped, so an iteration number is used for one value
      // line at most.
      numbered = false;
      if (end != start && std::isfinite(value))
      {
        points.push_back({ iteration, value });
      }
    }
  }
  return points;
}

Duration
ParseDuration(const std::string & logText, const std::string & lead)
{
  Duration          duration;
  const std::size_t at = logText.rfind(lead);
  if (at == std::string::npos)
  {
    return duration;
  }
  int h = 0, m = 0, s = 0;
  // All three numbers must be read, otherwise found stays false; an earlier occurrence of the lead
  // is not tried.
  if (std::sscanf(logText.c_str() + at + lead.size(), "%d hours, %d minutes, %d seconds", &h, &m, &s) == 3)
  {
    duration.found = true;
    duration.hours = h;
    duration.minutes = m;
    duration.seconds = s;
  }
  return duration;
}

// The check line's text from start to the end of its line, and the verdict
// in its last parentheses.
static RegistrationCheckLine
CheckLineFrom(const std::string & logText, std::size_t start)
{
  RegistrationCheckLine check;
  const std::size_t     end = logText.find('\n', start);
  check.found = true;
  check.text = logText.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Searching from the end skips earlier parentheses: "image 2 (a) to image 1: 0.9 (good)" gives
  // the verdict "good". Without a closed pair the verdict stays empty.
  const std::size_t open = check.text.rfind('(');
  const std::size_t close = check.text.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open)
  {
    check.verdict = check.text.substr(open + 1, close - open - 1);
  }
  return check;
}

RegistrationCheckLine
ParseRegistrationCheck(const std::string & logText)
{
  const std::string lead = RegistrationCheckLead;
  std::size_t       at = logText.rfind(lead);
  // Walks back past matches inside a line until one starts a line or the log itself.
  while (at != std::string::npos && at != 0 && logText[at - 1] != '\n')
  {
    at = at == 0 ? std::string::npos : logText.rfind(lead, at - 1);
  }
  return at == std::string::npos ? RegistrationCheckLine() : CheckLineFrom(logText, at + lead.size());
}

std::vector<RegistrationCheckLine>
ParseImageRegistrationChecks(const std::string & logText)
{
  std::vector<RegistrationCheckLine> checks;
  const std::string                  lead = ImageRegistrationCheckLead;
  for (std::size_t at = logText.find(lead); at != std::string::npos; at = logText.find(lead, at + 1))
  {
    if (at != 0 && logText[at - 1] != '\n')
    {
      continue;
    }
    checks.push_back(CheckLineFrom(logText, at + lead.size()));
  }
  return checks;
}

} // namespace qc
