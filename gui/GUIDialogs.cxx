#include "GUIDialogs.h"

#include "LiteralLabel.h"

#include <FL/Fl_File_Chooser.H>
#include <FL/fl_ask.H>

// FLTK's choosers share one dialog that otherwise reopens on whatever was
// picked last, in any chooser; every call therefore names its start.

const char *
GUIDialogs::ChooseDirectory(const char * title, const char * start)
{
  return fl_dir_chooser(title, start, 0);
}

const char *
GUIDialogs::ChooseFile(const char * title, const char * pattern, const char * start)
{
  return fl_file_chooser(title, pattern, start, 0);
}

void
GUIDialogs::Alert(const char * text)
{
  // Never let the text act as a format string, nor its "@" as a symbol.
  fl_alert("%s", LiteralLabel(text ? text : "").c_str());
}
