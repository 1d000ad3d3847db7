#ifndef VersionOption_h
#define VersionOption_h

// "--version" as a program's first argument: prints "PROGRAM (QUENRA)
// VERSION" on standard output and says that the program is done.

#include "QuenraVersion.h"

#include <cstring>
#include <iostream>

inline bool
PrintVersionIfAsked(int argc, char * argv[], const char * program)
{
  if (argc < 2 || std::strcmp(argv[1], "--version") != 0)
  {
    return false;
  }
  std::cout << program << " (QUENRA) " << QUENRA_VERSION_STRING << "\n";
  return true;
}

#endif
