// Damaged or nonsensical inputs given to quenra-run: every one must end in a
// message on standard error that names the culprit, a non-zero exit status
// without a signal, and no label image.

#include "ChildProcess.h"

#include "EMSParameters.h"
#include "EMSParametersXMLFile.h"
#include "TestImages.h"
#include "WriteImage.h"

#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using quenra_test::FloatImage;
using quenra_test::MakeImage;
using quenra_test::RunChild;
using quenra_test::TemporaryDirectory;

// Edge length in voxels of the cubic test images; Radius takes its centre from it and WithVoxel
// its buffer offset.
constexpr unsigned int N = 20;

// Test data are written compressed unless a case says otherwise.
template <class TImage>
void
Write(const TImage * image, const std::string & name, bool compress = true)
{
  quenra_test::WriteImage(image, name, compress);
}

// Distance in voxels, not in spacing units, from the centre of the N grid at 9.5 on each axis.
// Index (9, 9, 9) gives sqrt(3 * 0.25) = 0.87. The centre stays at 9.5 for images of another size.
double
Radius(const FloatImage::IndexType & i)
{
  const double c = 0.5 * (N - 1);
  return std::sqrt((i[0] - c) * (i[0] - c) + (i[1] - c) * (i[1] - c) + (i[2] - c) * (i[2] - c));
}

// Logistic edge: 0.5 at x = 0, about 0.81 at x = 1 and 0.19 at x = -1, so shells blend over a
// voxel or two.
double
Step(double x)
{
  return 1.0 / (1.0 + std::exp(-x / 0.7));
}

// Nested shells: white matter r < 3.5, grey matter to 5.5, fluid to 7.
FloatImage::Pointer
Subject(double noise)
{
  return MakeImage<FloatImage>(
    N, N, N,
    [noise](const FloatImage::IndexType & i) {
      const double r = Radius(i);
      const double base = r < 3.5 ? 110 : r < 5.5 ? 80 : r < 7 ? 30 : 5;
      // Noise comes from a hash of the index, not from a random generator, so each run sees the
      // same image. The remainder maps to -1 up to 0.998: a remainder of 750 gives 0.5, which adds
      // 1.5 when noise is 3.
      const unsigned h = (i[0] * 73856093u) ^ (i[1] * 19349663u) ^ (i[2] * 83492791u);
      return base + noise * ((h % 1000) / 500.0 - 1.0);
    },
    2.0, 2.0, 2.0);
}

// Prior k (0 white, 1 grey, 2 fluid, 3 background) as soft shells.
FloatImage::Pointer
Prior(unsigned int k, unsigned int n = N)
{
  return MakeImage<FloatImage>(
    n, n, n,
    [k](const FloatImage::IndexType & i) {
      const double r = Radius(i);
      // Cumulative shells: prior k is the difference of two neighbours, so no prior is negative
      // and the four add up to 1 at every voxel. At r = 4.5 the entries are 0, 0.19, 0.81, 0.97
      // and 1, giving priors of about 0.19, 0.61, 0.17 and 0.03.
      const double inside[5] = { 0.0, Step(3.5 - r), Step(5.5 - r), Step(7.0 - r), 1.0 };
      return inside[k + 1] - inside[k];
    },
    2.0, 2.0, 2.0);
}

// One data set in a temporary directory and the record that segments it;
// a case damages either before the parameter file is written.
struct DataSet
{
  // Must stay the first member: the paths below are initialised from it, in declaration order.
  TemporaryDirectory     dir;
  std::string            atlas = dir.File("atlas");
  std::string            output = dir.File("out");
  std::string            parameterFile = dir.File("params.xml");
  std::string            image = dir.File("subject.mha");
  EMSParameters::Pointer record = EMSParameters::New();
  // Text replacements applied to the written parameter file.
  std::vector<std::pair<std::string, std::string>> edits;

  DataSet()
  {
    ::mkdir(atlas.c_str(), 0755);
    Write(Subject(3.0).GetPointer(), image);
    // The template is the subject without noise, so both share the same geometry.
    Write(Subject(0.0).GetPointer(), atlas + "/template.mha");
    for (unsigned int k = 0; k < 4; ++k)
    {
      // Files count from 1 while k counts from 0: white matter is 1.mha, background 4.mha.
      Write(Prior(k).GetPointer(), atlas + "/" + std::to_string(k + 1) + ".mha");
    }
    // Some cases search the written file for the text of these settings, such as the suffix t, the
    // orientation RAI and 0 filter iterations. Changing one here means changing the matching edit.
    record->SetSuffix("t");
    record->SetAtlasDirectory(atlas);
    record->SetAtlasOrientation("RAI");
    record->SetOutputDirectory(output);
    record->SetOutputFormat("Meta");
    record->SetFilterIterations(0);
    record->SetMaxBiasDegree(1);
  }

  void
  WriteParameters()
  {
    // The image enters the record only now, so a case can still point it elsewhere through
    // UseImage. Call this once per data set, after the damage.
    record->AddImage(image, "RAI");
    ASSERT_TRUE(WriteParameterFile(parameterFile.c_str(), record));
    std::string text = quenra_test::ReadWholeFile(parameterFile);
    for (const auto & edit : edits)
    {
      const auto at = text.find(edit.first);
      // An edit whose text is absent would leave the file undamaged, so it counts as a test
      // failure.
      ASSERT_NE(at, std::string::npos) << edit.first;
      // Replaces the first occurrence only; later edits see the result of earlier ones.
      text.replace(at, edit.first.size(), edit.second);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // child starts.
    std::ofstream(parameterFile, std::ios::trunc) << text;
  }

  // Segments the file name (inside the temporary directory) instead.
  void
  UseImage(const std::string & name)
  {
    // Only the path changes; the file need not exist, which MissingImage relies on.
    image = dir.File(name);
  }

  // Segments image, written as name, instead.
  template <class TImage>
  void
  UseImage(const std::string & name, const TImage * replacement, bool compress = true)
  {
    Write(replacement, dir.File(name), compress);
    UseImage(name);
  }
};

// True when an entry name contains "_labels" anywhere. A directory that cannot be opened, for
// instance because it was never created, counts as holding none.
bool
HasLabelImage(const std::string & directory)
{
  DIR * d = ::opendir(directory.c_str());
  if (d == nullptr)
  {
    return false;
  }
  bool found = false;
  while (const dirent * entry = ::readdir(d))
  {
    found = found || std::string(entry->d_name).find("_labels") != std::string::npos;
  }
  ::closedir(d);
  return found;
}

// Changes the given image in place and returns it. The offset 400 * 10 + 20 * 10 + 10 = 4210 is
// voxel (10, 10, 10), inside the white matter; the image must be an N cube.
FloatImage::Pointer
WithVoxel(FloatImage::Pointer image, float value)
{
  image->GetBufferPointer()[N * N * (N / 2) + N * (N / 2) + N / 2] = value;
  return image;
}

// One row of the case table. The damage runs before the parameter file is written, so it may
// change files, the record or the list of edits.
struct BadInput
{
  const char *                 name;
  std::function<void(DataSet &)> damage;
  // Text the message must hold: the file, field or value at fault.
  std::string                  culprit;
};

// Each name becomes part of a test name, so it must be unique and made of letters and digits.
const BadInput Cases[] = {
  { "MissingImage", [](DataSet & s) { s.UseImage("absent.mha"); }, "absent.mha" },
  { "TruncatedImage",
    [](DataSet & s) {
      // Written uncompressed so that the cut surely falls in the voxel data: 8000 floats take
      // 32000 bytes, more than the 20000 kept. A compressed file could be shorter than that, and
      // truncate would then lengthen it.
      s.UseImage("cut.mha", Subject(3.0).GetPointer(), false);
      ASSERT_EQ(::truncate(s.dir.File("cut.mha").c_str(), 20000), 0);
    },
    "cut.mha" },
  { "CorruptImage", [](DataSet & s) {
      std::ofstream(s.dir.File("junk.mha")) << "ObjectType = Image\nNDims = 3\nthis is no image\n";
      s.UseImage("junk.mha");
    },
    "junk.mha" },
  { "AxisOfLengthZero",
    [](DataSet & s) {
      // No voxel data follows the header, which agrees with a size of 20 * 20 * 0.
      std::ofstream(s.dir.File("empty.mha")) << "ObjectType = Image\nNDims = 3\nDimSize = 20 20 0\n"
                                                "ElementType = MET_FLOAT\nElementDataFile = LOCAL\n";
      s.UseImage("empty.mha");
    },
    "empty.mha" },
  { "AxisOfLengthOne",
    [](DataSet & s) {
      // The values rise along the first axis, so the slab is not a constant image as well.
      s.UseImage("slab.mha", MakeImage<FloatImage>(N, N, 1, [](const FloatImage::IndexType & i) { return i[0]; })
                               .GetPointer());
    },
    "slab.mha" },
  { "TwoDimensionalImage",
    [](DataSet & s) {
      using Plane = itk::Image<float, 2>;
      auto plane = Plane::New();
      plane->SetRegions(Plane::RegionType(Plane::SizeType{ { N, N } }));
      plane->Allocate();
      for (unsigned int v = 0; v < N * N; ++v)
      {
        // Varying values keep the number of dimensions the only oddity of this image.
        plane->GetBufferPointer()[v] = static_cast<float>(v % 17);
      }
      s.UseImage("plane.mha", plane.GetPointer());
    },
    "plane.mha" },
  { "NotANumberVoxel",
    [](DataSet & s) {
      s.UseImage("nan.mha", WithVoxel(Subject(3.0), std::numeric_limits<float>::quiet_NaN()).GetPointer());
    },
    "nan.mha" },
  { "InfiniteVoxel",
    [](DataSet & s) {
      s.UseImage("inf.mha", WithVoxel(Subject(3.0), std::numeric_limits<float>::infinity()).GetPointer());
    },
    "inf.mha" },
  { "ConstantImage",
    [](DataSet & s) {
      s.UseImage("flat.mha", quenra_test::MakeConstantImage<FloatImage>(N, N, N, 100.0f).GetPointer());
    },
    "flat.mha" },
  { "AtlasWithoutTemplate", [](DataSet & s) { ::unlink((s.atlas + "/template.mha").c_str()); }, "template.mha" },
  { "AtlasWithoutFirstPrior", [](DataSet & s) { ::unlink((s.atlas + "/1.mha").c_str()); }, "1.mha" },
  { "AtlasMixingFormats",
    [](DataSet & s) { ::rename((s.atlas + "/3.mha").c_str(), (s.atlas + "/3.nii.gz").c_str()); },
    "prior 3 is 3.nii.gz" },
  { "PriorOfAnotherSize", [](DataSet & s) { Write(Prior(1, 16).GetPointer(), s.atlas + "/2.mha"); }, "2.mha" },
  { "CorruptPrior",
    [](DataSet & s) {
      // Uncompressed for the same reason as in TruncatedImage: 9000 bytes end well inside the
      // 32000 of voxel data.
      Write(Prior(2).GetPointer(), s.atlas + "/3.mha", false);
      ASSERT_EQ(::truncate((s.atlas + "/3.mha").c_str(), 9000), 0);
    },
    "3.mha" },
  { "PriorsZeroEverywhere",
    [](DataSet & s) {
      for (unsigned int k = 1; k <= 4; ++k)
      {
        Write(MakeImage<FloatImage>(N, N, N, [](const FloatImage::IndexType &) { return 0.0; }, 2.0, 2.0, 2.0)
                .GetPointer(),
              s.atlas + "/" + std::to_string(k) + ".mha");
      }
    },
    "priors" },
  // The background prior takes every voxel: the classification finds no tissue.
  { "TissuePriorsNegligible",
    [](DataSet & s) {
      for (unsigned int k = 1; k <= 4; ++k)
      {
        // The three tissue priors together hold 3e-6 against 1 for the background, yet none is
        // exactly zero, unlike in PriorsZeroEverywhere.
        const double v = k == 4 ? 1.0 : 1e-6;
        Write(MakeImage<FloatImage>(N, N, N, [v](const FloatImage::IndexType &) { return v; }, 2.0, 2.0, 2.0)
                .GetPointer(),
              s.atlas + "/" + std::to_string(k) + ".mha");
      }
    },
    "labelled no voxel as tissue" },
  { "OutputDirectoryIsAFile",
    [](DataSet & s) {
      std::ofstream(s.dir.File("plain")) << "x";
      s.record->SetOutputDirectory(s.dir.File("plain"));
    },
    "plain" },
  { "OutputDirectoryBelowAFile",
    [](DataSet & s) {
      std::ofstream(s.dir.File("plain")) << "x";
      s.record->SetOutputDirectory(s.dir.File("plain/out"));
    },
    "plain/out" },
  // An existing directory where nothing can be created, even by root.
  { "OutputDirectoryNotWritable", [](DataSet & s) { s.record->SetOutputDirectory("/proc"); }, "/proc/t." },
  { "MalformedParameterFile",
    [](DataSet & s) { s.edits.push_back({ "</SEGMENTATION-PARAMETERS>", "</SEGMENTATION-PARAM" }); },
    "params.xml" },
  { "NegativeFilterIterations",
    [](DataSet & s) { s.edits.push_back({ "<FILTER-ITERATIONS>0<", "<FILTER-ITERATIONS>-3<" }); },
    "negative #iterations for filtering" },
  { "NegativeFluidIterations",
    [](DataSet & s) {
      s.record->SetDoAtlasWarp(true);
      // The minus sign goes in front of whatever number follows the tag, so the case does not
      // depend on the default count.
      s.edits.push_back({ "<ATLAS-WARP-FLUID-ITERATIONS>", "<ATLAS-WARP-FLUID-ITERATIONS>-" });
    },
    "fluid warping" },
  { "BadImageOrientation",
    [](DataSet & s) { s.edits.push_back({ "<ORIENTATION>RAI<", "<ORIENTATION>RAQ<" }); },
    "RAQ" },
  { "BadAtlasOrientation",
    [](DataSet & s) { s.edits.push_back({ "<ATLAS-ORIENTATION>RAI<", "<ATLAS-ORIENTATION>RRI<" }); },
    "RRI" },
  { "SuffixWithSlash", [](DataSet & s) { s.edits.push_back({ "<SUFFIX>t<", "<SUFFIX>a/b<" }); }, "the suffix \"a/b\"" },
  { "MorePriorWeightsThanPriors",
    [](DataSet & s) {
      // Five weights against the four priors of the atlas.
      for (int k = 0; k < 5; ++k)
      {
        s.record->AddPriorWeight(1.0);
      }
    },
    "prior weights" },
  { "ZeroPriorWeight",
    [](DataSet & s) {
      s.record->AddPriorWeight(1.0);
      // The message counts weights from 0, so the second one is weight 1.
      s.record->AddPriorWeight(0.0);
    },
    "Prior weight 1 is zero" },
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void
PrintTo(const BadInput & bad, std::ostream * os)
{
  *os << bad.name;
}

// Needs WriteParameters to have run. The captured output goes to run.out and run.err beside the
// output directory, not in it, and is removed with the data set.
quenra_test::ChildResult
RunOn(DataSet & setup)
{
  return RunChild(quenra_test::BuiltProgram("quenra-run"), { setup.parameterFile, "--minimal" },
                  { { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", "2" } }, setup.dir.File("run"));
}

// The undamaged set segments: the failures below are the damage's doing.
TEST(BadInputTest, UndamagedSetSegments)
{
  DataSet setup;
  setup.WriteParameters();
  const quenra_test::ChildResult result = RunOn(setup);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(HasLabelImage(setup.output));
}

class BadInputCaseTest : public ::testing::TestWithParam<BadInput>
{};

// Runs once per row of Cases, each time on a new data set, so damage from one case cannot reach
// another.
TEST_P(BadInputCaseTest, FailsWithMessageNamingCulprit)
{
  const BadInput & bad = GetParam();
  DataSet            setup;
  bad.damage(setup);
  setup.WriteParameters();
  const quenra_test::ChildResult result = RunOn(setup);

  // Checked apart from the exit code, because a child killed by a signal has exitCode -1 and would
  // pass the non-zero test below.
  EXPECT_TRUE(result.exited) << "ended by signal " << result.signal << "\n" << result.err;
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.err.find(bad.culprit), std::string::npos) << "stderr:\n" << result.err;
  EXPECT_FALSE(HasLabelImage(setup.output));
}

// The generator replaces the default numeric suffix with the case name, so a single case can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Inputs, BadInputCaseTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<BadInput> & info) { return std::string(info.param.name); });

} // namespace
