/*
 * Builds the windows of the segmentation program, moves settings between their widgets and an
 * EMSParameters record, and runs the segmentation on a worker thread. MakeWindow has to come
 * first, since the dialogs and transfers work through the widget pointers it fills. FLTK callbacks
 * reach the object through the user data of their window; New and Load fill the widgets from a
 * record, while Save and Run check the fields and then build a record from them. During a run, log
 * text enters m_Progress on the worker thread under m_ProgressMutex, and the event thread copies
 * it out and draws it.
 */
#include "SegmentationGUI.h"

#include "AtlasFileNames.h"
#include "AtlasTissueNames.h"
#include "EMSParametersXMLFile.h"
#include "LiteralLabel.h"
#include "Log.h"
#include "PathUtilities.h"
#include "QuenraVersion.h"
#include "RunSegmentation.h"

#include "itkMacro.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Tabs.H>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

const char * const RunningText = "Segmentation in progress, please wait...";

// FLTK widgets keep only the pointer to a label given to their constructor, so this text must live
// as long as the About window does. An "@" added here would be read as a symbol code.
const char * const AboutText = "QUENRA " QUENRA_VERSION_STRING "\n"
                               "Normal brain segmentation from MRI\n"
                               "Written by the QUENRA developers\n"
                               "\n"
                               "Implemented using FLTK and ITK\n"
                               "Based on the following papers:\n"
                               "\n"
                               "F. Maes, A. Collignon, D. Vandermeulen, G. Marchal, P. Suetens.\n"
                               "Multimodality image registration by maximization of mutual information.\n"
                               "IEEE Transactions on Medical Imaging, 16(2):187-198, 1997.\n"
                               "\n"
                               "K. Van Leemput, F. Maes, D. Vandermeulen, P. Suetens.\n"
                               "Automated model-based tissue classification of MR images of the brain.\n"
                               "IEEE Transactions on Medical Imaging, 18(10):897-908, 1999.\n"
                               "\n"
                               "K. Van Leemput, F. Maes, D. Vandermeulen, P. Suetens.\n"
                               "Automated model-based bias field correction of MR images of the brain.\n"
                               "IEEE Transactions on Medical Imaging, 18(10):885-896, 1999.";

// Image files the "Add" chooser offers.
const char * const ImagePattern = "{*.hdr,*.gipl,*.mha,*.mhd,*.nii,*.nii.gz,*.nrrd}";

// Finds the object behind a callback by climbing from the widget to a window that carries user
// data. This relies on MakeWindow storing a SegmentationGUI pointer, and nothing else, as the user
// data of its windows.
SegmentationGUI *
GUIOf(Fl_Widget * w)
{
  // A window passed in starts the search itself, because window() on it would give the enclosing
  // window, or null for a top-level one. Menu items arrive here as their menu bar.
  Fl_Window * window = w->as_window() ? w->as_window() : w->window();
  // A nested window without user data passes the search on to its parent; the climb ends at the
  // outermost window.
  while (window != nullptr && window->user_data() == nullptr && window->window() != nullptr)
  {
    window = window->window();
  }
  // Null when the widget lies in no window or when the outermost window has no user data; the
  // callbacks then do nothing.
  return window ? static_cast<SegmentationGUI *>(window->user_data()) : nullptr;
}

// Defines one FLTK callback function per use. The action is pasted after "gui->", so it is a
// member call complete with its arguments, such as ShowStep(2).
#define QUENRA_GUI_CALLBACK(name, action)                                                                              \
  void name(Fl_Widget * w, void *)                                                                                     \
  {                                                                                                                    \
    if (SegmentationGUI * gui = GUIOf(w))                                                                              \
    {                                                                                                                  \
      gui->action;                                                                                                     \
    }                                                                                                                  \
  }

// The Next button of a page names the page after it, so step 1 leads to ShowStep(2); step 4 has a
// Run button instead.
QUENRA_GUI_CALLBACK(NextStep1Callback, ShowStep(2))
QUENRA_GUI_CALLBACK(NextStep2Callback, ShowStep(3))
QUENRA_GUI_CALLBACK(NextStep3Callback, ShowStep(4))
QUENRA_GUI_CALLBACK(AtlasDirectoryCallback, ChangeAtlasDirectory())
QUENRA_GUI_CALLBACK(OutputDirectoryCallback, ChangeOutputDirectory())
QUENRA_GUI_CALLBACK(AddImageCallback, AddImage())
QUENRA_GUI_CALLBACK(RemoveImageCallback, RemoveImage())
QUENRA_GUI_CALLBACK(ChangeOrientationCallback, ChangeOrientation())
QUENRA_GUI_CALLBACK(AcceptOrientationCallback, AcceptOrientation())
QUENRA_GUI_CALLBACK(RunCallback, Run())
QUENRA_GUI_CALLBACK(NewCallback, NewParameters())
QUENRA_GUI_CALLBACK(LoadCallback, LoadParameters())
QUENRA_GUI_CALLBACK(SaveCallback, SaveParameters())
QUENRA_GUI_CALLBACK(RealScanCallback, UseRealScanSettings())
QUENRA_GUI_CALLBACK(AboutCallback, ShowAbout())
QUENRA_GUI_CALLBACK(CloseAboutCallback, CloseAbout())

void
QuitCallback(Fl_Widget *, void *)
{
  // std::exit does not unwind the stack, so objects local to the functions still running are not
  // destroyed, and the entries in the widgets are not saved.
  std::exit(0);
}

// FLTK calls a window's callback for Esc as well as for the window manager's
// close button. Esc pressed in a field must not throw the entries away; the
// close button ends the program like File > Quit.
void
MainWindowCallback(Fl_Widget * w, void * data)
{
  if (Fl::event() == FL_CLOSE)
  {
    QuitCallback(w, data);
  }
}

// The running window closes when the run ends, not before.
void
IgnoreCloseCallback(Fl_Widget *, void *)
{}

// Explanatory texts end where the buttons end, inside the window.
const int ExplanatoryWidth = 555;

// Size of the windows' texts. FLTK's default of 14 was made for Helvetica;
// the wider sans fonts of Linux desktops (DejaVu Sans) need 12 for the texts
// to fit where they are placed.
const Fl_Fontsize TextSize = 12;

// Gives every widget of a window the text size, labels and typed text alike;
// the pages of tabs keep their captions' size.
void
SetTextSizes(Fl_Group * group)
{
  // Reaches only the children that exist at the time of the call, so it has to run after a window
  // is complete.
  for (int i = 0; i < group->children(); ++i)
  {
    Fl_Widget * w = group->child(i);
    // The test is on the parent: direct children of Fl_Tabs are the pages, and the label of a page
    // is its tab caption.
    if (dynamic_cast<Fl_Tabs *>(group) == nullptr)
    {
      w->labelsize(TextSize);
    }
    // Fl_Output also derives from Fl_Input_, so the read-only fields get the size here as well.
    if (auto * input = dynamic_cast<Fl_Input_ *>(w))
    {
      input->textsize(TextSize);
    }
    else if (auto * browser = dynamic_cast<Fl_Browser *>(w))
    {
      browser->textsize(TextSize);
    }
    // The fields lie several levels down (window, tabs, page, field), and the recursion is what
    // reaches them. as_group() gives null for a widget that holds no children.
    if (Fl_Group * child = w->as_group())
    {
      SetTextSizes(child);
    }
  }
}

// The box joins whichever group is open, that is, constructed but not yet ended, so the place of
// the call decides its page. The text is not copied; pass a string literal or something else that
// outlives the box.
Fl_Box *
ExplanatoryBox(int x, int y, int w, int h, const char * text)
{
  Fl_Box * box = new Fl_Box(FL_FLAT_BOX, x, y, w, h, text);
  box->color(175);
  // A long text takes a second line rather than being cut.
  box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  return box;
}

// An Fl_Output shows and scrolls text but takes no typing, so its value changes only through
// value(). The directory fields use it so that a path comes from a chooser or a loaded record.
Fl_Output *
ReadOnlyField(int x, int y, int w, int h, const char * label)
{
  Fl_Output * output = new Fl_Output(x, y, w, h, label);
  output->color(47);
  return output;
}

// The nesting is given by position: an FL_SUBMENU entry opens a menu and an entry with null text
// closes it. The first null entry ends File, the second ends Help and the third ends the whole
// bar, so a new item must go before the null entry of its menu. The menu bar uses this array in
// place, without a copy.
Fl_Menu_Item MenuItems[] = {
  { "File", 0, nullptr, nullptr, FL_SUBMENU, FL_NORMAL_LABEL, 0, 14, 0 },
  { "New", 0, NewCallback, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
  { "Load", 0, LoadCallback, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
  { "Save as...", 0, SaveCallback, nullptr, FL_MENU_DIVIDER, FL_NORMAL_LABEL, 0, 14, 0 },
  { "Quit", 0, QuitCallback, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
  { nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0 },
  { "Help", 0, nullptr, nullptr, FL_SUBMENU, FL_NORMAL_LABEL, 0, 14, 0 },
  { "About", 0, AboutCallback, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
  { nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0 },
  { nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0 }
};

// The position is the meaning: SetWidgetsFromParameters and GetParametersFromWidgets treat 0 as
// "Curvature flow" and the other item as "Grad aniso diffusion". Reordering the items means
// changing both.
Fl_Menu_Item MethodItems[] = { { "Curvature flow", 0, nullptr, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
                               { "Grad aniso diffusion", 0, nullptr, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
                               { nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0 } };

// The order is tied to the numbers 0 to 4 in SetWidgetsFromParameters and
// GetParametersFromWidgets, where 2, "Meta", is also the fallback. A format inserted in the middle
// would shift the meaning of those after it.
Fl_Menu_Item FormatItems[] = { { "Analyze", 0, nullptr, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
                               { "GIPL", 0, nullptr, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
                               { "Meta", 0, nullptr, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
                               { "Nrrd", 0, nullptr, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
                               { "NIfTI", 0, nullptr, nullptr, 0, FL_NORMAL_LABEL, 0, 14, 0 },
                               { nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0 } };

// Each item is the setting as the parameter file holds it; "2,2,1" gives WM
// and GM two Gaussians and CSF one.
const char * const TissueGaussianItems[] = { "1", "2", "3", "2,2,1" };

// The counts an item of the choice names ("2" or "2,2,1").
std::vector<int>
TissueGaussianCounts(const char * item)
{
  // Each character that is not a comma becomes a count of its own, so "2,2,1" gives 2, 2 and 1.
  // That holds for one-digit counts only; SetWidgetsFromParameters keeps to it by admitting counts
  // from 1 to 3. Null or empty text gives an empty list.
  std::vector<int> counts;
  for (const char * c = item; c != nullptr && *c != '\0'; ++c)
  {
    if (*c != ',')
    {
      counts.push_back(*c - '0');
    }
  }
  return counts;
}

// A null pointer, empty text and text of spaces and tabs alone all count as blank.
bool
IsBlank(const char * text)
{
  return text == nullptr || std::string(text).find_first_not_of(" \t") == std::string::npos;
}

// Accepts digits with spaces or tabs around them. A sign, a decimal point or a blank inside is
// refused, so "-1", "2.5" and "1 0" fail while " 10 " passes.
bool
IsWholeNumber(const char * text)
{
  std::string s = text ? text : "";
  const auto  first = s.find_first_not_of(" \t");
  const auto  last = s.find_last_not_of(" \t");
  if (first == std::string::npos)
  {
    // Blank text is not taken as zero; the user has to type the 0.
    return false;
  }
  s = s.substr(first, last - first + 1);
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the later std::atoi cannot
  // overflow. Ten digits could pass 2147483647. Leading zeros count towards the nine.
  if (s.size() > 9)
  {
    return false;
  }
  for (char c : s)
  {
    if (c < '0' || c > '9')
    {
      return false;
    }
  }
  return true;
}

std::string
NumberText(double value)
{
  std::ostringstream oss;
  oss << value;
  return oss.str();
}

// Where a chooser opens: on its field's value, or in the working directory
// when the field is empty.
std::string
ChooserStart(const char * value)
{
  if (value != nullptr && value[0] != '\0')
  {
    return value;
  }
  char cwd[4096];
  // getcwd fails when the path does not fit the buffer or the directory can no longer be reached;
  // the relative "./" then still names a directory.
  if (::getcwd(cwd, sizeof(cwd)) == nullptr)
  {
    return "./";
  }
  // The ending "/" tells ChooseFile that this is a directory to open and not a file to preselect.
  return std::string(cwd) + "/";
}

// Elapsed wall time as m:ss, or h:mm:ss from an hour on.
std::string
ElapsedText(double seconds)
{
  // Drops the fraction of a second. 65.9 becomes 65 and reads 1:05; 3725 reads 1:02:05, from 3725
  // / 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5.
  const long total = static_cast<long>(seconds);
  char       text[64];
  if (total >= 3600)
  {
    std::snprintf(text, sizeof(text), "Elapsed time: %ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  }
  else
  {
    std::snprintf(text, sizeof(text), "Elapsed time: %ld:%02ld", total / 60, total % 60);
  }
  return text;
}

// Lets a thread that is not the event thread wake the event loop
// (Fl::awake); FLTK sets this up with its first Fl::lock().
void
EnableAwake()
{
  // The initialiser of a local static runs once, so repeated runs do not stack up further locks.
  // The comma expression is there to turn the void call into a value. The event thread keeps the
  // lock, which Fl::wait gives up while it waits.
  static const bool enabled = (Fl::lock(), true);
  (void)enabled;
}

} // namespace

// Creates no widgets: the pointers stay null until MakeWindow. The choosers start out on the
// object's own m_DefaultDialogs, and a run calls RunSegmentation unless m_RunFunction is changed.
SegmentationGUI::SegmentationGUI()
  : m_AboutWindow(nullptr)
  , m_OrientationWindow(nullptr)
  , m_OrientationInput(nullptr)
  , m_RunningWindow(nullptr)
  , m_MainWindow(nullptr)
  , m_Step1Group(nullptr)
  , m_Step2Group(nullptr)
  , m_Step3Group(nullptr)
  , m_Step4Group(nullptr)
  , m_SuffixInput(nullptr)
  , m_AtlasDirectoryOutput(nullptr)
  , m_PriorWeightsInput(nullptr)
  , m_AtlasOrientationInput(nullptr)
  , m_WarpAtlasButton(nullptr)
  , m_FluidIterationsInput(nullptr)
  , m_ImagesBrowser(nullptr)
  , m_OrientationsBrowser(nullptr)
  , m_FilterIterationsInput(nullptr)
  , m_FilterTimeStepInput(nullptr)
  , m_MaxBiasDegreeInput(nullptr)
  , m_FilterMethodChoice(nullptr)
  , m_OutputDirectoryOutput(nullptr)
  , m_OutputFormatChoice(nullptr)
  , m_DebugButton(nullptr)
  , m_MinimalWriteButton(nullptr)
  , m_KeepCortexButton(nullptr)
  , m_TissueGaussiansChoice(nullptr)
  , m_SharedCovarianceInput(nullptr)
  , m_Step4NoteBox(nullptr)
  , m_RunningBox(nullptr)
  , m_RunningStageBox(nullptr)
  , m_RunningProgress(nullptr)
  , m_RunningElapsedBox(nullptr)
  , m_RunningLineBox(nullptr)
  , m_Dialogs(&m_DefaultDialogs)
  , m_RunFunction(RunSegmentation)
  , m_WakeQueued(false)
  , m_LabelCleanUpWasSet(false)
  , m_TissueGaussiansWasSet(false)
  , m_SharedCovarianceWasSet(false)
{}

// The log is shared by the whole program and its listener carries a pointer to this object, so
// none may stay behind. This clears whatever listener is set, whoever set it.
SegmentationGUI::~SegmentationGUI()
{
  Log::GetInstance()->SetListener(nullptr, nullptr);
}

// Creates the four windows, shows none of them and returns the main one for the caller to show.
// Between a group's constructor and its end() every new widget becomes its child, so the order of
// the statements is also the structure of the windows. Positions count from the corner of the
// window, not of the enclosing group.
Fl_Double_Window *
SegmentationGUI::MakeWindow()
{
  // About window.
  m_AboutWindow = new Fl_Double_Window(612, 668, "QUENRA: About");
  // GUIOf looks for this pointer; without it the Close button would find no object and do nothing.
  m_AboutWindow->user_data(this);
  {
    Fl_Box * text = new Fl_Box(FL_FLAT_BOX, 5, 5, 600, 600, AboutText);
    text->color(26);
    text->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
    Fl_Button * close = new Fl_Button(270, 620, 80, 30, "Close");
    close->callback(CloseAboutCallback);
  }
  m_AboutWindow->end();

  // Image orientation dialog.
  m_OrientationWindow = new Fl_Double_Window(285, 110, "Image Orientation");
  m_OrientationWindow->user_data(this);
  {
    m_OrientationInput = new Fl_Input(95, 20, 180, 30, "Orientation:");
    Fl_Return_Button * ok = new Fl_Return_Button(175, 65, 100, 30, "OK");
    ok->callback(AcceptOrientationCallback);
  }
  m_OrientationWindow->end();

  // Running window.
  m_RunningWindow = new Fl_Double_Window(361, 246, "QUENRA: Running...");
  m_RunningWindow->user_data(this);
  // Without a callback of its own the window would be hidden by FLTK's default when the user
  // closes it, while the run went on.
  m_RunningWindow->callback(IgnoreCloseCallback);
  {
    // The stage, a bar and the elapsed time on the waiting text's box.
    m_RunningBox = new Fl_Group(25, 25, 300, 200, RunningText);
    m_RunningBox->box(FL_FLAT_BOX);
    m_RunningBox->color(247);
    m_RunningBox->align(FL_ALIGN_TOP | FL_ALIGN_INSIDE);
    m_RunningStageBox = new Fl_Box(FL_NO_BOX, 35, 55, 280, 25, nullptr);
    m_RunningStageBox->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    m_RunningProgress = new Fl_Progress(35, 82, 280, 22);
    // The same range as RunProgress::GetFraction, so UpdateRunningWindow can pass the fraction on
    // unscaled.
    m_RunningProgress->minimum(0.0f);
    m_RunningProgress->maximum(1.0f);
    // Light enough for the dark percentage to read on both sides of the fill.
    m_RunningProgress->selection_color(fl_rgb_color(120, 170, 235));
    m_RunningElapsedBox = new Fl_Box(FL_NO_BOX, 35, 106, 280, 25, nullptr);
    m_RunningElapsedBox->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    // The latest line of the log, in case a stage takes long.
    m_RunningLineBox = new Fl_Box(FL_NO_BOX, 35, 136, 280, 80, nullptr);
    m_RunningLineBox->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
    m_RunningLineBox->labelcolor(fl_rgb_color(70, 70, 70));
    m_RunningBox->end();
  }
  m_RunningWindow->end();

  // Main window.
  m_MainWindow = new Fl_Double_Window(600, 535, "QUENRA");
  m_MainWindow->user_data(this);
  // Setting the callback alone leaves the user data from the line before in place, which GUIOf
  // still needs.
  m_MainWindow->callback(MainWindowCallback);
  {
    // The tabs begin below the 30 pixels of the menu bar and end at 35 + 500 = 535, the height of
    // the window. The pages start at 65, which leaves a strip of 30 pixels for the captions.
    Fl_Tabs * tabs = new Fl_Tabs(0, 35, 600, 500);
    tabs->box(FL_UP_BOX);

    m_Step1Group = new Fl_Group(10, 65, 580, 450, "Step 1");
    {
      ExplanatoryBox(25, 74, ExplanatoryWidth, 30, "String used to tag all output files (e.g. case1)");
      m_SuffixInput = new Fl_Input(64, 110, 300, 30, "Suffix");
      ExplanatoryBox(25, 164, ExplanatoryWidth, 30, "Where we can find the spatial priors and template");
      m_AtlasDirectoryOutput = ReadOnlyField(127, 203, 365, 30, "Atlas Directory:");
      Fl_Button * change = new Fl_Button(500, 203, 80, 30, "Change");
      change->callback(AtlasDirectoryCallback);
      ExplanatoryBox(25, 243, ExplanatoryWidth, 30,
                     "Orientation of atlas images, permutations of R/L, A/P, I/S (e.g. RAI, ASR)");
      m_AtlasOrientationInput = new Fl_Input(135, 278, 300, 30, "Atlas Orientation");
      ExplanatoryBox(25, 319, ExplanatoryWidth, 30, "Prior weight adjustments (space separated, e.g. 1 1 1 1)");
      m_PriorWeightsInput = new Fl_Input(75, 354, 400, 30, "Coefs:");
      ExplanatoryBox(25, 393, ExplanatoryWidth, 30, "Deformable registration of atlas to subject");
      m_WarpAtlasButton = new Fl_Check_Button(25, 431, 25, 25, "Warp atlas to subject");
      // Puts the label outside the small button, to its right. It has the space from x = 50 up to
      // the label of the fluid iterations field, which is drawn to the left of x = 303.
      m_WarpAtlasButton->align(FL_ALIGN_RIGHT);
      m_FluidIterationsInput = new Fl_Input(303, 429, 40, 30, "Fluid iterations:");
      Fl_Button * next = new Fl_Button(500, 480, 80, 30, "Next");
      next->callback(NextStep1Callback);
    }
    m_Step1Group->end();

    m_Step2Group = new Fl_Group(10, 65, 580, 450, "Step 2");
    {
      ExplanatoryBox(25, 75, ExplanatoryWidth, 30,
                     "Specify images to be used for segmentation, all are registered to the first image in the list");
      m_ImagesBrowser = new Fl_Browser(25, 128, 450, 120, "Images:");
      // A hold browser keeps one line selected after the click. Its number, from value(), is what
      // Remove and Change Orientation work on.
      m_ImagesBrowser->type(FL_HOLD_BROWSER);
      m_ImagesBrowser->format_char(0); // lines are shown as they are
      m_ImagesBrowser->align(FL_ALIGN_TOP_LEFT);
      m_OrientationsBrowser = new Fl_Browser(485, 130, 80, 120, "Orientations:");
      // Lines of this list cannot be selected; it only mirrors the image list, line n here
      // belonging to line n there.
      m_OrientationsBrowser->type(FL_NORMAL_BROWSER);
      m_OrientationsBrowser->format_char(0);
      m_OrientationsBrowser->align(FL_ALIGN_TOP_LEFT);
      Fl_Button * add = new Fl_Button(25, 254, 100, 30, "Add");
      add->callback(AddImageCallback);
      Fl_Button * remove = new Fl_Button(140, 254, 100, 30, "Remove");
      remove->callback(RemoveImageCallback);
      Fl_Button * orientation = new Fl_Button(340, 255, 135, 30, "Change Orientation");
      orientation->callback(ChangeOrientationCallback);
      ExplanatoryBox(25, 299, ExplanatoryWidth, 30,
                     "Set number of iterations to zero to disable filtering, keep time step value small for stability");
      Fl_Box * heading = new Fl_Box(FL_NO_BOX, 25, 329, 200, 30, "Filtering parameters");
      heading->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
      m_FilterIterationsInput = new Fl_Input(100, 359, 80, 30, "Iterations:");
      m_FilterTimeStepInput = new Fl_Input(259, 359, 80, 30, "Time Step:");
      m_FilterMethodChoice = new Fl_Choice(400, 358, 180, 30, "Method:");
      m_FilterMethodChoice->menu(MethodItems);
      ExplanatoryBox(25, 399, ExplanatoryWidth, 30, "Maximum degree of the bias field polynomial");
      m_MaxBiasDegreeInput = new Fl_Input(180, 435, 80, 30, "Maximum bias degree:");
      Fl_Button * next = new Fl_Button(500, 480, 80, 30, "Next");
      next->callback(NextStep2Callback);
    }
    m_Step2Group->end();

    m_Step3Group = new Fl_Group(10, 65, 580, 450, "Step 3");
    {
      ExplanatoryBox(30, 77, ExplanatoryWidth - 5, 30, "Where to store all output files");
      m_OutputDirectoryOutput = ReadOnlyField(145, 116, 350, 30, "Output Directory:");
      Fl_Button * change = new Fl_Button(500, 116, 80, 30, "Change");
      change->callback(OutputDirectoryCallback);
      ExplanatoryBox(30, 157, ExplanatoryWidth - 5, 30, "Format of output images");
      m_OutputFormatChoice = new Fl_Choice(175, 196, 100, 30, "Output Image Format:");
      m_OutputFormatChoice->menu(FormatItems);
      Fl_Button * next = new Fl_Button(500, 480, 80, 30, "Next");
      next->callback(NextStep3Callback);
    }
    m_Step3Group->end();

    m_Step4Group = new Fl_Group(10, 65, 580, 450, "Step 4");
    {
      ExplanatoryBox(25, 77, ExplanatoryWidth, 30, "Additional run options, leave them unchecked unless necessary");
      m_DebugButton = new Fl_Check_Button(25, 114, 500, 30, "Write debug messages to terminal");
      m_MinimalWriteButton = new Fl_Check_Button(25, 148, 500, 30, "Minimal image write (only label image gets written)");
      m_KeepCortexButton = new Fl_Check_Button(25, 182, 500, 30, "Keep cortex in clean-up");
      m_KeepCortexButton->tooltip("Brings back the thin cortex that the clean-up of the labels shaves off the brain");
      m_TissueGaussiansChoice = new Fl_Choice(180, 220, 80, 30, "Gaussians per tissue:");
      // Added in array order, so the index of an item is its place in TissueGaussianItems: 0 is
      // "1" and 1 is "2". UseRealScanSettings and the test for a value other than 0 in
      // GetParametersFromWidgets depend on that.
      for (const char * item : TissueGaussianItems)
      {
        m_TissueGaussiansChoice->add(item);
      }
      m_TissueGaussiansChoice->value(0);
      m_TissueGaussiansChoice->tooltip("More than one lets each tissue's intensities follow its partial-volume "
                                       "tail, which moves the white/grey boundary less on real scans; "
                                       "2,2,1 gives the atlas's first two priors (WM, GM) two and CSF one");
      m_SharedCovarianceInput = new Fl_Input(180, 258, 150, 30, "Shared covariance:");
      m_SharedCovarianceInput->tooltip("Tissues whose Gaussians share one covariance matrix, their "
                                       "posterior-weighted mean: tissue numbers (1 = the atlas's first tissue "
                                       "prior) or names from its atlas.txt, such as CSF, separated by commas, "
                                       "or none; left empty the parameter file leaves it out");
      Fl_Box * sharedHint = new Fl_Box(FL_NO_BOX, 336, 258, 244, 30, "tissue numbers or names, e.g. CSF");
      sharedHint->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
      sharedHint->labelcolor(fl_rgb_color(70, 70, 70));
      Fl_Button * realScan = new Fl_Button(25, 300, 200, 30, "Settings for real scans");
      realScan->tooltip("Two Gaussians per tissue, the CSF tissue's sharing one covariance, and keep cortex in "
                        "clean-up");
      realScan->callback(RealScanCallback);
      // What the button could not set.
      m_Step4NoteBox = new Fl_Box(FL_NO_BOX, 25, 338, ExplanatoryWidth, 60, nullptr);
      m_Step4NoteBox->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_CLIP);
      Fl_Button * run = new Fl_Button(500, 480, 80, 30, "Run");
      run->callback(RunCallback);
    }
    m_Step4Group->end();

    // Closes the tabs before the menu bar is made; otherwise the bar would become another page of
    // the tabs.
    tabs->end();

    Fl_Menu_Bar * menu = new Fl_Menu_Bar(0, 0, 600, 30);
    menu->menu(MenuItems);
  }
  m_MainWindow->end();

  // Comes after the last widget of every window, since SetTextSizes handles only what is already
  // there.
  for (Fl_Double_Window * window : { m_AboutWindow, m_OrientationWindow, m_RunningWindow, m_MainWindow })
  {
    SetTextSizes(window);
  }
  // Leaves step 1 as the one visible page, the state that ShowStep keeps up from here on.
  m_Step2Group->hide();
  m_Step3Group->hide();
  m_Step4Group->hide();
  return m_MainWindow;
}

// Shows a record in the window, replacing every entry that a record holds. The debug and
// minimal-write boxes are options of a run and stay as they are. The input fields copy the text
// they are given, so pointers into temporary strings are fine here.
void
SegmentationGUI::SetWidgetsFromParameters(EMSParameters * params)
{
  m_SuffixInput->value(params->GetSuffix().c_str());
  m_AtlasDirectoryOutput->value(params->GetAtlasDirectory().c_str());
  m_AtlasOrientationInput->value(params->GetAtlasOrientation().c_str());
  m_OutputDirectoryOutput->value(params->GetOutputDirectory().c_str());

  const std::string format = params->GetOutputFormat();
  // Set first as the fallback: "Meta" itself and any name not matched below end up on this item,
  // and a later save then writes "Meta".
  m_OutputFormatChoice->value(2);
  if (format == "Analyze")
  {
    m_OutputFormatChoice->value(0);
  }
  else if (format == "GIPL")
  {
    m_OutputFormatChoice->value(1);
  }
  else if (format == "Nrrd")
  {
    m_OutputFormatChoice->value(3);
  }
  else if (format == "NIfTI")
  {
    m_OutputFormatChoice->value(4);
  }

  // Both lists are emptied and refilled together, because a line number is all that ties an image
  // to its orientation.
  m_ImagesBrowser->clear();
  m_OrientationsBrowser->clear();
  DynArray<std::string> images = params->GetImages();
  DynArray<std::string> orientations = params->GetImageOrientations();
  // Runs over the images, so the record must hold at least as many orientations as images.
  for (unsigned int i = 0; i < images.GetSize(); ++i)
  {
    m_ImagesBrowser->add(images[i].c_str());
    m_OrientationsBrowser->add(orientations[i].c_str());
  }

  m_FilterIterationsInput->value(NumberText(params->GetFilterIterations()).c_str());
  m_FilterTimeStepInput->value(NumberText(params->GetFilterTimeStep()).c_str());
  m_FilterMethodChoice->value(params->GetFilterMethod() == "Curvature flow" ? 0 : 1);

  m_PriorWeightsInput->value("");
  std::string weights;
  // Joins the weights with a space after each, so 1, 1, 0.5 becomes "1 1 0.5 ". The trailing space
  // does no harm, since the text is split at blanks when it is read back.
  for (double w : params->GetPriorWeights())
  {
    weights += NumberText(w) + " ";
  }
  m_PriorWeightsInput->value(weights.c_str());

  m_MaxBiasDegreeInput->value(NumberText(params->GetMaxBiasDegree()).c_str());
  m_WarpAtlasButton->value(params->GetDoAtlasWarp() ? 1 : 0);
  m_FluidIterationsInput->value(NumberText(params->GetAtlasWarpFluidIterations()).c_str());

  m_KeepCortexButton->value(params->GetLabelCleanUp() == "reconstruct" ? 1 : 0);
  // Remembers whether the record named the setting at all, which the widget cannot show: an
  // unticked box looks the same for "not named" and for the default. GetParametersFromWidgets
  // needs the difference, here and for the two flags below.
  m_LabelCleanUpWasSet = params->GetLabelCleanUpIsSet();
  // Counts per prior that no item names (another atlas's) get an item of
  // their own, so saving the record keeps them.
  const std::vector<int> counts = params->GetTissueGaussianCounts();
  // One count outside 1 to 3 makes the whole list unusable, and the choice then falls back to item
  // 0, one Gaussian per tissue.
  bool                   usable = true;
  for (int n : counts)
  {
    usable = usable && n >= 1 && n <= 3;
  }
  const std::string text = params->GetTissueGaussiansText();
  // find_index gives -1 for text that no item has. In a fresh window, counts of 2,1,1 are not
  // among the items 0 to 3, so they are added as item 4 and selected; loading the same record
  // again finds that item and adds no second one.
  int               item = usable ? m_TissueGaussiansChoice->find_index(text.c_str()) : 0;
  if (item < 0)
  {
    item = m_TissueGaussiansChoice->add(text.c_str());
  }
  m_TissueGaussiansChoice->value(item);
  m_TissueGaussiansWasSet = params->GetTissueGaussiansIsSet();
  m_SharedCovarianceWasSet = params->GetSharedCovarianceTissuesIsSet();
  m_SharedCovarianceInput->value(m_SharedCovarianceWasSet ? params->GetSharedCovarianceTissuesText().c_str() : "");
  // Removes a note that UseRealScanSettings left about the settings shown before.
  m_Step4NoteBox->copy_label("");
}

// Builds a new record from the widgets, the reverse of SetWidgetsFromParameters. The number fields
// are converted without a check, so callers run CheckFields first.
EMSParameters::Pointer
SegmentationGUI::GetParametersFromWidgets()
{
  EMSParameters::Pointer params = EMSParameters::New();
  params->SetSuffix(m_SuffixInput->value());
  params->SetAtlasDirectory(m_AtlasDirectoryOutput->value());
  params->SetAtlasOrientation(m_AtlasOrientationInput->value());
  params->SetOutputDirectory(m_OutputDirectoryOutput->value());

  // Whatever weights a new record starts with must go first, or the typed ones would be appended
  // to them.
  params->ClearPriorWeights();
  std::istringstream words(m_PriorWeightsInput->value());
  std::string        word;
  while (words >> word)
  {
    params->AddPriorWeight(std::atof(word.c_str()));
  }

  // Mirrors the order of FormatItems. Item 2 and an empty choice (-1) both take the default
  // branch.
  switch (m_OutputFormatChoice->value())
  {
    case 0:
      params->SetOutputFormat("Analyze");
      break;
    case 1:
      params->SetOutputFormat("GIPL");
      break;
    case 3:
      params->SetOutputFormat("Nrrd");
      break;
    case 4:
      params->SetOutputFormat("NIfTI");
      break;
    default:
      params->SetOutputFormat("Meta");
      break;
  }

  // Browser lines count from 1 to size() inclusive, unlike the record's lists, which start at 0.
  for (int line = 1; line <= m_ImagesBrowser->size(); ++line)
  {
    const char * file = m_ImagesBrowser->text(line);
    const char * orientation = m_OrientationsBrowser->text(line);
    params->AddImage(file ? file : "", orientation ? orientation : "");
  }

  params->SetFilterIterations(static_cast<unsigned int>(std::atoi(m_FilterIterationsInput->value())));
  params->SetFilterTimeStep(static_cast<float>(std::atof(m_FilterTimeStepInput->value())));
  params->SetFilterMethod(m_FilterMethodChoice->value() == 0 ? "Curvature flow" : "Grad aniso diffusion");

  params->SetMaxBiasDegree(static_cast<unsigned int>(std::atoi(m_MaxBiasDegreeInput->value())));
  params->SetDoAtlasWarp(m_WarpAtlasButton->value() != 0);
  params->SetAtlasWarpFluidIterations(static_cast<unsigned int>(std::atoi(m_FluidIterationsInput->value())));

  // The clean-up stays unset (the classifier's default) unless it is ticked
  // or the shown record named it, so a file saved from the window keeps
  // exactly the settings it had.
  if (m_KeepCortexButton->value() != 0)
  {
    params->SetLabelCleanUp("reconstruct");
  }
  else if (m_LabelCleanUpWasSet)
  {
    params->SetLabelCleanUp("opening");
  }
  // Likewise one Gaussian per tissue is named only when the record was.
  if (m_TissueGaussiansChoice->value() != 0 || m_TissueGaussiansWasSet)
  {
    params->SetTissueGaussianCounts(TissueGaussianCounts(m_TissueGaussiansChoice->text()));
  }
  // And the shared covariance only when the field names tissues or the
  // record named it (cleared, it then stays "none"). Save and Run refuse a
  // field that names no tissue of the atlas before they come here.
  std::vector<int> tissues;
  std::string      error;
  // Three outcomes follow. Text that parses sets its tissues; a blank field on a record that named
  // the setting stores the still empty list; a blank field otherwise leaves the setting out.
  // Parsing is skipped for a blank field, so the list is surely empty in the second case.
  const bool       given = !IsBlank(m_SharedCovarianceInput->value());
  if ((given && this->ParseSharedCovariance(tissues, error)) || (!given && m_SharedCovarianceWasSet))
  {
    params->SetSharedCovarianceTissues(tissues);
  }
  return params;
}

// Turns the numbers or names in the field into tissue numbers, judged against the atlas chosen in
// step 1. The atlas is read again on each call, so a changed directory counts at once. Returns
// false with the reason in error, which CheckFields shows to the user.
bool
SegmentationGUI::ParseSharedCovariance(std::vector<int> & tissues, std::string & error) const
{
  const std::string atlas = m_AtlasDirectoryOutput->value();
  const AtlasTissueNames names = AtlasTissueNames::Read(atlas);
  // Without an atlas directory the count is 0 and no directory is searched; adding a slash to an
  // empty path could otherwise point at the file system's root.
  const unsigned int     tissueCount =
    atlas.empty() ? 0u : AtlasTissuePriorCount(WithTrailingSlash(atlas));
  return names.ParseList(m_SharedCovarianceInput->value(), tissueCount, tissues, error);
}

// Sets the two choices that suit any atlas, then the shared covariance if the atlas names its CSF
// tissue. If it does not, the field keeps its text and the note says why.
void
SegmentationGUI::UseRealScanSettings()
{
  m_TissueGaussiansChoice->value(1);
  m_KeepCortexButton->value(1);
  const std::string      atlas = m_AtlasDirectoryOutput->value();
  const AtlasTissueNames names = AtlasTissueNames::Read(atlas);
  const int              csf = names.Find("CSF");
  std::string            note;
  // Tissue numbers start at 1, so a result that is not positive means no such name. The number
  // goes into the field: a CSF that is the third prior appears as "3".
  if (csf > 0)
  {
    m_SharedCovarianceInput->value(std::to_string(csf).c_str());
  }
  else
  {
    // Goes from the widest cause to the narrowest: no directory, then no names at all, then names
    // without CSF. A later test makes sense only once the earlier ones are ruled out.
    note = atlas.empty()     ? "No atlas directory is chosen in step 1"
           : names.IsEmpty() ? "The atlas directory has no atlas.txt that names its tissues"
                             : "The atlas's atlas.txt names no CSF tissue";
    note += ", so the shared covariance is left as it was: type the number of the cerebrospinal-fluid tissue "
            "(1 = the atlas's first tissue prior) in \"Shared covariance\".";
  }
  // The note is a local string, so the label has to be a copy. When the CSF tissue was found the
  // note is empty, and this clears an older one.
  m_Step4NoteBox->copy_label(note.c_str());
  m_Step4NoteBox->redraw();
}

// Returns a message about the first field that cannot be used, or an empty string when the checked
// fields are in order. Save and Run stop on a message before they build a record.
std::string
SegmentationGUI::CheckFields() const
{
  const struct
  {
    Fl_Input *   field;
    const char * name;
  } fields[] = { { m_FilterIterationsInput, "Filter iterations" },
                 { m_MaxBiasDegreeInput, "Maximum bias degree" },
                 { m_FluidIterationsInput, "Fluid iterations" } };
  for (const auto & f : fields)
  {
    if (!IsWholeNumber(f.field->value()))
    {
      return std::string(f.name) + " must be a whole number of zero or more, not \"" + f.field->value() + "\"";
    }
  }
  std::vector<int> tissues;
  std::string      error;
  // A blank field is valid and means that no shared covariance is given, so only typed text is
  // parsed.
  if (!IsBlank(m_SharedCovarianceInput->value()) && !this->ParseSharedCovariance(tissues, error))
  {
    return "Shared covariance: " + error;
  }
  return std::string();
}

// Makes one page visible; Fl_Tabs takes its visible child as the selected tab. The step must be
// from 1 to 4, as it indexes the array without a check.
void
SegmentationGUI::ShowStep(int step)
{
  Fl_Group * groups[] = { m_Step1Group, m_Step2Group, m_Step3Group, m_Step4Group };
  for (int i = 0; i < 4; ++i)
  {
    if (i + 1 != step)
    {
      groups[i]->hide();
    }
  }
  groups[step - 1]->show();
}

// Null from the chooser means cancelled and leaves the field as it was. The temporary start string
// lives until the end of the full expression, so its pointer is valid throughout the call.
void
SegmentationGUI::ChangeAtlasDirectory()
{
  const char * dir =
    m_Dialogs->ChooseDirectory("Select atlas directory", ChooserStart(m_AtlasDirectoryOutput->value()).c_str());
  if (dir != nullptr)
  {
    m_AtlasDirectoryOutput->value(dir);
  }
}

void
SegmentationGUI::ChangeOutputDirectory()
{
  const char * dir =
    m_Dialogs->ChooseDirectory("Select output directory", ChooserStart(m_OutputDirectoryOutput->value()).c_str());
  if (dir != nullptr)
  {
    m_OutputDirectoryOutput->value(dir);
  }
}

void
SegmentationGUI::AddImage()
{
  // In the folder of the last image of the list: further images of a
  // subject usually lie beside the first.
  std::string start;
  if (m_ImagesBrowser->size() > 0)
  {
    const std::string last = m_ImagesBrowser->text(m_ImagesBrowser->size());
    const auto        slash = last.find_last_of('/');
    if (slash != std::string::npos)
    {
      // Keeps the slash, so "/data/s1/t1.nii" gives "/data/s1/", which the chooser opens as a
      // directory. With an empty list or a name without a slash, start stays empty and
      // ChooserStart takes the working directory.
      start = last.substr(0, slash + 1);
    }
  }
  const char * file = m_Dialogs->ChooseFile("Add image...", ImagePattern, ChooserStart(start.c_str()).c_str());
  if (file != nullptr)
  {
    m_ImagesBrowser->add(file);
    // Every image line needs an orientation line at once, or the two lists would no longer match;
    // "RAI" is a starting value that Change Orientation can replace.
    m_OrientationsBrowser->add("RAI");
  }
}

void
SegmentationGUI::RemoveImage()
{
  // value() is 0 when no line is selected, and then nothing is removed. Otherwise the same line
  // leaves both lists, which keeps the remaining pairs together.
  const int line = m_ImagesBrowser->value();
  if (m_ImagesBrowser->size() > 0 && line > 0)
  {
    m_ImagesBrowser->remove(line);
    m_OrientationsBrowser->remove(line);
  }
}

void
SegmentationGUI::ChangeOrientation()
{
  const int line = m_ImagesBrowser->value();
  if (m_ImagesBrowser->size() > 0 && line > 0)
  {
    const char * code = m_OrientationsBrowser->text(line);
    m_OrientationInput->value(code ? code : "");
    // Made modal before it is shown, so the main window takes no clicks meanwhile and the selected
    // line stays the one whose orientation is being edited.
    m_OrientationWindow->set_modal();
    m_OrientationWindow->show();
  }
}

// Takes the selected line anew from the image list instead of a stored number; the modal dialog
// keeps that selection from changing after ChangeOrientation opened it.
void
SegmentationGUI::AcceptOrientation()
{
  const int line = m_ImagesBrowser->value();
  if (line > 0 && line <= m_OrientationsBrowser->size())
  {
    m_OrientationsBrowser->text(line, m_OrientationInput->value());
  }
  m_OrientationWindow->hide();
  m_OrientationWindow->set_non_modal();
}

// Shows the values of a newly made record. m_ParameterFileName is kept, so the next Load or Save
// chooser still opens on the last file.
void
SegmentationGUI::NewParameters()
{
  EMSParameters::Pointer defaults = EMSParameters::New();
  this->SetWidgetsFromParameters(defaults);
  this->ShowStep(1);
}

void
SegmentationGUI::LoadParameters()
{
  const char * file =
    m_Dialogs->ChooseFile("Load parameter file...", "*.xml", ChooserStart(m_ParameterFileName.c_str()).c_str());
  if (file == nullptr)
  {
    return;
  }
  // FLTK's file chooser returns a pointer into a buffer of its own that a later chooser call
  // overwrites, so the name is copied right away.
  const std::string      name = file;
  EMSParameters::Pointer params = ReadParameterFile(name.c_str());
  // A failed read leaves the widgets and the remembered file name as they were.
  if (params.IsNull())
  {
    m_Dialogs->Alert("Load failed");
    return;
  }
  m_ParameterFileName = name;
  this->SetWidgetsFromParameters(params);
  this->ShowStep(1);
}

// Asks for the name first and checks the fields after that, so a cancelled chooser raises no
// message about them. The remembered file name changes only when the write has succeeded.
void
SegmentationGUI::SaveParameters()
{
  const char * file =
    m_Dialogs->ChooseFile("Save parameter file...", "*.xml", ChooserStart(m_ParameterFileName.c_str()).c_str());
  if (file == nullptr)
  {
    return;
  }
  const std::string name = file;
  const std::string bad = this->CheckFields();
  if (!bad.empty())
  {
    m_Dialogs->Alert(bad.c_str());
    return;
  }
  EMSParameters::Pointer params = this->GetParametersFromWidgets();
  // A write can fail in two ways, by returning false or by throwing, and both end in an alert.
  // itk::ExceptionObject derives from std::exception, so its handler has to stand first to be
  // reached.
  try
  {
    if (!WriteParameterFile(name.c_str(), params))
    {
      m_Dialogs->Alert("Save failed: bad parameters?");
    }
    else
    {
      // The name the file was written under (the writer appends ".xml").
      m_ParameterFileName = GetFileExtension(name.c_str()) == "xml" ? name : name + ".xml";
    }
  }
  catch (itk::ExceptionObject & e)
  {
    m_Dialogs->Alert((std::string("ITK exception caught:\n") + e.what()).c_str());
  }
  catch (std::exception & e)
  {
    m_Dialogs->Alert((std::string("Exception caught:\n") + e.what()).c_str());
  }
}

void
SegmentationGUI::LogListener(const char * text, void * clientData)
{
  // Called on the run's thread: only the guarded progress is touched here;
  // the event thread draws it.
  auto * gui = static_cast<SegmentationGUI *>(clientData);
  {
    // The lock covers only the update and is released before the event thread is woken, which will
    // want the same mutex.
    std::lock_guard<std::mutex> lock(gui->m_ProgressMutex);
    gui->m_Progress.AddText(text);
  }
  // Only the first text since the last redraw wakes the event loop. In a burst of 100 lines the
  // flag is already set for the other 99, until UpdateRunningWindow clears it.
  if (!gui->m_WakeQueued.exchange(true))
  {
    Fl::awake();
  }
}

// Returns a copy made while the lock is held; GetLatestLine gives a reference into m_Progress,
// which the worker may change as soon as the lock is gone.
std::string
SegmentationGUI::GetProgressText() const
{
  std::lock_guard<std::mutex> lock(m_ProgressMutex);
  return m_Progress.GetLatestLine();
}

void
SegmentationGUI::UpdateRunningWindow(double elapsedSeconds)
{
  // Cleared before the progress is read. Text that arrives after this line queues a new wake; with
  // the flag cleared after the read, text added in between would have had its wake suppressed and
  // would wait for the next timeout.
  m_WakeQueued = false;
  std::string stage;
  std::string line;
  double      fraction = 0.0;
  {
    // Copies the values and lets go, so the worker is not held up while the labels are drawn.
    std::lock_guard<std::mutex> lock(m_ProgressMutex);
    stage = m_Progress.GetStage();
    line = m_Progress.GetLatestLine();
    fraction = m_Progress.GetFraction();
  }
  // Texts from the log are shown as they are, "@" included.
  const struct
  {
    Fl_Widget * widget;
    std::string text;
  } labels[] = { { m_RunningStageBox, LiteralLabel(stage) },
                 { m_RunningElapsedBox, ElapsedText(elapsedSeconds) },
                 { m_RunningLineBox, LiteralLabel(line) },
                 { m_RunningProgress, std::to_string(static_cast<int>(100.0 * fraction)) + " %" } };
  for (const auto & l : labels)
  {
    // Touches only labels whose text differs, since this runs several times a second. The label is
    // null at first for widgets created without one, and that has to be ruled out before the
    // comparison. The percentage is cut, not rounded: 0.999 gives "99 %", so "100 %" waits for the
    // full fraction.
    if (l.widget->label() == nullptr || l.text != l.widget->label())
    {
      l.widget->copy_label(l.text.c_str());
      l.widget->redraw();
    }
  }
  // Compares as float because the bar stores a float; a double such as 0.1 would differ from its
  // stored value each time and cause needless redraws.
  if (m_RunningProgress->value() != static_cast<float>(fraction))
  {
    m_RunningProgress->value(static_cast<float>(fraction));
  }
}

// Checks the fields, runs the segmentation on a worker thread and returns only when it has ended.
// Meanwhile this function drives the event loop itself, from inside the Run button's callback.
void
SegmentationGUI::Run()
{
  const std::string bad = this->CheckFields();
  if (!bad.empty())
  {
    m_Dialogs->Alert(bad.c_str());
    return;
  }

  const bool debug = m_DebugButton->value() == 1;
  const bool writeAllOutputs = m_MinimalWriteButton->value() != 1;

  EMSParameters::Pointer params = this->GetParametersFromWidgets();
  {
    std::lock_guard<std::mutex> lock(m_ProgressMutex);
    // Starts afresh, because the fraction never falls and an earlier run would leave the bar full.
    // The number of images tells the progress how many registrations to expect.
    m_Progress = RunProgress(params->GetImages().GetSize());
  }

  // The main window is hidden and the running window has nothing to press,
  // so while the run works on its own thread the event loop only draws:
  // no action can reach the log or the other program services meanwhile.
  m_MainWindow->hide();
  m_AboutWindow->hide();
  // The steady clock does not jump when the system time is set, so the elapsed time cannot run
  // backwards.
  const auto started = std::chrono::steady_clock::now();
  auto       elapsed = [&started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  // Fills the labels before the window appears, so it does not open with the texts of an earlier
  // run.
  this->UpdateRunningWindow(0.0);
  m_RunningWindow->show();

  // Has to precede the worker, which calls Fl::awake through the log listener and at its end.
  EnableAwake();
  Log::GetInstance()->SetListener(&SegmentationGUI::LogListener, this);
  std::string       failure;
  // Starts as true and is cleared only once the run function has returned, so every way out by an
  // exception counts as a failure, even one with empty text.
  bool              failed = true;
  std::atomic<bool> finished(false);
  // Captures the locals by reference, which is sound because the thread is joined before they go
  // out of scope. failure and failed need no lock: they are read only after the join.
  std::thread       worker([&] {
    // An exception that left the thread function would end the program through std::terminate, so
    // each kind is turned into text here and the last handler takes whatever remains.
    try
    {
      m_RunFunction(params, debug, writeAllOutputs);
      failed = false;
    }
    catch (itk::ExceptionObject & e)
    {
      failure = std::string("ITK exception caught:\n") + e.what();
    }
    catch (std::exception & e)
    {
      failure = std::string("Exception caught:\n") + e.what();
    }
    catch (const char * text)
    {
      failure = text ? text : "";
    }
    catch (const std::string & text)
    {
      failure = text;
    }
    catch (...)
    {
      failure = "Unknown exception occured";
    }
    // Set after the result is stored, and followed by a wake so that the loop sees it without
    // waiting out its quarter second.
    finished = true;
    Fl::awake();
  });
  // A new log line wakes the loop at once; the elapsed time moves on (and
  // the window repaints) at least four times a second in silent stages.
  while (!finished)
  {
    Fl::wait(0.25);
    this->UpdateRunningWindow(elapsed());
  }
  // The worker may still be in its last call when finished turns true; the join waits for it and
  // makes its writes to failed and failure visible here.
  worker.join();
  // Removed only after the join, so the last lines of the run still arrive and the listener does
  // not change while the worker may be logging.
  Log::GetInstance()->SetListener(nullptr, nullptr);

  if (failed)
  {
    m_Dialogs->Alert(failure.c_str());
  }
  m_RunningWindow->hide();
  m_MainWindow->show();
}

void
SegmentationGUI::ShowAbout()
{
  m_AboutWindow->show();
}

// Hiding keeps the window and its widgets, so ShowAbout can show the same window again.
void
SegmentationGUI::CloseAbout()
{
  m_AboutWindow->hide();
}
