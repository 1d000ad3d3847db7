#ifndef Log_h
#define Log_h

#include <fstream>
#include <string>

// The program's single log: every progress text goes to the log file (when
// one is open) and, with echo on, to standard output, unchanged.
class Log
{
public:
  static Log * GetInstance();

  void SetEchoFlag(bool echo) { m_EchoFlag = echo; }
  bool GetEchoFlag() const { return m_EchoFlag; }

  // Closes an open log file and opens (replaces) the named one; raises
  // mu::Exception when it cannot be opened.
  void SetOutputFileName(const char * name);

  void WriteString(const char * text);
  void WriteString(const std::string & text) { this->WriteString(text.c_str()); }

  // Closes the log file; later texts reach only the terminal.
  void CloseFile();

  // An optional observer that receives every text after it was written (the
  // window uses it to show progress). Null removes it.
  using ListenerType = void (*)(const char * text, void * clientData);
  void SetListener(ListenerType listener, void * clientData)
  {
    m_Listener = listener;
    m_ListenerData = clientData;
  }

private:
  Log();
  ~Log();
  Log(const Log &) = delete;
  Log & operator=(const Log &) = delete;

  bool          m_EchoFlag;
  std::ofstream m_OutputStream;
  ListenerType  m_Listener = nullptr;
  void *        m_ListenerData = nullptr;
};

#endif
