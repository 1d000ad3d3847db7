#ifndef SegmentationGUI_h
#define SegmentationGUI_h

#include "EMSParameters.h"
#include "GUIDialogs.h"
#include "RunProgress.h"

#include <atomic>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class Fl_Box;
class Fl_Browser;
class Fl_Check_Button;
class Fl_Choice;
class Fl_Double_Window;
class Fl_Group;
class Fl_Input;
class Fl_Output;
class Fl_Progress;
class Fl_Widget;

// The program's window: four steps on tabs, menus, the About window, the
// image orientation dialog and the window shown while a segmentation runs.
// Callbacks find this object through the user data of their window.
class SegmentationGUI
{
public:
  using RunFunctionType = std::function<void(EMSParameters *, bool, bool)>;

  SegmentationGUI();
  ~SegmentationGUI();

  // Builds every window and returns the main window; shows nothing.
  Fl_Double_Window * MakeWindow();

  void                   SetWidgetsFromParameters(EMSParameters * params);
  EMSParameters::Pointer GetParametersFromWidgets();

  // Actions behind the widgets and menu items.
  void ShowStep(int step);
  void ChangeAtlasDirectory();
  void ChangeOutputDirectory();
  void AddImage();
  void RemoveImage();
  void ChangeOrientation();
  void AcceptOrientation();
  void NewParameters();
  void LoadParameters();
  void SaveParameters();
  void Run();
  // Two Gaussians per tissue, the cortex kept in the clean-up and the CSF
  // tissue of the atlas's atlas.txt sharing one covariance; the note below
  // the button says when the atlas names no CSF.
  void UseRealScanSettings();
  void ShowAbout();
  void CloseAbout();

  // Seams for tests: the dialogs (not owned) and the segmentation call.
  void SetDialogs(GUIDialogs * dialogs) { m_Dialogs = dialogs ? dialogs : &m_DefaultDialogs; }
  void SetRunFunction(RunFunctionType run) { m_RunFunction = std::move(run); }

  // The latest line of the running segmentation's log.
  std::string GetProgressText() const;

  Fl_Double_Window * m_AboutWindow;
  Fl_Double_Window * m_OrientationWindow;
  Fl_Input *         m_OrientationInput;
  Fl_Double_Window * m_RunningWindow;
  Fl_Double_Window * m_MainWindow;
  Fl_Group *         m_Step1Group;
  Fl_Group *         m_Step2Group;
  Fl_Group *         m_Step3Group;
  Fl_Group *         m_Step4Group;
  Fl_Input *         m_SuffixInput;
  Fl_Output *        m_AtlasDirectoryOutput;
  Fl_Input *         m_PriorWeightsInput;
  Fl_Input *         m_AtlasOrientationInput;
  Fl_Check_Button *  m_WarpAtlasButton;
  Fl_Input *         m_FluidIterationsInput;
  Fl_Browser *       m_ImagesBrowser;
  Fl_Browser *       m_OrientationsBrowser;
  Fl_Input *         m_FilterIterationsInput;
  Fl_Input *         m_FilterTimeStepInput;
  Fl_Input *         m_MaxBiasDegreeInput;
  Fl_Choice *        m_FilterMethodChoice;
  Fl_Output *        m_OutputDirectoryOutput;
  Fl_Choice *        m_OutputFormatChoice;
  Fl_Check_Button *  m_DebugButton;
  Fl_Check_Button *  m_MinimalWriteButton;
  Fl_Check_Button *  m_KeepCortexButton;
  Fl_Choice *        m_TissueGaussiansChoice;
  Fl_Input *         m_SharedCovarianceInput;
  Fl_Box *           m_Step4NoteBox;
  Fl_Group *         m_RunningBox;
  Fl_Box *           m_RunningStageBox;
  Fl_Progress *      m_RunningProgress;
  Fl_Box *           m_RunningElapsedBox;
  Fl_Box *           m_RunningLineBox;

private:
  // Empty when the whole-number fields hold non-negative whole numbers and
  // the shared covariance names tissues of the atlas; otherwise a message
  // naming the first bad field.
  std::string CheckFields() const;

  // The tissues the shared covariance field names, numbers or the atlas's
  // names; false with error when it names none of the atlas's tissues.
  bool ParseSharedCovariance(std::vector<int> & tissues, std::string & error) const;

  // Receives the run's log on the run's thread.
  static void LogListener(const char * text, void * clientData);

  // Shows the progress in the running window; on the event thread.
  void UpdateRunningWindow(double elapsedSeconds);

  GUIDialogs      m_DefaultDialogs;
  GUIDialogs *    m_Dialogs;
  RunFunctionType m_RunFunction;
  // Written by the run's thread through the log, read by the event thread.
  mutable std::mutex m_ProgressMutex;
  RunProgress        m_Progress;
  std::atomic<bool>  m_WakeQueued;
  // Whether the record last shown named its label clean-up.
  bool m_LabelCleanUpWasSet;
  // Whether the record last shown named its number of Gaussians per tissue.
  bool m_TissueGaussiansWasSet;
  // Whether the record last shown named its tissues sharing one covariance.
  bool m_SharedCovarianceWasSet;
  std::string     m_ParameterFileName; // last loaded or saved, where its choosers open
};

#endif
