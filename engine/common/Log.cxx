#include "Log.h"

#include "muException.h"

#include <iostream>

Log::Log()
  : m_EchoFlag(true)
{}

Log::~Log()
{
  this->CloseFile();
}

Log *
Log::GetInstance()
{
  static Log instance;
  return &instance;
}

void
Log::CloseFile()
{
  if (m_OutputStream.is_open())
  {
    m_OutputStream.close();
  }
  m_OutputStream.clear();
}

void
Log::SetOutputFileName(const char * name)
{
  this->CloseFile();
  if (name != nullptr)
  {
    m_OutputStream.open(name, std::ios::out | std::ios::trunc);
  }
  if (!m_OutputStream.is_open())
  {
    // Leave the stream closed but in a good state so that later texts still
    // reach the terminal.
    m_OutputStream.clear();
    muExceptionMacro("[Log::SetOutputFileName] Failed to open " << (name != nullptr ? name : ""));
  }
}

void
Log::WriteString(const char * text)
{
  if (text == nullptr)
  {
    std::cout << "[Log::WriteString] NULL argument" << std::endl;
    return;
  }
  if (m_OutputStream.is_open() && m_OutputStream.good())
  {
    m_OutputStream << text;
    m_OutputStream.flush();
  }
  if (m_EchoFlag)
  {
    std::cout << text;
    std::cout.flush();
  }
  if (m_Listener != nullptr)
  {
    m_Listener(text, m_ListenerData);
  }
}
