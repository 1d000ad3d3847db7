#ifndef muException_h
#define muException_h

#include <exception>
#include <sstream>
#include <string>

namespace mu
{

// The program's own exception: one message, returned by what().
class Exception : public std::exception
{
public:
  explicit Exception(const std::string & message)
    : m_Message(message)
  {}
  const char * what() const noexcept override { return m_Message.c_str(); }

private:
  std::string m_Message;
};

// Writes the detail to standard error, logs the location header and throws a
// mu::Exception holding the header, an end of line and the detail.
[[noreturn]] void RaiseException(const char * file, int line, const std::string & detail);

} // namespace mu

// Raises mu::Exception with a detail composed by streaming, e.g.
// muExceptionMacro("index = " << i);
#define muExceptionMacro(x)                                                                                            \
  do                                                                                                                   \
  {                                                                                                                    \
    std::ostringstream mu_exception_detail_;                                                                           \
    mu_exception_detail_ << x;                                                                                         \
    ::mu::RaiseException(__FILE__, __LINE__, mu_exception_detail_.str());                                              \
  } while (0)

#endif
