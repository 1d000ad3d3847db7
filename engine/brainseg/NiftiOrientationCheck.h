#ifndef NiftiOrientationCheck_h
#define NiftiOrientationCheck_h

// Compares an orientation code given for an image with the one its NIfTI
// header states. A code that contradicts the header is still obeyed (it is
// the user's choice), but a mistaken one mirrors or turns the image against
// the atlas, which only a poor registration verdict would hint at.

#include <string>

class NiftiOrientationCheck
{
public:
  // The orientation code ("LPI", ...) of the voxel axes as the NIfTI header
  // of file places them, as the orientation "file" reads it; empty when file
  // is no NIfTI file, cannot be read, or sets neither its qform nor its
  // sform code.
  static std::string
  HeaderOrientation(const std::string & file);

  // The warning for image number imageNumber (from 1) read from file with
  // the orientation code: empty when the code is "file", matches the header
  // or the header states none.
  static std::string
  Warning(unsigned int imageNumber, const std::string & file, const std::string & code);
};

#endif
