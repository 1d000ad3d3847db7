/*
 * Diverts the text of the log singleton into a string for one scope: the constructor sets a
 * listener and mutes the echo, the destructor removes the listener and restores the echo.
 */
#ifndef LogCapture_h
#define LogCapture_h

// Collects what the log writes while alive, without echoing it.

#include "Log.h"

#include <string>

namespace quenra_test
{

class LogCapture
{
public:
  LogCapture()
  {
    Log::GetInstance()->SetListener(
      [](const char * text, void * data) { static_cast<LogCapture *>(data)->m_Text += text; }, this);
    m_Echo = Log::GetInstance()->GetEchoFlag();
    Log::GetInstance()->SetEchoFlag(false);
  }
  ~LogCapture()
  {
    Log::GetInstance()->SetListener(nullptr, nullptr);
    Log::GetInstance()->SetEchoFlag(m_Echo);
  }
  // The listener holds this object's address, which a copy would not replace.
  LogCapture(const LogCapture &) = delete;
  LogCapture &
  operator=(const LogCapture &) = delete;

  const std::string & Text() const { return m_Text; }

private:
  std::string m_Text;
  bool        m_Echo;
};

} // namespace quenra_test

#endif
