// quenra-atlas, run as a child process on small synthetic maps.

#include "ChildProcess.h"
#include "TestFiles.h"
#include "TestImages.h"
#include "WriteImage.h"

#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using namespace quenra_test;
using Index = FloatImage::IndexType;

// Edge length in voxels of the template and of the maps from Map. The voxels probed below have
// indices up to 5, so a smaller edge must still leave room for them.
constexpr unsigned int N = 8;

// Reads at once instead of handing back a lazy pipeline: Update throws on an unreadable file,
// which fails the calling test at that point. The returned smart pointer keeps the image alive
// after the local reader is gone.
FloatImage::Pointer
Read(const std::string & file)
{
  auto reader = itk::ImageFileReader<FloatImage>::New();
  reader->SetFileName(file);
  reader->Update();
  return reader->GetOutput();
}

FloatImage::PointType
Point(double x, double y, double z)
{
  FloatImage::PointType p;
  p[0] = x;
  p[1] = y;
  p[2] = z;
  return p;
}

// GetPixel does not check the index, so callers must stay inside the image.
float
At(const FloatImage * image, long x, long y, long z)
{
  return image->GetPixel({ { x, y, z } });
}

// A map holding atProbe at voxel (1, 2, 3), atEdge on the plane x = 0 and
// 0.25 everywhere else.
FloatImage::Pointer
Map(float atProbe, float atEdge)
{
  return MakeImage<FloatImage>(N, N, N, [=](const Index & i) {
    // The probe voxel has x = 1 and so is not on the x = 0 plane; the two special values cannot
    // compete for one voxel. Both returns are double because a lambda without a declared return
    // type must deduce the same type from each.
    if (i[0] == 1 && i[1] == 2 && i[2] == 3)
    {
      return static_cast<double>(atProbe);
    }
    return i[0] == 0 ? static_cast<double>(atEdge) : 0.25;
  });
}

// Gives each test its own template and working directory, and runs the program with the output
// directory already filled in. GoogleTest builds a new fixture object per test, so tests share no
// files through m_Work, but several runs within one test do.
class QuenraAtlas : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    // The ramp has a different slope along each axis, so swapped axes would show: voxel (3, 4, 5)
    // holds 100 + 3 + 40 + 250 = 393, while (5, 4, 3) holds 295.
    WriteImage(MakeImage<FloatImage>(N, N, N, [](const Index & i) { return 100.0 + i[0] + 10.0 * i[1] + 50.0 * i[2]; }),
               m_Work.File("t1.nii.gz"), true);
  }

  ChildResult
  Atlas(const std::vector<std::string> & arguments) const
  {
    // The output directory is the first argument of every call, even with --help. It is the same
    // path each time, so a second run in one test meets the files of the first.
    std::vector<std::string> all{ m_Work.File("atlas") };
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunChild(BuiltProgram("quenra-atlas"), all, {}, m_Work.File("quenra-atlas"));
  }

  std::string Template() const { return m_Work.File("t1.nii.gz"); }

  TemporaryDirectory m_Work;
};

// Clipping to [0, 1], scaling sums above 1 down to 1 and the background as
// what is left, at one probe voxel per case (the rest of the maps sum to
// 0.5, leaving a background of 0.5).
TEST_F(QuenraAtlas, PriorsAreClippedScaledAndCompletedByTheBackground)
{
  // Clipping has to come before scaling: 1.5 and -0.5 sum to 1 unclipped, so a scale taken first
  // would leave them as they are. In the scaled case 0.9 + 0.6 = 1.5, which gives 0.9 / 1.5 = 0.6
  // and 0.6 / 1.5 = 0.4.
  struct Case
  {
    const char *       what;
    float              wm, gm;              // at the probe voxel
    float              expectWm, expectGm, expectBackground;
  } const cases[] = {
    { "sum below 1", 0.5f, 0.3f, 0.5f, 0.3f, 0.2f },
    { "sum exactly 1", 0.6f, 0.4f, 0.6f, 0.4f, 0.0f },
    { "sum above 1 is scaled", 0.9f, 0.6f, 0.6f, 0.4f, 0.0f },
    { "values outside [0, 1] are clipped", 1.5f, -0.5f, 1.0f, 0.0f, 0.0f },
    { "nothing", 0.0f, 0.0f, 0.0f, 0.0f, 1.0f },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.what);
    WriteImage(Map(c.wm, 0.25f), m_Work.File("wm.nii.gz"), true);
    // The second map goes out as .mha, so one run reads maps in two file formats.
    WriteImage(Map(c.gm, 0.25f), m_Work.File("gm.mha"));
    const ChildResult result = Atlas({ "--template", Template(), "--tissue", "WM=" + m_Work.File("wm.nii.gz"),
                                       "--tissue", "GM=" + m_Work.File("gm.mha") });
    // The exit code counts only if the child ended by itself. A failure leaves the whole test
    // here, since the reads below need the output files.
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;

    // Priors are numbered in the order of the --tissue arguments, and the background takes the
    // number after the last tissue.
    const FloatImage::Pointer wm = Read(m_Work.File("atlas/1.mha"));
    const FloatImage::Pointer gm = Read(m_Work.File("atlas/2.mha"));
    const FloatImage::Pointer bg = Read(m_Work.File("atlas/3.mha"));
    // The tolerance covers float rounding in the stored maps and in the division by the sum.
    EXPECT_NEAR(At(wm, 1, 2, 3), c.expectWm, 1e-6);
    EXPECT_NEAR(At(gm, 1, 2, 3), c.expectGm, 1e-6);
    EXPECT_NEAR(At(bg, 1, 2, 3), c.expectBackground, 1e-6);
    EXPECT_NEAR(At(bg, 5, 5, 5), 0.5f, 1e-6);
  }

  // The five runs wrote into one directory, so this listing also shows that repeated runs with the
  // same number of tissues leave no additional files.
  EXPECT_EQ(DirectoryEntries(m_Work.File("atlas")),
            (std::set<std::string>{ "template.mha", "1.mha", "2.mha", "3.mha", "atlas.txt" }));
  const std::string names = ReadWholeFile(m_Work.File("atlas/atlas.txt"));
  // The leading newline ties "1 WM" to the start of a line, and the single string requires the
  // three entries to follow one another directly.
  EXPECT_NE(names.find("\n1 WM\n2 GM\n3 background\n"), std::string::npos) << names;
  // The template comes through unchanged, grid included.
  const FloatImage::Pointer input = Read(Template());
  const FloatImage::Pointer written = Read(m_Work.File("atlas/template.mha"));
  // Exact comparison is meant here: the template is to be copied, not resampled or rescaled.
  EXPECT_EQ(written->GetLargestPossibleRegion(), input->GetLargestPossibleRegion());
  EXPECT_EQ(At(written, 3, 4, 5), At(input, 3, 4, 5));
  EXPECT_EQ(written->GetOrigin(), input->GetOrigin());
}

// Maps given under one name are summed into one prior, numbered where the
// name first appears; a tissue's sum is clipped to 1 before the tissues are
// scaled to sum to 1.
TEST_F(QuenraAtlas, MapsOfOneNameAreSummedIntoOnePrior)
{
  // At the probe voxel GM is 0.3 + 0.2 = 0.5, and with WM 0.2 and CSF 0.1 the tissues reach 0.8,
  // leaving 0.2 for the background.
  WriteImage(Map(0.2f, 0.25f), m_Work.File("wm.nii.gz"), true);
  // The edge value 0.7 pairs with 0.6 in deep.mha to push GM to 1.3. Without the clip to 1 the
  // total would be 1.8 and GM would come out as 0.72 instead of 0.67.
  WriteImage(Map(0.3f, 0.7f), m_Work.File("cortical.nii.gz"), true);
  WriteImage(Map(0.1f, 0.25f), m_Work.File("csf.nii.gz"), true);
  WriteImage(Map(0.2f, 0.6f), m_Work.File("deep.mha"));
  // CSF stands between the two GM maps on purpose of the numbering: GM must keep number 2 from its
  // first map and CSF must get 3, so joining neighbouring arguments alone would not pass.
  const ChildResult result =
    Atlas({ "--template", Template(), "--tissue", "WM=" + m_Work.File("wm.nii.gz"), "--tissue",
            "GM=" + m_Work.File("cortical.nii.gz"), "--tissue", "CSF=" + m_Work.File("csf.nii.gz"), "--tissue",
            "GM=" + m_Work.File("deep.mha") });
  ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
  // Four maps under three names give three priors, and the background is the fourth.
  EXPECT_EQ(DirectoryEntries(m_Work.File("atlas")),
            (std::set<std::string>{ "template.mha", "1.mha", "2.mha", "3.mha", "4.mha", "atlas.txt" }));

  const FloatImage::Pointer wm = Read(m_Work.File("atlas/1.mha"));
  const FloatImage::Pointer gm = Read(m_Work.File("atlas/2.mha"));
  const FloatImage::Pointer csf = Read(m_Work.File("atlas/3.mha"));
  const FloatImage::Pointer bg = Read(m_Work.File("atlas/4.mha"));
  struct Probe
  {
    const char * what;
    long         x, y, z;
    float        wm, gm, csf, background;
  } const probes[] = {
    { "the sum", 1, 2, 3, 0.2f, 0.5f, 0.1f, 0.2f },
    { "sums to 1 with the other tissues", 5, 5, 5, 0.25f, 0.5f, 0.25f, 0.0f },
    // GM 0.7 + 0.6 is clipped to 1, then WM 0.25 + GM 1 + CSF 0.25 scaled to 1.
    { "a sum above 1", 0, 5, 5, 0.25f / 1.5f, 1.0f / 1.5f, 0.25f / 1.5f, 0.0f },
  };
  for (const Probe & p : probes)
  {
    SCOPED_TRACE(p.what);
    EXPECT_NEAR(At(wm, p.x, p.y, p.z), p.wm, 1e-6);
    EXPECT_NEAR(At(gm, p.x, p.y, p.z), p.gm, 1e-6);
    EXPECT_NEAR(At(csf, p.x, p.y, p.z), p.csf, 1e-6);
    EXPECT_NEAR(At(bg, p.x, p.y, p.z), p.background, 1e-6);
  }
  const std::string names = ReadWholeFile(m_Work.File("atlas/atlas.txt"));
  EXPECT_NE(names.find("\n1 WM\n2 GM\n3 CSF\n4 background\n"), std::string::npos) << names;
  // The name list also records which files went into a summed prior, in the order they were given.
  EXPECT_NE(names.find("# 2: " + m_Work.File("cortical.nii.gz") + " + " + m_Work.File("deep.mha") + "\n"),
            std::string::npos)
    << names;
  EXPECT_NE(result.out.find("2.mha (GM, the sum of 2 maps)"), std::string::npos) << result.out;
}

// A map on a coarser, shifted grid is interpolated linearly at the
// template's voxels; template voxels outside the map get no tissue.
TEST_F(QuenraAtlas, MapsOnAnotherGridAreResampledOntoTheTemplates)
{
  // Four voxels of 2 mm from (2, 2, 2) mm: the map reaches from 1 to 9 mm,
  // over template voxels 1 ... 7 of 0 ... 7 along each axis.
  auto coarse = MakeImage<FloatImage>(
    4, 4, 4, [](const Index & i) { return 0.1 + 0.05 * i[0] + 0.1 * i[1] + 0.02 * i[2]; }, 2.0, 2.0, 2.0);
  // An ITK origin is the centre of the first voxel, so the map begins half a voxel, 1 mm, before
  // it.
  coarse->SetOrigin(Point(2.0, 2.0, 2.0));
  WriteImage(coarse, m_Work.File("coarse.nii.gz"), true);
  const ChildResult result = Atlas({ "--template", Template(), "--tissue", "GM=" + m_Work.File("coarse.nii.gz") });
  ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err;
  EXPECT_NE(result.out.find("GM: resampled"), std::string::npos) << result.out;

  const FloatImage::Pointer gm = Read(m_Work.File("atlas/1.mha"));
  const FloatImage::Pointer bg = Read(m_Work.File("atlas/2.mha"));
  // At physical (3, 5, 4) mm the coarse index is (0.5, 1.5, 1).
  const double expected = 0.1 + 0.05 * 0.5 + 0.1 * 1.5 + 0.02 * 1.0;
  // Linear interpolation reproduces a linear ramp exactly, so the expected value comes straight
  // from the formula at the fractional index: 0.1 + 0.025 + 0.15 + 0.02 = 0.295, with 0.705 left
  // for the background.
  EXPECT_NEAR(At(gm, 3, 5, 4), expected, 1e-6);
  EXPECT_NEAR(At(bg, 3, 5, 4), 1.0 - expected, 1e-6);
  // Template voxel x = 0 lies before the map's edge at 1 mm. The values must be exact, because
  // nothing is interpolated there and the background takes the whole voxel.
  EXPECT_EQ(At(gm, 0, 5, 4), 0.0f);
  EXPECT_EQ(At(bg, 0, 5, 4), 1.0f);
}

TEST_F(QuenraAtlas, BadInputsFailWithAMessageNamingTheCulprit)
{
  WriteImage(Map(0.5f, 0.5f), m_Work.File("wm.nii.gz"), true);
  {
    using PlaneImage = itk::Image<float, 2>;
    auto                  plane = PlaneImage::New();
    PlaneImage::SizeType  size = { { N, N } };
    plane->SetRegions(PlaneImage::RegionType(size));
    plane->Allocate();
    plane->FillBuffer(0.5f);
    WriteImage(plane, m_Work.File("flat.nii.gz"), true);
  }
  // Starting at x = 500 mm, this map shares no space with the 8-voxel template, though its size
  // and values are fine.
  auto far = Map(0.5f, 0.5f);
  far->SetOrigin(Point(500.0, 0.0, 0.0));
  WriteImage(far, m_Work.File("far.nii.gz"), true);
  WriteImage(MakeConstantImage<FloatImage>(N, N, N, 0.0f), m_Work.File("zero.nii.gz"), true);
  const std::string wm = "WM=" + m_Work.File("wm.nii.gz");

  // Exit code 1 stands for a file that is missing or unusable, 2 for a command line that is wrong
  // in itself. The last case writes "Background" with a capital, so the reserved name must be
  // recognised in that spelling too.
  struct Case
  {
    const char *             what;
    std::vector<std::string> arguments;
    int                      exitCode;
    std::string              message;
  } const cases[] = {
    { "missing map", { "--template", Template(), "--tissue", "GM=" + m_Work.File("gm.nii.gz") }, 1,
      m_Work.File("gm.nii.gz") + ": no such file" },
    { "missing template", { "--template", m_Work.File("t0.nii.gz"), "--tissue", wm }, 1,
      m_Work.File("t0.nii.gz") + ": no such file" },
    { "2-D map", { "--template", Template(), "--tissue", "GM=" + m_Work.File("flat.nii.gz") }, 1,
      m_Work.File("flat.nii.gz") + ": a 2-D image; a 3-D image is needed" },
    { "map far from the template", { "--template", Template(), "--tissue", "CSF=" + m_Work.File("far.nii.gz") }, 1,
      m_Work.File("far.nii.gz") + " does not overlap the template" },
    { "map without probability", { "--template", Template(), "--tissue", "CSF=" + m_Work.File("zero.nii.gz") }, 1,
      m_Work.File("zero.nii.gz") + " has no positive probability" },
    { "no template", { "--tissue", wm }, 2, "no --template given" },
    { "no tissue", { "--template", Template() }, 2, "no --tissue given" },
    { "tissue without name", { "--template", Template(), "--tissue", m_Work.File("wm.nii.gz") }, 2,
      "--tissue needs NAME=FILE" },
    { "one map twice under one name", { "--template", Template(), "--tissue", wm, "--tissue", wm }, 2,
      wm + " is given twice" },
    { "background map", { "--template", Template(), "--tissue", wm, "--tissue", "Background=" + Template() }, 2,
      "leave the background map out" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.what);
    const ChildResult result = Atlas(c.arguments);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // The cases share one output path, so an atlas written by one would also show up in those
    // after it. The mkdir below further requires that no failed run has even created the
    // directory.
    EXPECT_TRUE(DirectoryEntries(m_Work.File("atlas")).empty()) << "an atlas was written";
  }

  // A prior of an earlier atlas with more tissues would extend the new one.
  ASSERT_EQ(::mkdir(m_Work.File("atlas").c_str(), 0777), 0);
  // One tissue makes 1.mha and its background 2.mha, so 3.mha would survive the run and look like
  // a further prior.
  WriteImage(Map(0.5f, 0.5f), m_Work.File("atlas/3.mha"));
  const ChildResult stale = Atlas({ "--template", Template(), "--tissue", wm });
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_NE(stale.err.find("already holds 3.mha"), std::string::npos) << stale.err;
  // The refusal has to come before any output: neither new files nor the removal of the old one is
  // accepted.
  EXPECT_EQ(DirectoryEntries(m_Work.File("atlas")), (std::set<std::string>{ "3.mha" }));
}

TEST_F(QuenraAtlas, HelpDescribesTheCommand)
{
  // Help must win over the checks, since this command line has neither a template nor a tissue.
  const ChildResult result = Atlas({ "--help" });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("Usage: quenra-atlas OUTDIR --template"), std::string::npos) << result.out;
}

} // namespace
