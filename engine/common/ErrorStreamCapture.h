#ifndef ErrorStreamCapture_h
#define ErrorStreamCapture_h

// Collects what the calling thread writes to std::cerr while the capture
// lives; what other threads write meanwhile goes to the error stream as
// always. Captures on different threads are independent, and a capture
// inside another takes the text until it ends.
//
// std::cerr itself is never swapped while threads run: before main its
// buffer is replaced, once, by one that hands each write to the writing
// thread's capture, or to the original buffer when that thread has none.
// (A caller that swaps std::cerr's buffer itself bypasses the captures.)

#include <sstream>
#include <streambuf>
#include <string>

class ErrorStreamCapture
{
public:
  ErrorStreamCapture();
  ~ErrorStreamCapture();
  ErrorStreamCapture(const ErrorStreamCapture &) = delete;
  ErrorStreamCapture & operator=(const ErrorStreamCapture &) = delete;

  // What this thread wrote to std::cerr so far.
  std::string Text() const { return m_Text.str(); }

private:
  std::stringbuf   m_Text;
  std::streambuf * m_Outer;
};

#endif
