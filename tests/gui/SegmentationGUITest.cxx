/*
 * Drives the four-step parameter window through its widgets and callbacks, without a user. A
 * fixture makes the window and replaces its choosers and alerts with scripted ones, so a test
 * queues answers, calls an action and then looks at the widgets, the recorded alerts or the record
 * read back from the widgets. Most settings pass through a record in both directions, and several
 * tests check that a value nobody gave stays unset. Where a run is needed, the test sets its own
 * run function, except for one test that uses RunSegmentation. The tests are skipped without an X
 * display.
 */
#include "SegmentationGUI.h"

#include "EMSParametersXMLFile.h"
#include "RunSegmentation.h"
#include "Log.h"
#include "TestImages.h"
#include "muException.h"

#include "itkMacro.h"

// Before FLTK: the X11 headers behind fl_draw.H define names GoogleTest uses.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/fl_draw.H>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <deque>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Answers the choosers from a queue and records every alert.
class ScriptedDialogs : public GUIDialogs
{
public:
  // Taken from the front, one for each chooser. Once the queue is empty, further choosers behave
  // as if cancelled.
  std::deque<std::string>  answers;
  // Titles, patterns and starts each grow by one entry for every chooser opened, cancelled ones
  // included, so the same index in all three belongs to the same call.
  std::vector<std::string> titles;
  std::vector<std::string> patterns;
  std::vector<std::string> starts;
  std::vector<std::string> alerts;

  const char * ChooseDirectory(const char * title, const char * start) override
  {
    // A directory chooser has no pattern; an empty one is recorded to keep the three lists in
    // step.
    return this->Next(title, "", start);
  }
  const char * ChooseFile(const char * title, const char * pattern, const char * start) override
  {
    return this->Next(title, pattern, start);
  }
  void Alert(const char * text) override { alerts.push_back(text); }

private:
  const char * Next(const char * title, const char * pattern, const char * start)
  {
    titles.push_back(title);
    patterns.push_back(pattern);
    // A null start is recorded as a text, since a std::string cannot be built from a null pointer.
    starts.push_back(start ? start : "(null)");
    if (answers.empty())
    {
      return nullptr; // cancelled
    }
    // The answer is copied to a member because the caller gets a bare pointer to its characters.
    // That pointer holds until the next queued answer replaces the text.
    m_Current = answers.front();
    answers.pop_front();
    return m_Current.c_str();
  }
  std::string m_Current;
};

// Finds a button by its label among the children of a group.
Fl_Button *
FindButton(Fl_Group * group, const char * label)
{
  for (int i = 0; i < group->children(); ++i)
  {
    // The cast gives null for children that are not buttons, and a button may have no label, so
    // both are ruled out before the text is compared.
    auto * button = dynamic_cast<Fl_Button *>(group->child(i));
    if (button != nullptr && button->label() != nullptr && std::string(button->label()) == label)
    {
      return button;
    }
  }
  return nullptr;
}

// GoogleTest makes a new fixture object for each test, so every test starts with its own window,
// an empty answer queue and the values of a new record. The temporary directory is also the test's
// own.
class SegmentationGUITest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (std::getenv("DISPLAY") == nullptr)
    {
      // This returns from SetUp at once, so neither the window calls below nor the test body run
      // without a display.
      GTEST_SKIP() << "no X display";
    }
    // MakeWindow creates the widgets that NewParameters fills, so it has to come first.
    gui.MakeWindow();
    gui.SetDialogs(&dialogs);
    gui.NewParameters();
    gui.m_MainWindow->show();
  }
  void TearDown() override
  {
    // TearDown also runs after a skipped SetUp, when no window has been made.
    if (gui.m_MainWindow)
    {
      gui.m_MainWindow->hide();
    }
  }

  // Returns 1 to 4 for the step on show, or 0 if none is visible. A second visible group fails the
  // test, so each call also checks that the steps exclude one another.
  int VisibleStep() const
  {
    Fl_Group * groups[] = { gui.m_Step1Group, gui.m_Step2Group, gui.m_Step3Group, gui.m_Step4Group };
    int        visible = 0;
    for (int i = 0; i < 4; ++i)
    {
      if (groups[i]->visible())
      {
        EXPECT_EQ(visible, 0) << "more than one step visible";
        visible = i + 1;
      }
    }
    return visible;
  }

  std::vector<std::string> BrowserLines(Fl_Browser * browser) const
  {
    std::vector<std::string> lines;
    // FLTK browsers number their lines from 1, so the loop includes size() itself.
    for (int i = 1; i <= browser->size(); ++i)
    {
      lines.push_back(browser->text(i));
    }
    return lines;
  }

  SegmentationGUI          gui;
  ScriptedDialogs          dialogs;
  quenra_test::TemporaryDirectory dir;
};

// Nothing happens here beyond SetUp, so the values are those NewParameters puts into the widgets.
// When a default of the record changes, the expected text here has to change with it.
TEST_F(SegmentationGUITest, StartsWithRecordDefaults)
{
  EXPECT_STREQ(gui.m_AtlasOrientationInput->value(), "RAI");
  EXPECT_STREQ(gui.m_OutputFormatChoice->text(), "Meta");
  EXPECT_STREQ(gui.m_FilterMethodChoice->text(), "Curvature flow");
  EXPECT_STREQ(gui.m_FilterIterationsInput->value(), "1");
  EXPECT_STREQ(gui.m_FilterTimeStepInput->value(), "0.01");
  EXPECT_STREQ(gui.m_MaxBiasDegreeInput->value(), "4");
  EXPECT_STREQ(gui.m_FluidIterationsInput->value(), "5");
  EXPECT_EQ(gui.m_WarpAtlasButton->value(), 0);
  EXPECT_STREQ(gui.m_PriorWeightsInput->value(), "");
  EXPECT_EQ(gui.m_ImagesBrowser->size(), 0);
  EXPECT_EQ(VisibleStep(), 1);
  EXPECT_STREQ(gui.m_MainWindow->label(), "QUENRA");
  EXPECT_EQ(gui.m_MainWindow->w(), 600);
  EXPECT_EQ(gui.m_MainWindow->h(), 535);
}

// Calls the button callbacks directly, so no mouse events are needed. A new record must lead back
// from step 4 to step 1.
TEST_F(SegmentationGUITest, NextButtonsWalkThroughTheSteps)
{
  FindButton(gui.m_Step1Group, "Next")->do_callback();
  EXPECT_EQ(VisibleStep(), 2);
  FindButton(gui.m_Step2Group, "Next")->do_callback();
  EXPECT_EQ(VisibleStep(), 3);
  FindButton(gui.m_Step3Group, "Next")->do_callback();
  EXPECT_EQ(VisibleStep(), 4);
  gui.NewParameters();
  EXPECT_EQ(VisibleStep(), 1);
}

// The record is filled with values that differ from the defaults, shown in the widgets and read
// back into a second record. A setting that either direction forgets would come back as its
// default and fail the comparison.
TEST_F(SegmentationGUITest, RecordAndWidgetsConvertBothWays)
{
  EMSParameters::Pointer record = EMSParameters::New();
  record->SetSuffix("case1");
  record->SetAtlasDirectory("/atlas");
  record->SetAtlasOrientation("ASR");
  record->SetOutputDirectory("/out");
  record->SetOutputFormat("GIPL");
  record->AddImage("/data/t1.mha", "RAI");
  record->AddImage("/data/t2.mha", "file");
  record->SetFilterIterations(3);
  record->SetFilterTimeStep(0.05f);
  record->SetFilterMethod("Grad aniso diffusion");
  record->SetMaxBiasDegree(2);
  record->AddPriorWeight(1.0);
  record->AddPriorWeight(0.5);
  record->SetDoAtlasWarp(true);
  record->SetAtlasWarpFluidIterations(7);

  gui.SetWidgetsFromParameters(record);
  // Each weight is followed by a space, the last one too. Reading splits at white space, so the
  // trailing space adds no third weight.
  EXPECT_STREQ(gui.m_PriorWeightsInput->value(), "1 0.5 ");
  EXPECT_EQ(BrowserLines(gui.m_OrientationsBrowser), (std::vector<std::string>{ "RAI", "file" }));

  EMSParameters::Pointer back = gui.GetParametersFromWidgets();
  EXPECT_EQ(back->GetSuffix(), "case1");
  EXPECT_EQ(back->GetAtlasDirectory(), "/atlas");
  EXPECT_EQ(back->GetAtlasOrientation(), "ASR");
  EXPECT_EQ(back->GetOutputDirectory(), "/out");
  EXPECT_EQ(back->GetOutputFormat(), "GIPL");
  ASSERT_EQ(back->GetImages().GetSize(), 2U);
  EXPECT_EQ(back->GetImages()[1], "/data/t2.mha");
  EXPECT_EQ(back->GetImageOrientations()[1], "file");
  EXPECT_EQ(back->GetFilterIterations(), 3U);
  // The time step passes through the text of its field, so it is compared with the small tolerance
  // of a float comparison.
  EXPECT_FLOAT_EQ(back->GetFilterTimeStep(), 0.05f);
  EXPECT_EQ(back->GetFilterMethod(), "Grad aniso diffusion");
  EXPECT_EQ(back->GetMaxBiasDegree(), 2U);
  EXPECT_EQ(back->GetPriorWeights(), (std::vector<double>{ 1.0, 0.5 }));
  EXPECT_TRUE(back->GetDoAtlasWarp());
  EXPECT_EQ(back->GetAtlasWarpFluidIterations(), 7U);

  // Format names map case-sensitively: "nrrd" shows as Meta.
  struct
  {
    const char * stored;
    const char * shown;
  } formats[] = { { "Analyze", "Analyze" }, { "Nrrd", "Nrrd" }, { "nrrd", "Meta" },
                  { "NRRD", "Meta" },       { "NIfTI", "NIfTI" }, { "nifti", "Meta" } };
  for (const auto & f : formats)
  {
    record->SetOutputFormat(f.stored);
    gui.SetWidgetsFromParameters(record);
    EXPECT_STREQ(gui.m_OutputFormatChoice->text(), f.shown) << f.stored;
    // Reading back gives the format on show, not the stored text: a record with "nifti" leaves the
    // window as Meta.
    EXPECT_EQ(gui.GetParametersFromWidgets()->GetOutputFormat(), f.shown) << f.stored;
  }
}

// The box has two states but the record has three cases to keep apart: no clean-up named,
// "opening" and "reconstruct". An unticked box looks the same for the first two, so the window has
// to remember whether the record it shows named one.
TEST_F(SegmentationGUITest, KeepCortexBoxSetsTheCleanUpOnlyWhenTickedOrNamed)
{
  struct
  {
    const char * stored; // null: never set
    bool         tick;   // tick the box after showing the record
    int          shown;
    const char * back; // null: left unset
  } cases[] = { { nullptr, false, 0, nullptr },
                { nullptr, true, 0, "reconstruct" },
                { "reconstruct", false, 1, "reconstruct" },
                { "opening", false, 0, "opening" },
                { "opening", true, 0, "reconstruct" } };
  for (const auto & c : cases)
  {
    const std::string name = c.stored ? c.stored : "(unset)";
    EMSParameters::Pointer record = EMSParameters::New();
    if (c.stored)
    {
      record->SetLabelCleanUp(c.stored);
    }
    gui.SetWidgetsFromParameters(record);
    EXPECT_EQ(gui.m_KeepCortexButton->value(), c.shown) << name;
    if (c.tick)
    {
      // Setting the value does not run a callback, so the result depends only on what is read from
      // the box afterwards.
      gui.m_KeepCortexButton->value(1);
    }
    EMSParameters::Pointer back = gui.GetParametersFromWidgets();
    EXPECT_EQ(back->GetLabelCleanUpIsSet(), c.back != nullptr) << name;
    // An unset clean-up also reads as "opening", so only the flag checked above tells it from a
    // stored "opening".
    EXPECT_EQ(back->GetLabelCleanUp(), c.back ? c.back : "opening") << name;
  }
  // "New" forgets that a loaded record named its clean-up.
  gui.NewParameters();
  EXPECT_EQ(gui.m_KeepCortexButton->value(), 0);
  EXPECT_FALSE(gui.GetParametersFromWidgets()->GetLabelCleanUpIsSet());
}

// Items 0, 1 and 2 stand for the counts 1, 2 and 3, and item 3 for 2,2,1; the list 1,2,2,1 shows
// as item 4. Item 0 is shown both for a record that names no count and for one that names 1, so
// the item alone does not tell whether the count was set.
TEST_F(SegmentationGUITest, TissueGaussiansChoiceSetsTheCountOnlyWhenChosenOrNamed)
{
  struct
  {
    std::vector<int> stored; // empty: never set
    int              choose; // item to choose after showing the record, -1: none
    int              shown;
    const char *     back; // "": left unset
  } cases[] = { { {}, -1, 0, "" },          { {}, 1, 0, "2" },           { { 3 }, -1, 2, "3" },
                { { 1 }, -1, 0, "1" },      { { 2 }, 0, 1, "1" },        { {}, 3, 0, "2,2,1" },
                { { 2, 2, 1 }, -1, 3, "2,2,1" }, { { 1, 2, 2, 1 }, -1, 4, "1,2,2,1" } };
  for (const auto & c : cases)
  {
    const std::string name = "stored " + std::to_string(c.stored.size()) + " counts, chosen " + std::to_string(c.choose);
    EMSParameters::Pointer record = EMSParameters::New();
    if (!c.stored.empty())
    {
      record->SetTissueGaussianCounts(c.stored);
    }
    gui.SetWidgetsFromParameters(record);
    EXPECT_EQ(gui.m_TissueGaussiansChoice->value(), c.shown) << name;
    // Going back to item 0 is still a choice when the record named a count: a stored 2 becomes a
    // set count of 1, not an unset one.
    if (c.choose >= 0)
    {
      gui.m_TissueGaussiansChoice->value(c.choose);
    }
    EMSParameters::Pointer back = gui.GetParametersFromWidgets();
    EXPECT_EQ(back->GetTissueGaussiansIsSet(), c.back[0] != '\0') << name;
    EXPECT_EQ(back->GetTissueGaussiansText(), c.back[0] != '\0' ? c.back : "1") << name;
  }

  // The button for real scans chooses two Gaussians and keeps the cortex.
  gui.NewParameters();
  FindButton(gui.m_Step4Group, "Settings for real scans")->do_callback();
  EMSParameters::Pointer realScan = gui.GetParametersFromWidgets();
  EXPECT_EQ(realScan->GetTissueGaussians(), 2);
  EXPECT_EQ(realScan->GetLabelCleanUp(), "reconstruct");
  // A new record has to drop the count the button chose, or it would carry a setting nobody gave
  // it.
  gui.NewParameters();
  EXPECT_FALSE(gui.GetParametersFromWidgets()->GetTissueGaussiansIsSet());
}

// The field takes names or numbers, while the record keeps tissue numbers and a flag that tells
// whether they were given. Names are looked up in the atlas directory, so the test first creates
// three directories on disk that differ in their atlas.txt.
TEST_F(SegmentationGUITest, SharedCovarianceIsWrittenOnlyWhenGivenOrNamed)
{
  // An atlas whose atlas.txt names CSF, one without atlas.txt and one that
  // names other tissues.
  struct Atlas
  {
    const char * name;
    const char * atlasTxt; // null: none
  };
  for (const Atlas & a : { Atlas{ "named", "1 WM\n2 GM\n3 CSF\n4 background\n" }, Atlas{ "unnamed", nullptr },
                           Atlas{ "other", "1 white\n2 grey\n3 fluid\n4 rest\n" } })
  {
    ASSERT_EQ(::mkdir(dir.File(a.name).c_str(), 0755), 0);
    // One byte is enough, as the files only have to be there. The four numbered priors stand for
    // three tissues and the background.
    for (const char * file : { "template.mha", "1.mha", "2.mha", "3.mha", "4.mha" })
    {
      std::ofstream(dir.File(a.name) + "/" + file) << "x";
    }
    if (a.atlasTxt != nullptr)
    {
      std::ofstream(dir.File(a.name) + "/atlas.txt") << a.atlasTxt;
    }
  }

  // An empty field and "none" differ: on a record that named no tissues the first leaves the
  // setting unset, the second sets an empty list. With the named atlas, " GM, 1" gives 2 and 1,
  // which read back in rising order as "1,2".
  struct
  {
    const char *     atlas;
    bool             stored; // the record names tissues
    std::vector<int> tissues;
    const char *     typed; // null: the field is left as shown
    const char *     shown;
    const char *     back; // "": left unset
  } cases[] = { { "named", false, {}, nullptr, "", "" },      { "named", false, {}, "csf", "", "3" },
                { "named", false, {}, " GM, 1", "", "1,2" },  { "named", false, {}, "none", "", "none" },
                { "named", true, { 3 }, nullptr, "3", "3" },  { "named", true, {}, nullptr, "none", "none" },
                // Cleared, a named setting stays named: as none.
                { "named", true, { 3 }, "", "3", "none" },    { "unnamed", false, {}, "2", "", "2" },
                { "unnamed", true, { 1, 3 }, nullptr, "1,3", "1,3" } };
  for (const auto & c : cases)
  {
    const std::string name = std::string(c.atlas) + (c.stored ? ", stored" : "") + ", typed " + (c.typed ? c.typed : "-");
    EMSParameters::Pointer record = EMSParameters::New();
    // The directory is shown together with the rest of the record, so a name typed below is looked
    // up in this case's atlas.
    record->SetAtlasDirectory(dir.File(c.atlas));
    if (c.stored)
    {
      record->SetSharedCovarianceTissues(c.tissues);
    }
    gui.SetWidgetsFromParameters(record);
    EXPECT_STREQ(gui.m_SharedCovarianceInput->value(), c.shown) << name;
    // Null and an empty text are different cases: null keeps what the record put into the field,
    // an empty text clears it.
    if (c.typed != nullptr)
    {
      gui.m_SharedCovarianceInput->value(c.typed);
    }
    EMSParameters::Pointer back = gui.GetParametersFromWidgets();
    EXPECT_EQ(back->GetSharedCovarianceTissuesIsSet(), c.back[0] != '\0') << name;
    // An unset list also reads as "none", so the flag checked above is what tells the two apart.
    EXPECT_EQ(back->GetSharedCovarianceTissuesText(), c.back[0] != '\0' ? c.back : "none") << name;
  }

  // The button for real scans takes the CSF tissue of atlas.txt, or says in
  // the window why it cannot and leaves the field as it was.
  struct
  {
    const char * atlas; // "": none chosen
    const char * before;
    const char * after;
    const char * note; // part of the note, "" for none
  } presses[] = { { "named", "", "3", "" },
                  { "named", "1", "3", "" },
                  { "unnamed", "2", "2", "The atlas directory has no atlas.txt that names its tissues, so the shared "
                                         "covariance is left as it was: type the number of the cerebrospinal-fluid" },
                  { "other", "", "", "The atlas's atlas.txt names no CSF tissue, so" },
                  { "", "", "", "No atlas directory is chosen in step 1" } };
  Fl_Button * realScan = FindButton(gui.m_Step4Group, "Settings for real scans");
  // The button overwrites the field only when it finds the tissue: 1 becomes 3 with the named
  // atlas, while 2 stays where there is no atlas.txt.
  for (const auto & p : presses)
  {
    gui.NewParameters();
    // The path goes straight into the field without loading a record, so the button has to work
    // from what the window shows now.
    gui.m_AtlasDirectoryOutput->value(p.atlas[0] != '\0' ? dir.File(p.atlas).c_str() : "");
    gui.m_SharedCovarianceInput->value(p.before);
    realScan->do_callback();
    EXPECT_STREQ(gui.m_SharedCovarianceInput->value(), p.after) << p.atlas;
    // FLTK returns null for a widget without a label, which is treated as an empty note.
    const std::string note = gui.m_Step4NoteBox->label() ? gui.m_Step4NoteBox->label() : "";
    EXPECT_EQ(note.empty(), p.note[0] == '\0') << note;
    EXPECT_NE(note.find(p.note), std::string::npos) << note;
    // The Gaussian count is set in each case, even when the covariance field has to stay as it
    // was.
    EXPECT_EQ(gui.GetParametersFromWidgets()->GetTissueGaussians(), 2) << p.atlas;
  }
  // Showing another record clears the note.
  gui.NewParameters();
  EXPECT_STREQ(gui.m_Step4NoteBox->label(), "");
}

// A word that is not a number becomes weight 0 instead of being dropped, so "heavy" still fills
// the third place and the weights around such a word keep their positions.
TEST_F(SegmentationGUITest, PriorWeightTextIsSplitAtWhiteSpace)
{
  gui.m_PriorWeightsInput->value("1   0.5 heavy");
  EXPECT_EQ(gui.GetParametersFromWidgets()->GetPriorWeights(), (std::vector<double>{ 1.0, 0.5, 0.0 }));
  gui.m_PriorWeightsInput->value("");
  EXPECT_TRUE(gui.GetParametersFromWidgets()->GetPriorWeights().empty());
}

// Images and orientations stand in two browsers and belong together only by line number. Adding,
// removing and changing therefore have to act on the same line of both.
TEST_F(SegmentationGUITest, ImageListsStayParallel)
{
  dialogs.answers = { "/data/a.nii.gz", "/data/b.mha", "/data/c.nrrd" };
  for (int i = 0; i < 3; ++i)
  {
    // Each call uses up one answer, so the fourth AddImage below finds the queue empty.
    gui.AddImage();
  }
  EXPECT_EQ(dialogs.titles[0], "Add image...");
  for (const char * pattern : { "*.hdr", "*.gipl", "*.mha", "*.mhd", "*.nii", "*.nii.gz", "*.nrrd" })
  {
    EXPECT_NE(dialogs.patterns[0].find(pattern), std::string::npos) << pattern;
  }
  gui.AddImage(); // cancelled: nothing added
  EXPECT_EQ(gui.m_ImagesBrowser->size(), 3);
  EXPECT_EQ(BrowserLines(gui.m_OrientationsBrowser), (std::vector<std::string>{ "RAI", "RAI", "RAI" }));

  // Without a selection, Remove and Change Orientation do nothing.
  gui.m_ImagesBrowser->deselect();
  gui.RemoveImage();
  gui.ChangeOrientation();
  EXPECT_EQ(gui.m_ImagesBrowser->size(), 3);
  EXPECT_FALSE(gui.m_OrientationWindow->shown());

  // The third line gets ASL and then the second line is removed, so ASL has to move up together
  // with c.nrrd. If only the image list shrank, the orientations would stand beside the wrong
  // files.
  gui.m_ImagesBrowser->select(3);
  gui.ChangeOrientation();
  EXPECT_TRUE(gui.m_OrientationWindow->shown());
  EXPECT_STREQ(gui.m_OrientationInput->value(), "RAI");
  gui.m_OrientationInput->value("ASL");
  gui.AcceptOrientation();
  EXPECT_FALSE(gui.m_OrientationWindow->shown());

  gui.m_ImagesBrowser->select(2);
  gui.RemoveImage();
  EXPECT_EQ(BrowserLines(gui.m_ImagesBrowser), (std::vector<std::string>{ "/data/a.nii.gz", "/data/c.nrrd" }));
  EXPECT_EQ(BrowserLines(gui.m_OrientationsBrowser), (std::vector<std::string>{ "RAI", "ASL" }));
}

TEST_F(SegmentationGUITest, DirectoryChoosersFillTheirFields)
{
  // Two answers serve three calls: the third chooser still opens, as the recorded title shows, but
  // comes back without a directory.
  dialogs.answers = { "/atlas/dir", "/output/dir" };
  gui.ChangeAtlasDirectory();
  gui.ChangeOutputDirectory();
  gui.ChangeOutputDirectory(); // cancelled: unchanged
  EXPECT_EQ(dialogs.titles,
            (std::vector<std::string>{ "Select atlas directory", "Select output directory", "Select output directory" }));
  EXPECT_STREQ(gui.m_AtlasDirectoryOutput->value(), "/atlas/dir");
  EXPECT_STREQ(gui.m_OutputDirectoryOutput->value(), "/output/dir");
}

TEST_F(SegmentationGUITest, ChoosersOpenOnTheirOwnFieldOrTheWorkingDirectory)
{
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string here = std::string(cwd) + "/";

  // Empty fields, no parameter file yet: the working directory.
  gui.ChangeAtlasDirectory();
  gui.ChangeOutputDirectory();
  gui.AddImage();
  gui.LoadParameters();
  // No answers are queued, so all four choosers are cancelled, yet each start is recorded.
  EXPECT_EQ(dialogs.starts, (std::vector<std::string>{ here, here, here, here }));

  // After a parameter file was loaded, each chooser opens on its own value.
  EMSParameters::Pointer record = EMSParameters::New();
  record->SetSuffix("s");
  record->SetAtlasDirectory("/atlas/dir");
  record->SetOutputDirectory(dir.File("out"));
  record->AddImage("/data/subject/t1.mha", "RAI");
  // The record goes through a file because loading it is what makes job.xml the current parameter
  // file, on which the save chooser is expected to open.
  ASSERT_TRUE(WriteParameterFile(dir.File("job.xml").c_str(), record));
  dialogs.answers = { dir.File("job.xml") };
  gui.LoadParameters();
  // Drops the starts recorded so far, including that of the load itself, so that only the next
  // four calls are compared.
  dialogs.starts.clear();
  gui.ChangeAtlasDirectory();
  gui.ChangeOutputDirectory();
  gui.AddImage();
  gui.SaveParameters();
  // The image chooser starts in the directory part of the listed image; the save chooser starts on
  // the full name of the loaded file.
  EXPECT_EQ(dialogs.starts,
            (std::vector<std::string>{ "/atlas/dir", dir.File("out"), "/data/subject/", dir.File("job.xml") }));
  // Cancelled choosers changed nothing.
  EXPECT_STREQ(gui.m_OutputDirectoryOutput->value(), dir.File("out").c_str());
}

// By default FLTK answers an Esc that no widget takes by running the window's callback, which
// hides the window. Here neither the main window nor the running window may disappear that way.
TEST_F(SegmentationGUITest, EscInAFieldKeepsTheWindowAndItsEntries)
{
  gui.m_SuffixInput->value("case1");
  Fl::focus(gui.m_SuffixInput);
  // FLTK widgets read the key from these global event fields, so they are filled by hand with what
  // a real Esc key press would leave there.
  Fl::e_keysym = FL_Escape;
  Fl::e_text = const_cast<char *>("\033");
  Fl::e_length = 1;
  Fl::handle(FL_KEYBOARD, gui.m_MainWindow);
  EXPECT_TRUE(gui.m_MainWindow->shown());
  EXPECT_STREQ(gui.m_SuffixInput->value(), "case1");

  // Esc in the running window does not close it either.
  gui.m_RunningWindow->show();
  // The global event fields still hold the Esc from above.
  Fl::handle(FL_KEYBOARD, gui.m_RunningWindow);
  EXPECT_TRUE(gui.m_RunningWindow->shown());
  gui.m_RunningWindow->hide();
}

TEST_F(SegmentationGUITest, CloseButtonEndsTheProgramLikeQuit)
{
  // The statement runs in a child process, so the exit does not end the test program. In this
  // style the child starts the program afresh and reaches this point with its own X connection,
  // instead of going on with a forked copy of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fl::handle(FL_CLOSE, gui.m_MainWindow), testing::ExitedWithCode(0), "");
}

// Saves a filled window, clears it, loads the file again and then goes through the ways loading
// and saving can fail. Alerts collect in one list over the whole test, so each failure adds one
// entry and the checks look at the newest.
TEST_F(SegmentationGUITest, SaveAndLoadThroughFiles)
{
  gui.m_SuffixInput->value("case7");
  gui.m_AtlasDirectoryOutput->value("/atlas");
  gui.m_OutputDirectoryOutput->value(dir.Path().c_str());
  dialogs.answers = { "/data/t1.mha" };
  gui.AddImage();
  gui.m_MaxBiasDegreeInput->value("3");

  dialogs.answers = { dir.File("job") };
  gui.SaveParameters();
  EXPECT_TRUE(dialogs.alerts.empty());
  EXPECT_EQ(dialogs.titles.back(), "Save parameter file...");
  EXPECT_EQ(dialogs.patterns.back(), "*.xml");
  ASSERT_TRUE(std::ifstream(dir.File("job.xml")).good()) << "the extension is appended";

  gui.NewParameters();
  EXPECT_STREQ(gui.m_SuffixInput->value(), "");
  // Leaves step 1 first, because the check for step 1 after loading would otherwise pass even if
  // loading did not change the step.
  gui.ShowStep(3);
  dialogs.answers = { dir.File("job.xml") };
  gui.LoadParameters();
  EXPECT_TRUE(dialogs.alerts.empty());
  EXPECT_EQ(VisibleStep(), 1);
  EXPECT_STREQ(gui.m_SuffixInput->value(), "case7");
  EXPECT_STREQ(gui.m_MaxBiasDegreeInput->value(), "3");
  EXPECT_EQ(BrowserLines(gui.m_ImagesBrowser), (std::vector<std::string>{ "/data/t1.mha" }));

  // A broken file: "Load failed", widgets unchanged.
  std::ofstream(dir.File("broken.xml")) << "<SEGMENTATION-PARAMETERS><SUFFIX>x";
  // The file ends with its elements still open, so it is not well-formed XML. The suffix x in it
  // must not reach the window.
  dialogs.answers = { dir.File("broken.xml") };
  gui.LoadParameters();
  ASSERT_EQ(dialogs.alerts.size(), 1U);
  EXPECT_EQ(dialogs.alerts[0], "Load failed");
  EXPECT_STREQ(gui.m_SuffixInput->value(), "case7");

  // An invalid record is not saved.
  gui.m_SuffixInput->value("");
  // The atlas, output directory and image are still filled in, so the empty suffix alone makes the
  // record invalid.
  dialogs.answers = { dir.File("invalid.xml") };
  gui.SaveParameters();
  ASSERT_EQ(dialogs.alerts.size(), 2U);
  EXPECT_EQ(dialogs.alerts[1], "Save failed: bad parameters?");
  EXPECT_FALSE(std::ifstream(dir.File("invalid.xml")).good());

  // A file that cannot be created is reported, not thrown.
  gui.m_SuffixInput->value("case7");
  // The directories above this file do not exist, so it cannot be opened for writing.
  dialogs.answers = { dir.File("missing/dir/job.xml") };
  gui.SaveParameters();
  ASSERT_EQ(dialogs.alerts.size(), 3U);
  // Searching backwards from position 0 tests for a prefix; the rest of the message comes from ITK
  // and is left open.
  EXPECT_EQ(dialogs.alerts[2].rfind("ITK exception caught:\n", 0), 0U) << dialogs.alerts[2];
}

// Run and SaveParameters both have to read the fields first. A field that cannot be read must give
// one alert that names it and end the action there: the run function is not called and no file
// appears.
TEST_F(SegmentationGUITest, BadFieldsAreRefusedBeforeRunOrSave)
{
  bool ran = false;
  gui.SetRunFunction([&](EMSParameters *, bool, bool) { ran = true; });
  struct
  {
    Fl_Input *   field;
    const char * text;
    const char * name;
  } cases[] = { { gui.m_FilterIterationsInput, "-1", "Filter iterations" },
                { gui.m_MaxBiasDegreeInput, "four", "Maximum bias degree" },
                { gui.m_FluidIterationsInput, "", "Fluid iterations" },
                // No atlas is chosen, so there are no names to look up.
                { gui.m_SharedCovarianceInput, "CSF", "Shared covariance: \"CSF\" is a tissue name, but the atlas has" },
                { gui.m_SharedCovarianceInput, "0,1", "Shared covariance: 0 is not a tissue number" } };
  for (const auto & c : cases)
  {
    // Puts the other fields back to their defaults, so the field of this case is the only
    // unreadable one.
    gui.NewParameters();
    c.field->value(c.text);
    dialogs.alerts.clear();
    gui.Run();
    ASSERT_EQ(dialogs.alerts.size(), 1U) << c.name;
    EXPECT_NE(dialogs.alerts[0].find(c.name), std::string::npos) << dialogs.alerts[0];
    EXPECT_FALSE(ran);

    dialogs.alerts.clear();
    dialogs.answers = { dir.File("never.xml") };
    gui.SaveParameters();
    ASSERT_EQ(dialogs.alerts.size(), 1U) << c.name;
    EXPECT_FALSE(std::ifstream(dir.File("never.xml")).good());
  }
}

// A run can throw different kinds of objects, and each case throws one kind and gives the start of
// the expected alert. After each failure the main window has to be back and the running window
// gone, so that the user can correct the settings and try again.
TEST_F(SegmentationGUITest, RunReportsEveryKindOfFailure)
{
  // Some texts contain percent signs, which must arrive unchanged; an alert that used them as a
  // printf format would look for arguments that are not there.
  struct
  {
    std::function<void()> raise;
    std::string           alert;
  } cases[] = {
    { [] { throw itk::ExceptionObject("file.cxx", 12, "bad image 100%s", "Here"); }, "ITK exception caught:\n" },
    { [] { throw std::runtime_error("out of memory %d"); }, "Exception caught:\nout of memory %d" },
    { [] { muExceptionMacro("detail"); }, "Exception caught:\nmu::Exception, in " },
    { [] { throw "Invalid segmentation parameter values"; }, "Invalid segmentation parameter values" },
    { [] { throw 42; }, "Unknown exception occured" },
  };
  for (const auto & c : cases)
  {
    // These start with the opposite of what is expected below, so the checks fail if the run
    // function is not called or gets the wrong options.
    bool           debug = true;
    bool           writeAll = false;
    EMSParameters * seen = nullptr;
    // The locals are captured by reference and read right after Run returns, so Run has to wait
    // until the run function has ended.
    gui.SetRunFunction([&](EMSParameters * p, bool d, bool w) {
      seen = p;
      debug = d;
      writeAll = w;
      c.raise();
    });
    dialogs.alerts.clear();
    gui.Run();
    ASSERT_EQ(dialogs.alerts.size(), 1U);
    EXPECT_EQ(dialogs.alerts[0].rfind(c.alert, 0), 0U) << dialogs.alerts[0];
    EXPECT_NE(seen, nullptr);
    EXPECT_FALSE(debug);
    EXPECT_TRUE(writeAll);
    EXPECT_TRUE(gui.m_MainWindow->shown());
    EXPECT_FALSE(gui.m_RunningWindow->shown());
  }

  // The options reach the run; a successful run raises no alert.
  gui.m_DebugButton->value(1);
  // This button reaches the run inverted: ticked means that writeAll is false.
  gui.m_MinimalWriteButton->value(1);
  bool debug = false;
  bool writeAll = true;
  gui.SetRunFunction([&](EMSParameters *, bool d, bool w) {
    debug = d;
    writeAll = w;
  });
  dialogs.alerts.clear();
  gui.Run();
  EXPECT_TRUE(dialogs.alerts.empty());
  EXPECT_TRUE(debug);
  EXPECT_FALSE(writeAll);
}

// Uses RunSegmentation itself with the widgets as SetUp left them. Its message has to come through
// as the whole alert, with no text put in front of it.
TEST_F(SegmentationGUITest, RunWithEmptySuffixShowsTheRunsMessage)
{
  gui.SetRunFunction(RunSegmentation);
  gui.Run();
  ASSERT_EQ(dialogs.alerts.size(), 1U);
  EXPECT_EQ(dialogs.alerts[0], "Invalid segmentation parameter values");
}

// Looks at the running window from the event thread every 50 ms while a run
// works, until the check holds.
struct RunningWindowProbe
{
  std::function<bool()> check;
  // Atomic because the run function polls it while the event thread sets it.
  std::atomic<bool>     satisfied{ false };

  // FLTK timeouts take a plain function and a data pointer, so the probe passes itself through the
  // pointer.
  static void Tick(void * data)
  {
    auto * probe = static_cast<RunningWindowProbe *>(data);
    // After the first success the check is not called again, so the values it stored stay as they
    // were at that moment.
    if (!probe->satisfied && probe->check())
    {
      probe->satisfied = true;
    }
    // An FLTK timeout fires once, so each tick asks for the next; the ticks go on until the test
    // removes them.
    Fl::repeat_timeout(0.05, Tick, data);
  }
};

// FLTK returns null for a widget without a label, which counts as an empty text here.
std::string
LabelOf(const Fl_Widget * w)
{
  return w->label() ? w->label() : "";
}

// The label as FLTK draws it: the same width as the text itself.
bool
DrawnAsIs(const Fl_Widget * w, const std::string & text)
{
  // Measuring uses the current font, so the font and size of the widget are set first.
  fl_font(w->labelfont(), w->labelsize());
  int drawnW = 0, drawnH = 0, textW = 0, textH = 0;
  // The label is measured with FLTK's symbols on, the plain text with them off. An "@" in a label
  // starts a symbol unless it is doubled, so a path that was not escaped would come out with
  // another width.
  fl_measure(LabelOf(w).c_str(), drawnW, drawnH, 1);
  fl_measure(text.c_str(), textW, textH, 0);
  // Requiring a width above 0 keeps two empty texts from counting as a match.
  return drawnW == textW && drawnW > 0;
}

// The run writes its log lines and then stays silent, while the probe watches the window from the
// event loop. The probe is satisfied only after it has seen the latest line drawn and, on a later
// tick, a changed elapsed time. That shows that the window keeps itself up to date without new log
// lines.
TEST_F(SegmentationGUITest, RunningWindowDrawsTheLatestLineAndTheTimeWhileTheRunIsSilent)
{
  // The "@" in the path is there for the symbol check in DrawnAsIs.
  const std::string latest = "Reading image 1: /data/no@dir/t1.mha...";
  std::string       firstTime;
  std::string       stage;
  bool              mainShown = true;
  RunningWindowProbe probe;
  probe.check = [&] {
    // Drawn: nothing left to repaint, and the latest line on show.
    if (gui.m_RunningWindow->damage() != 0 || !gui.m_RunningWindow->shown() ||
        !DrawnAsIs(gui.m_RunningLineBox, latest))
    {
      return false;
    }
    // Kept for the checks after the run, when the windows have already changed back.
    mainShown = gui.m_MainWindow->shown();
    stage = LabelOf(gui.m_RunningStageBox);
    // The first tick that finds the line drawn only stores its time, so the comparison below fails
    // on that tick and can hold from the next one on.
    if (firstTime.empty())
    {
      firstTime = LabelOf(gui.m_RunningElapsedBox);
    }
    // Without any further line, the elapsed time still moves on.
    return LabelOf(gui.m_RunningElapsedBox) != firstTime;
  };
  gui.SetRunFunction([&](EMSParameters *, bool, bool) {
    // Two lines at once, then a long silent stage.
    Log::GetInstance()->WriteString("Registering images using affine transform...\n");
    // The row of dashes comes last but must not count as the latest line. The stage has to follow
    // the reading line as well, not the registration line before it.
    Log::GetInstance()->WriteString(latest + "\n---------------------\n");
    // Waits at most 100 times 50 ms, about 5 seconds, so a window that does not show the line ends
    // in a failed check instead of a hang.
    for (int i = 0; i < 100 && !probe.satisfied; ++i)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Keeps what the run prints out of the test's own output; the captured text is thrown away.
  testing::internal::CaptureStdout();
  // Set before Run, which returns only when the run is over, so the ticks have to fire while Run
  // handles events.
  Fl::add_timeout(0.05, RunningWindowProbe::Tick, &probe);
  gui.Run();
  // The probe is a local variable, so its timeout has to be gone before the test returns; a later
  // tick would use a dead pointer.
  Fl::remove_timeout(RunningWindowProbe::Tick, &probe);
  testing::internal::GetCapturedStdout();

  EXPECT_TRUE(probe.satisfied) << "the running window did not show \"" << latest << "\" and a moving time; it showed \""
                               << LabelOf(gui.m_RunningLineBox) << "\", \"" << firstTime << "\"";
  EXPECT_EQ(stage, "Reading images");
  // The flag starts as true, so false here means that the probe found the main window hidden
  // during the run.
  EXPECT_FALSE(mainShown);
  EXPECT_EQ(gui.GetProgressText(), latest);
  EXPECT_TRUE(gui.m_MainWindow->shown());
  EXPECT_FALSE(gui.m_RunningWindow->shown());
}

} // namespace
