/*
 * Gives one NIfTI image the spatial transforms of another, and tells whether a reference's header
 * calls for that. The two queries read the header alone; the copy loads the whole target, replaces
 * its qform and sform fields and writes it again through a PartialFile.
 */
#include "NiftiSpaceCopy.h"

#include "WholeFile.h"
#include "muException.h"

#include "nifti1_io.h"

#include <cmath>
#include <memory>

namespace
{

struct NiftiFree
{
  void operator()(nifti_image * image) const { nifti_image_free(image); }
};
using NiftiPointer = std::unique_ptr<nifti_image, NiftiFree>;

bool
IsNiftiName(const std::string & name)
{
  for (const std::string extension : { ".nii", ".nii.gz" })
  {
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
    {
      return true;
    }
  }
  return false;
}

// Null both for a name without a NIfTI ending and for a failed read; the queries answer false to
// either, the copy throws.
NiftiPointer
ReadHeader(const std::string & name, bool withData)
{
  if (!IsNiftiName(name))
  {
    return NiftiPointer();
  }
  return NiftiPointer(nifti_image_read(name.c_str(), withData ? 1 : 0));
}

} // namespace

bool
NiftiTransformsDiffer(const std::string & reference)
{
  const NiftiPointer header = ReadHeader(reference, false);
  if (!header || header->qform_code <= 0 || header->sform_code <= 0)
  {
    return false;
  }
  for (int r = 0; r < 3; ++r)
  {
    for (int c = 0; c < 4; ++c)
    {
      // Compares the three rows that carry rotation, scale and offset. Offsets of 10.0 and 10.001
      // count as different, while rounding below 1e-4 does not.
      if (std::fabs(header->qto_xyz.m[r][c] - header->sto_xyz.m[r][c]) > 1e-4)
      {
        return true;
      }
    }
  }
  return false;
}

bool
NiftiSpaceNeedsCopy(const std::string & reference)
{
  const NiftiPointer header = ReadHeader(reference, false);
  if (!header)
  {
    return false;
  }
  // False only if both codes are scanner-anatomical and the two matrices agree.
  return header->qform_code != NIFTI_XFORM_SCANNER_ANAT || header->sform_code != NIFTI_XFORM_SCANNER_ANAT ||
         NiftiTransformsDiffer(reference);
}

void
CopyNiftiTransforms(const std::string & reference, const std::string & target)
{
  const NiftiPointer from = ReadHeader(reference, false);
  if (!from)
  {
    muExceptionMacro("Cannot read the NIfTI header of " << reference);
  }
  NiftiPointer image = ReadHeader(target, true);
  if (!image || image->data == nullptr)
  {
    muExceptionMacro("Cannot read " << target);
  }
  // The transforms map voxel indices to positions, so they carry over only between grids of equal
  // size.
  if (image->nx != from->nx || image->ny != from->ny || image->nz != from->nz)
  {
    muExceptionMacro("Cannot give " << target << " the transforms of " << reference << ": their grids differ");
  }
  // Quaternion, offsets and qfac are copied along with the matrices, because the NIfTI library
  // writes the qform from those parameters and not from qto_xyz.
  image->qform_code = from->qform_code;
  image->quatern_b = from->quatern_b;
  image->quatern_c = from->quatern_c;
  image->quatern_d = from->quatern_d;
  image->qoffset_x = from->qoffset_x;
  image->qoffset_y = from->qoffset_y;
  image->qoffset_z = from->qoffset_z;
  image->qfac = from->qfac;
  image->qto_xyz = from->qto_xyz;
  image->qto_ijk = from->qto_ijk;
  image->sform_code = from->sform_code;
  image->sto_xyz = from->sto_xyz;
  image->sto_ijk = from->sto_ijk;

  // Commit comes last, so an exception before it leaves the new file uncommitted.
  PartialFile file(target);
  if (nifti_set_filenames(image.get(), file.GetName().c_str(), 0, 1) != 0)
  {
    muExceptionMacro("Cannot write " << target);
  }
  nifti_image_write(image.get());
  file.Commit();
}
