/*
 * Checks a twelve-parameter affine transform against matrices and points computed here with plain
 * vnl arithmetic, and then checks the text file that stores it. The helpers build the parameter
 * arrays, the rotations and the file lines. Matrices and mapped points are compared within 1e-12,
 * while parameters, centres and the order flag must match exactly after a clone or a write and
 * read. The file tests work in a temporary directory, editing the written lines before reading
 * them again.
 */
#include "ChainedAffineTransform3D.h"
#include "PairRegistrationMethod.h"

#include "Log.h"
#include "muException.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Transform = ChainedAffineTransform3D;
using Vec3 = vnl_vector_fixed<double, 3>;
using Mat3 = vnl_matrix_fixed<double, 3, 3>;

// Takes the first twelve values, so the list must hold at least that many. Entries 0 to 2 are the
// translation, 3 to 5 the angles about x, y and z, 6 to 8 the scales and 9 to 11 the skews.
Transform::ParametersType
Parameters(std::vector<double> values)
{
  Transform::ParametersType p(12);
  for (unsigned int i = 0; i < 12; ++i)
  {
    p[i] = values[i];
  }
  return p;
}

// Right-handed rotation of column vectors: Rx(pi/2) takes y to z. The tests transpose products of
// these matrices, because the transform turns in the opposite sense.
Mat3
Rx(double a)
{
  Mat3 m;
  m.set_identity();
  m(1, 1) = std::cos(a);
  m(1, 2) = -std::sin(a);
  m(2, 1) = std::sin(a);
  m(2, 2) = std::cos(a);
  return m;
}

// The sine signs are swapped compared with Rx and Rz, since a positive turn about y takes z to x.
Mat3
Ry(double a)
{
  Mat3 m;
  m.set_identity();
  m(0, 0) = std::cos(a);
  m(0, 2) = std::sin(a);
  m(2, 0) = -std::sin(a);
  m(2, 2) = std::cos(a);
  return m;
}

Mat3
Rz(double a)
{
  Mat3 m;
  m.set_identity();
  m(0, 0) = std::cos(a);
  m(0, 1) = -std::sin(a);
  m(1, 0) = std::sin(a);
  m(1, 1) = std::cos(a);
  return m;
}

Vec3
Map(Transform * t, const Vec3 & x)
{
  Transform::InputPointType point;
  for (unsigned int i = 0; i < 3; ++i)
  {
    point[i] = x[i];
  }
  const Transform::OutputPointType y = t->TransformPoint(point);
  return Vec3(y[0], y[1], y[2]);
}

void
ExpectNear(const Vec3 & a, const Vec3 & b, const std::string & what)
{
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_NEAR(a[i], b[i], 1e-12) << what << " component " << i;
  }
}

void
ExpectMatrix(const Transform::MatrixType & a, const Mat3 & b, const std::string & what)
{
  for (unsigned int r = 0; r < 3; ++r)
  {
    for (unsigned int c = 0; c < 3; ++c)
    {
      EXPECT_NEAR(a[r][c], b(r, c), 1e-12) << what << " (" << r << ", " << c << ")";
    }
  }
}

// Fills row by row, so value 5 lands in row 1, column 2. Needs nine values.
Mat3
Rows(std::vector<double> v)
{
  Mat3 m;
  for (unsigned int i = 0; i < 9; ++i)
  {
    m(i / 3, i % 3) = v[i];
  }
  return m;
}

std::vector<std::string>
ReadLines(const std::string & file)
{
  std::ifstream            in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
  {
    lines.push_back(line);
  }
  return lines;
}

void
WriteLines(const std::string & file, const std::vector<std::string> & lines)
{
  std::ofstream out(file);
  for (const std::string & line : lines)
  {
    out << line << "\n";
  }
}

// Compares without a tolerance, so a clone or a file must bring back each number unchanged.
void
ExpectSameTransform(Transform * a, Transform * b)
{
  for (unsigned int i = 0; i < 12; ++i)
  {
    EXPECT_EQ(a->GetParameters()[i], b->GetParameters()[i]) << "parameter " << i;
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(a->GetSourceCenter()[i], b->GetSourceCenter()[i]);
    EXPECT_EQ(a->GetTargetCenter()[i], b->GetTargetCenter()[i]);
  }
  EXPECT_EQ(a->GetForwardCompositionOrder(), b->GetForwardCompositionOrder());
}

// The three scales differ and no parameter is zero, so a step that is dropped or taken in another
// order changes the mapped point.
const std::vector<double> kGeneric = { 1.5, -2.0, 3.25, 0.3, -0.2, 0.7, 1.2, 0.9, 1.1, 0.05, -0.1, 0.2 };
const double              kSource[3] = { 10.0, -4.0, 2.5 };
const double              kTarget[3] = { -1.0, 6.0, 3.0 };

} // namespace

TEST(ChainedAffineTransform3D, ElementaryChains)
{
  auto fresh = Transform::New();
  ExpectNear(Map(fresh, Vec3(3, -7, 11)), Vec3(3, -7, 11), "fresh transform");
  EXPECT_EQ(fresh->GetNumberOfParameters(), 12u);
  EXPECT_TRUE(fresh->GetForwardCompositionOrder());
  EXPECT_EQ(fresh->GetParameters()[6], 1.0);
  EXPECT_EQ(fresh->GetParameters()[9], 0.0);

  // Identity parameters: the source centre lands on the target centre.
  auto centred = Transform::New();
  centred->SetSourceCenter(10, 0, 0);
  centred->SetTargetCenter(0, 5, 0);
  ExpectNear(Map(centred, Vec3(10, 0, 0)), Vec3(0, 5, 0), "centres");

  struct Case
  {
    std::vector<double> p;
    Mat3                A;
  };
  const double pi = std::acos(-1.0);
  // The second case fixes the order of scale and skew: x is doubled first and half of y added
  // afterwards, which gives the row 2, 0.5, 0. Skewing before scaling would give 2, 1, 0. The last
  // case turns about three axes at once and so fixes the order of the angles.
  const Case   cases[] = {
    { { 0, 0, 0, 0, 0, pi / 2, 1, 1, 1, 0, 0, 0 }, Rows({ 0, 1, 0, -1, 0, 0, 0, 0, 1 }) },
    { { 0, 0, 0, 0, 0, 0, 2, 1, 1, 0.5, 0, 0 }, Rows({ 2, 0.5, 0, 0, 1, 0, 0, 0, 1 }) },
    { { 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0.25, -0.5 }, Rows({ 1, 0, 0.25, 0, 1, -0.5, 0, 0, 1 }) },
    { { 0, 0, 0, 0.3, -0.2, 0.7, 1, 1, 1, 0, 0, 0 }, (Rz(0.7) * Ry(-0.2) * Rx(0.3)).transpose() },
  };
  for (const Case & c : cases)
  {
    auto t = Transform::New();
    t->SetParameters(Parameters(c.p));
    // A tolerance is needed even for the quarter turn, as cos(pi / 2) comes out near 6e-17 and not
    // as 0.
    ExpectMatrix(t->GetMatrix(), c.A, "forward matrix");
    ExpectNear(Map(t, Vec3(0, 0, 0)), Vec3(0, 0, 0), "no translation");
  }

  // Reverse order uses the transpose of Rx * Ry * Rz.
  auto reverse = Transform::New();
  const double zero[3] = { 0, 0, 0 };
  reverse->SetParametersAndCenters(Parameters({ 0, 0, 0, 0.3, -0.2, 0.7, 1, 1, 1, 0, 0, 0 }), zero, zero, false);
  ExpectMatrix(reverse->GetMatrix(), (Rx(0.3) * Ry(-0.2) * Rz(0.7)).transpose(), "reverse matrix");
}

TEST(ChainedAffineTransform3D, ChainOrderOnAPoint)
{
  const Vec3 source(kSource[0], kSource[1], kSource[2]);
  const Vec3 target(kTarget[0], kTarget[1], kTarget[2]);
  const Vec3 translation(kGeneric[0], kGeneric[1], kGeneric[2]);
  Mat3       S;
  S.set_identity();
  S(0, 0) = kGeneric[6];
  S(1, 1) = kGeneric[7];
  S(2, 2) = kGeneric[8];
  Mat3 K;
  K.set_identity();
  K(0, 1) = kGeneric[9];
  K(0, 2) = kGeneric[10];
  K(1, 2) = kGeneric[11];
  const Vec3 x(4.0, -3.0, 8.0);

  // Forward: to the source centre, scale, skew, rotate, translate, to the
  // target centre.
  const Mat3 forwardR = (Rz(kGeneric[5]) * Ry(kGeneric[4]) * Rx(kGeneric[3])).transpose();
  // Here x - source is (-6, 1, 5.5), scaling makes it (-7.2, 0.9, 6.05) and the skew (-7.76, 2.11,
  // 6.05). The translation is added after the rotation, so it is neither turned nor scaled.
  const Vec3 forwardExpected = forwardR * (K * (S * (x - source))) + translation + target;
  auto       forward = Transform::New();
  forward->SetParametersAndCenters(Parameters(kGeneric), kSource, kTarget, true);
  ExpectNear(Map(forward, x), forwardExpected, "forward chain");

  // Reverse: the same steps applied the other way round.
  const Mat3 reverseR = (Rx(kGeneric[3]) * Ry(kGeneric[4]) * Rz(kGeneric[5])).transpose();
  // The steps keep their signs, so this is not the inverse of the forward map: target and
  // translation are still added and the source centre still subtracted. The rotation acts on (4.5,
  // 1, 14.25).
  const Vec3 reverseExpected = S * (K * (reverseR * (x + target + translation))) - source;
  auto       reverse = Transform::New();
  reverse->SetParametersAndCenters(Parameters(kGeneric), kSource, kTarget, false);
  ExpectNear(Map(reverse, x), reverseExpected, "reverse chain");

  // Centres set one by one give the same map as all at once.
  auto stepwise = Transform::New();
  // The centres change after the parameters are set, so each setter has to bring the mapping up to
  // date. One centre is given as three numbers and the other as a point, which covers both forms.
  stepwise->SetParameters(Parameters(kGeneric));
  stepwise->SetSourceCenter(kSource[0], kSource[1], kSource[2]);
  Transform::InputPointType targetPoint;
  targetPoint[0] = kTarget[0];
  targetPoint[1] = kTarget[1];
  targetPoint[2] = kTarget[2];
  stepwise->SetTargetCenter(targetPoint);
  ExpectNear(Map(stepwise, x), forwardExpected, "stepwise centres");

  // SetIdentity resets the parameters and order but keeps the centres.
  reverse->SetIdentity();
  // With identity parameters both orders give x - source + target, so the point below cannot tell
  // them apart and the flag needs its own check.
  EXPECT_TRUE(reverse->GetForwardCompositionOrder());
  ExpectNear(Map(reverse, source), target, "identity keeps centres");
}

TEST(ChainedAffineTransform3D, ParametersKeptAsSet)
{
  const double              twoPi = 2.0 * std::acos(-1.0);
  std::vector<double>       wrapped = kGeneric;
  // One angle gains a full turn and another loses one. The parameters must come back as given, not
  // reduced to a single turn, although the matrix is the same within rounding.
  wrapped[3] += twoPi;
  wrapped[5] -= twoPi;
  const Transform::ParametersType p = Parameters(wrapped);
  auto                            t = Transform::New();
  t->SetParameters(p);
  for (unsigned int i = 0; i < 12; ++i)
  {
    EXPECT_EQ(t->GetParameters()[i], p[i]) << "parameter " << i;
  }
  auto plain = Transform::New();
  plain->SetParameters(Parameters(kGeneric));
  ExpectMatrix(t->GetMatrix(), plain->GetMatrix().GetVnlMatrix(), "angles differing by 2 pi");

  // A copy made by the toolkit keeps the centres and the order.
  auto original = Transform::New();
  original->SetParametersAndCenters(Parameters(kGeneric), kSource, kTarget, false);
  // Clone returns a temporary smart pointer, and copy takes its own reference before that one is
  // released. An object of another type becomes null in the cast and stops at the assertion.
  Transform::Pointer copy = dynamic_cast<Transform *>(original->Clone().GetPointer());
  ASSERT_TRUE(copy);
  ExpectSameTransform(original, copy);
  // Equal parameters do not prove that the copy maps alike, so a point is sent through both.
  ExpectNear(Map(copy, Vec3(1, 2, 3)), Map(original, Vec3(1, 2, 3)), "clone");

  EXPECT_THROW(t->SetParameters(Transform::ParametersType(6)), itk::ExceptionObject);
}

TEST(AffineTransformFile, WritesThirtyLinesAndReadsBack)
{
  quenra_test::TemporaryDirectory dir;
  const std::string               file = dir.File("a_to_b.affine");

  auto fresh = Transform::New();
  WriteAffineTransform(file.c_str(), fresh);
  const std::vector<std::string> lines = ReadLines(file);
  // Four header lines, seven labels and nineteen values: twelve parameters, two centres of three
  // and the order flag. This check is fatal because the indexes below reach 29.
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "# Chained affine transform");
  EXPECT_EQ(lines[1], "# Generated using mu::register module version 2.0a");
  EXPECT_EQ(lines[2], std::string("# Compiled on ") + QUENRA_BUILD_DATE);
  EXPECT_EQ(lines[3], "#");
  EXPECT_EQ(lines[4], "# Translations:");
  // Fifty decimals hold far more than the 17 significant digits a double needs, so the values used
  // here can be read back exactly.
  EXPECT_EQ(lines[5], "0." + std::string(50, '0'));
  EXPECT_EQ(lines[8], "# Rotations:");
  EXPECT_EQ(lines[12], "# Scalings:");
  EXPECT_EQ(lines[13], "1." + std::string(50, '0'));
  EXPECT_EQ(lines[16], "# Skews:");
  EXPECT_EQ(lines[20], "# Center of rotation (source): ");
  EXPECT_EQ(lines[24], "# Center of rotation (target): ");
  EXPECT_EQ(lines[28], "# Forward composition order?");
  EXPECT_EQ(lines[29], "1");

  auto original = Transform::New();
  original->SetParametersAndCenters(Parameters(kGeneric), kSource, kTarget, false);
  WriteAffineTransform(file.c_str(), original);
  // The path is written a second time. Had the text been appended, index 29 would still hold the 1
  // of the first transform.
  EXPECT_EQ(ReadLines(file)[29], "0");
  Transform::Pointer read = ReadAffineTransform(file.c_str());
  ExpectSameTransform(original, read);
  ExpectNear(Map(read, Vec3(1, 2, 3)), Map(original, Vec3(1, 2, 3)), "read back");
}

TEST(AffineTransformFile, ReaderIsTolerant)
{
  quenra_test::TemporaryDirectory dir;
  const std::string               file = dir.File("t.affine");
  auto                            original = Transform::New();
  original->SetParametersAndCenters(Parameters(kGeneric), kSource, kTarget, true);
  WriteAffineTransform(file.c_str(), original);
  const std::vector<std::string> lines = ReadLines(file);

  // Labels removed, extra comments at the start, in between and at the end.
  std::vector<std::string> values;
  for (const std::string & line : lines)
  {
    if (line[0] != '#')
    {
      values.push_back(line);
    }
  }
  ASSERT_EQ(values.size(), 19u);
  std::vector<std::string> edited = { "#first", "## another" };
  for (size_t i = 0; i < values.size(); ++i)
  {
    edited.push_back(values[i]);
    // Puts a comment after values 2, 7, 12 and 17. Value 7 is the second scale and 12 the first
    // source coordinate, so comments also fall inside a group of three.
    if (i % 5 == 2)
    {
      edited.push_back("# note " + std::to_string(i));
    }
  }
  edited.push_back("# trailing");
  WriteLines(file, edited);
  ExpectSameTransform(original, ReadAffineTransform(file.c_str()));

  // Cut after the parameters: zero centres and reverse order.
  WriteLines(file, std::vector<std::string>(lines.begin(), lines.begin() + 20));
  Transform::Pointer cut = ReadAffineTransform(file.c_str());
  for (unsigned int i = 0; i < 12; ++i)
  {
    EXPECT_EQ(cut->GetParameters()[i], original->GetParameters()[i]);
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(cut->GetSourceCenter()[i], 0.0);
    EXPECT_EQ(cut->GetTargetCenter()[i], 0.0);
  }
  EXPECT_FALSE(cut->GetForwardCompositionOrder());

  // Text that is not a number reads as 0.
  std::vector<std::string> garbled = lines;
  // Index 5 holds the first translation and 13 the first scale. A number at the start of the text
  // still counts, so 2.5xyz reads as 2.5.
  garbled[5] = "abc";
  garbled[13] = "2.5xyz";
  WriteLines(file, garbled);
  Transform::Pointer tolerant = ReadAffineTransform(file.c_str());
  EXPECT_EQ(tolerant->GetParameters()[0], 0.0);
  EXPECT_EQ(tolerant->GetParameters()[6], 2.5);
  // A bad line uses up its place, so the value after it does not move forward.
  EXPECT_EQ(tolerant->GetParameters()[1], original->GetParameters()[1]);
}

TEST(AffineTransformFile, FailedOpening)
{
  std::string logged;
  // The lambda captures nothing, so the string reaches it through the data pointer. Appending
  // keeps a message whole if it comes in several calls.
  Log::GetInstance()->SetListener([](const char * text, void * data) { *static_cast<std::string *>(data) += text; },
                                  &logged);
  quenra_test::TemporaryDirectory dir;
  const std::string               missing = dir.File("missing.affine");
  const std::string               unwritable = dir.File("no/such/dir.affine");
  auto                            t = Transform::New();

  struct Case
  {
    std::string                 name;
    std::function<void()>       action;
  };
  const Case cases[] = {
    { missing, [&] { ReadAffineTransform(missing.c_str()); } },
    { unwritable, [&] { WriteAffineTransform(unwritable.c_str(), t); } },
  };
  for (const Case & c : cases)
  {
    // Without this, text logged by an earlier case would remain in the string checked for this
    // one.
    logged.clear();
    try
    {
      c.action();
      ADD_FAILURE() << "no exception for " << c.name;
    }
    catch (const mu::Exception & e)
    {
      EXPECT_NE(std::string(e.what()).find("Failed opening " + c.name), std::string::npos) << e.what();
    }
    EXPECT_NE(logged.find("Failed opening " + c.name), std::string::npos) << logged;
  }
  std::ifstream created(unwritable);
  EXPECT_FALSE(created.is_open());
  // The listener holds the address of a local string, so it must be removed before the test
  // returns.
  Log::GetInstance()->SetListener(nullptr, nullptr);
}
