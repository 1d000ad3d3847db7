#ifndef TestFiles_h
#define TestFiles_h

// Reading back what the code under test wrote to disk.

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The rows of a text table, each split at separator into its cells.
inline std::vector<std::vector<std::string>>
ReadTable(const std::string & fileName, char separator = '\t')
{
  std::vector<std::vector<std::string>> rows;
  std::istringstream                    text(ReadWholeFile(fileName));
  std::string                           line;
  while (std::getline(text, line))
  {
    std::vector<std::string> cells;
    std::istringstream       fields(line);
    std::string              cell;
    while (std::getline(fields, cell, separator))
    {
      cells.push_back(cell);
    }
    rows.push_back(cells);
  }
  return rows;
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
