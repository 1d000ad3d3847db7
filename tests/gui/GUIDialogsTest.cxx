// The real FLTK dialogs behind the window's seam, answered by a timer.

#include "GUIDialogs.h"

// Before FLTK: the X11 headers behind fl_draw.H define names GoogleTest uses.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <cstdlib>
#include <functional>
#include <string>

namespace
{

// Searches depth first and returns the first match, or null. A child is tested before its own
// children, and the group passed in is not tested itself. as_group gives null for a widget that is
// not a group, which ends the descent.
Fl_Widget *
FindWidget(Fl_Group * group, const std::function<bool(Fl_Widget *)> & match)
{
  for (int i = 0; i < group->children(); ++i)
  {
    Fl_Widget * w = group->child(i);
    if (match(w))
    {
      return w;
    }
    if (Fl_Group * child = w->as_group())
    {
      if (Fl_Widget * found = FindWidget(child, match))
      {
        return found;
      }
    }
  }
  return nullptr;
}

// Once a dialog holding a widget labelled `text` is up, hands it to
// `inspect` and closes it; gives up after 5 s.
struct DialogAnswer
{
  std::string                      text;
  std::function<void(Fl_Window *)> inspect;
  // Stays false when the search gives up, so a test can tell an answered dialog from one that was
  // closed by force.
  bool                             seen = false;
  int                              ticks = 0;

  // Runs as a timer inside the dialog's own event loop, because the call that opens the dialog
  // blocks the test. data must point to a DialogAnswer that lives until the dialog has returned.
  static void Tick(void * data)
  {
    auto * answer = static_cast<DialogAnswer *>(data);
    for (Fl_Window * w = Fl::first_window(); w != nullptr; w = Fl::next_window(w))
    {
      const std::string & text = answer->text;
      if (FindWidget(w, [&text](Fl_Widget * c) {
            return c->label() != nullptr && std::string(c->label()).find(text) != std::string::npos;
          }) != nullptr)
      {
        answer->seen = true;
        // The widgets are inspected while the dialog is still up. Hiding the window then lets the
        // blocked call return, and no further tick is scheduled.
        answer->inspect(w);
        w->hide();
        return;
      }
    }
    // 100 ticks of 0.05 s make the 5 s limit. After that the first open window is hidden, so that
    // the test fails instead of hanging.
    if (++answer->ticks < 100)
    {
      Fl::repeat_timeout(0.05, Tick, data);
    }
    else if (Fl::first_window() != nullptr)
    {
      Fl::first_window()->hide();
    }
  }
};

class GUIDialogsTest : public ::testing::Test
{
protected:
  // A skip raised in SetUp also keeps the test body from running.
  void SetUp() override
  {
    if (std::getenv("DISPLAY") == nullptr)
    {
      GTEST_SKIP() << "no X display";
    }
  }
  GUIDialogs dialogs;
};

TEST_F(GUIDialogsTest, AlertShowsAnAtSignAsItIs)
{
  const std::string text = "Exception caught:\nCan not open /tmp/no@dir/job.xml for writing 100%";
  // The starting values differ, so the final comparison cannot pass unless both widths have been
  // measured.
  int               drawnW = -1, textW = 0;
  DialogAnswer      answer;
  answer.text = "Can not open";
  answer.inspect = [&](Fl_Window * window) {
    Fl_Widget * message = FindWidget(window, [](Fl_Widget * w) {
      return w->label() != nullptr && std::string(w->label()).find("Can not open") != std::string::npos;
    });
    ASSERT_NE(message, nullptr);
    // fl_measure uses the current font, so the label's own font and size must be set first.
    fl_font(message->labelfont(), message->labelsize());
    int h = 0;
    drawnW = 0;
    // FLTK treats an at sign in a label as the start of a symbol. The label is measured with
    // symbols on, as it is drawn, and the raw text with symbols off. Equal widths mean that no
    // part of the text was taken for a symbol.
    fl_measure(message->label(), drawnW, h, 1);
    fl_measure(text.c_str(), textW, h, 0);
  };
  // The timer has to be armed before the call below, which does not return until the dialog is
  // closed.
  Fl::add_timeout(0.05, DialogAnswer::Tick, &answer);
  dialogs.Alert(text.c_str());
  ASSERT_TRUE(answer.seen);
  EXPECT_EQ(drawnW, textW) << "the alert does not draw the whole text";
}

TEST_F(GUIDialogsTest, DirectoryChooserOpensOnItsStartNotOnTheLastFilePicked)
{
  // Finds the chooser's name field by its type, since it has no label to search for here. The
  // dynamic_cast in the match makes the static_cast on the result valid.
  auto fileField = [](Fl_Window * window) {
    return static_cast<Fl_File_Input *>(
      FindWidget(window, [](Fl_Widget * w) { return dynamic_cast<Fl_File_Input *>(w) != nullptr; }));
  };
  // A parameter file is picked (the dialog closes holding its name) ...
  DialogAnswer load;
  load.text = "Cancel";
  // Puts a file name in the field before the window is hidden, leaving the chooser with a last
  // pick that the second dialog must not show.
  load.inspect = [&](Fl_Window * window) { fileField(window)->value("/tmp/job.xml"); };
  Fl::add_timeout(0.05, DialogAnswer::Tick, &load);
  dialogs.ChooseFile("Load parameter file...", "*.xml", "/tmp/");
  ASSERT_TRUE(load.seen);

  // ... then the output directory chooser opens on the output directory.
  std::string  shown;
  DialogAnswer output;
  output.text = "Cancel";
  // The field is read while the chooser is still open; shown is a copy and remains valid after the
  // dialog is gone.
  output.inspect = [&](Fl_Window * window) { shown = fileField(window)->value(); };
  Fl::add_timeout(0.05, DialogAnswer::Tick, &output);
  dialogs.ChooseDirectory("Select output directory", "/tmp");
  ASSERT_TRUE(output.seen);
  EXPECT_EQ(shown, "/tmp");
}

} // namespace
