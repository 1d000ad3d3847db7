#include "GUIDialogs.h"

#include <FL/Fl_File_Chooser.H>
#include <FL/fl_ask.H>

const char *
GUIDialogs::ChooseDirectory(const char * title)
{
  return fl_dir_chooser(title, nullptr, 0);
}

const char *
GUIDialogs::ChooseFile(const char * title, const char * pattern)
{
  return fl_file_chooser(title, pattern, nullptr, 0);
}

void
GUIDialogs::Alert(const char * text)
{
  // Never let the text act as a format string.
  fl_alert("%s", text);
}
