/*
 * Writes small synthetic images, atlas files and transform files to a temporary directory, runs
 * the registration on them, and checks the images, mask, priors, transform files and log text that
 * come out. Configure builds a registration over numbered images with identity maps and no
 * smoothing, and a test then changes what it is about. Run reads stored transforms, updates and
 * writes transforms, in that order, so within one test the files left by one run decide what the
 * next one registers or reuses. The log is a process-wide object sent to a file; TakeLog hands out
 * only the text added since its last call, so tests with several runs take it between runs to keep
 * their checks apart.
 */
#include "AtlasRegistrationMethod.h"

#include "Log.h"
#include "PairRegistrationMethod.h"
#include "PathUtilities.h"
#include "TestFiles.h"
#include "TestImages.h"
#include "WriteImage.h"

#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using quenra_test::WriteImage;

using quenra_test::ByteImage;
using quenra_test::FloatImage;
using quenra_test::MakeImage;
using Registration = AtlasRegistrationMethod<float, float>;
using Index = FloatImage::IndexType;

// Edge length of the cubic test volumes. The value also stands as 24 or 12 inside expected
// messages, damaged headers and loop bounds below, so changing it means changing those too.
constexpr unsigned int N = 24;

// Smooth, non-constant content, so that interpolated values are predictable.
float
Blob(const Index & i)
{
  // Values lie between 150 and 296: 200 plus or minus 50, plus at most 2 * 23. None is near 0, so
  // a voxel that reads 0 after resampling can be told from image content.
  return static_cast<float>(200.0 + 50.0 * std::sin(i[0] / 4.0) * std::cos(i[1] / 5.0) + 2.0 * i[2]);
}

FloatImage::Pointer
BlobImage()
{
  return MakeImage<FloatImage>(N, N, N, Blob);
}

bool
FileExists(const std::string & fileName)
{
  return std::ifstream(fileName).good();
}

void
AppendText(const std::string & fileName, const std::string & text)
{
  // Append mode keeps what the file holds. Tests use this to put a marker line at the end of a
  // transform file: the marker survives a read and is lost when the file is written again.
  std::ofstream out(fileName, std::ios::app);
  out << text;
}

bool
Contains(const std::string & text, const std::string & part)
{
  return text.find(part) != std::string::npos;
}

unsigned int
CountOf(const std::string & text, const std::string & part)
{
  unsigned int n = 0;
  // The search goes on one character after the last hit, so overlapping hits count: "aa" occurs
  // twice in "aaa".
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
  {
    ++n;
  }
  return n;
}

float
At(FloatImage * image, long x, long y, long z)
{
  // GetPixel does not check bounds, so callers must keep the index inside the image.
  return image->GetPixel({ { x, y, z } });
}

// Sends the log to a file of the temporary directory and reads it back.
class LogCapture
{
public:
  explicit LogCapture(const std::string & fileName)
    : m_FileName(fileName)
  {
    // The log is one object for the whole process, so two captures alive at once would take the
    // output from each other.
    Log::GetInstance()->SetEchoFlag(false);
    Log::GetInstance()->SetOutputFileName(fileName.c_str());
  }
  ~LogCapture() { Log::GetInstance()->CloseFile(); }
  // Reads the file afresh at each call, while the capture is still active, so the text grows from
  // call to call.
  std::string Text() const { return quenra_test::ReadWholeFile(m_FileName); }

private:
  std::string m_FileName;
};

// A subject and an atlas in a temporary directory. Image files are named
// t1.mha, t2.mha, ...; the atlas lives in atlas/ with template.mha.
class AtlasRegistrationTest : public ::testing::Test
{
protected:
  std::string Dir() const { return m_Temp.Path() + "/"; }
  std::string AtlasDir() const { return Dir() + "atlas/"; }
  std::string ImageFile(unsigned int n) const { return Dir() + "t" + std::to_string(n) + ".mha"; }
  // The name joins the base name of the first image, that of the moving file and the suffix, so
  // "t2" gives t1_to_t2_s.affine. It must agree with the suffix and the image names set in
  // Configure.
  std::string AffineFile(const std::string & moving) const { return Dir() + "t1_to_" + moving + "_s.affine"; }

  void SetUp() override
  {
    // A fatal assertion in SetUp keeps the test body from running, so tests can rely on the
    // directory, the atlas folder and the log being there.
    ASSERT_FALSE(m_Temp.Path().empty());
    ASSERT_TRUE(MakeDirectory(AtlasDir().c_str()));
    m_Log.reset(new LogCapture(m_Temp.File("log.txt")));
  }
  // Closes the log file before the temporary directory that holds it is destroyed.
  void TearDown() override { m_Log.reset(); }

  void WriteTemplate(FloatImage * image) { WriteImage(image, AtlasDir() + "template.mha"); }
  // Priors are numbered from 1 in their file names, while GetProbabilities counts from 0: 1.mha
  // becomes priors[0].
  void WritePrior(unsigned int k, FloatImage * image) { WriteImage(image, AtlasDir() + std::to_string(k) + ".mha"); }

  // A registration over images 1..count, identity maps, no smoothing.
  Registration::Pointer Configure(unsigned int count, bool withAtlas = true)
  {
    Registration::Pointer reg = Registration::New();
    DynArray<std::string> names;
    DynArray<std::string> codes;
    for (unsigned int n = 1; n <= count; ++n)
    {
      names.Append(ImageFile(n));
      codes.Append("RAI");
    }
    // A valid filter name with zero iterations leaves the voxels unchanged, which lets tests
    // compare output and input exactly.
    reg->SetFilterMethod("Curvature flow");
    reg->SetFilterIterations(0);
    reg->SetSuffix("s");
    reg->SetAtlasOrientation("RAI");
    reg->SetImageFileNames(names);
    reg->SetImageOrientations(codes);
    reg->SetOutputDirectory(Dir());
    // The kinds used in these tests are 0 for identity, 1 for rigid and 2 for affine. Identity
    // makes the expected output computable by hand.
    reg->SetAtlasLinearMapType(0);
    reg->SetImageLinearMapType(0);
    // Without an atlas directory the registration yields a null template and no priors.
    if (withAtlas)
    {
      reg->SetAtlasDirectory(AtlasDir());
    }
    return reg;
  }

  // The log written since the last call.
  std::string TakeLog()
  {
    const std::string text = m_Log->Text();
    // Relies on the log file only growing. If it became shorter than m_LogRead, substr would throw
    // std::out_of_range.
    const std::string fresh = text.substr(m_LogRead);
    m_LogRead = text.size();
    return fresh;
  }

  static void Run(Registration * reg)
  {
    // Reading comes first so that Update can find the transforms of earlier runs, and writing last
    // so that it stores what Update produced. The raw pointer also takes a temporary, as in
    // Run(Configure(3)): the smart pointer lives until the call has returned.
    reg->ReadParameters();
    reg->Update();
    reg->WriteParameters();
  }

  // Declared before m_Log, so it is destroyed after it even if TearDown did not release the log.
  quenra_test::TemporaryDirectory m_Temp;
  std::unique_ptr<LogCapture>     m_Log;
  std::string::size_type          m_LogRead = 0;
};

TEST_F(AtlasRegistrationTest, SingleImageRegistersOnlyTheTemplate)
{
  auto image = BlobImage();
  WriteImage(image, ImageFile(1));
  WriteTemplate(image);
  WritePrior(1, quenra_test::MakeConstantImage<FloatImage>(N, N, N, 1.0f));

  auto reg = Configure(1);
  Run(reg);

  const auto images = reg->GetImages();
  ASSERT_EQ(images.GetSize(), 1u);
  ASSERT_EQ(images[0]->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
  // Exact equality is right here: the first image is the reference of all the others and is not
  // smoothed, so its voxels must pass through untouched.
  for (unsigned int v = 0; v < N * N * N; ++v)
  {
    ASSERT_EQ(images[0]->GetBufferPointer()[v], image->GetBufferPointer()[v]) << "voxel " << v;
  }
  ByteImage::Pointer mask = reg->GetFOVMask();
  ASSERT_TRUE(mask);
  for (unsigned int v = 0; v < N * N * N; ++v)
  {
    ASSERT_EQ(mask->GetBufferPointer()[v], 1) << "voxel " << v;
  }

  const std::string log = TakeLog();
  EXPECT_TRUE(Contains(log, "Reading image 1: " + ImageFile(1) + "...\n")) << log;
  // The message appears for an identity map as well; it tells that the template had no stored
  // transform, not that an optimiser ran.
  EXPECT_EQ(CountOf(log, "Registering template to first image...\n"), 1u) << log;
  EXPECT_FALSE(Contains(log, "Registering image ")) << log;
  EXPECT_FALSE(Contains(log, "Resampling input image ")) << log;
  EXPECT_TRUE(Contains(log, "Writing " + AffineFile("template") + "...\n")) << log;
  EXPECT_TRUE(FileExists(AffineFile("template")));
}

// The template is the first image moved 2 voxels along x; the registered
// template must line up with the first image again.
TEST_F(AtlasRegistrationTest, RegisteredTemplateLinesUpWithTheFirstImage)
{
  auto head = [](double x, double y, double z) {
    auto blob = [](double dx, double dy, double dz, double r) {
      return std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * r * r));
    };
    // Two blobs of different height and width, centred at (9, 12, 12) and (16, 9, 14), leave no
    // symmetry that would let a wrong pose match as well as the right one.
    return 100.0 + 400.0 * blob(x - 9, y - 12, z - 12, 4.0) + 250.0 * blob(x - 16, y - 9, z - 14, 2.5);
  };
  auto image = MakeImage<FloatImage>(N, N, N, [&](const Index & i) { return head(i[0], i[1], i[2]); });
  // Reading head at x - 2 moves the large blob from x = 9 to x = 11, so the right map sends a
  // point x of the first image to x + 2 in the template.
  auto moved = MakeImage<FloatImage>(N, N, N, [&](const Index & i) { return head(i[0] - 2.0, i[1], i[2]); });
  WriteImage(image, ImageFile(1));
  WriteTemplate(moved);

  auto reg = Configure(1);
  reg->SetAtlasLinearMapType(2);
  Run(reg);
  EXPECT_TRUE(Contains(TakeLog(), "Registering template to first image...\n"));

  FloatImage::Pointer registered = reg->GetAffineTemplate();
  double              before = 0;
  double              after = 0;
  // Leaves out a margin of 4 voxels, because near the border the shifted template is read beyond
  // its end. Inside, the largest x is 19, which maps to 21 and is still within the image.
  for (long z = 4; z < 20; ++z)
  {
    for (long y = 4; y < 20; ++y)
    {
      for (long x = 4; x < 20; ++x)
      {
        before += std::fabs(At(moved, x, y, z) - At(image, x, y, z));
        after += std::fabs(At(registered, x, y, z) - At(image, x, y, z));
      }
    }
  }
  // A relative bound: what is left must be less than a fifth of the difference before
  // registration, whatever the intensity scale.
  EXPECT_LT(after, 0.2 * before) << "before " << before << " after " << after;
}

TEST_F(AtlasRegistrationTest, PriorsStopAtTheFirstGapAndAreNormalised)
{
  auto image = BlobImage();
  WriteImage(image, ImageFile(1));
  WriteTemplate(image);
  // Prior 1 falls from 3 to negative along x; prior 2 is 1 only for y < 12.
  // Where x >= 12 and y >= 12 both are zero after clamping.
  auto raw1 = [](const Index & i) { return 3.0 - 0.25 * i[0]; };
  // For y < 12, x = 4 gives raw values 2 and 1, so the normalised priors are 2/3 and 1/3; at x =
  // 16 the first is -1, is clamped to 0, and the second becomes 1.
  auto raw2 = [](const Index & i) { return i[1] < 12 ? 1.0 : 0.0; };
  WritePrior(1, MakeImage<FloatImage>(N, N, N, raw1));
  WritePrior(2, MakeImage<FloatImage>(N, N, N, raw2));
  // There is no prior 3, so this file lies behind a gap and must be left unread. Its large
  // constant would upset the sums if it were taken in.
  WritePrior(4, quenra_test::MakeConstantImage<FloatImage>(N, N, N, 5.0f));

  auto reg = Configure(1);
  Run(reg);
  const auto priors = reg->GetProbabilities();
  ASSERT_EQ(priors.GetSize(), 2u);

  const std::string log = TakeLog();
  EXPECT_TRUE(Contains(log, "Resampling template...\n")) << log;
  EXPECT_TRUE(Contains(log, "Resampling atlas prior 1...\nResampling atlas prior 2...\n")) << log;
  EXPECT_FALSE(Contains(log, "Resampling atlas prior 3")) << log;
  EXPECT_FALSE(Contains(log, "Resampling atlas prior 4")) << log;

  // Neither prior depends on z, so every fifth slice is enough.
  for (long z = 0; z < static_cast<long>(N); z += 5)
  {
    for (long y = 0; y < static_cast<long>(N); ++y)
    {
      for (long x = 0; x < static_cast<long>(N); ++x)
      {
        const Index  i = { { x, y, z } };
        // Negative values are clamped before the sum is formed. Normalising first would give other
        // quotients wherever raw1 is below zero.
        const double a = std::max(0.0, raw1(i));
        const double b = raw2(i);
        const float  p1 = priors[0]->GetPixel(i);
        const float  p2 = priors[1]->GetPixel(i);
        if (a + b > 0)
        {
          ASSERT_NEAR(p1 + p2, 1.0, 1e-6) << x << " " << y << " " << z;
          ASSERT_NEAR(p1, a / (a + b), 1e-6) << x << " " << y << " " << z;
        }
        else
        {
          // Where both priors are zero there is nothing to divide by; the result must be exactly
          // 0, not the NaN of 0 / 0.
          ASSERT_EQ(p1, 0.0f) << x << " " << y << " " << z;
          ASSERT_EQ(p2, 0.0f) << x << " " << y << " " << z;
        }
      }
    }
  }
}

TEST_F(AtlasRegistrationTest, LaterRunsReuseTransformFiles)
{
  auto image = BlobImage();
  for (unsigned int n = 1; n <= 3; ++n)
  {
    WriteImage(image, ImageFile(n));
  }
  WriteTemplate(image);

  Run(Configure(3));
  std::string log = TakeLog();
  for (const char * moving : { "template", "t2", "t3" })
  {
    EXPECT_TRUE(Contains(log, "Writing " + AffineFile(moving) + "...\n")) << moving << "\n" << log;
    EXPECT_TRUE(FileExists(AffineFile(moving))) << moving;
  }

  // Replace two transforms by known shifts along x; mark every file so that
  // a rewrite would show.
  auto shift = [](double tx) {
    auto                                      t = ChainedAffineTransform3D::New();
    // Starts from the parameters of a new transform and sets just the translation along x, so the
    // rest stays identity.
    ChainedAffineTransform3D::ParametersType p = t->GetParameters();
    p[0] = tx;
    t->SetParameters(p);
    return t;
  };
  // Files written this way carry no record of their images, so they are reused although the shifts
  // do not fit the images. That makes reuse visible in the voxels, not just in the log. The third
  // transform keeps the identity written by the first run.
  WriteAffineTransform(AffineFile("template").c_str(), shift(3.0));
  WriteAffineTransform(AffineFile("t2").c_str(), shift(2.0));
  for (const char * moving : { "template", "t2", "t3" })
  {
    AppendText(AffineFile(moving), "# kept\n");
  }

  auto second = Configure(3);
  Run(second);
  log = TakeLog();
  for (const char * moving : { "template", "t2", "t3" })
  {
    EXPECT_TRUE(Contains(log, "Reading " + AffineFile(moving) + "...\n")) << log;
    EXPECT_TRUE(Contains(quenra_test::ReadWholeFile(AffineFile(moving)), "# kept\n")) << moving;
  }
  // Covers the template and both images at once: neither a registration nor a write may be logged.
  EXPECT_FALSE(Contains(log, "Registering")) << log;
  EXPECT_FALSE(Contains(log, "Writing")) << log;

  // The transforms map the first image's points into the moving image:
  // output(x) = moving(x + shift); beyond the moving image's end the template
  // reads 0 and image 2 leaves the field of view.
  FloatImage::Pointer templ = second->GetAffineTemplate();
  const auto          images = second->GetImages();
  ASSERT_EQ(images.GetSize(), 3u);
  ByteImage::Pointer mask = second->GetFOVMask();
  const long         last = N - 1;
  for (long x = 0; x < static_cast<long>(N); ++x)
  {
    // At x = 20 the template is read at 23, its last voxel; from x = 21 on it is read outside and
    // gives 0.
    const float expectTemplate = x + 3 <= last ? At(image, x + 3, 7, 9) : 0.0f;
    EXPECT_NEAR(At(templ, x, 7, 9), expectTemplate, 1e-3) << x;
    // The shift of image 2 is 2, so it covers x up to 21. At x = 21 the template already reads 0
    // while the mask is still 1: the template does not narrow the field of view.
    const bool covered = x + 2 <= last;
    EXPECT_EQ(mask->GetPixel({ { x, 7, 9 } }), covered ? 1 : 0) << x;
    EXPECT_NEAR(At(images[1], x, 7, 9), covered ? At(image, x + 2, 7, 9) : 0.0f, 1e-2) << x;
    EXPECT_NEAR(At(images[2], x, 7, 9), At(image, x, 7, 9), 1e-2) << x;
  }

  // Without image 3's file only image 3 is registered and written again.
  std::remove(AffineFile("t3").c_str());
  auto third = Configure(3);
  // The new map kind applies to images 2 and 3, yet image 2 is not registered again, because its
  // file has no record that could disagree.
  third->SetImageLinearMapType(1);
  Run(third);
  log = TakeLog();
  EXPECT_TRUE(Contains(log, "Registering image 3 to first image...\n")) << log;
  EXPECT_FALSE(Contains(log, "Registering image 2")) << log;
  EXPECT_FALSE(Contains(log, "Registering template")) << log;
  EXPECT_EQ(CountOf(log, "Writing "), 1u) << log;
  EXPECT_TRUE(Contains(log, "Writing " + AffineFile("t3") + "...\n")) << log;
  EXPECT_TRUE(FileExists(AffineFile("t3")));
  EXPECT_TRUE(Contains(quenra_test::ReadWholeFile(AffineFile("template")), "# kept\n"));
  EXPECT_TRUE(Contains(quenra_test::ReadWholeFile(AffineFile("t2")), "# kept\n"));
}

// A transform file records the images and the map it was made for; a
// later run reuses it only when they are the same, and says which it did.
// Files without a record are reused as before.
TEST_F(AtlasRegistrationTest, TransformsAreReusedOnlyForTheImagesTheyWereMadeFor)
{
  auto image = BlobImage();
  WriteImage(image, ImageFile(1));
  WriteImage(image, ImageFile(2));
  WriteTemplate(image);
  Run(Configure(2));
  // Drops the log of the preparing run, so that the first case below sees its own messages alone.
  TakeLog();

  // The record follows the 30 lines that every reader of the file knows.
  {
    std::istringstream lines(quenra_test::ReadWholeFile(AffineFile("template")));
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
    {
      all.push_back(line);
    }
    ASSERT_GT(all.size(), 30u);
    EXPECT_EQ(all[28], "# Forward composition order?");
    // rfind with position 0 tests for a prefix. The checksum after it is left open, as it depends
    // on the voxels.
    EXPECT_EQ(all[30].rfind("# Made for the fixed image: size 24 24 24, spacing 1 1 1, orientation RAI, checksum ", 0),
              0u)
      << all[30];
    // Reading must still work with the record at the end of the file; parameter 6 is one of those
    // that are 1 in the identity map.
    EXPECT_NEAR(ReadAffineTransform(AffineFile("template").c_str())->GetParameters()[6], 1.0, 1e-12);
  }

  struct Case
  {
    // A case alters the files on disk through change, and the registration through configure,
    // before it runs. An empty registeredAgain means that both transforms are reused.
    const char *                      what;
    std::function<void()>             change;
    std::function<void(Registration *)> configure;
    std::vector<std::string>          registeredAgain; // moving files
    std::string                       reason;
  };
  // Adds 1 to each voxel on the same grid, so the record can differ in the voxels alone.
  auto other = MakeImage<FloatImage>(N, N, N, [](const Index & i) { return Blob(i) + 1.0f; });
  // Half as many voxels along x. As the first image is the fixed image of both transforms,
  // replacing it makes both of them out of date.
  auto coarse = MakeImage<FloatImage>(N / 2, N, N, Blob);
  const Case cases[] = {
    { "same images", [] {}, [](Registration *) {}, {}, "" },
    { "another template", [&] { WriteTemplate(other); }, [](Registration *) {}, { "template" },
      "the moving image has other voxels" },
    { "another first image", [&] { WriteImage(coarse, ImageFile(1)); }, [](Registration *) {}, { "template", "t2" },
      "the fixed image size was 24 24 24, is 12 24 24" },
    { "another map", [] {}, [](Registration * reg) { reg->SetImageLinearMapType(1); }, { "t2" },
      "the map kind was identity, is rigid" },
    { "another orientation", [] {},
      [](Registration * reg) {
        // Codes are given per image in order; just the second changes, so the template's transform
        // stays valid.
        DynArray<std::string> codes;
        codes.Append("RAI");
        codes.Append("LPI");
        reg->SetImageOrientations(codes);
      },
      { "t2" }, "the moving image orientation was RAI, is LPI" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.what);
    c.change();
    Registration::Pointer reg = Configure(2);
    c.configure(reg);
    Run(reg);
    const std::string log = TakeLog();
    for (const char * moving : { "template", "t2" })
    {
      const bool again = std::find(c.registeredAgain.begin(), c.registeredAgain.end(), moving) != c.registeredAgain.end();
      const std::string file = AffineFile(moving);
      // Exactly one of the two messages is expected for each file: reuse, or registering again
      // with the reason.
      EXPECT_EQ(Contains(log, "Reusing the transform of an earlier run: " + file + "\n"), !again) << moving << log;
      EXPECT_EQ(Contains(log, "The transform of an earlier run, " + file + ", was made for other images (" + c.reason +
                                "): registering again\n"),
                again)
        << moving << log;
      EXPECT_EQ(Contains(log, "Writing " + file + "...\n"), again) << moving << log;
    }
    // Later cases start from what this one wrote.
    Run(Configure(2));
    // The run before this used the default settings and stored transforms to match. After the
    // rigid case, for example, it replaces the rigid transform of image 2 by an identity one, so
    // the next case differs from the stored record in its own change alone.
    TakeLog();
  }

  // A file written without a record (by an older run) is reused.
  WriteAffineTransform(AffineFile("t2").c_str(), ChainedAffineTransform3D::New());
  Run(Configure(2));
  const std::string log = TakeLog();
  EXPECT_TRUE(Contains(log, "Reusing the transform of an earlier run: " + AffineFile("t2") + "\n")) << log;
  EXPECT_FALSE(Contains(log, "Writing " + AffineFile("t2"))) << log;
}

// Image 2 starts 8.25 voxels further along x and 0.4 along y than image 1 and
// holds a sharp step along y, so interpolating between its voxels overshoots.
struct FieldOfViewCase
{
  const char * name;
  bool         bspline;
  // Value given to the resampling for points outside the image. Infinity and NaN would show at
  // once if they leaked into a result.
  float        outside;
};

// Joins the directory and log of the fixture with a parameter, which TEST_P needs.
class FieldOfViewTest
  : public AtlasRegistrationTest
  , public ::testing::WithParamInterface<FieldOfViewCase>
{};

TEST_P(FieldOfViewTest, UncoveredVoxelsAreZeroAndMasked)
{
  const FieldOfViewCase & c = GetParam();
  WriteImage(BlobImage(), ImageFile(1));
  auto step = [](const Index & i) { return i[1] < 12 ? 100.0 : 1000.0; };
  auto image2 = MakeImage<FloatImage>(N, N, N, step);
  FloatImage::PointType origin;
  origin[0] = 8.25;
  origin[1] = 0.4;
  origin[2] = 0.0;
  image2->SetOrigin(origin);
  WriteImage(image2, ImageFile(2));

  auto reg = Configure(2, false);
  reg->SetUseBSplineInterpolation(c.bspline);
  reg->SetDefaultPixelValue(c.outside);
  // Calls Update alone, so no transform file is read or written.
  reg->Update();
  const auto images = reg->GetImages();
  ASSERT_EQ(images.GetSize(), 2u);
  ByteImage::Pointer mask = reg->GetFOVMask();
  EXPECT_TRUE(Contains(TakeLog(), "Resampling input image 2...\n"));

  float largest = 0;
  for (long z = 0; z < static_cast<long>(N); z += 3)
  {
    for (long y = 0; y < static_cast<long>(N); ++y)
    {
      for (long x = 0; x < static_cast<long>(N); ++x)
      {
        const float value = At(images[1], x, y, z);
        ASSERT_TRUE(std::isfinite(value)) << x << " " << y << " " << z;
        largest = std::max(largest, value);
        // The first voxel of image 2 is centred at 8.25 and reaches half a voxel further, to 7.75,
        // so x = 8 is covered and x = 7 is not. Along y it begins at 0.4 - 0.5 = -0.1, so y = 0 is
        // covered too, and its far ends lie beyond the last voxel of image 1.
        const bool covered = x >= 8;
        ASSERT_EQ(mask->GetPixel({ { x, y, z } }), covered ? 1 : 0) << x << " " << y << " " << z;
        if (!covered)
        {
          ASSERT_EQ(value, 0.0f) << x << " " << y << " " << z;
        }
        else if (y <= 3 || y >= 20)
        {
          // Compared just in rows far from the step at y = 12, where the ringing of the B-spline
          // has died down to within 5. Nearer the step the value depends on the interpolator.
          ASSERT_NEAR(value, step({ { 0, y, 0 } }), 5.0) << x << " " << y << " " << z;
        }
      }
    }
  }
  // The fixture does make the B-spline overshoot.
  if (c.bspline)
  {
    // Linear interpolation cannot exceed the largest input, 1000, so a value above it proves that
    // the spline overshoots and that the finite checks above met the hard case.
    EXPECT_GT(largest, 1000.5f);
  }
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Interpolators, FieldOfViewTest,
                         ::testing::Values(FieldOfViewCase{ "BSplineInfinity", true,
                                                            std::numeric_limits<float>::infinity() },
                                           FieldOfViewCase{ "LinearInfinity", false,
                                                            std::numeric_limits<float>::infinity() },
                                           FieldOfViewCase{ "BSplineNaN", true,
                                                            std::numeric_limits<float>::quiet_NaN() }),
                         [](const ::testing::TestParamInfo<FieldOfViewCase> & info) { return info.param.name; });

TEST_F(AtlasRegistrationTest, SmoothingOnlyForExactMethodNamesAndPositiveIterations)
{
  // A smooth volume with a deterministic ripple that both filters change.
  auto noisy = MakeImage<FloatImage>(N, N, N, [](const Index & i) {
    // Adds 0 to 80 in steps of 20: nothing at (0, 0, 0), but 40 at (1, 0, 0), since 7 % 5 is 2.
    // Such jumps between neighbours are what a smoothing filter flattens.
    return Blob(i) + 20.0 * ((i[0] * 7 + i[1] * 13 + i[2] * 17) % 5);
  });
  WriteImage(noisy, ImageFile(1));

  struct Case
  {
    const char * method;
    int          iterations;
    bool         smoothed;
  };
  // A wrong letter case or an empty name with 3 iterations must behave like no filter: the image
  // passes through and nothing is raised.
  const Case cases[] = {
    { "Curvature flow", 3, true },        { "Grad aniso diffusion", 3, true }, { "Curvature flow", 0, false },
    { "Grad aniso diffusion", 0, false }, { "curvature flow", 3, false },      { "grad aniso diffusion", 3, false },
    { "", 3, false },
  };
  for (const Case & c : cases)
  {
    auto reg = Configure(1, false);
    reg->SetFilterMethod(c.method);
    reg->SetFilterIterations(c.iterations);
    reg->SetFilterTimeStep(0.05);
    // Asks for the images without calling Update first; the getter has to deliver the processed
    // images by itself.
    const auto images = reg->GetImages();
    ASSERT_EQ(images.GetSize(), 1u);
    float largest = 0;
    for (unsigned int v = 0; v < N * N * N; ++v)
    {
      largest = std::max(largest, std::fabs(images[0]->GetBufferPointer()[v] - noisy->GetBufferPointer()[v]));
    }
    if (c.smoothed)
    {
      EXPECT_GT(largest, 1.0f) << c.method << " " << c.iterations;
    }
    else
    {
      // Zero difference, not a small one: an unsmoothed image must not even be rounded.
      EXPECT_EQ(largest, 0.0f) << c.method << " " << c.iterations;
    }
    EXPECT_EQ(reg->GetProbabilities().GetSize(), 0u);
    EXPECT_TRUE(reg->GetAffineTemplate().IsNull());
  }
}

TEST_F(AtlasRegistrationTest, InvalidInputsRaise)
{
  WriteImage(BlobImage(), ImageFile(1));
  struct Case
  {
    const char *                                 expected;
    // Unconfigured cases start from a bare object, so that the absence of images is what raises.
    bool                                         configured; // one image, one code
    std::function<void(Registration::Pointer &)> action;
  };
  const Case cases[] = {
    { "No images specified", false,
      [](Registration::Pointer & r) { r->SetImageFileNames(DynArray<std::string>()); } },
    { "No data images specified", false, [](Registration::Pointer & r) { r->Update(); } },
    { "Image - orientation info mismatch", true,
      [](Registration::Pointer & r) {
        DynArray<std::string> codes;
        codes.Append("RAI");
        codes.Append("RAI");
        r->SetImageOrientations(codes);
        r->Update();
      } },
    // Two moving files with one base name would share one transform file.
    { "Moving files a/scan.mha and b/scan.mha would share the transform file ", true,
      [](Registration::Pointer & r) {
        DynArray<std::string> names;
        DynArray<std::string> codes;
        // The files do not exist. The clash of names must be found from the names alone, in
        // ReadParameters, before any image is read. The first name is the fixed image and takes no
        // part in the clash.
        for (const char * name : { "first.mha", "a/scan.mha", "b/scan.mha" })
        {
          names.Append(name);
          codes.Append("RAI");
        }
        r->SetImageFileNames(names);
        r->SetImageOrientations(codes);
        r->ReadParameters();
      } },
  };
  for (const Case & c : cases)
  {
    Registration::Pointer reg = c.configured ? Configure(1, false) : Registration::New();
    // Stays empty if nothing is raised, so a missing exception fails the check below as well.
    std::string           message;
    try
    {
      c.action(reg);
    }
    catch (const itk::ExceptionObject & e)
    {
      message = e.GetDescription();
    }
    // ITK puts the class name and object address in parentheses before the text, so "): " ties the
    // expected words to the start of the message.
    EXPECT_TRUE(Contains(message, std::string("): ") + c.expected)) << c.expected << " / " << message;
  }
}

// A transform file of an earlier run that reads back as a singular or
// non-finite map is registered anew (identity here) and rewritten.
TEST_F(AtlasRegistrationTest, UnusableTransformFilesAreRegisteredAnew)
{
  auto image = BlobImage();
  WriteImage(image, ImageFile(1));
  WriteImage(image, ImageFile(2));
  WriteTemplate(image);

  // The 19 value lines of a transform file, identity with the given changes.
  auto writeValues = [](const std::string & fileName, const std::vector<std::pair<int, const char *>> & changes) {
    std::vector<std::string> values = { "0", "0", "0", "0", "0", "0", "1", "1", "1", "0",
                                        "0", "0", "0", "0", "0", "0", "0", "0", "1" };
    // The first member is the zero-based position among the value lines: 0 to 2 hold the
    // translation and 6 to 8 the entries that are 1 in the identity map.
    for (const auto & change : changes)
    {
      values[change.first] = change.second;
    }
    // Opening this way empties the file, so any record of the images goes too, and whether the
    // file is reused depends on its values alone.
    std::ofstream out(fileName);
    out << "# Chained affine transform\n";
    for (const auto & v : values)
    {
      out << v << "\n";
    }
  };

  struct Case
  {
    const char *                               damaged; // moving file whose transform is damaged
    std::vector<std::pair<int, const char *>> changes;
  };
  // Unreadable numbers, zeros that make the map singular, a NaN and an infinity, spread over the
  // template and image 2 so that both paths are tried.
  const Case cases[] = {
    { "t2", { { 6, "garbled" }, { 7, "garbled" }, { 8, "garbled" } } },
    { "template", { { 6, "0" }, { 7, "0" }, { 8, "0" } } },
    { "t2", { { 0, "nan" } } },
    { "template", { { 2, "inf" } } },
  };
  for (const Case & c : cases)
  {
    // The other transform stays valid and gets the marker, which shows that one damaged file does
    // not cause the good one to be rewritten.
    const std::string good = std::string(c.damaged) == "t2" ? "template" : "t2";
    writeValues(AffineFile(good), {});
    AppendText(AffineFile(good), "# kept\n");
    writeValues(AffineFile(c.damaged), c.changes);

    auto reg = Configure(2);
    Run(reg);
    const std::string log = TakeLog();
    EXPECT_TRUE(Contains(log, AffineFile(c.damaged) + " is unusable")) << log;
    EXPECT_FALSE(Contains(log, AffineFile(good) + " is unusable")) << log;
    // One write in the whole run: the damaged file is replaced and the good one left alone.
    EXPECT_EQ(CountOf(log, "Writing "), 1u) << log;
    EXPECT_TRUE(Contains(log, "Writing " + AffineFile(c.damaged) + "...\n")) << log;
    EXPECT_TRUE(Contains(quenra_test::ReadWholeFile(AffineFile(good)), "# kept\n"));

    // The rewritten file holds the identity map.
    auto rewritten = ReadAffineTransform(AffineFile(c.damaged).c_str());
    const auto p = rewritten->GetParameters();
    EXPECT_EQ(p[0], 0.0);
    EXPECT_EQ(p[2], 0.0);
    EXPECT_EQ(p[6], 1.0);
    EXPECT_EQ(p[8], 1.0);

    // Both outputs come through the identity map: equal to the first image.
    FloatImage::Pointer templ = reg->GetAffineTemplate();
    const auto          images = reg->GetImages();
    ASSERT_EQ(images.GetSize(), 2u);
    for (long x = 0; x < static_cast<long>(N); ++x)
    {
      EXPECT_NEAR(At(templ, x, 5, 11), At(image, x, 5, 11), 1e-3) << c.damaged << " " << x;
      EXPECT_NEAR(At(images[1], x, 5, 11), At(image, x, 5, 11), 1e-2) << c.damaged << " " << x;
    }
  }
}

} // namespace

// The registrations of the template and of images 2 and 3 run side by side,
// beside the reading of images 2 and 3 and of the priors; the log, the
// transforms and any failure must be those of a run one after the other,
// byte for byte.
TEST_F(AtlasRegistrationTest, SideBySideRegistrationsMatchOneAfterTheOther)
{
  auto head = [](double x, double y, double z) {
    auto blob = [](double dx, double dy, double dz, double r) {
      return std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * r * r));
    };
    return 100.0 + 400.0 * blob(x - 9, y - 12, z - 12, 4.0) + 250.0 * blob(x - 16, y - 9, z - 14, 2.5);
  };
  auto moved = [&](double sx, double sy, double scale) {
    return MakeImage<FloatImage>(N, N, N, [=](const Index & i) {
      // Shifts by sx and sy and scales x about 12. With sx = 1 and scale 1.1, voxel 13 reads head
      // at 12 and voxel 23 reads it at 23, so the content is squeezed along x and a rigid map
      // cannot match it fully.
      return head(12.0 + (i[0] - 12.0 - sx) * scale, i[1] - sy, static_cast<double>(i[2]));
    });
  };
  WriteImage(moved(0.0, 0.0, 1.0), ImageFile(1));
  WriteImage(moved(0.0, 1.5, 1.0), ImageFile(2));

  struct Case
  {
    const char * name;
    int          atlasMap;
    int          imageMap;
    bool         withTemplate;
    bool         image3Damaged; // raises while the template is registered
    int          priorFault;    // 1: prior 2 damaged, 2: prior 1 on another grid
  };
  const Case cases[] = {
    { "affine", 2, 2, true, false, 0 },
    { "rigid images, identity template", 0, 1, true, false, 0 },
    { "template missing", 2, 2, false, false, 0 },
    { "image 3 damaged", 2, 2, true, true, 0 },
    { "prior 2 damaged", 0, 0, true, false, 1 },
    { "prior 1 on another grid", 0, 0, true, false, 2 },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so each rebuilds the template, both priors and image 3;
    // otherwise the damage of one case would carry over to the next.
    std::remove((AtlasDir() + "template.mha").c_str());
    if (c.withTemplate)
    {
      WriteTemplate(moved(2.0, 0.0, 1.0));
    }
    // Two slices fewer, 22 instead of 24, put prior 1 on a grid that does not match the template.
    WritePrior(1, c.priorFault == 2 ? MakeImage<FloatImage>(N, N, N - 2, Blob) : BlobImage());
    WritePrior(2, BlobImage());
    if (c.priorFault == 1)
    {
      // The header ends before the image size. The unnamed stream is closed at the end of the
      // statement, so the file is complete on disk before the run.
      std::ofstream(AtlasDir() + "2.mha", std::ios::trunc) << "ObjectType = Image\nNDims = 3\n";
    }
    WriteImage(moved(1.0, 0.0, 1.1), ImageFile(3));
    if (c.image3Damaged)
    {
      // Announces three dimensions but gives two sizes.
      std::ofstream(ImageFile(3), std::ios::trunc) << "ObjectType = Image\nNDims = 3\nDimSize = 24 24\n";
    }
    struct Outcome
    {
      std::string              log;
      std::string              error;
      std::vector<std::string> transforms;
    };
    auto run = [&](bool sideBySide) {
      Outcome outcome;
      for (const char * moving : { "template", "t2", "t3" })
      {
        // Both runs must start without transforms; otherwise the second would reuse those of the
        // first and there would be nothing to compare.
        std::remove(AffineFile(moving).c_str());
      }
      auto reg = Configure(3);
      reg->SetAtlasLinearMapType(c.atlasMap);
      reg->SetImageLinearMapType(c.imageMap);
      reg->SetRegisterSideBySide(sideBySide);
      TakeLog();
      // Holds back what the readers print to stderr about damaged files. Each capture must be
      // ended by GetCapturedStderr, which is reached after an ITK exception too, since it is
      // caught in between.
      testing::internal::CaptureStderr();
      try
      {
        Run(reg);
      }
      catch (const itk::ExceptionObject & e)
      {
        // Without the address of the object that raised it.
        const std::string description = e.GetDescription();
        // The address differs between the two registrations and would make equal errors compare
        // unequal. A description without "): " would make substr throw.
        outcome.error = description.substr(description.find("): "));
      }
      testing::internal::GetCapturedStderr();
      outcome.log = TakeLog();
      for (const char * moving : { "template", "t2", "t3" })
      {
        // After a failure Run does not reach WriteParameters; "none" keeps the slot of a missing
        // file, so the lists of both runs stay comparable by position.
        outcome.transforms.push_back(FileExists(AffineFile(moving)) ? quenra_test::ReadWholeFile(AffineFile(moving))
                                                                    : std::string("none"));
      }
      return outcome;
    };
    // The run one after the other is the reference. As the other run has to equal it, the checks
    // after the comparison look at this one alone.
    const Outcome sequential = run(false);
    const Outcome sideBySide = run(true);
    EXPECT_EQ(sideBySide.log, sequential.log);
    EXPECT_EQ(sideBySide.error, sequential.error);
    EXPECT_EQ(sideBySide.transforms, sequential.transforms);
    // The cases do what they say.
    const bool fails = !c.withTemplate || c.image3Damaged || c.priorFault != 0;
    EXPECT_EQ(Contains(sequential.error, "Atlas prior 2, "), c.priorFault == 1) << sequential.error;
    EXPECT_EQ(Contains(sequential.error, "Atlas prior 1, "), c.priorFault == 2) << sequential.error;
    EXPECT_EQ(Contains(sequential.log, "Resampling atlas prior 2...\n"), !fails) << sequential.log;
    EXPECT_EQ(Contains(sequential.log, "Registering image 3 to first image...\n"), !fails && c.imageMap != 0)
      << sequential.log;
    EXPECT_EQ(Contains(sequential.error, "Atlas template, "), !c.withTemplate) << sequential.error;
    EXPECT_EQ(Contains(sequential.error, "Input image 3, "), c.image3Damaged) << sequential.error;
    // The affine case expects 1 + 2 = 3 lines and the rigid one 0 + 2 = 2, as identity maps write
    // none. With a missing template or damaged image 3 the count is 0, even though other
    // registrations may have been under way. The prior cases use identity maps throughout and also
    // come to 0.
    EXPECT_EQ(CountOf(sequential.log, "Done with affine registration\n"),
              fails && c.priorFault == 0 ? 0u : (c.atlasMap != 0 ? 1u : 0u) + (c.imageMap != 0 ? 2u : 0u))
      << sequential.log;
  }
}
