#ifndef GUIDialogs_h
#define GUIDialogs_h

// The window's choosers and alert box behind one seam, so that tests can
// answer them without a person. The default answers through FLTK.
class GUIDialogs
{
public:
  virtual ~GUIDialogs() = default;

  // Absolute path of a chosen directory, or null when cancelled.
  virtual const char * ChooseDirectory(const char * title);

  // Absolute path of a chosen file, or null when cancelled.
  virtual const char * ChooseFile(const char * title, const char * pattern);

  // Shows the text verbatim in an alert box.
  virtual void Alert(const char * text);
};

#endif
