// The running window's stages, read from the log of a real run: they follow
// the texts the engine actually writes.

#include "RunProgress.h"

#include "../../tools/PhantomFiles.h"

#include "Log.h"
#include "RunSegmentation.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Feeds the log's texts to a RunProgress and keeps a history of what it reports. The members are
// filled in order by brace initialisation, so their order matters to the test.
struct Recorder
{
  RunProgress              progress;
  std::vector<std::string> stages;
  std::vector<double>      fractions;

  static void Listen(const char * text, void * data)
  {
    auto * r = static_cast<Recorder *>(data);
    r->progress.AddText(text);
    // Records only a change of stage, so neighbouring entries differ. Stages and fractions are
    // added together and share their indices, and each fraction is the one reported when its stage
    // began.
    if (r->stages.empty() || r->stages.back() != r->progress.GetStage())
    {
      r->stages.push_back(r->progress.GetStage());
      r->fractions.push_back(r->progress.GetFraction());
    }
  }
};

TEST(RunProgressTest, NamesEveryStageOfARealRunInOrder)
{
  quenra_test::TemporaryDirectory dir;
  const phantom::PhantomSettings  settings = phantom::SettingsForSize("tiny");
  // Takes the messages of the phantom writer, so they stay out of the test output.
  std::ostringstream              quiet;
  const phantom::PhantomFiles     files =
    phantom::WritePhantomFiles(dir.File("demo"), phantom::GeneratePhantom(3, settings), settings, quiet);
  EMSParameters::Pointer record = phantom::MakeDemoParameters("progress", files.atlasDirectory, dir.File("out"),
                                                              { files.subjectT1, files.subjectT2 });
  // The atlas warp is switched on so that its stage turns up in the log; a single fluid iteration
  // keeps that step short.
  record->SetDoAtlasWarp(true);
  record->SetAtlasWarpFluidIterations(1);

  Recorder recorder{ RunProgress(2), {}, {} };
  // The log is shared by the whole process and now holds the address of a local object, so the
  // listener is removed again after the run.
  Log::GetInstance()->SetListener(&Recorder::Listen, &recorder);
  testing::internal::CaptureStdout();
  RunSegmentation(record, false, true);
  testing::internal::GetCapturedStdout();
  Log::GetInstance()->SetListener(nullptr, nullptr);
  // Closes the run's log file before the temporary directory object is destroyed.
  Log::GetInstance()->CloseFile();

  // Milestones, not the complete list: other stages, such as a level 2 of 3, may come between
  // them.
  const std::vector<std::string> expected = { "Reading images",
                                              "Registering the atlas template: level 1 of 3",
                                              "Registering the atlas template: level 3 of 3",
                                              "Registering image 2: level 1 of 3",
                                              "Registering image 2: level 3 of 3",
                                              "Resampling onto the first image",
                                              "EM iteration 1",
                                              "EM iteration 1: bias correction, degree 0",
                                              "EM iteration 1: computing posteriors",
                                              "EM iteration 2",
                                              "Labelling",
                                              "Writing labels",
                                              "Writing posterior images",
                                              "Done" };
  std::string seen;
  for (const std::string & s : recorder.stages)
  {
    seen += "\n  " + s;
  }
  auto at = recorder.stages.begin();
  for (const std::string & stage : expected)
  {
    // Each search resumes at the previous match, so the milestones must occur in this order. As
    // neighbouring milestones differ, each one needs a later entry than the one before.
    at = std::find(at, recorder.stages.end(), stage);
    ASSERT_NE(at, recorder.stages.end()) << "no \"" << stage << "\" in order among:" << seen;
  }
  // Checked apart from the list because only the end of the stage's name is fixed here, not its
  // place or the text in front of it.
  EXPECT_TRUE(std::any_of(recorder.stages.begin(), recorder.stages.end(), [](const std::string & s) {
    return s.find(": warping the atlas") != std::string::npos;
  })) << seen;
  EXPECT_EQ(recorder.fractions.back(), 1.0);
  // The stage before the last must not report a finished run yet. Index size - 2 is valid because
  // the loop above has already found several different stages.
  EXPECT_LT(recorder.fractions[recorder.fractions.size() - 2], 1.0);
}

} // namespace
