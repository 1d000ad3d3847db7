/*
 * Reports first and throws last, so the log has been called even when a caller drops the
 * exception.
 */
#include "muException.h"

#include "Log.h"

#include <iostream>

namespace mu
{

void
RaiseException(const char * file, int line, const std::string & detail)
{
  Log * log = Log::GetInstance();
  if (log->GetEchoExceptionDetails())
  {
    std::cerr << std::endl << detail << std::endl;
  }

  std::ostringstream header;
  header << "mu::Exception, in " << file << " line " << line;
  if (log->GetEchoExceptionDetails())
  {
    log->WriteString(header.str().c_str());
  }
  else
  {
    // The detail was not echoed above, so it joins the header here.
    log->WriteToFileOnly(header.str() + "\n" + detail + "\n");
  }

  throw Exception(header.str() + "\n" + detail);
}

} // namespace mu
