/*
 * Gives a segmentation job its default settings, decides whether the filled-in record is usable
 * and turns it into text. Setters store values without judging them, so a bad value surfaces only
 * when CheckValues or GetInvalidReason is called. Three optional settings (label clean-up,
 * Gaussian counts, shared covariance) pair a value with an "is set" flag, which lets a value that
 * was given be told apart from a default. The text helpers for the two lists serve both the log
 * output and the error messages.
 */
#include "EMSParameters.h"

#include <cctype>
#include <string>

namespace
{

bool
EqualIgnoringCase(const std::string & a, const char * b)
{
  const std::string other(b);
  if (a.size() != other.size())
  {
    return false;
  }
  // The size test above keeps other[i] in range. The cast to unsigned char matters because
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold.
  for (std::string::size_type i = 0; i < a.size(); ++i)
  {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(other[i])))
    {
      return false;
    }
  }
  return true;
}

} // namespace

EMSParameters::EMSParameters()
  : m_AtlasOrientation("RAI")
  , m_DoAtlasWarp(false)
  , m_AtlasWarpFluidIterations(5)
  , m_AtlasWarpGridX(5)
  , m_AtlasWarpGridY(5)
  , m_AtlasWarpGridZ(5)
  , m_OutputFormat("Meta")
  , m_FilterMethod("Curvature flow")
  , m_FilterIterations(1)
  , m_FilterTimeStep(0.01f)
  , m_MaxBiasDegree(4)
  , m_AtlasLinearMapType("affine")
  , m_ImageLinearMapType("affine")
  , m_LabelCleanUpIsSet(false)
  , m_TissueGaussians{ 1 }
  , m_TissueGaussiansIsSet(false)
  , m_SharedCovarianceTissuesIsSet(false)
{}

bool
EMSParameters::CheckValues() const
{
  // Validity is defined by the reason text, so a new rule added to GetInvalidReason takes effect
  // here too.
  return this->GetInvalidReason().empty();
}

// Tests run in order and the first failure is returned, so a record with several problems reports
// one at a time.
std::string
EMSParameters::GetInvalidReason() const
{
  if (m_Suffix.empty())
  {
    return "the suffix is empty";
  }
  if (m_AtlasDirectory.empty())
  {
    return "the atlas directory is empty";
  }
  if (m_OutputDirectory.empty())
  {
    return "the output directory is empty";
  }
  if (!EqualIgnoringCase(m_OutputFormat, "Analyze") && !EqualIgnoringCase(m_OutputFormat, "GIPL") &&
      !EqualIgnoringCase(m_OutputFormat, "Nrrd") && !EqualIgnoringCase(m_OutputFormat, "Meta") &&
      !EqualIgnoringCase(m_OutputFormat, "NIfTI"))
  {
    return "the output format \"" + m_OutputFormat + "\" is not one of Analyze, GIPL, Nrrd, Meta, NIfTI";
  }
  if (m_Images.GetSize() == 0)
  {
    return "no input image is given";
  }
  // The suffix becomes part of every output file name.
  if (m_Suffix.find('/') != std::string::npos || m_Suffix == "." || m_Suffix == "..")
  {
    return "the suffix \"" + m_Suffix + "\" would place outputs outside the output directory";
  }
  // Unlike the output format, this comparison is case-sensitive: "Opening" is rejected.
  if (m_LabelCleanUpIsSet && m_LabelCleanUp != "opening" && m_LabelCleanUp != "reconstruct")
  {
    return "the label clean-up (LABEL-CLEAN-UP) \"" + m_LabelCleanUp + "\" is not one of opening, reconstruct";
  }
  if (m_TissueGaussiansIsSet)
  {
    if (m_TissueGaussians.empty())
    {
      return "the number of Gaussians per tissue (TISSUE-GAUSSIANS) is empty";
    }
    // Stops at the first count out of range. A lone 4 is reported by itself, while 2,4,1 gives "4
    // in 2,4,1" so the user can find the entry.
    for (int n : m_TissueGaussians)
    {
      if (n < 1 || n > 3)
      {
        return m_TissueGaussians.size() == 1
                 ? "the number of Gaussians per tissue (TISSUE-GAUSSIANS) " + std::to_string(n) + " is not 1, 2 or 3"
                 : "the number of Gaussians per tissue (TISSUE-GAUSSIANS) " + std::to_string(n) + " in " +
                     this->GetTissueGaussiansText() + " is not 1, 2 or 3";
      }
    }
  }
  // An empty list passes, which covers both "not given" and "none". Only the lower bound is tested
  // here, since the number of tissues is not known to this class.
  for (int t : m_SharedCovarianceTissues)
  {
    if (t < 1)
    {
      return "the tissue " + std::to_string(t) + " in the tissues whose Gaussians share one covariance " +
             "(SHARED-COVARIANCE) " + this->GetSharedCovarianceTissuesText() +
             " is not a tissue number (1 for the first tissue prior)";
    }
  }
  return std::string();
}

void
EMSParameters::PrintSelf(std::ostream & os) const
{
  os << "Suffix = " << m_Suffix << std::endl;
  os << "Atlas directory = " << m_AtlasDirectory << std::endl;
  os << "Atlas orientation = " << m_AtlasOrientation << std::endl;
  os << "Output directory = " << m_OutputDirectory << std::endl;
  os << "Output format = " << m_OutputFormat << std::endl;
  os << "Images:" << std::endl;
  // The two arrays run in parallel: entry i of one belongs to entry i of the other.
  for (unsigned int i = 0; i < m_Images.GetSize(); ++i)
  {
    os << "  " << m_Images[i] << " --- " << m_ImageOrientations[i] << std::endl;
  }
  os << "Filter iterations = " << m_FilterIterations << std::endl;
  os << "Filter time step = " << m_FilterTimeStep << std::endl;
  os << "Max bias degree = " << m_MaxBiasDegree << std::endl;
  for (std::vector<double>::size_type i = 0; i < m_PriorWeights.size(); ++i)
  {
    os << "Prior " << i + 1 << " = " << m_PriorWeights[i] << std::endl;
  }
  if (m_DoAtlasWarp)
  {
    os << "Atlas warping, with " << m_AtlasWarpFluidIterations << " fluid iterations" << std::endl;
  }
  else
  {
    os << "No atlas warping..." << std::endl;
  }
  if (m_LabelCleanUpIsSet)
  {
    os << "Label clean-up = " << m_LabelCleanUp << std::endl;
  }
  if (m_TissueGaussiansIsSet)
  {
    os << "Gaussians per tissue = " << this->GetTissueGaussiansText() << std::endl;
  }
  if (m_SharedCovarianceTissuesIsSet)
  {
    os << "Tissues whose Gaussians share one covariance = " << this->GetSharedCovarianceTissuesText() << std::endl;
  }
}

void
EMSParameters::SetSharedCovarianceTissues(const std::vector<int> & tissues)
{
  // The flag is tested as well as the value because the member starts out empty: a first call with
  // an empty list must still count as given, so that it is echoed as "none". Repeating the same
  // list leaves the modification time alone.
  if (!m_SharedCovarianceTissuesIsSet || m_SharedCovarianceTissues != tissues)
  {
    m_SharedCovarianceTissues = tissues;
    m_SharedCovarianceTissuesIsSet = true;
    this->Modified();
  }
}

std::string
EMSParameters::GetSharedCovarianceTissuesText() const
{
  std::string text;
  for (int t : m_SharedCovarianceTissues)
  {
    // The comma goes in front of every entry but the first: {2,3} grows from "2" to "2,3".
    text += (text.empty() ? "" : ",") + std::to_string(t);
  }
  return text.empty() ? std::string("none") : text;
}

void
EMSParameters::SetTissueGaussianCounts(const std::vector<int> & counts)
{
  if (!m_TissueGaussiansIsSet || m_TissueGaussians != counts)
  {
    m_TissueGaussians = counts;
    m_TissueGaussiansIsSet = true;
    this->Modified();
  }
}

int
EMSParameters::GetTissueGaussians() const
{
  if (!m_TissueGaussiansIsSet)
  {
    return 1;
  }
  // {2} gives 2, while {2,2,1} gives 0, as does an empty list that was set. Callers must treat 0
  // as "no single count", not as a count.
  return m_TissueGaussians.size() == 1 ? m_TissueGaussians[0] : 0;
}

std::string
EMSParameters::GetTissueGaussiansText() const
{
  std::string text;
  // Reads through the getter so that an unset record yields "1".
  for (int n : this->GetTissueGaussianCounts())
  {
    text += (text.empty() ? "" : ",") + std::to_string(n);
  }
  return text;
}

void
EMSParameters::SetLabelCleanUp(std::string s)
{
  if (!m_LabelCleanUpIsSet || m_LabelCleanUp != s)
  {
    m_LabelCleanUp = s;
    m_LabelCleanUpIsSet = true;
    this->Modified();
  }
}

void
EMSParameters::AddImage(std::string file, std::string orientation)
{
  m_Images.Append(file);
  m_ImageOrientations.Append(orientation);
}
