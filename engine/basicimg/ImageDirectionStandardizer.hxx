/*
 * Reorients volumes in two stages: SetTarget records the wanted orientation, and each call to
 * Standardize turns the source and target orientations into direction matrices for a fresh ITK
 * filter. Codes go through _GetDirectionFromString, which the word "file" bypasses. Without a call
 * to SetTarget, the constructor's RAI target applies.
 */
#ifndef ImageDirectionStandardizer_hxx
#define ImageDirectionStandardizer_hxx

#include "muITKExceptionMacro.h"
#include "ImageDirectionStandardizer.h"

#include "itkOrientImageFilter.h"

#include <cctype>

template <class TImage>
ImageDirectionStandardizer<TImage>::ImageDirectionStandardizer()
  : m_TargetOrientation("RAI")
{
  // The identity is the matrix of the default code RAI, so the two members agree from the start.
  m_TargetDirection.SetIdentity();
}

template <class TImage>
void
ImageDirectionStandardizer<TImage>::SetTarget(TImage * reference, std::string code)
{
  if (reference == nullptr)
  {
    muITKExceptionMacro(<< "Reference image is NULL");
  }
  // The code is stored unchecked: a malformed one raises only in Standardize. The reference's
  // matrix is stored whatever the code, but is read only when the code is exactly "file".
  m_TargetOrientation = code;
  m_TargetDirection = reference->GetDirection();
}

template <class TImage>
typename ImageDirectionStandardizer<TImage>::DirectionType
ImageDirectionStandardizer<TImage>::_GetDirectionFromString(std::string & code)
{
  if (code.size() != 3)
  {
    muITKExceptionMacro(<< "Invalid direction code: " << code);
  }
  for (char & c : code)
  {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (code[0] == code[1] || code[0] == code[2] || code[1] == code[2])
  {
    muITKExceptionMacro(<< "Invalid direction code: " << code);
  }

  DirectionType direction;
  direction.SetIdentity();
  // Physical axis named by each voxel axis, to catch codes such as "RLA"
  // that name one axis twice (their matrix would be singular).
  int axisOf[3] = { -1, -1, -1 };
  for (unsigned int i = 0; i < 3; ++i)
  {
    int    axis = -1;
    double sign = 1.0;
    switch (code[i])
    {
      case 'R':
        axis = 0;
        break;
      case 'L':
        axis = 0;
        sign = -1.0;
        break;
      case 'A':
        axis = 1;
        break;
      case 'P':
        axis = 1;
        sign = -1.0;
        break;
      case 'I':
        axis = 2;
        break;
      case 'S':
        axis = 2;
        sign = -1.0;
        break;
      default:
        muITKExceptionMacro(<< "Invalid orientation: " << code);
    }
    for (unsigned int r = 0; r < 3; ++r)
    {
      // Column i is the physical direction of voxel axis i. ASR gives the columns (0, 1, 0), (0,
      // 0, -1) and (1, 0, 0).
      direction[r][i] = (static_cast<int>(r) == axis) ? sign : 0.0;
    }
    axisOf[i] = axis;
  }
  if (axisOf[0] == axisOf[1] || axisOf[0] == axisOf[2] || axisOf[1] == axisOf[2])
  {
    muITKExceptionMacro(<< "Invalid direction code: " << code);
  }
  return direction;
}

template <class TImage>
typename ImageDirectionStandardizer<TImage>::ImagePointer
ImageDirectionStandardizer<TImage>::Standardize(TImage * image, std::string code)
{
  if (image == nullptr)
  {
    muITKExceptionMacro(<< "Input image is NULL");
  }
  using OrientFilterType = itk::OrientImageFilter<TImage, TImage>;
  auto orienter = OrientFilterType::New();

  if (code == "file")
  {
    orienter->UseImageDirectionOn();
  }
  else
  {
    orienter->UseImageDirectionOff();
    // code is this method's own copy, so the upper-casing does not reach the caller.
    orienter->SetGivenCoordinateDirection(this->_GetDirectionFromString(code));
  }

  if (m_TargetOrientation == "file")
  {
    orienter->SetDesiredCoordinateDirection(m_TargetDirection);
  }
  else
  {
    // Work on a copy so that a bad target code leaves the stored one as it
    // was; a good one is kept in its upper-cased form.
    std::string target = m_TargetOrientation;
    orienter->SetDesiredCoordinateDirection(this->_GetDirectionFromString(target));
    m_TargetOrientation = target;
  }

  orienter->SetInput(image);
  orienter->Update();
  ImagePointer output = orienter->GetOutput();
  // Cuts the image loose from the local filter, so that it stands alone as plain data with no
  // source to update.
  output->DisconnectPipeline();
  return output;
}

#endif
