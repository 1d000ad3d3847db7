#ifndef TestFiles_h
#define TestFiles_h

// Reading back what the code under test wrote to disk.

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quenra_test
{

// The whole content of a file; empty when it cannot be read.
inline std::string
ReadWholeFile(const std::string & name)
{
  std::ifstream      in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names of the entries of directory, without "." and "..".
inline std::set<std::string>
DirectoryEntries(const std::string & directory)
{
  std::set<std::string> names;
  if (DIR * d = ::opendir(directory.c_str()))
  {
    while (const dirent * entry = ::readdir(d))
    {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
      {
        names.insert(name);
      }
    }
    ::closedir(d);
  }
  return names;
}

} // namespace quenra_test

#endif
