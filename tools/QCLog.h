#ifndef QCLog_h
#define QCLog_h

// What the report reads from a finished run's log: the log-likelihood of
// every EM iteration, the durations and the atlas registration check.

#include <string>
#include <vector>

namespace qc
{

// Texts of the run's log that the report looks for.
constexpr const char * TotalTimeLead = "All segmentation processes took ";
constexpr const char * RegistrationTimeLead = "Registration took ";

struct LikelihoodPoint
{
  unsigned int iteration = 0;
  double       value = 0.0;
};

struct Duration
{
  bool found = false;
  int  hours = 0;
  int  minutes = 0;
  int  seconds = 0;
};

// The log-likelihood of every EM iteration, from the lines that start with
// "log(likelihood) = ", numbered by the "EM iteration" line before them.
// Values that are not finite numbers are left out.
std::vector<LikelihoodPoint>
ParseLogLikelihoods(const std::string & logText);

// The last duration in the log that follows the given lead text.
Duration
ParseDuration(const std::string & logText, const std::string & lead);

// The run's atlas registration check, from its log line
// "Atlas registration check: FIGURE (VERDICT)".
constexpr const char * RegistrationCheckLead = "Atlas registration check: ";
struct RegistrationCheckLine
{
  bool        found = false;
  std::string text;    // everything after the lead
  std::string verdict; // the word in the closing parentheses
};
RegistrationCheckLine
ParseRegistrationCheck(const std::string & logText);

// The checks of the further images registered to the first one, from
// their log lines "Image registration check: image N (NAME) to image 1:
// FIGURES (VERDICT)", in the order of the log.
constexpr const char * ImageRegistrationCheckLead = "Image registration check: ";
std::vector<RegistrationCheckLine>
ParseImageRegistrationChecks(const std::string & logText);

} // namespace qc

#endif
