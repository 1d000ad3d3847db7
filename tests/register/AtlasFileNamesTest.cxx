/*
 * Pins down which files of an atlas directory make up the atlas: the template present sets the
 * format, and the numbered priors must follow it. The first test works on names alone, filling a
 * temporary directory per case and comparing the names found or the text of the exception. The
 * second writes real NIfTI images and runs a complete registration on them, so the chosen names
 * are also put through the reading, resampling and normalising that depend on them.
 */
#include "AtlasFileNames.h"

#include "AtlasRegistrationMethod.h"
#include "Log.h"
#include "PathUtilities.h"
#include "TestImages.h"
#include "WriteImage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

using quenra_test::FloatImage;

struct NamesCase
{
  const char *             what;
  std::vector<std::string> files;          // in the atlas directory
  // Set for every case, because a template name is returned even when no template exists: the
  // empty atlas still gives template.mha.
  std::string              expectedTemplate;
  std::vector<std::string> expectedPriors; // empty with expectedError
  std::string              expectedError;  // part of the message, "" when none
};

TEST(AtlasFileNames, TheTemplateChoosesTheFormatOfTheWholeAtlas)
{
  // The Meta case leaves out 3.mha, so 4.mha must not be listed: numbering stops at the first gap.
  // With no template the name falls back to template.mha, which is why a lone 1.nii.gz counts as a
  // format conflict.
  const NamesCase cases[] = {
    { "Meta atlas", { "template.mha", "1.mha", "2.mha", "4.mha" }, "template.mha", { "1.mha", "2.mha" }, "" },
    { "compressed NIfTI atlas", { "template.nii.gz", "1.nii.gz", "2.nii.gz" }, "template.nii.gz",
      { "1.nii.gz", "2.nii.gz" }, "" },
    { "NIfTI atlas", { "template.nii", "1.nii" }, "template.nii", { "1.nii" }, "" },
    { "Meta wins over NIfTI", { "template.nii.gz", "template.mha", "1.mha", "1.nii.gz", "2.mha", "2.nii.gz" },
      "template.mha", { "1.mha", "2.mha" }, "" },
    { "no template", { "1.nii.gz" }, "template.mha", {}, "prior 1 is 1.nii.gz" },
    { "NIfTI template, Meta priors", { "template.nii.gz", "1.mha" }, "template.nii.gz", {},
      "its template is template.nii.gz but prior 1 is 1.mha" },
    { "one prior of another format", { "template.mha", "1.mha", "2.mha", "3.nii" }, "template.mha", {},
      "its template is template.mha but prior 3 is 3.nii" },
    { "empty atlas", {}, "template.mha", {}, "" },
  };
  for (const NamesCase & c : cases)
  {
    SCOPED_TRACE(c.what);
    quenra_test::TemporaryDirectory temp;
    const std::string               dir = temp.Path() + "/";
    for (const std::string & name : c.files)
    {
      // The temporary stream closes at the end of the statement, so the file exists before the
      // lookup. One byte is enough, as these cases never read an image.
      std::ofstream(dir + name) << "x";
    }
    EXPECT_EQ(AtlasTemplateFileName(dir), dir + c.expectedTemplate);
    // The empty atlas belongs to this branch: no priors and no error means an empty list is
    // expected.
    if (c.expectedError.empty())
    {
      std::vector<std::string> expected;
      for (const std::string & name : c.expectedPriors)
      {
        expected.push_back(dir + name);
      }
      EXPECT_EQ(AtlasPriorFileNames(dir), expected);
    }
    else
    {
      try
      {
        AtlasPriorFileNames(dir);
        // Reached when nothing was thrown. It records a failure without throwing, so the loop goes
        // on to the next case.
        ADD_FAILURE() << "no error";
      }
      catch (const itk::ExceptionObject & e)
      {
        const std::string message = e.GetDescription();
        EXPECT_NE(message.find(c.expectedError), std::string::npos) << message;
        EXPECT_NE(message.find(dir), std::string::npos) << message;
      }
    }
  }
}

// A registration reads a NIfTI atlas as it reads a Meta one: the template
// and both priors, normalised.
TEST(AtlasFileNames, RegistrationReadsANiftiAtlas)
{
  quenra_test::TemporaryDirectory temp;
  const std::string               dir = temp.Path() + "/";
  ASSERT_TRUE(MakeDirectory((dir + "atlas").c_str()));
  auto image = quenra_test::MakeImage<FloatImage>(
    12, 12, 12, [](const FloatImage::IndexType & i) { return 10.0 + i[0] + 2.0 * i[1] + 3.0 * i[2]; });
  quenra_test::WriteImage(image, dir + "t1.mha");
  quenra_test::WriteImage(image, dir + "atlas/template.nii.gz", true);
  // Constant priors of 3 and 1 make the normalised values easy to check: 3 / (3 + 1) = 0.75 and 1
  // / (3 + 1) = 0.25 at every voxel.
  quenra_test::WriteImage(quenra_test::MakeConstantImage<FloatImage>(12, 12, 12, 3.0f), dir + "atlas/1.nii.gz", true);
  quenra_test::WriteImage(quenra_test::MakeConstantImage<FloatImage>(12, 12, 12, 1.0f), dir + "atlas/2.nii.gz", true);

  Log::GetInstance()->SetEchoFlag(false);
  Log::GetInstance()->SetOutputFileName((dir + "log.txt").c_str());
  using Registration = AtlasRegistrationMethod<float, float>;
  Registration::Pointer reg = Registration::New();
  DynArray<std::string> names;
  DynArray<std::string> codes;
  names.Append(dir + "t1.mha");
  codes.Append("RAI");
  reg->SetFilterIterations(0);
  reg->SetSuffix("s");
  reg->SetAtlasOrientation("RAI");
  reg->SetImageFileNames(names);
  reg->SetImageOrientations(codes);
  reg->SetOutputDirectory(dir);
  reg->SetAtlasLinearMapType(0);
  reg->SetAtlasDirectory(dir + "atlas/");
  reg->ReadParameters();
  reg->Update();
  const DynArray<FloatImage::Pointer> priors = reg->GetProbabilities();
  // The log file lives in the temporary directory, so it is closed before that directory goes out
  // of scope.
  Log::GetInstance()->CloseFile();

  ASSERT_EQ(priors.GetSize(), 2u);
  EXPECT_NEAR(priors[0]->GetPixel({ { 5, 5, 5 } }), 0.75f, 1e-6);
  EXPECT_NEAR(priors[1]->GetPixel({ { 5, 5, 5 } }), 0.25f, 1e-6);
  EXPECT_NEAR(reg->GetAffineTemplate()->GetPixel({ { 2, 3, 4 } }), image->GetPixel({ { 2, 3, 4 } }), 1e-4);
}

} // namespace
