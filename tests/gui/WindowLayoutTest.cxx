// Every text of the windows fits where it is drawn, measured with the fonts
// this machine's FLTK actually uses: inside labels fit their widget, outside
// labels and widgets do not run into each other, nothing leaves its window.

#include "SegmentationGUI.h"

// Before FLTK: the X11 headers behind fl_draw.h define names GoogleTest uses.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Tabs.H>
#include <FL/fl_draw.H>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

struct Rect
{
  int x, y, w, h;
};

bool
Overlap(const Rect & a, const Rect & b)
{
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

std::string
Name(const Fl_Widget * w)
{
  return w->label() ? std::string("\"") + w->label() + "\"" : std::string("(unlabelled widget)");
}

bool
HasText(const Fl_Widget * w)
{
  return w->label() != nullptr && w->label()[0] != '\0';
}

bool
LabelInside(const Fl_Widget * w)
{
  const Fl_Align a = w->align();
  return (a & FL_ALIGN_INSIDE) || (a & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT | FL_ALIGN_TOP | FL_ALIGN_BOTTOM)) == 0;
}

// Where FLTK draws an outside label (see Fl_Group::draw_outside_label).
Rect
OutsideLabelRect(const Fl_Widget * w)
{
  int lw = 0, lh = 0;
  w->measure_label(lw, lh);
  const Fl_Align a = w->align();
  if (a & FL_ALIGN_TOP)
  {
    return { w->x(), w->y() - lh, lw, lh };
  }
  if (a & FL_ALIGN_BOTTOM)
  {
    return { w->x(), w->y() + w->h(), lw, lh };
  }
  const int y = w->y() + (w->h() - lh) / 2;
  if (a & FL_ALIGN_LEFT)
  {
    return { w->x() - 3 - lw, y, lw, lh };
  }
  return { w->x() + w->w() + 3, y, lw, lh };
}

// The room FLTK gives an inside label.
Rect
InsideLabelRoom(const Fl_Widget * w)
{
  if (dynamic_cast<const Fl_Check_Button *>(w) != nullptr)
  {
    const int used = w->labelsize() + 4;
    return { w->x() + used, w->y(), w->w() - used, w->h() };
  }
  int x = w->x() + Fl::box_dx(w->box());
  int width = w->w() - Fl::box_dw(w->box());
  if (width > 11 && (w->align() & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT)))
  {
    x += 3;
    width -= 6;
  }
  return { x, w->y() + Fl::box_dy(w->box()), width, w->h() - Fl::box_dh(w->box()) };
}

void
CheckChoiceItems(const Fl_Choice * choice, std::vector<std::string> & faults)
{
  const int room = choice->w() - 20 - Fl::box_dw(choice->box()) - 4;
  for (const Fl_Menu_Item * item = choice->menu(); item && item->label(); item = item->next())
  {
    fl_font(item->labelfont(), item->labelsize() ? item->labelsize() : FL_NORMAL_SIZE);
    const int width = static_cast<int>(fl_width(item->label()));
    if (width > room)
    {
      faults.push_back("choice item \"" + std::string(item->label()) + "\" is " + std::to_string(width) +
                       " px wide, its choice shows " + std::to_string(room));
    }
  }
}

// Checks the visible children of a group and recurses into visible groups
// (of tabs only the page shown).
void
CheckGroup(const Fl_Group * group, const Fl_Window * window, std::vector<std::string> & faults)
{
  struct Item
  {
    Rect        rect;
    std::string what;
  };
  std::vector<Item> items;
  // Positions are relative to the window, as are the widgets' own.
  const Rect windowRect = { 0, 0, window->w(), window->h() };
  // The pages of tabs carry their captions as labels; the tabs draw them.
  const bool captions = dynamic_cast<const Fl_Tabs *>(group) != nullptr;
  for (int i = 0; i < group->children(); ++i)
  {
    const Fl_Widget * w = group->child(i);
    if (!w->visible())
    {
      continue;
    }
    const Rect body = { w->x(), w->y(), w->w(), w->h() };
    if (body.x < 0 || body.y < 0 || body.x + body.w > windowRect.w || body.y + body.h > windowRect.h)
    {
      faults.push_back(Name(w) + " reaches outside its window");
    }
    items.push_back({ body, Name(w) });
    if (captions || !HasText(w))
    {
    }
    else if (LabelInside(w))
    {
      const Rect room = InsideLabelRoom(w);
      int        lw = (w->align() & FL_ALIGN_WRAP) ? room.w : 0;
      int        lh = 0;
      w->measure_label(lw, lh);
      if (lw > room.w || lh > room.h)
      {
        faults.push_back(Name(w) + " needs " + std::to_string(lw) + "x" + std::to_string(lh) + " px, has " +
                         std::to_string(room.w) + "x" + std::to_string(room.h));
      }
    }
    else
    {
      const Rect label = OutsideLabelRect(w);
      if (label.x < 0 || label.x + label.w > windowRect.w)
      {
        faults.push_back("label " + Name(w) + " reaches outside its window");
      }
      items.push_back({ label, "label " + Name(w) });
    }
    if (const auto * choice = dynamic_cast<const Fl_Choice *>(w))
    {
      CheckChoiceItems(choice, faults);
    }
    if (const Fl_Group * child = const_cast<Fl_Widget *>(w)->as_group())
    {
      CheckGroup(child, window, faults);
    }
  }
  // Containers hold their children; only siblings must not meet.
  for (size_t a = 0; a < items.size(); ++a)
  {
    for (size_t b = a + 1; b < items.size(); ++b)
    {
      if (Overlap(items[a].rect, items[b].rect))
      {
        faults.push_back(items[a].what + " runs into " + items[b].what);
      }
    }
  }
}

std::string
Join(const std::vector<std::string> & faults)
{
  std::string text;
  for (const std::string & f : faults)
  {
    text += "\n  " + f;
  }
  return text;
}

TEST(WindowLayoutTest, EveryTextFitsWhereItIsDrawn)
{
  if (std::getenv("DISPLAY") == nullptr)
  {
    GTEST_SKIP() << "no X display";
  }
  SegmentationGUI gui;
  gui.MakeWindow();
  gui.NewParameters();
  gui.m_MainWindow->show();
  Fl::check();

  for (int step = 1; step <= 4; ++step)
  {
    gui.ShowStep(step);
    std::vector<std::string> faults;
    CheckGroup(gui.m_MainWindow, gui.m_MainWindow, faults);
    EXPECT_TRUE(faults.empty()) << "step " << step << ":" << Join(faults);
  }
  for (Fl_Double_Window * window : { gui.m_RunningWindow, gui.m_AboutWindow, gui.m_OrientationWindow })
  {
    std::vector<std::string> faults;
    CheckGroup(window, window, faults);
    EXPECT_TRUE(faults.empty()) << window->label() << ":" << Join(faults);
  }
  gui.m_MainWindow->hide();
}

} // namespace
