#ifndef NiftiSpaceCopy_h
#define NiftiSpaceCopy_h

#include <string>

// A NIfTI header holds two voxel-to-world transforms, the qform and the
// sform. ITK reads the qform when both are set, nibabel and FSL the sform,
// so for a scan whose two differ (common after other tools' processing)
// the images ITK writes, which hold ITK's reading in both, would overlay
// the scan in ITK-based viewers only. Giving such an output the scan's own
// two transforms makes every viewer place it exactly where it places the
// scan.

// True when reference is a NIfTI file whose qform and sform are both set
// and differ.
bool NiftiTransformsDiffer(const std::string & reference);

// Replaces the qform and sform of the NIfTI file target, an image on the
// voxel grid of the NIfTI file reference, by those of reference. The file
// is rewritten under a temporary name and renamed into place. Raises
// mu::Exception when either file cannot be read, the grids differ in size,
// or the file cannot be written.
void CopyNiftiTransforms(const std::string & reference, const std::string & target);

#endif
