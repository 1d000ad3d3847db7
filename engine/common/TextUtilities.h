#ifndef TextUtilities_h
#define TextUtilities_h

// Small text helpers for reading settings and names.

#include <algorithm>
#include <cctype>
#include <string>

// text without the spaces, tabs and line ends around it.
inline std::string
TrimmedText(const std::string & text)
{
  const std::string::size_type first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
  {
    return std::string();
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// a and b alike but for letter case.
inline bool
EqualIgnoringCase(const std::string & a, const std::string & b)
{
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

#endif
