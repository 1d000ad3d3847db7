#ifndef RunProgress_h
#define RunProgress_h

#include <string>

// Follows a segmentation run through the lines it writes to the log and
// names its stage (reading, registering level k of n, EM iteration i,
// warping, writing) with a rough fraction done, so that the running window
// can show how far the run has come without hooks in the engine. Not
// thread-safe: its owner guards it.
class RunProgress
{
public:
  // numberOfImages: the run's input images; the atlas template and every
  // further image are registered to the first one.
  explicit RunProgress(unsigned int numberOfImages = 1);

  // Takes log text as the log receives it; complete lines are read.
  void AddText(const char * text);

  // The latest complete line that says something (not a rule or blank).
  const std::string & GetLatestLine() const { return m_LatestLine; }
  const std::string & GetStage() const { return m_Stage; }
  // 0 at the start, 1 when the run has logged its total time; never falls.
  double GetFraction() const { return m_Fraction; }

private:
  void ReadLine(const std::string & line);
  void SetStage(const std::string & stage, double fraction);
  void ShowRegistrationLevel();

  unsigned int m_Registrations;
  unsigned int m_Registration;
  unsigned int m_Level;
  std::string  m_Registered;
  unsigned int m_EMIteration;
  std::string  m_Pending;
  std::string  m_LatestLine;
  std::string  m_Stage;
  double       m_Fraction;
};

#endif
