#ifndef NiftiSpaceCopy_h
#define NiftiSpaceCopy_h

#include <string>

// A NIfTI header holds two voxel-to-world transforms, the qform and the
// sform, each with a code that names its space (scanner, aligned, MNI,
// Talairach). ITK reads the qform when both are set, nibabel and FSL the
// sform, and ITK writes its reading in both under the scanner code. So for
// a scan whose two differ (common after other tools' processing), or whose
// codes say another space, the images ITK writes would overlay the scan in
// ITK-based viewers only, or claim another space. Giving such an output the
// scan's own two transforms and codes makes every viewer place it exactly
// where it places the scan.

// True when reference is a NIfTI file whose qform and sform are both set
// and differ.
bool NiftiTransformsDiffer(const std::string & reference);

// True when the NIfTI images ITK writes on the grid of reference would not
// carry its transforms as they stand: they differ (above), or a code is
// another than the "scanner" code ITK writes in both (a scan in MNI or
// Talairach space, or one without an sform or a qform). Outputs then get
// the scan's own (CopyNiftiTransforms).
bool NiftiSpaceNeedsCopy(const std::string & reference);

// Replaces the qform and sform of the NIfTI file target, an image on the
// voxel grid of the NIfTI file reference, by those of reference. The file
// is rewritten under a temporary name and renamed into place. Raises
// mu::Exception when either file cannot be read, the grids differ in size,
// or the file cannot be written.
void CopyNiftiTransforms(const std::string & reference, const std::string & target);

#endif
