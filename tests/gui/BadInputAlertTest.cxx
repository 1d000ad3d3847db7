// Damaged inputs run from the window end in one alert naming the culprit.

#include "SegmentationGUI.h"

#include "EMSParameters.h"
#include "RunSegmentation.h"
#include "TestImages.h"

#include "itkImageFileWriter.h"

#include <FL/Fl_Double_Window.H>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using quenra_test::FloatImage;
using quenra_test::MakeImage;

// Takes the place of the real dialogs, so that an alert is stored for checking instead of waiting
// for a click.
class RecordedAlerts : public GUIDialogs
{
public:
  std::vector<std::string> alerts;
  void                     Alert(const char * text) override { alerts.push_back(text); }
};

void
Write(const FloatImage * image, const std::string & name)
{
  auto writer = itk::ImageFileWriter<FloatImage>::New();
  writer->SetInput(image);
  writer->SetFileName(name);
  writer->Update();
}

// A bright ball of radius 5 in a 16-voxel cube, centred at 7.5, between voxels 7 and 8. Voxel (7,
// 7, 7) has r2 = 0.75 and gets 100; the corner (0, 0, 0) has r2 = 168.75 and gets 10.
FloatImage::Pointer
Ball()
{
  return MakeImage<FloatImage>(16, 16, 16, [](const FloatImage::IndexType & i) {
    const double r2 = (i[0] - 7.5) * (i[0] - 7.5) + (i[1] - 7.5) * (i[1] - 7.5) + (i[2] - 7.5) * (i[2] - 7.5);
    return r2 < 25 ? 100.0 : 10.0;
  });
}

// One way to spoil a valid set-up. apply changes files in the test directory, the optional edit
// changes the settings, and culprit is a piece of text the alert must contain.
struct Damage
{
  const char *                                 name;
  std::function<void(const std::string & dir)> apply;
  const char *                                 culprit;
  // Changes to the record, when the damage is in the settings.
  std::function<void(EMSParameters *, const std::string & dir)> edit = nullptr;
};

TEST(BadInputAlertTest, RunFromTheWindowShowsOneAlertNamingTheCulprit)
{
  // Showing the window needs an X server, so without a display the test is skipped, not failed.
  if (std::getenv("DISPLAY") == nullptr)
  {
    GTEST_SKIP() << "no X display";
  }
  const Damage damages[] = {
    { "NotANumberVoxel",
      [](const std::string & dir) {
        auto image = Ball();
        // Buffer position 100 is voxel (4, 6, 0), as 6 * 16 + 4 = 100. One bad voxel is enough for
        // the alert.
        image->GetBufferPointer()[100] = std::numeric_limits<float>::quiet_NaN();
        Write(image, dir + "/subject.mha");
      },
      "subject.mha: holds a value that is not finite" },
    { "AtlasWithoutFirstPrior", [](const std::string & dir) { ::unlink((dir + "/atlas/1.mha").c_str()); }, "1.mha" },
    { "OutputDirectoryBlocked", [](const std::string & dir) { std::ofstream(dir + "/out") << "a file"; },
      "Cannot create the output directory " },
    { "TwoImagesOneBaseName",
      [](const std::string & dir) {
        ::mkdir((dir + "/a").c_str(), 0755);
        ::mkdir((dir + "/b").c_str(), 0755);
        Write(Ball(), dir + "/a/scan.mha");
        Write(Ball(), dir + "/b/scan.mha");
      },
      "/a/scan.mha and image 3 ",
      [](EMSParameters * record, const std::string & dir) {
        // The subject is already image 1, so these become images 2 and 3. They lie in different
        // directories but share the base name "scan", and the alert must name the pair.
        record->AddImage(dir + "/a/scan.mha", "RAI");
        record->AddImage(dir + "/b/scan.mha", "RAI");
      } },
    { "ValueNotUTF8", [](const std::string &) {}, "The value of OUTPUT-DIRECTORY is not valid UTF-8 text",
      [](EMSParameters * record, const std::string & dir) { record->SetOutputDirectory(dir + "/caf\xE9"); } },
  };
  for (const Damage & damage : damages)
  {
    SCOPED_TRACE(damage.name);
    quenra_test::TemporaryDirectory dir;
    const std::string               atlas = dir.File("atlas");
    ::mkdir(atlas.c_str(), 0755);
    // A complete valid input is written first and damaged afterwards, so each case differs from a
    // good run only in its own damage.
    Write(Ball(), dir.File("subject.mha"));
    Write(Ball(), atlas + "/template.mha");
    Write(quenra_test::MakeConstantImage<FloatImage>(16, 16, 16, 1.0f), atlas + "/1.mha");
    damage.apply(dir.Path());

    auto record = EMSParameters::New();
    record->SetSuffix("w");
    record->SetAtlasDirectory(atlas);
    record->SetOutputDirectory(dir.File("out"));
    record->SetOutputFormat("Meta");
    record->SetFilterIterations(0);
    record->AddImage(dir.File("subject.mha"), "RAI");
    // Runs after the valid settings are in place, so it can override them. In the ValueNotUTF8
    // case the byte E9 opens a three-byte UTF-8 sequence that is never completed.
    if (damage.edit)
    {
      damage.edit(record, dir.Path());
    }

    SegmentationGUI gui;
    RecordedAlerts  dialogs;
    gui.MakeWindow();
    // Must come before Run, so that its alerts reach the recorder and not a real dialog that would
    // block the test.
    gui.SetDialogs(&dialogs);
    gui.SetWidgetsFromParameters(record);
    gui.SetRunFunction(RunSegmentation);
    gui.m_MainWindow->show();
    gui.Run();

    // Exactly one alert is required, and the test stops here otherwise, since the next line reads
    // the first element.
    ASSERT_EQ(dialogs.alerts.size(), 1u);
    EXPECT_NE(dialogs.alerts[0].find(damage.culprit), std::string::npos) << dialogs.alerts[0];
    // A failed run must leave the window open and must not have written the label image of the
    // subject.
    EXPECT_TRUE(gui.m_MainWindow->shown());
    EXPECT_FALSE(std::ifstream(dir.File("out/subject_labels_w.mha")).good());
    gui.m_MainWindow->hide();
  }
}

} // namespace
