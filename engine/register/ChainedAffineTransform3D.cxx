/*
 * Keeps twelve chain parameters, two centres and an order flag, and turns them into the matrix and
 * offset with which the base class maps points. The setters store their input and then have
 * ComputeMatrixFromParameters rebuild the whole product from the stored members, so parameters and
 * centres may be set in either order. Parameter counts are checked before anything is stored, so a
 * wrong size throws and leaves the transform unchanged.
 */
#include "ChainedAffineTransform3D.h"
#include "muITKExceptionMacro.h"

#include "vnl/vnl_matrix_fixed.h"

#include <cmath>

namespace
{
using Matrix4 = vnl_matrix_fixed<double, 4, 4>;

// A default-constructed vnl_matrix_fixed has uninitialised elements, so each factor must start
// from here before single entries are set.
Matrix4
Identity4()
{
  Matrix4 m;
  m.set_identity();
  return m;
}
} // namespace

ChainedAffineTransform3D::ChainedAffineTransform3D()
  : Superclass(12)
  , m_ForwardCompositionOrder(true)
{
  // The centres must be filled before SetIdentity, which reads them when it multiplies out the
  // chain.
  m_SourceCenter.Fill(0.0);
  m_TargetCenter.Fill(0.0);
  this->SetIdentity();
}

void
ChainedAffineTransform3D::SetIdentity()
{
  Superclass::SetIdentity();
  m_ForwardCompositionOrder = true;
  ParametersType identity(12);
  identity.Fill(0.0);
  identity[6] = 1.0;
  identity[7] = 1.0;
  identity[8] = 1.0;
  this->m_Parameters = identity;
  // With unequal centres the result is still a shift by target minus source: source x 10 and
  // target x 12 give an offset of 2.
  this->ComputeMatrixFromParameters();
}

void
ChainedAffineTransform3D::CheckParameterCount(const ParametersType & parameters) const
{
  if (parameters.Size() != 12)
  {
    muITKExceptionMacro(<< "Expected 12 parameters, got " << parameters.Size());
  }
}

void
ChainedAffineTransform3D::SetParameters(const ParametersType & parameters)
{
  this->CheckParameterCount(parameters);
  // GetParameters returns a reference to this same member, so a caller may pass it straight back;
  // the copy is then skipped but the matrix is still rebuilt.
  if (&parameters != &this->m_Parameters)
  {
    this->m_Parameters = parameters;
  }
  this->ComputeMatrixFromParameters();
}

// The base version writes the matrix elements and translation into m_Parameters, so without this
// override a mere read would overwrite the chain.
const ChainedAffineTransform3D::ParametersType &
ChainedAffineTransform3D::GetParameters() const
{
  return this->m_Parameters;
}

void
ChainedAffineTransform3D::SetSourceCenter(double x, double y, double z)
{
  m_SourceCenter[0] = x;
  m_SourceCenter[1] = y;
  m_SourceCenter[2] = z;
  this->ComputeMatrixFromParameters();
}

void
ChainedAffineTransform3D::SetSourceCenter(const InputPointType & center)
{
  this->SetSourceCenter(center[0], center[1], center[2]);
}

void
ChainedAffineTransform3D::SetSourceCenter(const CenterType & center)
{
  this->SetSourceCenter(center[0], center[1], center[2]);
}

void
ChainedAffineTransform3D::SetTargetCenter(double x, double y, double z)
{
  m_TargetCenter[0] = x;
  m_TargetCenter[1] = y;
  m_TargetCenter[2] = z;
  this->ComputeMatrixFromParameters();
}

void
ChainedAffineTransform3D::SetTargetCenter(const InputPointType & center)
{
  this->SetTargetCenter(center[0], center[1], center[2]);
}

void
ChainedAffineTransform3D::SetTargetCenter(const CenterType & center)
{
  this->SetTargetCenter(center[0], center[1], center[2]);
}

void
ChainedAffineTransform3D::SetParametersAndCenters(const ParametersType & parameters, const double sourceCenter[3],
                                                  const double targetCenter[3], bool forward)
{
  this->CheckParameterCount(parameters);
  if (&parameters != &this->m_Parameters)
  {
    this->m_Parameters = parameters;
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    m_SourceCenter[i] = sourceCenter[i];
    m_TargetCenter[i] = targetCenter[i];
  }
  // The flag can become false only here; SetIdentity turns it back to true.
  m_ForwardCompositionOrder = forward;
  this->ComputeMatrixFromParameters();
}

void
ChainedAffineTransform3D::ComputeMatrixFromParameters()
{
  const ParametersType & p = this->m_Parameters;

  Matrix4 T = Identity4();
  T(0, 3) = p[0];
  T(1, 3) = p[1];
  T(2, 3) = p[2];

  const double c1 = std::cos(p[3]);
  const double s1 = std::sin(p[3]);
  const double c2 = std::cos(p[4]);
  const double s2 = std::sin(p[4]);
  const double c3 = std::cos(p[5]);
  const double s3 = std::sin(p[5]);

  // Being transposed, a positive angle turns the opposite way to the usual convention: p[5] = pi/2
  // alone takes (1,0,0) to (0,-1,0).
  Matrix4 R = Identity4();
  if (m_ForwardCompositionOrder)
  {
    // Transpose of Rz(p5) * Ry(p4) * Rx(p3).
    R(0, 0) = c3 * c2;
    R(0, 1) = s3 * c2;
    R(0, 2) = -s2;
    R(1, 0) = c3 * s2 * s1 - s3 * c1;
    R(1, 1) = s3 * s2 * s1 + c3 * c1;
    R(1, 2) = c2 * s1;
    R(2, 0) = c3 * s2 * c1 + s3 * s1;
    R(2, 1) = s3 * s2 * c1 - c3 * s1;
    R(2, 2) = c2 * c1;
  }
  else
  {
    // Transpose of Rx(p3) * Ry(p4) * Rz(p5).
    R(0, 0) = c3 * c2;
    R(0, 1) = c3 * s2 * s1 + s3 * c1;
    R(0, 2) = s1 * s3 - c3 * s2 * c1;
    R(1, 0) = -c2 * s3;
    R(1, 1) = c3 * c1 - s2 * s1 * s3;
    R(1, 2) = s3 * s2 * c1 + c3 * s1;
    R(2, 0) = s2;
    R(2, 1) = -c2 * s1;
    R(2, 2) = c2 * c1;
  }

  Matrix4 S = Identity4();
  S(0, 0) = p[6];
  S(1, 1) = p[7];
  S(2, 2) = p[8];

  // In forward order the skew sees scaled coordinates: with p[7] = 2 and p[9] = 0.5, y = 3 becomes
  // 6 and adds 3 to x.
  Matrix4 K = Identity4();
  K(0, 1) = p[9];
  K(0, 2) = p[10];
  K(1, 2) = p[11];

  Matrix4 Csrc = Identity4();
  Matrix4 Ctgt = Identity4();
  for (unsigned int i = 0; i < 3; ++i)
  {
    Csrc(i, 3) = -m_SourceCenter[i];
    Ctgt(i, 3) = m_TargetCenter[i];
  }

  // The rightmost factor acts first, so the reverse order begins by adding the target centre and
  // ends by subtracting the source centre; it is not the inverse of the forward map.
  const Matrix4 M = m_ForwardCompositionOrder ? Matrix4(Ctgt * T * R * K * S * Csrc)
                                              : Matrix4(Csrc * S * K * R * T * Ctgt);

  OutputVectorType translation;
  MatrixType       matrix;
  for (unsigned int r = 0; r < 3; ++r)
  {
    translation[r] = M(r, 3);
    for (unsigned int c = 0; c < 3; ++c)
    {
      matrix[r][c] = M(r, c);
    }
  }
  // The inherited centre is zero, so translation and offset are equal whatever the matrix, and
  // these calls agree.
  this->SetTranslation(translation);
  this->SetMatrix(matrix);
  this->SetOffset(translation);
}

itk::LightObject::Pointer
ChainedAffineTransform3D::InternalClone() const
{
  // CreateAnother yields a default object, so the state has to be copied below; another owns it
  // while copy is a plain view.
  itk::LightObject::Pointer another = this->CreateAnother();
  Self *                    copy = dynamic_cast<Self *>(another.GetPointer());
  if (copy == nullptr)
  {
    muITKExceptionMacro(<< "downcast to type " << this->GetNameOfClass() << " failed.");
  }
  const double source[3] = { m_SourceCenter[0], m_SourceCenter[1], m_SourceCenter[2] };
  const double target[3] = { m_TargetCenter[0], m_TargetCenter[1], m_TargetCenter[2] };
  copy->SetParametersAndCenters(this->m_Parameters, source, target, m_ForwardCompositionOrder);
  return another;
}

void
ChainedAffineTransform3D::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "SourceCenter: " << m_SourceCenter << std::endl;
  os << indent << "TargetCenter: " << m_TargetCenter << std::endl;
  os << indent << "ForwardCompositionOrder: " << m_ForwardCompositionOrder << std::endl;
}
