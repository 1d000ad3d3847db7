// A user's own NIfTI scan and a published atlas given as separate NIfTI
// tissue maps without a background map: quenra-atlas makes the atlas
// directory, quenra-params a parameter file with NIfTI output, quenra-run
// segments, and the labels come back as .nii.gz on the scan's grid, with the
// scan's own NIfTI transforms.

#include "../../tools/LabelOverlap.h"
#include "../../tools/Phantom.h"

#include "../../tools/PhantomFiles.h"

#include "ChildProcess.h"
#include "EMSParametersXMLFile.h"
#include "TestFiles.h"
#include "TestImages.h"
#include "ReadImage.h"
#include "WriteImage.h"

#include "itkFlipImageFilter.h"
#include "itkImageFileReader.h"
#include "nifti1_io.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace quenra_test;
using phantom::FloatImage;
using phantom::LabelImage;

// The same head with its voxels stored right-to-left and front-to-back, as
// many NIfTI scans are: the direction matrix is not the identity.
template <class TImage>
typename TImage::Pointer
FlipXY(const TImage * image)
{
  auto flip = itk::FlipImageFilter<TImage>::New();
  flip->SetInput(image);
  typename itk::FlipImageFilter<TImage>::FlipAxesArrayType axes;
  axes[0] = true;
  axes[1] = true;
  axes[2] = false;
  flip->SetFlipAxes(axes);
  flip->FlipAboutOriginOff();
  flip->Update();
  return flip->GetOutput();
}

// The header of a NIfTI file (no data).
struct NiftiHeader
{
  explicit NiftiHeader(const std::string & file)
    : image(nifti_image_read(file.c_str(), 0))
  {}
  ~NiftiHeader() { nifti_image_free(image); }
  NiftiHeader(const NiftiHeader &) = delete;
  NiftiHeader & operator=(const NiftiHeader &) = delete;
  nifti_image * image;
};

// Gives the NIfTI file an sform (code "aligned") that is its qform moved by
// shift mm along x.
void
ShiftSform(const std::string & file, double shift)
{
  nifti_image * image = nifti_image_read(file.c_str(), 1);
  ASSERT_NE(image, nullptr);
  image->sto_xyz = image->qto_xyz;
  image->sto_xyz.m[0][3] += static_cast<float>(shift);
  image->sto_ijk = nifti_mat44_inverse(image->sto_xyz);
  image->sform_code = NIFTI_XFORM_ALIGNED_ANAT;
  nifti_image_write(image);
  nifti_image_free(image);
}

ChildResult
RunTool(const std::string & program, const std::vector<std::string> & arguments, const TemporaryDirectory & work)
{
  return RunChild(BuiltProgram(program), arguments, {}, work.File(program));
}

TEST(NiftiRun, NiftiScanAndTissueMapsGiveNiftiLabelsOnTheScansGrid)
{
  TemporaryDirectory              work;
  const phantom::PhantomSettings settings = phantom::SettingsForSize("tiny");
  const phantom::PhantomData     data = phantom::GeneratePhantom(5, settings);

  const std::string scan = work.File("t1.nii.gz");
  WriteImage(FlipXY<FloatImage>(data.subjectT1).GetPointer(), scan, true);
  // Its sform (which nibabel and FSL use) is 5 mm off its qform (which ITK
  // uses), as after some tools' processing: the outputs must keep both.
  ASSERT_NO_THROW(ShiftSform(scan, 5.0));
  WriteImage(data.atlasTemplate, work.File("mni_t1.nii.gz"), true);
  const char * tissues[] = { "WM", "GM", "CSF" }; // priors 1 to 3; the background prior is left out
  std::vector<std::string> atlasArguments{ work.File("atlas"), "--template", work.File("mni_t1.nii.gz") };
  for (unsigned int k = 0; k < 3; ++k)
  {
    const std::string map = work.File(std::string("mni_") + tissues[k] + ".nii.gz");
    WriteImage(data.priors[k], map, true);
    atlasArguments.push_back("--tissue");
    atlasArguments.push_back(std::string(tissues[k]) + "=" + map);
  }

  const ChildResult atlas = RunTool("quenra-atlas", atlasArguments, work);
  ASSERT_TRUE(atlas.exited && atlas.exitCode == 0) << atlas.err;
  const std::string names = ReadWholeFile(work.File("atlas/atlas.txt"));
  ASSERT_NE(names.find("\n1 "), std::string::npos) << names;
  EXPECT_EQ(names.substr(names.find("\n1 ") + 1), "1 WM\n2 GM\n3 CSF\n4 background\n");

  const std::string parameters = work.File("params.xml");
  const ChildResult params =
    RunTool("quenra-params",
        { parameters, "--suffix", "nii", "--atlas", work.File("atlas"), "--output", work.File("out"), "--image",
          scan + ":file", "--atlas-orientation", "file", "--format", "NIfTI" },
        work);
  ASSERT_TRUE(params.exited && params.exitCode == 0) << params.err;

  const ChildResult run = RunTool("quenra-run", { parameters, "--minimal", "--report" }, work);
  ASSERT_TRUE(run.exited && run.exitCode == 0) << run.err;

  const std::set<std::string> written = DirectoryEntries(work.File("out"));
  for (const char * name : { "nii.log", "t1_labels_nii.nii.gz", "t1_to_template_nii.affine", "nii_volumes.csv" })
  {
    EXPECT_EQ(written.count(name), 1u) << name;
  }
  for (const std::string & name : written)
  {
    EXPECT_NE(name[0], '.') << "a temporary file is left: " << name;
  }
  const std::string labelsFile = work.File("out/t1_labels_nii.nii.gz");
  // Compressed, as the extension says.
  const std::string head = ReadWholeFile(labelsFile).substr(0, 2);
  EXPECT_EQ(head, std::string("\x1f\x8b")) << "not gzip";

  const FloatImage::Pointer input = ReadImageFile<FloatImage>(scan);
  const LabelImage::Pointer labels = ReadImageFile<LabelImage>(labelsFile);
  ASSERT_EQ(labels->GetLargestPossibleRegion().GetSize(), input->GetLargestPossibleRegion().GetSize());
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_NEAR(labels->GetSpacing()[d], input->GetSpacing()[d], 1e-5) << "axis " << d;
    EXPECT_NEAR(labels->GetOrigin()[d], input->GetOrigin()[d], 1e-4) << "axis " << d;
    for (unsigned int r = 0; r < 3; ++r)
    {
      EXPECT_NEAR(labels->GetDirection()[r][d], input->GetDirection()[r][d], 1e-6) << r << ", " << d;
    }
  }
  EXPECT_NEAR(input->GetDirection()[0][0], -1.0, 1e-6) << "the scan was meant to be stored flipped";
  const NiftiHeader scanHeader(scan);
  const NiftiHeader labelsHeader(labelsFile);
  ASSERT_NE(scanHeader.image, nullptr);
  ASSERT_NE(labelsHeader.image, nullptr);
  EXPECT_EQ(labelsHeader.image->qform_code, scanHeader.image->qform_code);
  EXPECT_EQ(labelsHeader.image->sform_code, NIFTI_XFORM_ALIGNED_ANAT);
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 4; ++c)
    {
      EXPECT_NEAR(labelsHeader.image->qto_xyz.m[r][c], scanHeader.image->qto_xyz.m[r][c], 1e-4) << r << ", " << c;
      EXPECT_NEAR(labelsHeader.image->sto_xyz.m[r][c], scanHeader.image->sto_xyz.m[r][c], 1e-4) << r << ", " << c;
    }
  }

  // Flipped back, the labels match the truth on the phantom's own grid:
  // every tissue is found where it is.
  const std::vector<LabelDice> dice =
    ComputeLabelDice(FlipXY<LabelImage>(labels).GetPointer(), data.truthLabels.GetPointer());
  ASSERT_EQ(dice.size(), 3u);
  for (unsigned int k = 0; k < 3; ++k)
  {
    EXPECT_GT(dice[k].dice, 0.5) << tissues[k];
  }
}

// A scan in MNI space (both codes 4) keeps its codes in every output, and
// every image of the run, the warp's displacement field included, follows
// the output format and its compression.
TEST(NiftiRun, EveryOutputFollowsTheFormatAndKeepsTheScansSpaceCodes)
{
  TemporaryDirectory              work;
  const phantom::PhantomSettings settings = phantom::SettingsForSize("tiny");
  std::ostringstream             quiet;
  const phantom::PhantomFiles    files =
    phantom::WritePhantomFiles(work.File("demo"), phantom::GeneratePhantom(5, settings), settings, quiet);

  const std::string scan = work.File("t1.nii.gz");
  WriteImage(ReadImageFile<FloatImage>(files.subjectT1).GetPointer(), scan, true);
  {
    nifti_image * image = nifti_image_read(scan.c_str(), 1);
    ASSERT_NE(image, nullptr);
    image->qform_code = NIFTI_XFORM_MNI_152;
    image->sform_code = NIFTI_XFORM_MNI_152;
    image->sto_xyz = image->qto_xyz;
    image->sto_ijk = image->qto_ijk;
    nifti_image_write(image);
    nifti_image_free(image);
  }
  EMSParameters::Pointer record = phantom::MakeDemoParameters("mni", files.atlasDirectory, work.File("out"), { scan });
  record->SetOutputFormat("NIfTI");
  record->SetDoAtlasWarp(true);
  record->SetAtlasWarpFluidIterations(2);
  const std::string parameters = work.File("mni.xml");
  ASSERT_TRUE(WriteParameterFile(parameters.c_str(), record));
  const ChildResult run = RunTool("quenra-run", { parameters }, work);
  ASSERT_TRUE(run.exited && run.exitCode == 0) << run.err;

  unsigned int images = 0;
  for (const std::string & name : DirectoryEntries(work.File("out")))
  {
    if (name == "mni.log" || name == "mni.xml" || name.find(".affine") != std::string::npos)
    {
      continue;
    }
    SCOPED_TRACE(name);
    ++images;
    ASSERT_EQ(name.substr(name.size() - 7), ".nii.gz");
    const std::string file = work.File("out/" + name);
    EXPECT_EQ(ReadWholeFile(file).substr(0, 2), std::string("\x1f\x8b")) << "not gzip";
    const NiftiHeader header(file);
    ASSERT_NE(header.image, nullptr);
    EXPECT_EQ(header.image->qform_code, NIFTI_XFORM_MNI_152);
    EXPECT_EQ(header.image->sform_code, NIFTI_XFORM_MNI_152);
  }
  EXPECT_EQ(DirectoryEntries(work.File("out")).count("t1_to_template_dispF_mni.nii.gz"), 1u);
  EXPECT_GT(images, 3u);
}

} // namespace
