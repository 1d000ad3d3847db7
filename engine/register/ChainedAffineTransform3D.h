#ifndef ChainedAffineTransform3D_h
#define ChainedAffineTransform3D_h

#include "itkAffineTransform.h"

// A 3-D affine map parameterised by a chain of elementary steps with a
// geometric meaning, so that each can be optimised or constrained alone:
//   0-2 translations, 3-5 rotations about x, y, z (radians),
//   6-8 scalings along x, y, z, 9-11 skews xy, xz, yz.
// Forward order maps x to Ctgt * T * R * K * S * Csrc * x: the point is moved
// to the source centre, scaled, skewed, rotated, translated and moved to the
// target centre. The reverse order multiplies the chain the other way round.
// The chain is multiplied out into the inherited matrix and offset (with the
// inherited centre kept at zero) whenever a parameter or a centre changes; the
// parameters are kept exactly as set.
class ChainedAffineTransform3D : public itk::AffineTransform<double, 3>
{
public:
  using Self = ChainedAffineTransform3D;
  using Superclass = itk::AffineTransform<double, 3>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(ChainedAffineTransform3D, AffineTransform);

  using ParametersType = Superclass::ParametersType;
  using InputPointType = Superclass::InputPointType;
  using OutputPointType = Superclass::OutputPointType;
  using CenterType = itk::FixedArray<double, 3>;

  // Identity chain parameters (0,0,0, 0,0,0, 1,1,1, 0,0,0), forward order;
  // the two centres are left as they are.
  void SetIdentity() override;

  // Stores a copy of the 12 parameters and recomputes the matrix.
  void SetParameters(const ParametersType & parameters) override;

  // The parameters as they were set, never derived back from the matrix.
  const ParametersType & GetParameters() const override;

  void SetSourceCenter(double x, double y, double z);
  void SetSourceCenter(const InputPointType & center);
  void SetSourceCenter(const CenterType & center);
  void SetTargetCenter(double x, double y, double z);
  void SetTargetCenter(const InputPointType & center);
  void SetTargetCenter(const CenterType & center);

  const CenterType & GetSourceCenter() const { return m_SourceCenter; }
  const CenterType & GetTargetCenter() const { return m_TargetCenter; }
  bool               GetForwardCompositionOrder() const { return m_ForwardCompositionOrder; }

  // Sets parameters, both centres and the composition order, then
  // recomputes once.
  void SetParametersAndCenters(const ParametersType & parameters, const double sourceCenter[3],
                               const double targetCenter[3], bool forward);

protected:
  ChainedAffineTransform3D();
  ~ChainedAffineTransform3D() override = default;

  void PrintSelf(std::ostream & os, itk::Indent indent) const override;

  // A copy carries the centres and the order along with the parameters.
  itk::LightObject::Pointer InternalClone() const override;

  void CheckParameterCount(const ParametersType & parameters) const;

  // Multiplies out the chain and loads the result into the base class.
  void ComputeMatrixFromParameters();

private:
  CenterType m_SourceCenter;
  CenterType m_TargetCenter;
  bool       m_ForwardCompositionOrder;
};

#endif
