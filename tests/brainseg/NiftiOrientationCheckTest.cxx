// The orientation a NIfTI header states, and the warning for an explicit
// orientation code that contradicts it.

#include "ImageDirectionStandardizer.h"
#include "NiftiOrientationCheck.h"

#include "TestFiles.h"
#include "TestImages.h"
#include "WriteImage.h"

#include "nifti1_io.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace quenra_test;
using Image = itk::Image<float, 3>;

// A small image whose voxel axes run as the orientation code says, written
// to file.
void
WriteOriented(const std::string & code, const std::string & file)
{
  auto        image = MakeImage<Image>(4, 5, 6, [](const Image::IndexType & i) { return 1.0 + i[0] + i[1] + i[2]; });
  // Nothing here changes the case of the copy, so callers pass the code in capitals, as both tests
  // do.
  std::string upper = code;
  image->SetDirection(ImageDirectionStandardizer<Image>::New()->_GetDirectionFromString(upper));
  WriteImage(image, file, true);
}

// Sets both of the NIfTI file's transform codes to 0 (no orientation stated).
void
ClearTransformCodes(const std::string & file)
{
  // The second argument, 1, loads the voxel data with the header, so that the write below puts out
  // a complete image.
  nifti_image * image = nifti_image_read(file.c_str(), 1);
  // A failed ASSERT returns from this helper only; the calling test runs on.
  ASSERT_NE(image, nullptr);
  image->qform_code = 0;
  image->sform_code = 0;
  // Writes to the name the image was read from, replacing the file in place.
  nifti_image_write(image);
  nifti_image_free(image);
}

TEST(NiftiOrientationCheck, ReadsTheHeadersOrientationInTheCodesOfTheOrientationOptions)
{
  const TemporaryDirectory work;
  // The first three codes keep the axes in x, y, z order and differ in direction; ASL and SRP also
  // permute them.
  for (const std::string code : { "RAI", "LPI", "LPS", "ASL", "SRP" })
  {
    const std::string file = work.File(code + ".nii.gz");
    WriteOriented(code, file);
    EXPECT_EQ(NiftiOrientationCheck::HeaderOrientation(file), code);
  }
}

TEST(NiftiOrientationCheck, WarnsOnlyForAnExplicitCodeThatContradictsAStatedOrientation)
{
  const TemporaryDirectory work;
  const std::string        nifti = work.File("scan.nii.gz");
  const std::string        bare = work.File("bare.nii.gz");
  const std::string        meta = work.File("scan.mha");
  WriteOriented("LPI", nifti);
  WriteOriented("LPI", bare);
  // Written like the first file, so only the cleared codes can explain why RAI brings no warning
  // here.
  ClearTransformCodes(bare);
  WriteOriented("LPI", meta);

  struct Case
  {
    const char * what;
    std::string  file;
    const char * code;
    bool         warns;
  } const cases[] = {
    { "contradicting code", nifti, "RAI", true },
    { "contradicting code, lower case", nifti, "lps", true },
    { "orientation from the file", nifti, "file", false },
    { "matching code", nifti, "LPI", false },
    { "matching code, lower case", nifti, "lpi", false },
    { "header without qform or sform code", bare, "RAI", false },
    { "not a NIfTI file", meta, "RAI", false },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(c.what);
    const std::string warning = NiftiOrientationCheck::Warning(2, c.file, c.code);
    EXPECT_EQ(!warning.empty(), c.warns) << warning;
    if (c.warns)
    {
      // The warning quotes the code in capitals: "lps" is expected as "LPS".
      std::string given = c.code;
      for (char & ch : given)
      {
        // The inner cast matters because toupper is undefined for negative char values.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      // Searching back from position 0 can match only at the start, so 0 means the warning begins
      // with this text.
      EXPECT_EQ(warning.rfind("Warning: input image 2, " + c.file, 0), 0u) << warning;
      EXPECT_NE(warning.find("orientation " + given + " as given"), std::string::npos) << warning;
      // Both warning cases use the file written as LPI.
      EXPECT_NE(warning.find("header says LPI"), std::string::npos) << warning;
      EXPECT_NE(warning.find(c.file + ":file"), std::string::npos) << warning;
    }
  }
}

} // namespace
