#include "PairRegistrationMethod.h"

#include "Log.h"
#include "muException.h"

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

#ifndef QUENRA_BUILD_DATE
#  define QUENRA_BUILD_DATE __DATE__
#endif

namespace
{

[[noreturn]] void
FailOpening(const char * fileName)
{
  std::ostringstream message;
  message << "Failed opening " << (fileName ? fileName : "");
  Log::GetInstance()->WriteString(message.str() + "\n");
  muExceptionMacro(message.str());
}

// Next line that does not start with "#", cut to 1023 characters; false
// once the stream fails.
bool
NextValueLine(std::istream & in, std::string & line)
{
  while (std::getline(in, line))
  {
    if (line.size() > 1023)
    {
      line.resize(1023);
    }
    if (line.empty() || line[0] != '#')
    {
      return true;
    }
  }
  line.clear();
  return false;
}

} // namespace

void
WriteAffineTransform(const char * fileName, ChainedAffineTransform3D * transform)
{
  if (transform == nullptr)
  {
    muExceptionMacro("Transform is NULL");
  }
  std::ofstream out;
  if (fileName != nullptr)
  {
    out.open(fileName);
  }
  if (!out.is_open())
  {
    FailOpening(fileName);
  }

  const ChainedAffineTransform3D::ParametersType & p = transform->GetParameters();
  const ChainedAffineTransform3D::CenterType &     source = transform->GetSourceCenter();
  const ChainedAffineTransform3D::CenterType &     target = transform->GetTargetCenter();

  out << std::fixed << std::setprecision(50);
  out << "# Chained affine transform\n";
  out << "# Generated using mu::register module version " << "2.0a" << "\n";
  out << "# Compiled on " << QUENRA_BUILD_DATE << "\n";
  out << "#\n";
  const char * labels[4] = { "Translations:", "Rotations:", "Scalings:", "Skews:" };
  for (unsigned int group = 0; group < 4; ++group)
  {
    out << "# " << labels[group] << "\n";
    for (unsigned int i = 0; i < 3; ++i)
    {
      out << p[3 * group + i] << "\n";
    }
  }
  out << "# Center of rotation (source): \n";
  for (unsigned int i = 0; i < 3; ++i)
  {
    out << source[i] << "\n";
  }
  out << "# Center of rotation (target): \n";
  for (unsigned int i = 0; i < 3; ++i)
  {
    out << target[i] << "\n";
  }
  out << "# Forward composition order?\n";
  out << (transform->GetForwardCompositionOrder() ? 1 : 0) << "\n";
}

ChainedAffineTransform3D::Pointer
ReadAffineTransform(const char * fileName)
{
  std::ifstream in;
  if (fileName != nullptr)
  {
    in.open(fileName);
  }
  if (!in.is_open())
  {
    FailOpening(fileName);
  }

  std::string                            line;
  ChainedAffineTransform3D::ParametersType parameters(12);
  for (unsigned int i = 0; i < 12; ++i)
  {
    NextValueLine(in, line);
    parameters[i] = std::atof(line.c_str());
  }
  double source[3];
  double target[3];
  for (double & v : source)
  {
    NextValueLine(in, line);
    v = std::atof(line.c_str());
  }
  for (double & v : target)
  {
    NextValueLine(in, line);
    v = std::atof(line.c_str());
  }
  NextValueLine(in, line);
  const bool forward = std::atoi(line.c_str()) != 0;

  ChainedAffineTransform3D::Pointer transform = ChainedAffineTransform3D::New();
  transform->SetParametersAndCenters(parameters, source, target, forward);
  return transform;
}
