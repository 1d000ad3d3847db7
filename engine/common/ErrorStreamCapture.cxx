#include "ErrorStreamCapture.h"

#include <iostream>

namespace
{

// Where the current thread's writes to std::cerr go; null: the original
// buffer.
thread_local std::streambuf * t_Target = nullptr;

// An unbuffered stream buffer: every write is handed on at once, so nothing
// of one thread's text is kept where another thread's write could reach it.
class ThreadRoutedBuffer : public std::streambuf
{
public:
  explicit ThreadRoutedBuffer(std::streambuf * original)
    : m_Original(original)
  {}

protected:
  int_type overflow(int_type c) override
  {
    if (traits_type::eq_int_type(c, traits_type::eof()))
    {
      return traits_type::not_eof(c);
    }
    return this->Target()->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char * s, std::streamsize n) override { return this->Target()->sputn(s, n); }
  int             sync() override { return this->Target()->pubsync(); }

private:
  std::streambuf * Target() const { return t_Target != nullptr ? t_Target : m_Original; }

  std::streambuf * const m_Original;
};

// Installed during static initialisation, before main and so before any
// thread of ours exists. Never destroyed: objects destroyed after this file's
// statics may still write to std::cerr.
struct Installer
{
  Installer() { std::cerr.rdbuf(new ThreadRoutedBuffer(std::cerr.rdbuf())); }
} const installer;

} // namespace

ErrorStreamCapture::ErrorStreamCapture()
  : m_Outer(t_Target)
{
  t_Target = &m_Text;
}

ErrorStreamCapture::~ErrorStreamCapture()
{
  t_Target = m_Outer;
}
