#ifndef PairRegistrationMethod_h
#define PairRegistrationMethod_h

#include "ChainedAffineTransform3D.h"

#include "itkImage.h"

// Affine registration of a moving image to a fixed image. The returned
// transform maps points of the fixed image's space to points of the moving
// image's space. Three stages over the negative Havrda-Charvat metric: a
// simplex search on a coarse and on a finer sampling grid, then a Powell
// refinement on the finer grid. Both images must be set (mu::Exception
// otherwise).
ChainedAffineTransform3D::Pointer
RegisterAffine(itk::Image<float, 3> * fixed, itk::Image<float, 3> * moving);

// RegisterAffine, then scalings reset to 1 and skews to 0 (translations and
// rotations as the affine stages found them).
ChainedAffineTransform3D::Pointer
RegisterRigid(itk::Image<float, 3> * fixed, itk::Image<float, 3> * moving);

// Writes the transform as a ".affine" text file: 30 lines, comment lines
// starting with "#", every number in fixed notation with 50 decimals.
// Raises mu::Exception when the file cannot be opened.
void
WriteAffineTransform(const char * fileName, ChainedAffineTransform3D * transform);

// The same, followed by record: comment lines (each starting with "#")
// that readers skip, saying what the transform was made for.
void
WriteAffineTransform(const char * fileName, ChainedAffineTransform3D * transform, const std::string & record);

// Reads a ".affine" file. Only the order of the value lines (those not
// starting with "#") matters: 12 parameters, source centre, target centre,
// order flag. Missing or unreadable values read as 0 (a missing flag as the
// reverse order). Raises mu::Exception when the file cannot be opened.
ChainedAffineTransform3D::Pointer
ReadAffineTransform(const char * fileName);

#endif
