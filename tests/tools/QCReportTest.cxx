/*
 * Checks the report tools both as single functions on images and strings held in memory and as a
 * whole, through WriteQCReport on a made-up run folder. The in-memory images share one small grid,
 * so the voxel counts and probe positions worked out by hand for the label box hold in the folder
 * tests too. A folder test makes its own temporary directory, lays down the files of a run with
 * WriteRunOutputs, changes some of them, calls WriteQCReport and reads the results back from disk.
 * Failure tests list the folder before and after, so a leftover file shows up as a difference.
 */
#include "../../tools/QCReport.h"

#include "EMSParameters.h"
#include "EMSParametersXMLFile.h"
#include "QuenraVersion.h"
#include "TestImages.h"
#include "WriteImage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/wait.h>

#include <sys/resource.h>

#include <csignal>

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionConstIterator.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace
{
using quenra_test::MakeImage;
using quenra_test::TemporaryDirectory;
using quenra_test::WriteImage;

// 20 x 16 x 10 voxels of 0.5 x 1 x 3 mm. Labels fill the box x 5..14,
// y 4..11, z 3..6: label 1 for x <= 11 (224 voxels), label 2 beyond (96).
qc::LabelImage::Pointer
BoxLabels()
{
  return MakeImage<qc::LabelImage>(
    20, 16, 10,
    [](const qc::LabelImage::IndexType & i) {
      // The bounds are inclusive: 10 columns, 8 rows and 4 slices give 320 labelled voxels of the
      // 3200, which leaves 2880 for the background.
      const bool inside = i[0] >= 5 && i[0] <= 14 && i[1] >= 4 && i[1] <= 11 && i[2] >= 3 && i[2] <= 6;
      // Columns 5 to 11 are 7 x 8 x 4 = 224 voxels and columns 12 to 14 are 3 x 8 x 4 = 96. The
      // expected volumes in the tests below depend on this split, so moving it means changing them
      // as well.
      return inside ? (i[0] <= 11 ? 1 : 2) : 0;
    },
    0.5, 1.0, 3.0);
}

// The value rises by 10 per column and 1 per row and is the same in each slice. The spacing is
// that of BoxLabels, so 20 x 16 x 10 gives the labels' own grid, while another size, such as 12
// columns, gives an image that does not match it.
qc::GreyImage::Pointer
Gradient(unsigned int nx, unsigned int ny, unsigned int nz)
{
  return MakeImage<qc::GreyImage>(
    nx, ny, nz, [](const qc::GreyImage::IndexType & i) { return 10.0 * i[0] + i[1]; }, 0.5, 1.0, 3.0);
}

// Tells a coloured pixel from an uncoloured one by comparing the three channels. Pure black and
// pure white count as grey too, so tests that care about the level also look at a channel.
bool
IsGrey(const qc::RGBPixel & p)
{
  return p[0] == p[1] && p[1] == p[2];
}

// The mosaic of BoxLabels: the crop (box plus 2 voxels) is x 3..16 = 7 mm,
// y 2..13 = 12 mm, z 1..8 = 24 mm. The finest spacing, 0.5 mm, gives a
// longest tile side of 48 pixels, magnified five times to stay within 256:
// 0.1 mm pixels, axial tiles 70 x 120, coronal 70 x 240, sagittal 120 x 240,
// five per row with 4-pixel gaps.
const unsigned MosaicWidth = 5 * (120 + 4) + 4;
// The rows are axial, coronal and sagittal, each followed by a gap, which gives 4 + 124 + 244 +
// 244 = 616 pixels. The width is set by the sagittal row, whose tiles are the widest: 5 x 124 + 4
// = 624.
const unsigned MosaicHeight = 4 + (120 + 4) + (240 + 4) + (240 + 4);

// Probes in the first axial tile (top left corner at 4, 4): column c shows
// x = 3 + floor((c + 0.5) / 5), row r shows y = 2 + floor((r + 0.5) / 10).
const itk::Index<2> Label1Probe = { { 4 + 22, 4 + 55 } };  // x 7, y 7
// Column 52 gives 3 + floor(52.5 / 5) = 13, inside the label 2 columns 12 to 14, and row 55 gives
// 2 + floor(55.5 / 10) = 7. Probing near the middle of a magnified voxel keeps the test away from
// voxel borders.
const itk::Index<2> Label2Probe = { { 4 + 52, 4 + 55 } };  // x 13, y 7
// Column 62 gives 3 + floor(62.5 / 5) = 15, the first column past the box. It still lies within
// the 2-voxel margin of the crop, so it shows background and not the gap between tiles.
const itk::Index<2> OutsideProbe = { { 4 + 62, 4 + 55 } }; // x 15, y 7

TEST(QCReport, VolumesAreCountsTimesVoxelVolumeWithNamesInPriorOrder)
{
  const qc::LabelImage::Pointer labels = BoxLabels();
  // A voxel is 1.5 cubic millimetres, or 0.0015 mL, so the 224 voxels of label 1 come to 0.336 mL.
  const double                  voxelML = 0.5 * 1.0 * 3.0 / 1000.0;

  struct Case
  {
    unsigned int                         expected;
    std::vector<std::string>             names;
    std::vector<std::string>             rowNames;
    std::vector<std::uint64_t>           voxels;
  };
  // The table reaches as far as the larger of the expected tissue count and the highest label
  // found. With 3 expected, CSF gets a row of zero voxels; with 0 or 1 expected, label 2 still
  // gets its row. A label without a given name is called "tissue" and its number.
  const Case cases[] = {
    { 3, { "WM", "GM", "CSF" }, { "background", "WM", "GM", "CSF" }, { 2880, 224, 96, 0 } },
    { 0, {}, { "background", "tissue 1", "tissue 2" }, { 2880, 224, 96 } },
    { 1, { "WM" }, { "background", "WM", "tissue 2" }, { 2880, 224, 96 } },
  };
  for (const Case & c : cases)
  {
    const qc::VolumeTable table = qc::ComputeVolumes(labels, c.expected, c.names);
    ASSERT_EQ(table.rows.size(), c.rowNames.size());
    for (std::size_t r = 0; r < table.rows.size(); ++r)
    {
      // Rows are indexed by label, with the background at 0 and no number left out.
      EXPECT_EQ(table.rows[r].label, r);
      EXPECT_EQ(table.rows[r].name, c.rowNames[r]);
      EXPECT_EQ(table.rows[r].voxels, c.voxels[r]);
      EXPECT_NEAR(table.rows[r].millilitres, c.voxels[r] * voxelML, 1e-12);
    }
    // The tissue total leaves the background out: 224 + 96 = 320, whatever number of tissues was
    // expected.
    EXPECT_EQ(table.tissueVoxels, 320u);
    EXPECT_NEAR(table.tissueMillilitres, 320 * voxelML, 1e-12);
  }

  // A name that holds a comma must be quoted, or its row would gain a column. The exact comparison
  // also fixes the header, the three decimals, the closing total line and the row kept for an
  // empty label.
  const std::string csv = qc::VolumesCsv(qc::ComputeVolumes(labels, 3, { "WM", "GM, deep", "CSF" }));
  EXPECT_EQ(csv, "label,name,voxels,volume_mL\n"
                 "0,background,2880,4.320\n"
                 "1,WM,224,0.336\n"
                 "2,\"GM, deep\",96,0.144\n"
                 "3,CSF,0,0.000\n"
                 "total,all tissues,320,0.480\n");
}

TEST(QCReport, MosaicHasSquareMillimetrePixelsAndColoursOnlyLabelledVoxels)
{
  const qc::LabelImage::Pointer labels = BoxLabels();
  // The grey image is optional. A null pointer must still give a mosaic of the same size with the
  // same coloured labels, only over black.
  for (bool withGrey : { true, false })
  {
    const qc::GreyImage::Pointer   grey = Gradient(20, 16, 10);
    const qc::MosaicImage::Pointer mosaic = qc::MakeMosaic(labels, withGrey ? grey.GetPointer() : nullptr);
    const auto                     size = mosaic->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(size[0], MosaicWidth);
    EXPECT_EQ(size[1], MosaicHeight);

    const qc::RGBPixel one = mosaic->GetPixel(Label1Probe);
    const qc::RGBPixel two = mosaic->GetPixel(Label2Probe);
    const qc::RGBPixel outside = mosaic->GetPixel(OutsideProbe);
    EXPECT_FALSE(IsGrey(one));
    EXPECT_FALSE(IsGrey(two));
    EXPECT_NE(one, two);
    // The probed voxel has the grey value 10 x 15 + 7 = 157, while the brightest labelled voxel
    // has 10 x 14 + 11 = 151. This is why a window fitted to the labelled voxels turns it white.
    EXPECT_TRUE(IsGrey(outside));
    // Outside the brain the gradient is above the window: white, or black
    // without a grey image.
    EXPECT_EQ(outside[0], withGrey ? 255 : 0);
  }
}

TEST(QCReport, LogLikelihoodsAndDurationsAreParsedFromTheLog)
{
  // The log mixes in lines that could mislead the parser. The delta lines contain the same words
  // as the likelihood lines but must not count as points, and the two duration lines differ only
  // in their lead text.
  const std::string log = "Registering and resampling images...\n"
                          "Registration took 0 hours, 3 minutes, 12 seconds\n"
                          "\n\nEM iteration 1\n---------------------\n"
                          "log(likelihood) = -12345.6\n"
                          "delta log(likelihood) = 0.999\n"
                          "\n\nEM iteration 2\n---------------------\n"
                          "log(likelihood) = -1.23457e+06\n"
                          "delta log(likelihood) = 98.9\n"
                          "\n\nEM iteration 3\n---------------------\n"
                          "log(likelihood) = nan\n"
                          "\n\nEM iteration 4\n---------------------\n"
                          "log(likelihood) = -1.2e+06\n"
                          "All segmentation processes took 1 hours, 2 minutes, 3 seconds\n";

  const std::vector<qc::LikelihoodPoint> points = qc::ParseLogLikelihoods(log);
  // Iteration 3 printed nan and is dropped, so four iterations give three points. The later point
  // keeps its number 4 instead of moving up to 3, which keeps its place on the iteration axis.
  ASSERT_EQ(points.size(), 3u);
  const unsigned iterations[] = { 1, 2, 4 };
  const double   values[] = { -12345.6, -1.23457e+06, -1.2e+06 };
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    EXPECT_EQ(points[i].iteration, iterations[i]);
    EXPECT_DOUBLE_EQ(points[i].value, values[i]);
  }

  struct Case
  {
    const char * lead;
    bool         found;
    int          h, m, s;
  };
  // The last case uses a lead that the log does not contain: found is then false and the three
  // numbers are zero, so a caller must look at found to tell this from a run of no length.
  const Case cases[] = { { qc::RegistrationTimeLead, true, 0, 3, 12 },
                         { qc::TotalTimeLead, true, 1, 2, 3 },
                         { "Warping took ", false, 0, 0, 0 } };
  for (const Case & c : cases)
  {
    const qc::Duration d = qc::ParseDuration(log, c.lead);
    EXPECT_EQ(d.found, c.found) << c.lead;
    EXPECT_EQ(d.hours, c.h);
    EXPECT_EQ(d.minutes, c.m);
    EXPECT_EQ(d.seconds, c.s);
  }
}

TEST(QCReport, Base64MatchesKnownEncodings)
{
  // Inputs of one, two, three and four bytes cover both padding lengths and none. The last input
  // is given its length of 3 because it holds a zero byte, where a plain C string would end;
  // binary data such as a PNG needs this to work.
  const std::pair<std::string, std::string> cases[] = {
    { "", "" },        { "f", "Zg==" },        { "fo", "Zm8=" },
    { "foo", "Zm9v" }, { "foob", "Zm9vYg==" }, { std::string("\xff\x00\x10", 3), "/wAQ" }
  };
  for (const auto & c : cases)
  {
    EXPECT_EQ(qc::Base64Encode(c.first), c.second);
  }
}

// ------------------------------------------------------- whole output folder

std::string
ReadText(const std::string & path)
{
  std::string text;
  qc::ReadTextFile(path, text);
  return text;
}

void
WriteText(const std::string & path, const std::string & text)
{
  // The unnamed stream is closed at the end of the statement, so the file is complete when the
  // function returns. Binary mode keeps the line ends as given.
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string>
Listing(const std::string & directory)
{
  // Holds the names directly in the folder, without going into subfolders. A set makes two
  // listings comparable whatever order the file system returns them in; it shows files that appear
  // or vanish, not changed contents.
  std::set<std::string> names;
  for (const auto & entry : std::filesystem::directory_iterator(directory))
  {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The closing line with the total time is what marks a run as finished; a log without it is
// refused in the incomplete run test.
const char * const CompleteLog = "Registration took 0 hours, 0 minutes, 7 seconds\n"
                                 "\n\nEM iteration 1\n---------------------\nlog(likelihood) = -500\n"
                                 "\n\nEM iteration 2\n---------------------\nlog(likelihood) = -400\n"
                                 "All segmentation processes took 0 hours, 1 minutes, 5 seconds\n";

// A run's output folder for suffix "s1" and first image case1.t1.mha (which
// does not exist, as after a minimal run elsewhere).
void
WriteRunOutputs(const TemporaryDirectory & dir, bool labels, const char * log, const char * format = "Meta",
                int tissueGaussians = 0, const std::vector<int> * sharedCovariance = nullptr)
{
  EMSParameters::Pointer p = EMSParameters::New();
  // Zero leaves the setting untouched, so that the report has to show the default.
  if (tissueGaussians != 0)
  {
    p->SetTissueGaussians(tissueGaussians);
  }
  // Null and an empty list differ here: null leaves the setting alone, while an empty list sets it
  // explicitly to no tissues.
  if (sharedCovariance != nullptr)
  {
    p->SetSharedCovarianceTissues(*sharedCovariance);
  }
  p->SetSuffix("s1");
  // The atlas folder is only named here, not created. A test that needs names from atlas.txt has
  // to make it before the report is written.
  p->SetAtlasDirectory(dir.File("no-atlas"));
  p->SetOutputDirectory(dir.Path());
  p->SetOutputFormat(format);
  p->AddImage(dir.File("case1.t1.mha"), "RAI");
  // A failed assertion returns from this helper only. The calling test goes on and then fails on
  // the missing files.
  ASSERT_TRUE(WriteParameterFile(dir.File("s1.xml").c_str(), p));
  if (log != nullptr)
  {
    WriteText(dir.File("s1.log"), log);
  }
  if (labels)
  {
    // The report looks for the labels under a name made of the first image's base name, the kind
    // of output, the suffix and the format's extension. If one of these parts changes here, the
    // report no longer finds the image.
    WriteImage(BoxLabels().GetPointer(), dir.File("case1_labels_s1" + qc::ExtensionOfFormat(format)));
  }
}

TEST(QCReport, WritesVolumesMosaicAndSelfContainedPage)
{
  // The corrected first image is shown when it matches the labels' grid, the
  // labels over black when it does not. Image names follow the output format.
  // The shared covariance shows the tissues by name.
  struct Case
  {
    unsigned int     correctedWidth;
    unsigned char    outsideLevel;
    const char *     format;
    std::vector<int> shared; // { 0 }: not given
    const char *     sharedShown;
  };
  // The first case has a corrected image on the labels' grid, so the outside probe is white. The
  // second is 12 columns wide, does not match and gives black. The third changes the image format
  // and sets two Gaussians and shared tissues 1 and 3, which are counted from 1 and so read "WM,
  // CSF".
  for (const Case & c : { Case{ 20, 255, "Meta", { 0 }, "none" }, Case{ 12, 0, "Meta", {}, "none" },
                          Case{ 20, 255, "analyze", { 1, 3 }, "WM, CSF" } })
  {
    TemporaryDirectory dir;
    const int gaussians = std::string(c.format) == "analyze" ? 2 : 0;
    WriteRunOutputs(dir, true, CompleteLog, c.format, gaussians, c.shared == std::vector<int>{ 0 } ? nullptr : &c.shared);
    using ShortImage = itk::Image<short, 3>;
    WriteImage(MakeImage<ShortImage>(
                 c.correctedWidth, 16, 10, [](const ShortImage::IndexType & i) { return 10 * i[0] + i[1]; }, 0.5, 1.0,
                 3.0)
                 .GetPointer(),
               dir.File("case1_corrected_s1" + qc::ExtensionOfFormat(c.format)));

    std::string error;
    // The suffix is left empty, so the report has to find the run from the files in the folder.
    ASSERT_TRUE(WriteQCReport(dir.Path(), "", { "WM", "GM", "CSF" }, error)) << error;
    EXPECT_TRUE(error.empty());

    const std::string csv = ReadText(dir.File("s1_volumes.csv"));
    EXPECT_NE(csv.find("1,WM,224,0.336\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("3,CSF,0,0.000\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("total,all tissues,320,0.480\n"), std::string::npos) << csv;

    auto reader = itk::ImageFileReader<qc::MosaicImage>::New();
    reader->SetFileName(dir.File("s1_qc.png"));
    reader->Update();
    // The same probes as for the in-memory mosaic apply, because the labels and therefore the crop
    // and magnification are the same.
    const qc::RGBPixel outside = reader->GetOutput()->GetPixel(OutsideProbe);
    EXPECT_TRUE(IsGrey(outside));
    EXPECT_EQ(outside[0], c.outsideLevel);
    EXPECT_FALSE(IsGrey(reader->GetOutput()->GetPixel(Label1Probe)));

    const std::string html = ReadText(dir.File("s1_report.html"));
    const std::string png = ReadText(dir.File("s1_qc.png"));
    // Encoding the PNG read from disk and finding it in the page shows that the page embeds
    // exactly the bytes of the separate file.
    EXPECT_NE(html.find("src=\"data:image/png;base64," + qc::Base64Encode(png) + "\""), std::string::npos);
    EXPECT_NE(html.find("<svg"), std::string::npos);
    // Each point of the likelihood curve carries its iteration and value as a title; this is the
    // second iteration of CompleteLog.
    EXPECT_NE(html.find("<title>2: -400</title>"), std::string::npos);
    // Minutes and seconds are padded to two digits: 0 hours, 1 minutes, 5 seconds becomes "0 h 01
    // min 05 s".
    EXPECT_NE(html.find("0 h 01 min 05 s"), std::string::npos);
    EXPECT_NE(html.find("0 h 00 min 07 s"), std::string::npos);
    EXPECT_NE(html.find(qc::ColourCss(qc::LabelColour(2)) + "\"></span>2 GM"), std::string::npos);
    EXPECT_NE(html.find("case1.t1.mha"), std::string::npos);
    // Settings the parameter file leaves out show their defaults.
    EXPECT_NE(html.find(std::string("<tr><th>Label clean-up</th><td>opening</td></tr>\n"
                                    "<tr><th>Gaussians per tissue</th><td>") +
                        (gaussians != 0 ? "2" : "1") + "</td></tr>\n<tr><th>Shared covariance</th><td>" +
                        c.sharedShown + "</td></tr>\n</table>"),
              std::string::npos);
    EXPECT_NE(html.find("Written by QUENRA " QUENRA_VERSION_STRING "<"), std::string::npos);
    // The page must work as a single file without a network, so it may hold no script, no image
    // fetched over the web and no link.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("src=\"http"), std::string::npos);
    EXPECT_EQ(html.find("href="), std::string::npos);
    // The image is written under a temporary name ending in .part, which must be gone after
    // success.
    EXPECT_EQ(Listing(dir.Path()).count("s1_qc.png.part"), 0u);
  }
}

TEST(QCReport, IncompleteRunFailsClearlyAndWritesNothing)
{
  struct Case
  {
    const char * name;
    int          parameterCopies; // 0, 1 (s1.xml) or 2 (s1.xml and s2.xml)
    bool         labels;
    const char * log;
    const char * message;
  };
  // Each case lacks one thing that a finished run leaves behind. For an interrupted or failed run
  // the message has to repeat the reason given in the log, not just say that the run is
  // incomplete.
  const Case cases[] = {
    { "no labels", 1, false, CompleteLog, "No label image" },
    { "no log", 1, true, nullptr, "No log" },
    { "unfinished log", 1, true, "Registration took 0 hours, 0 minutes, 7 seconds\n", "has not finished" },
    { "not a run folder", 0, false, nullptr, "No parameter copy" },
    { "two parameter copies", 2, true, CompleteLog, "Several parameter copies" },
    { "interrupted run", 1, true, "Registration took 0 hours, 0 minutes, 7 seconds\nThe run was interrupted\n",
      "the run was interrupted" },
    { "failed run", 1, true,
      "Writing labels...\nThe run failed: Cannot write /out/case1_labels_s1.mha: No space left on device\n",
      "the run failed: Cannot write /out/case1_labels_s1.mha: No space left on device" },
  };
  for (const Case & c : cases)
  {
    TemporaryDirectory dir;
    if (c.parameterCopies > 0)
    {
      WriteRunOutputs(dir, c.labels, c.log);
    }
    if (c.parameterCopies > 1)
    {
      std::filesystem::copy_file(dir.File("s1.xml"), dir.File("s2.xml"));
      // The log is copied as well because a parameter file without a log of its own is not taken
      // for a run. With both files doubled, the folder holds two equal candidates and the report
      // must refuse to choose.
      std::filesystem::copy_file(dir.File("s1.log"), dir.File("s2.log"));
    }
    // Taken after the setup and before the call, so that any difference comes from the report
    // itself.
    const std::set<std::string> before = Listing(dir.Path());
    std::string                 error;
    EXPECT_FALSE(WriteQCReport(dir.Path(), "", {}, error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(Listing(dir.Path()), before) << c.name;
  }
}

// A subject folder of the cohort workflow holds the workflow's parameter
// file beside the run's copy: the report takes the run's (the one with a
// log) without options, and made again keeps the names the run's own
// report was given. A run that then fails before writing results leaves
// the report of the earlier one possible.
TEST(QCReport, WorkflowFoldersNeedNoOptionsAndKeepTheirNames)
{
  TemporaryDirectory dir;
  WriteRunOutputs(dir, true, CompleteLog);
  // This copy has no s1_params.log beside it, which is how the report can tell it from the run's
  // own copy.
  std::filesystem::copy_file(dir.File("s1.xml"), dir.File("s1_params.xml"));
  std::string error;
  ASSERT_TRUE(WriteQCReport(dir.Path(), "", { "WM", "GM", "CSF" }, error)) << error;
  // No names are passed this time and the atlas folder does not exist, so WM can only come from
  // what the first call left in the folder.
  ASSERT_TRUE(WriteQCReport(dir.Path(), "", {}, error)) << error;
  EXPECT_NE(ReadText(dir.File("s1_volumes.csv")).find("1,WM,224,0.336\n"), std::string::npos)
    << ReadText(dir.File("s1_volumes.csv"));

  WriteText(dir.File("s1.log.partial"), "Registering images using affine transform...\n"
                                        "The run failed: The atlas directory /a/ does not exist\n");
  // The finished s1.log is still there and takes precedence over the partial log of the later,
  // failed run.
  EXPECT_TRUE(WriteQCReport(dir.Path(), "s1", {}, error)) << error;
  // A folder that holds only such a log: the report says why, with or
  // without --suffix.
  std::filesystem::remove(dir.File("s1.log"));
  // Both parameter files have to go as well, so that the partial log is the only trace of a run
  // that is left to explain the failure.
  std::filesystem::remove(dir.File("s1.xml"));
  std::filesystem::remove(dir.File("s1_params.xml"));
  for (const char * suffix : { "s1", "" })
  {
    EXPECT_FALSE(WriteQCReport(dir.Path(), suffix, {}, error));
    EXPECT_NE(error.find("the run failed: The atlas directory /a/ does not exist"), std::string::npos) << error;
  }
}

// A file size limit stands in for a full disk: the report fails naming the
// file and the cause, and leaves none of its files and no temporary.
TEST(QCReport, ReportCutShortFailsAndLeavesNothing)
{
  // The volumes table takes little more than 120 bytes and fits within both limits, so it is a
  // larger file that gets cut short, at two different lengths.
  for (const long limit : { 300L, 3000L })
  {
    SCOPED_TRACE(limit);
    TemporaryDirectory dir;
    WriteRunOutputs(dir, true, CompleteLog);
    const std::set<std::string> before = Listing(dir.Path());
    // The size limit applies to a whole process and a lowered hard limit cannot normally be raised
    // again. A child process keeps it away from the other tests.
    const pid_t                 child = ::fork();
    if (child == 0)
    {
      ::signal(SIGXFSZ, SIG_IGN);
      // SIGXFSZ is ignored first because by default it kills a process that writes past the limit.
      // When ignored, the write fails with the error "File too large", which the report can pass
      // on.
      const rlimit size = { static_cast<rlim_t>(limit), static_cast<rlim_t>(limit) };
      ::setrlimit(RLIMIT_FSIZE, &size);
      // Assertions in the child would not reach the parent's test result, so the outcome travels
      // through error.txt. The text is cut to 250 characters to stay below the smaller limit of
      // 300 bytes, and the child then leaves through _exit without running the parent's cleanup.
      std::string error;
      const bool  written = WriteQCReport(dir.Path(), "", { "WM", "GM", "CSF" }, error);
      // Short enough for the limit.
      std::ofstream(dir.File("error.txt")) << (written ? std::string("written") : error.substr(0, 250));
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // Waiting comes before reading, or error.txt might not be complete yet. The exit status then
    // separates a crash from a report that failed in an orderly way.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the report crashed";
    const std::string error = ReadText(dir.File("error.txt"));
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the message begins with the file's name.
    EXPECT_EQ(error.rfind("Cannot write " + dir.Path() + "/s1_", 0), 0u) << error;
    EXPECT_NE(error.find(": File too large"), std::string::npos) << error;
    // This file belongs to the test and not to the report, so it has to go before the listings are
    // compared.
    std::filesystem::remove(dir.File("error.txt"));
    EXPECT_EQ(Listing(dir.Path()), before);
  }
}

// A template on the grid of BoxLabels: 100 inside the label box, 0 outside.
qc::GreyImage::Pointer
BoxTemplate()
{
  // Built from the label box, so the edge of the template lies exactly where the labels end.
  const qc::LabelImage::Pointer box = BoxLabels();
  return MakeImage<qc::GreyImage>(
    20, 16, 10, [&box](const qc::GreyImage::IndexType & i) { return box->GetPixel(i) != 0 ? 100.0 : 0.0; }, 0.5,
    1.0, 3.0);
}

TEST(QCReport, OutlineRowDrawsTheTemplateEdgeOverTheImage)
{
  const qc::MosaicImage::Pointer row = qc::MakeOutlineRow(Gradient(20, 16, 10), BoxTemplate());
  ASSERT_TRUE(row.IsNotNull());
  unsigned int outline = 0, grey = 0;
  for (itk::ImageRegionConstIterator<qc::MosaicImage> it(row, row->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    const qc::RGBPixel p = it.Get();
    // Adds one for each pixel in the outline's exact colour, so the outline must be drawn opaque
    // and not blended with the image.
    outline += p[0] == 255 && p[1] == 215 && p[2] == 0;
    // Black pixels are left out, so that empty areas cannot pass for image content.
    grey += IsGrey(p) && p[0] > 0;
  }
  EXPECT_GT(outline, 100u);
  EXPECT_GT(grey, outline);

  // A template on another grid cannot be laid over the image, and the result is then a null
  // pointer instead of an exception.
  EXPECT_TRUE(qc::MakeOutlineRow(Gradient(12, 16, 10), BoxTemplate()).IsNull());
}

TEST(QCReport, ParsesTheRegistrationCheck)
{
  const std::string log = "Reading image 1\nAtlas registration check: template match 1.12 (poor)\nStart\n";
  const qc::RegistrationCheckLine check = qc::ParseRegistrationCheck(log);
  EXPECT_TRUE(check.found);
  EXPECT_EQ(check.text, "template match 1.12 (poor)");
  EXPECT_EQ(check.verdict, "poor");
  // The check counts only when its lead starts the line; the same words further along are taken as
  // quoted text.
  EXPECT_FALSE(qc::ParseRegistrationCheck("x Atlas registration check: quoted (good)\n").found);
  // The third line holds several pairs of brackets, and the verdict is the last one: "poor", not
  // "pd" or "shifted 6". It also has no line end, which must not lose it.
  const std::vector<qc::RegistrationCheckLine> images = qc::ParseImageRegistrationChecks(
    "Image registration check: image 2 (t2) to image 1: match 1.3 (good)\nx Image registration check: quoted (poor)\n"
    "Image registration check: image 3 (pd) to image 1: match 1.1, best nearby 1.2 at 6.0 mm (shifted 6) (poor)");
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].text, "image 2 (t2) to image 1: match 1.3 (good)");
  EXPECT_EQ(images[0].verdict, "good");
  EXPECT_EQ(images[1].verdict, "poor");
}

TEST(QCReport, PageShowsTheVerdictAndTheTemplateOutlineWhenWritten)
{
  // With the registered template (all outputs) the row is drawn; without it
  // (a minimal run) the page says why. Names come from atlas.txt unless given.
  struct Case
  {
    const char *             verdict;
    bool                     withTemplate;
    std::vector<std::string> names;
    const char *             firstRow;
  };
  const Case cases[] = { { "good", true, {}, "1,White,224," }, { "poor", false, { "WM" }, "1,WM,224," } };
  for (const Case & c : cases)
  {
    TemporaryDirectory dir;
    const std::string  log = std::string("Atlas registration check: template match 1.25 (") + c.verdict + ")\n" +
                            "Image registration check: image 2 (t2) to image 1: match 1.2 (" + c.verdict + ")\n" +
                            CompleteLog;
    WriteRunOutputs(dir, true, log.c_str());
    ASSERT_TRUE(std::filesystem::create_directory(dir.File("no-atlas")));
    // The last entry is the background. It must not become a tissue, so three names remain for
    // labels 1 to 3.
    WriteText(dir.File("no-atlas/atlas.txt"), "1 White\n2 Grey\n3 Fluid\n4 background\n");
    for (const char * prior : { "1.mha", "2.mha", "3.mha", "4.mha" })
    {
      // The priors exist but hold no image data, and the report still has to succeed, so it cannot
      // depend on reading them as images.
      WriteText(dir.File(std::string("no-atlas/") + prior), "");
    }
    // On the same grid as the template, which the outline row needs.
    WriteImage(Gradient(20, 16, 10).GetPointer(), dir.File("case1_corrected_s1.mha"));
    if (c.withTemplate)
    {
      WriteImage(BoxTemplate().GetPointer(), dir.File("case1_template_affine_s1.mha"));
    }
    std::string error;
    ASSERT_TRUE(WriteQCReport(dir.Path(), "", c.names, error)) << error;

    const std::string html = ReadText(dir.File("s1_report.html"));
    const std::string verdict = std::string("<p class=\"check ") + c.verdict + "\"><strong>Atlas registration check: " +
                                "</strong>template match 1.25 (" + c.verdict + ")</p>";
    EXPECT_NE(html.find(verdict), std::string::npos) << c.verdict;
    EXPECT_LT(html.find(verdict), html.find("<h2>Labels</h2>")) << "the verdict stands above the labels";
    const std::string image = std::string("<p class=\"check ") + c.verdict +
                              "\"><strong>Image registration check: </strong>image 2 (t2) to image 1: match 1.2 (" +
                              c.verdict + ")</p>";
    EXPECT_NE(html.find(image), std::string::npos) << html;
    // Comparing two truth values checks both directions at once: the warning appears for a poor
    // match and is absent for a good one.
    EXPECT_EQ(html.find("This image may not fit the first one") != std::string::npos,
              std::string(c.verdict) == "poor");
    // Together with the next check, this makes the page show either the outline image or the
    // reason for its absence, never both.
    EXPECT_EQ(html.find("registered template's outline\" src=\"data:image/png") != std::string::npos, c.withTemplate);
    EXPECT_EQ(html.find("written only when all outputs are on") != std::string::npos, !c.withTemplate);

    const std::string csv = ReadText(dir.File("s1_volumes.csv"));
    EXPECT_NE(csv.find(c.firstRow), std::string::npos) << csv;
    EXPECT_EQ(csv.find("background,0"), std::string::npos) << "the background prior is no label: " << csv;
    EXPECT_EQ(Listing(dir.Path()).count("s1_registration.png.part"), 0u);
  }
}

} // namespace
