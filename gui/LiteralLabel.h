#ifndef LiteralLabel_h
#define LiteralLabel_h

#include <string>

// FLTK reads "@" in a label as the start of a symbol code ("@->", "@circle")
// and drops the text after it; "@@" draws one "@". Returns the text with
// every "@" doubled, so that a label shows the text as it is.
inline std::string
LiteralLabel(const std::string & text)
{
  std::string label;
  label.reserve(text.size());
  for (char c : text)
  {
    label += c;
    if (c == '@')
    {
      label += '@';
    }
  }
  return label;
}

#endif
