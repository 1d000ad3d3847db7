#ifndef GUIDialogs_h
#define GUIDialogs_h

// The window's choosers and alert box behind one seam, so that tests can
// answer them without a person. The default answers through FLTK.
class GUIDialogs
{
public:
  virtual ~GUIDialogs() = default;

  // Absolute path of a chosen directory, or null when cancelled. The chooser
  // opens on start (a directory).
  virtual const char * ChooseDirectory(const char * title, const char * start);

  // Absolute path of a chosen file, or null when cancelled. The chooser opens
  // on start: a file to preselect, or a directory ending in "/".
  virtual const char * ChooseFile(const char * title, const char * pattern, const char * start);

  // Shows the text as it is in an alert box.
  virtual void Alert(const char * text);
};

#endif
