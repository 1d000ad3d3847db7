// The QUENRA program: builds the window and runs the toolkit's event loop.
// Command-line arguments are ignored.
#include "SegmentationGUI.h"

#include "itkOutputWindow.h"
#include "itkTextOutput.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

int
main()
{
  itk::OutputWindow::SetInstance(itk::TextOutput::New());

  SegmentationGUI * gui = new SegmentationGUI;
  gui->MakeWindow();
  gui->NewParameters();
  gui->m_MainWindow->show();
  return Fl::run();
}
