/*
 * Tests the parameter record in memory: its default values, which values make it valid, when its
 * setters advance the modification time, the order of its lists and its printed text. ValidRecord
 * supplies a record that passes CheckValues, and the table of validity cases applies one change
 * function to a fresh one each time, so a failure points at that change. CheckValues and
 * GetInvalidReason have to agree: the reason is empty exactly when the record is valid. The tests
 * share no state and can run in any order.
 */
#include "EMSParameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace
{

// Sets the three texts that start out empty and adds one image, because CheckValues fails when any
// of these is missing; everything else keeps its default. AddImage takes a file name together with
// its orientation code, which keeps the two lists equally long.
EMSParameters::Pointer
ValidRecord()
{
  EMSParameters::Pointer p = EMSParameters::New();
  p->SetSuffix("case1");
  p->SetAtlasDirectory("/atlas");
  p->SetOutputDirectory("/out");
  p->AddImage("t1.mha", "RAI");
  return p;
}

} // namespace

// A reader leaves members without an element in the file at these values, so changing a default
// also changes what existing shorter parameter files mean.
TEST(EMSParameters, Defaults)
{
  EMSParameters::Pointer p = EMSParameters::New();
  EXPECT_STREQ(p->GetNameOfClass(), "EMSParameters");
  EXPECT_EQ(p->GetSuffix(), "");
  EXPECT_EQ(p->GetAtlasDirectory(), "");
  EXPECT_EQ(p->GetAtlasOrientation(), "RAI");
  EXPECT_FALSE(p->GetDoAtlasWarp());
  EXPECT_EQ(p->GetAtlasWarpFluidIterations(), 5U);
  EXPECT_EQ(p->GetAtlasWarpGridX(), 5U);
  EXPECT_EQ(p->GetAtlasWarpGridY(), 5U);
  EXPECT_EQ(p->GetAtlasWarpGridZ(), 5U);
  EXPECT_EQ(p->GetOutputDirectory(), "");
  EXPECT_EQ(p->GetOutputFormat(), "Meta");
  EXPECT_EQ(p->GetImages().GetSize(), 0U);
  EXPECT_EQ(p->GetImageOrientations().GetSize(), 0U);
  EXPECT_EQ(p->GetFilterMethod(), "Curvature flow");
  EXPECT_EQ(p->GetFilterIterations(), 1U);
  // The literal has to be a float: 0.01 has no exact binary form, so comparing the 32-bit value
  // with the double 0.01 would fail.
  EXPECT_EQ(p->GetFilterTimeStep(), 0.01f);
  EXPECT_EQ(p->GetMaxBiasDegree(), 4U);
  EXPECT_TRUE(p->GetPriorWeights().empty());
  EXPECT_EQ(p->GetAtlasLinearMapType(), "affine");
  EXPECT_EQ(p->GetImageLinearMapType(), "affine");
  EXPECT_EQ(p->GetLabelCleanUp(), "opening");
  // The clean-up and the Gaussian count have a default value and, apart from it, a flag for having
  // been given. The flag decides whether they are printed and written to a file.
  EXPECT_FALSE(p->GetLabelCleanUpIsSet());
  EXPECT_EQ(p->GetTissueGaussians(), 1);
  EXPECT_FALSE(p->GetTissueGaussiansIsSet());
}

TEST(EMSParameters, CheckValues)
{
  // A new record lacks the suffix, both directories and an image, so it starts out invalid.
  EXPECT_FALSE(EMSParameters::New()->CheckValues());

  struct Case
  {
    const char *                          what;
    std::function<void(EMSParameters *)> change;
    bool                                  valid;
  };
  // Output formats pass in different letter case (nrrd, NRRD), but the whole text has to match, so
  // "Meta " with a blank fails. Clean-up names are compared with case, so "Reconstruct" fails. A
  // suffix must not be "." or ".." or hold a slash, while dots inside a longer name pass. An empty
  // list of Gaussian counts is invalid, but an empty list of shared covariance tissues is a proper
  // setting that names no tissue.
  const Case cases[] = {
    { "complete record", [](EMSParameters *) {}, true },
    { "empty suffix", [](EMSParameters * p) { p->SetSuffix(""); }, false },
    { "empty atlas directory", [](EMSParameters * p) { p->SetAtlasDirectory(""); }, false },
    { "empty output directory", [](EMSParameters * p) { p->SetOutputDirectory(""); }, false },
    { "format nrrd", [](EMSParameters * p) { p->SetOutputFormat("nrrd"); }, true },
    { "format NRRD", [](EMSParameters * p) { p->SetOutputFormat("NRRD"); }, true },
    { "format meta", [](EMSParameters * p) { p->SetOutputFormat("meta"); }, true },
    { "format Analyze", [](EMSParameters * p) { p->SetOutputFormat("Analyze"); }, true },
    { "format gipl", [](EMSParameters * p) { p->SetOutputFormat("gipl"); }, true },
    { "format Nifti", [](EMSParameters * p) { p->SetOutputFormat("Nifti"); }, true },
    { "format nii.gz", [](EMSParameters * p) { p->SetOutputFormat("nii.gz"); }, false },
    { "format Meta with blank", [](EMSParameters * p) { p->SetOutputFormat("Meta "); }, false },
    { "empty format", [](EMSParameters * p) { p->SetOutputFormat(""); }, false },
    { "suffix with slash", [](EMSParameters * p) { p->SetSuffix("../escape"); }, false },
    { "suffix dot", [](EMSParameters * p) { p->SetSuffix("."); }, false },
    { "suffix dot dot", [](EMSParameters * p) { p->SetSuffix(".."); }, false },
    { "suffix with dots inside", [](EMSParameters * p) { p->SetSuffix("case.1..v2"); }, true },
    { "odd orientation and degree are not examined",
      [](EMSParameters * p) {
        // The negative prior weight passes as well, so code that uses these three values cannot
        // rely on CheckValues for their range.
        p->SetAtlasOrientation("XYZ");
        p->SetMaxBiasDegree(99);
        p->AddPriorWeight(-1.0);
      },
      true },
    { "clean-up opening", [](EMSParameters * p) { p->SetLabelCleanUp("opening"); }, true },
    { "clean-up reconstruct", [](EMSParameters * p) { p->SetLabelCleanUp("reconstruct"); }, true },
    { "clean-up in other case", [](EMSParameters * p) { p->SetLabelCleanUp("Reconstruct"); }, false },
    { "clean-up empty", [](EMSParameters * p) { p->SetLabelCleanUp(""); }, false },
    { "clean-up unknown", [](EMSParameters * p) { p->SetLabelCleanUp("closing"); }, false },
    { "one Gaussian per tissue", [](EMSParameters * p) { p->SetTissueGaussians(1); }, true },
    { "three Gaussians per tissue", [](EMSParameters * p) { p->SetTissueGaussians(3); }, true },
    { "no Gaussian per tissue", [](EMSParameters * p) { p->SetTissueGaussians(0); }, false },
    { "four Gaussians per tissue", [](EMSParameters * p) { p->SetTissueGaussians(4); }, false },
    { "negative Gaussians per tissue", [](EMSParameters * p) { p->SetTissueGaussians(-2); }, false },
    { "Gaussians per tissue prior", [](EMSParameters * p) { p->SetTissueGaussianCounts({ 2, 2, 1 }); }, true },
    { "four Gaussians for one prior", [](EMSParameters * p) { p->SetTissueGaussianCounts({ 2, 4, 1 }); }, false },
    { "no count in the list", [](EMSParameters * p) { p->SetTissueGaussianCounts({}); }, false },
    { "shared covariance for tissue 3", [](EMSParameters * p) { p->SetSharedCovarianceTissues({ 3 }); }, true },
    { "shared covariance for no tissue", [](EMSParameters * p) { p->SetSharedCovarianceTissues({}); }, true },
    { "shared covariance for tissue 0", [](EMSParameters * p) { p->SetSharedCovarianceTissues({ 2, 0 }); }, false },
  };
  for (const Case & c : cases)
  {
    // A fresh record for each case keeps one change from reaching the next.
    EMSParameters::Pointer p = ValidRecord();
    c.change(p);
    EXPECT_EQ(p->CheckValues(), c.valid) << c.what;
    // An invalid record without a reason fails here, and so does a valid one that gives a reason.
    EXPECT_EQ(p->GetInvalidReason().empty(), c.valid) << c.what << ": " << p->GetInvalidReason();
  }

  // Built without ValidRecord, which already holds an image. The other required values are set so
  // that the missing image is what gets reported.
  EMSParameters::Pointer noImages = EMSParameters::New();
  noImages->SetSuffix("case1");
  noImages->SetAtlasDirectory("/atlas");
  noImages->SetOutputDirectory("/out");
  EXPECT_FALSE(noImages->CheckValues());
  EXPECT_EQ(noImages->GetInvalidReason(), "no input image is given");

  // The reason is asked for without calling CheckValues first, so it must not depend on that call.
  EMSParameters::Pointer badCleanUp = ValidRecord();
  badCleanUp->SetLabelCleanUp("closing");
  EXPECT_EQ(badCleanUp->GetInvalidReason(),
            "the label clean-up (LABEL-CLEAN-UP) \"closing\" is not one of opening, reconstruct");

  EMSParameters::Pointer badGaussians = ValidRecord();
  badGaussians->SetTissueGaussians(0);
  EXPECT_EQ(badGaussians->GetInvalidReason(), "the number of Gaussians per tissue (TISSUE-GAUSSIANS) 0 is not 1, 2 or 3");
  // The list replaces the single count 0 in the same record. The message then names the failing
  // entry, 4, as well as the whole list.
  badGaussians->SetTissueGaussianCounts({ 2, 4, 1 });
  EXPECT_EQ(badGaussians->GetInvalidReason(),
            "the number of Gaussians per tissue (TISSUE-GAUSSIANS) 4 in 2,4,1 is not 1, 2 or 3");

  EMSParameters::Pointer badShared = ValidRecord();
  // Tissue numbers start at 1, so 3 is accepted and -1 is the entry that the message names.
  badShared->SetSharedCovarianceTissues({ 3, -1 });
  EXPECT_EQ(badShared->GetInvalidReason(), "the tissue -1 in the tissues whose Gaussians share one covariance "
                                           "(SHARED-COVARIANCE) 3,-1 is not a tissue number (1 for the first tissue "
                                           "prior)");
}

// ITK compares modification times to decide what is out of date, so a setter given the current
// value must leave the time alone, and one given another value must advance it.
TEST(EMSParameters, SettersModifyOnlyOnChange)
{
  EMSParameters::Pointer p = EMSParameters::New();
  struct Case
  {
    const char *                          what;
    std::function<void(EMSParameters *)> same;
    std::function<void(EMSParameters *)> other;
  };
  // The first function of each case repeats the default and the second departs from it. Text is
  // compared exactly: "meta" counts as a change from "Meta" although CheckValues accepts both.
  const Case cases[] = {
    { "suffix", [](EMSParameters * q) { q->SetSuffix(""); }, [](EMSParameters * q) { q->SetSuffix("a"); } },
    { "orientation",
      [](EMSParameters * q) { q->SetAtlasOrientation("RAI"); },
      [](EMSParameters * q) { q->SetAtlasOrientation("LPS"); } },
    { "format", [](EMSParameters * q) { q->SetOutputFormat("Meta"); }, [](EMSParameters * q) { q->SetOutputFormat("meta"); } },
    { "warp", [](EMSParameters * q) { q->SetDoAtlasWarp(false); }, [](EMSParameters * q) { q->SetDoAtlasWarp(true); } },
    { "iterations",
      [](EMSParameters * q) { q->SetFilterIterations(1); },
      [](EMSParameters * q) { q->SetFilterIterations(2); } },
    { "time step",
      [](EMSParameters * q) { q->SetFilterTimeStep(0.01f); },
      [](EMSParameters * q) { q->SetFilterTimeStep(0.02f); } },
    { "grid z", [](EMSParameters * q) { q->SetAtlasWarpGridZ(5); }, [](EMSParameters * q) { q->SetAtlasWarpGridZ(6); } },
    { "map type",
      [](EMSParameters * q) { q->SetImageLinearMapType("affine"); },
      [](EMSParameters * q) { q->SetImageLinearMapType("rigid"); } },
  };
  for (const Case & c : cases)
  {
    // Each case needs a new record, since its first function only changes nothing while the member
    // still has its default.
    p = EMSParameters::New();
    const itk::ModifiedTimeType before = p->GetMTime();
    c.same(p);
    EXPECT_EQ(p->GetMTime(), before) << c.what;
    c.other(p);
    EXPECT_GT(p->GetMTime(), before) << c.what;
  }

  // Giving the clean-up its default value still marks it as set.
  p = EMSParameters::New();
  // The first "opening" leaves the value alone but turns the flag on, which is a change and
  // advances the time. The second call changes neither, so the time stays.
  itk::ModifiedTimeType stamp = p->GetMTime();
  p->SetLabelCleanUp("opening");
  EXPECT_TRUE(p->GetLabelCleanUpIsSet());
  EXPECT_GT(p->GetMTime(), stamp);
  stamp = p->GetMTime();
  p->SetLabelCleanUp("opening");
  EXPECT_EQ(p->GetMTime(), stamp);
  p->SetLabelCleanUp("reconstruct");
  EXPECT_GT(p->GetMTime(), stamp);
  EXPECT_EQ(p->GetLabelCleanUp(), "reconstruct");

  // So does giving one Gaussian per tissue.
  stamp = p->GetMTime();
  p->SetTissueGaussians(1);
  EXPECT_TRUE(p->GetTissueGaussiansIsSet());
  EXPECT_GT(p->GetMTime(), stamp);
  stamp = p->GetMTime();
  p->SetTissueGaussians(1);
  EXPECT_EQ(p->GetMTime(), stamp);
  p->SetTissueGaussians(2);
  EXPECT_GT(p->GetMTime(), stamp);
  EXPECT_EQ(p->GetTissueGaussians(), 2);

  // Lists change without touching the modification time.
  const itk::ModifiedTimeType before = p->GetMTime();
  // Code that watches only GetMTime therefore does not notice an added image or weight.
  p->AddImage("a.mha", "RAI");
  p->AddPriorWeight(1.0);
  p->ClearPriorWeights();
  EXPECT_EQ(p->GetMTime(), before);
}

// Images and orientation codes are two parallel lists, so entry i of one must belong to entry i of
// the other.
TEST(EMSParameters, ImagesAndWeightsKeepOrder)
{
  EMSParameters::Pointer p = EMSParameters::New();
  p->AddImage("t1.mha", "RAI");
  p->AddImage("t2.mha", "file");
  const DynArray<std::string> images = p->GetImages();
  const DynArray<std::string> codes = p->GetImageOrientations();
  ASSERT_EQ(images.GetSize(), 2U);
  ASSERT_EQ(codes.GetSize(), 2U);
  EXPECT_EQ(images[0], "t1.mha");
  EXPECT_EQ(images[1], "t2.mha");
  EXPECT_EQ(codes[0], "RAI");
  EXPECT_EQ(codes[1], "file");

  // The getters hand out copies.
  DynArray<std::string> copy = p->GetImages();
  // If copies of a DynArray shared their storage, this write would reach the list in the record.
  copy[0] = "changed";
  EXPECT_EQ(p->GetImages()[0], "t1.mha");

  p->AddPriorWeight(1.0);
  p->AddPriorWeight(0.5);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its comma into two macro arguments.
  EXPECT_EQ(p->GetPriorWeights(), (std::vector<double>{ 1.0, 0.5 }));
  p->ClearPriorWeights();
  EXPECT_TRUE(p->GetPriorWeights().empty());
}

// Compares the whole text, so the order of its lines counts too. Priors are numbered from 1. The
// filter method and the linear map types belong to the record but do not appear in this text.
TEST(EMSParameters, PrintSelf)
{
  EMSParameters::Pointer p = ValidRecord();
  p->AddImage("t2.mha", "file");
  p->AddPriorWeight(1.0);
  p->AddPriorWeight(0.5);
  std::ostringstream text;
  p->PrintSelf(text);
  EXPECT_EQ(text.str(), "Suffix = case1\n"
                        "Atlas directory = /atlas\n"
                        "Atlas orientation = RAI\n"
                        "Output directory = /out\n"
                        "Output format = Meta\n"
                        "Images:\n"
                        "  t1.mha --- RAI\n"
                        "  t2.mha --- file\n"
                        "Filter iterations = 1\n"
                        "Filter time step = 0.01\n"
                        "Max bias degree = 4\n"
                        "Prior 1 = 1\n"
                        "Prior 2 = 0.5\n"
                        "No atlas warping...\n");

  p->SetDoAtlasWarp(true);
  p->SetAtlasWarpFluidIterations(7);
  std::ostringstream warped;
  p->PrintSelf(warped);
  const std::string last = "Atlas warping, with 7 fluid iterations\n";
  // Checked first because the subtraction below is unsigned: for a shorter text it would wrap
  // around and substr would throw.
  ASSERT_GE(warped.str().size(), last.size());
  EXPECT_EQ(warped.str().substr(warped.str().size() - last.size()), last);

  // The clean-up is printed only once it was given.
  p->SetLabelCleanUp("reconstruct");
  // The earlier output serves as the expected beginning, which shows that the new line comes last
  // and that nothing before it changed.
  std::ostringstream cleaned;
  p->PrintSelf(cleaned);
  EXPECT_EQ(cleaned.str(), warped.str() + "Label clean-up = reconstruct\n");

  // So is the number of Gaussians per tissue.
  p->SetTissueGaussians(2);
  // With both settings given, the Gaussian line follows the clean-up line.
  std::ostringstream split;
  p->PrintSelf(split);
  EXPECT_EQ(split.str(), cleaned.str() + "Gaussians per tissue = 2\n");
}
