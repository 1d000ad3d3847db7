/*
 * Reports an error in a fixed order: detail to standard error, location to the log, then both in
 * the exception.
 */
#include "muException.h"

#include "Log.h"

#include <iostream>

namespace mu
{

void
RaiseException(const char * file, int line, const std::string & detail)
{
  std::cerr << std::endl << detail << std::endl;

  std::ostringstream header;
  header << "mu::Exception, in " << file << " line " << line;
  Log::GetInstance()->WriteString(header.str().c_str());

  throw Exception(header.str() + "\n" + detail);
}

} // namespace mu
