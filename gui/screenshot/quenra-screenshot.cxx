// quenra-screenshot OUTDIR [PARAMETER_FILE]: builds the window, fills it from
// the parameter file (or the defaults), shows each of the four steps and
// saves one PNG per step (OUTDIR/step1.png ... step4.png) and one of the
// About window (OUTDIR/about.png). With a parameter
// file it then runs that segmentation from the window and saves the running
// window during EM (OUTDIR/running.png). Needs an X display.

#include "EMSParametersXMLFile.h"
#include "SegmentationGUI.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkRGBPixel.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>

#include <cstdlib>
#include <iostream>
#include <string>

namespace
{

bool
SaveWindow(Fl_Double_Window * window, const std::string & fileName, bool settle = true)
{
  // Let the window appear and draw completely before reading it back.
  for (int i = 0; settle && i < 20; ++i)
  {
    Fl::wait(0.05);
  }
  window->redraw();
  Fl::flush();
  window->make_current();
  const int       w = window->w();
  const int       h = window->h();
  unsigned char * pixels = fl_read_image(nullptr, 0, 0, w, h);
  if (pixels == nullptr)
  {
    return false;
  }

  using ImageType = itk::Image<itk::RGBPixel<unsigned char>, 2>;
  auto                 image = ImageType::New();
  ImageType::SizeType  size = { { static_cast<itk::SizeValueType>(w), static_cast<itk::SizeValueType>(h) } };
  image->SetRegions(ImageType::RegionType(size));
  image->Allocate();
  itk::RGBPixel<unsigned char> * out = image->GetBufferPointer();
  for (int i = 0; i < w * h; ++i)
  {
    out[i].Set(pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]);
  }
  delete[] pixels;

  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetInput(image);
  writer->SetFileName(fileName);
  writer->SetUseCompression(true);
  writer->Update();
  return true;
}

// Failures of the run go to standard error instead of an alert box.
class ConsoleDialogs : public GUIDialogs
{
public:
  void Alert(const char * text) override { std::cerr << "quenra-screenshot: " << text << "\n"; }
};

// Saves the running window once the run has reached its third EM iteration.
struct RunningPicture
{
  SegmentationGUI * gui;
  std::string       fileName;
  bool              saved = false;

  static void Tick(void * data)
  {
    auto *            picture = static_cast<RunningPicture *>(data);
    const char *      stage = picture->gui->m_RunningStageBox->label();
    const std::string text = stage ? stage : "";
    if (!picture->saved && text.rfind("EM iteration ", 0) == 0 && std::atoi(text.c_str() + 13) >= 3)
    {
      picture->saved = SaveWindow(picture->gui->m_RunningWindow, picture->fileName, false);
      return;
    }
    Fl::repeat_timeout(0.02, Tick, data);
  }
};

} // namespace

int
main(int argc, char * argv[])
{
  if (argc < 2 || argc > 3)
  {
    std::cerr << "Usage: quenra-screenshot OUTDIR [PARAMETER_FILE]\n";
    return 2;
  }
  const std::string outDir = argv[1];

  SegmentationGUI gui;
  gui.MakeWindow();
  gui.NewParameters();
  if (argc == 3)
  {
    EMSParameters::Pointer params = ReadParameterFile(argv[2]);
    if (params.IsNull())
    {
      std::cerr << "quenra-screenshot: Load failed: " << argv[2] << "\n";
      return 1;
    }
    gui.SetWidgetsFromParameters(params);
  }
  gui.m_MainWindow->show();

  try
  {
    for (int step = 1; step <= 4; ++step)
    {
      gui.ShowStep(step);
      const std::string name = outDir + "/step" + std::to_string(step) + ".png";
      if (!SaveWindow(gui.m_MainWindow, name))
      {
        std::cerr << "quenra-screenshot: could not read the window back\n";
        return 1;
      }
      std::cout << "wrote " << name << "\n";
    }
    gui.ShowStep(1);
    gui.ShowAbout();
    const std::string about = outDir + "/about.png";
    if (!SaveWindow(gui.m_AboutWindow, about))
    {
      std::cerr << "quenra-screenshot: could not read the About window back\n";
      return 1;
    }
    gui.CloseAbout();
    std::cout << "wrote " << about << "\n";
  }
  catch (std::exception & e)
  {
    std::cerr << "quenra-screenshot: " << e.what() << "\n";
    return 1;
  }

  if (argc == 3)
  {
    ConsoleDialogs dialogs;
    gui.SetDialogs(&dialogs);
    RunningPicture picture{ &gui, outDir + "/running.png" };
    Fl::add_timeout(0.02, RunningPicture::Tick, &picture);
    gui.Run();
    Fl::remove_timeout(RunningPicture::Tick, &picture);
    if (!picture.saved)
    {
      std::cerr << "quenra-screenshot: the run ended before the running window could be saved\n";
      return 1;
    }
    std::cout << "wrote " << picture.fileName << "\n";
  }
  return 0;
}
