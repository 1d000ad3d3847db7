/*
 * Turns the log text of a run into a stage name and a fraction for a progress bar. AddText cuts
 * the text into complete lines, and ReadLine compares the start of each line with known messages
 * and passes a stage to SetStage, for registration levels through ShowRegistrationLevel. The
 * counters carry over between lines, since later messages are named with what earlier ones set.
 * The prefixes must follow the wording of the log: a line that matches none changes only the
 * latest line.
 */
#include "RunProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{

bool
StartsWith(const std::string & text, const char * prefix)
{
  // A search backwards from position 0 can match only at the start, so the rest of a long line is
  // not scanned.
  return text.rfind(prefix, 0) == 0;
}

// Shares of the bar: registration up to 45 %, classification up to 88 %,
// then the posteriors and the writing of the outputs.
const double RegistrationStart = 0.03;
const double RegistrationEnd = 0.45;
// The gap after RegistrationEnd holds the steps in between: resampling at 0.45, transforms at
// 0.46, registered images at 0.47, classifying at 0.50 and splitting at 0.51.
const double EMStart = 0.52;
const double EMEnd = 0.88;

// Levels of the pair registration's schedule (coarse, fine, refinement).
const unsigned int RegistrationLevels = 3;

} // namespace

// With n images there are n registrations: the template and n - 1 further images. At least one is
// kept because the count is a divisor.
RunProgress::RunProgress(unsigned int numberOfImages)
  : m_Registrations(std::max(1u, numberOfImages))
  , m_Registration(0)
  , m_Level(0)
  , m_EMIteration(0)
  , m_Stage("Starting")
  , m_Fraction(0.0)
{}

void
RunProgress::AddText(const char * text)
{
  if (text == nullptr)
  {
    return;
  }
  m_Pending += text;
  std::string::size_type begin = 0;
  for (std::string::size_type end; (end = m_Pending.find('\n', begin)) != std::string::npos; begin = end + 1)
  {
    this->ReadLine(m_Pending.substr(begin, end - begin));
  }
  // An unfinished line waits here for its end: "EM iter" followed by "ation 3\n" is read once, as
  // "EM iteration 3".
  m_Pending.erase(0, begin);
}

void
RunProgress::SetStage(const std::string & stage, double fraction)
{
  m_Stage = stage;
  // The stage text always changes, but a smaller fraction leaves the bar where it is.
  m_Fraction = std::max(m_Fraction, std::min(1.0, fraction));
}

void
RunProgress::ShowRegistrationLevel()
{
  // A schedule with more levels than the usual three still counts up.
  const unsigned int levels = std::max(RegistrationLevels, m_Level);
  // Both counters must be at least 1 here, as they are unsigned. Level 2 of 3 in the second of two
  // registrations gives (1 + 1/3) / 2 = 0.67, which puts the bar at 0.03 + 0.42 * 0.67 = 0.31.
  const double       done = (m_Registration - 1 + static_cast<double>(m_Level - 1) / levels) / m_Registrations;
  this->SetStage("Registering " + m_Registered + ": level " + std::to_string(m_Level) + " of " +
                   std::to_string(levels),
                 RegistrationStart + (RegistrationEnd - RegistrationStart) * std::min(1.0, done));
}

void
RunProgress::ReadLine(const std::string & line)
{
  if (line.find_first_not_of(" \t-=") == std::string::npos)
  {
    return;
  }
  m_LatestLine = line;

  if (StartsWith(line, "Registering images using affine transform") ||
      (m_Registration == 0 && StartsWith(line, "Reading")))
  {
    this->SetStage("Reading images", 0.01);
  }
  else if (StartsWith(line, "Registering template to first image"))
  {
    m_Registered = "the atlas template";
    ++m_Registration;
    m_Level = 0;
  }
  else if (StartsWith(line, "Registering image "))
  {
    // The number starts after the 18 characters of the prefix.
    m_Registered = "image " + std::to_string(std::atoi(line.c_str() + 18));
    ++m_Registration;
    m_Level = 0;
  }
  else if (m_Registration > 0 && (StartsWith(line, "Registering at [") || StartsWith(line, "Refining registration at [")))
  {
    ++m_Level;
    // More registrations than announced count as the last one, so the share done stays within 1.
    m_Registration = std::min(m_Registration, m_Registrations);
    this->ShowRegistrationLevel();
  }
  else if (StartsWith(line, "Resampling"))
  {
    this->SetStage("Resampling onto the first image", RegistrationEnd);
  }
  else if (StartsWith(line, "Writing") && line.find(".affine") != std::string::npos)
  {
    this->SetStage("Writing transforms", RegistrationEnd + 0.01);
  }
  else if (StartsWith(line, "Writing affine-registered template"))
  {
    this->SetStage("Writing registered images", RegistrationEnd + 0.02);
  }
  else if (StartsWith(line, "Start segmentation"))
  {
    this->SetStage("Classifying", EMStart - 0.02);
  }
  else if (StartsWith(line, "Splitting distributions"))
  {
    this->SetStage("Classifying: splitting the background", EMStart - 0.01);
  }
  else if (StartsWith(line, "EM iteration "))
  {
    m_EMIteration = static_cast<unsigned int>(std::atoi(line.c_str() + 13));
    // The number of iterations is not known ahead (EM stops when it
    // converges): the bar slows down as they add up.
    this->SetStage("EM iteration " + std::to_string(m_EMIteration),
                   EMStart + (EMEnd - EMStart) * (1.0 - std::exp(-m_EMIteration / 12.0)));
  }
  else if (StartsWith(line, "Bias correction, polynomial degree = "))
  {
    // The degree follows the 37 characters of the prefix. Passing m_Fraction renames the stage
    // without moving the bar.
    this->SetStage("EM iteration " + std::to_string(m_EMIteration) + ": bias correction, degree " + line.substr(37),
                   m_Fraction);
  }
  else if (StartsWith(line, "Computing fluid warping"))
  {
    this->SetStage("EM iteration " + std::to_string(m_EMIteration) + ": warping the atlas", m_Fraction);
  }
  else if (StartsWith(line, "Computing posteriors at full resolution"))
  {
    // Every EM iteration ends with it, and so does the classifier.
    this->SetStage(m_EMIteration == 0 ? std::string("Classifying: computing posteriors")
                                      : "EM iteration " + std::to_string(m_EMIteration) + ": computing posteriors",
                   m_Fraction);
  }
  else if (StartsWith(line, "Done computing posteriors"))
  {
    this->SetStage("Labelling", EMEnd);
  }
  else if (StartsWith(line, "Writing labels"))
  {
    this->SetStage("Writing labels", 0.92);
  }
  else if (StartsWith(line, "Writing filtered and bias corrected images"))
  {
    this->SetStage("Writing corrected images", 0.95);
  }
  else if (StartsWith(line, "Writing posterior images"))
  {
    this->SetStage("Writing posterior images", 0.97);
  }
  else if (StartsWith(line, "All segmentation processes took"))
  {
    this->SetStage("Done", 1.0);
  }
}
