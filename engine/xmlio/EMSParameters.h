#ifndef EMSParameters_h
#define EMSParameters_h

#include "DynArray.h"

#include "itkObject.h"
#include "itkObjectFactory.h"

#include <ostream>
#include <string>
#include <vector>

// The description of one segmentation job: input images, atlas, outputs,
// smoothing, classifier and atlas warping settings. Plain values only; it
// neither opens files nor checks that paths exist.
class EMSParameters : public itk::Object
{
public:
  using Self = EMSParameters;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(EMSParameters, itk::Object);

  // True when suffix, atlas directory and output directory are set, the
  // output format is one of Analyze, GIPL, Nrrd, Meta, NIfTI (any letter case),
  // there is at least one image, and the suffix is a plain file name part
  // (no "/", not "." or "..") so that outputs stay in the output directory.
  virtual bool CheckValues() const;

  // Why CheckValues fails, in words that name the setting; empty when valid.
  std::string GetInvalidReason() const;

  // Writes the record as text, one setting per line.
  virtual void PrintSelf(std::ostream & os) const;

  virtual std::string GetSuffix() const { return m_Suffix; }
  virtual void        SetSuffix(std::string s) { this->SetString(m_Suffix, s); }

  virtual std::string GetAtlasDirectory() const { return m_AtlasDirectory; }
  virtual void        SetAtlasDirectory(std::string s) { this->SetString(m_AtlasDirectory, s); }

  virtual std::string GetAtlasOrientation() const { return m_AtlasOrientation; }
  virtual void        SetAtlasOrientation(std::string s) { this->SetString(m_AtlasOrientation, s); }

  itkGetConstMacro(DoAtlasWarp, bool);
  itkSetMacro(DoAtlasWarp, bool);

  virtual std::string GetOutputDirectory() const { return m_OutputDirectory; }
  virtual void        SetOutputDirectory(std::string s) { this->SetString(m_OutputDirectory, s); }

  virtual std::string GetOutputFormat() const { return m_OutputFormat; }
  virtual void        SetOutputFormat(std::string s) { this->SetString(m_OutputFormat, s); }

  virtual std::string GetFilterMethod() const { return m_FilterMethod; }
  virtual void        SetFilterMethod(std::string s) { this->SetString(m_FilterMethod, s); }

  itkGetConstMacro(FilterIterations, unsigned int);
  itkSetMacro(FilterIterations, unsigned int);

  itkGetConstMacro(FilterTimeStep, float);
  itkSetMacro(FilterTimeStep, float);

  itkGetConstMacro(MaxBiasDegree, unsigned int);
  itkSetMacro(MaxBiasDegree, unsigned int);

  itkGetConstMacro(AtlasWarpFluidIterations, unsigned int);
  itkSetMacro(AtlasWarpFluidIterations, unsigned int);

  itkGetConstMacro(AtlasWarpGridX, unsigned int);
  itkSetMacro(AtlasWarpGridX, unsigned int);

  itkGetConstMacro(AtlasWarpGridY, unsigned int);
  itkSetMacro(AtlasWarpGridY, unsigned int);

  itkGetConstMacro(AtlasWarpGridZ, unsigned int);
  itkSetMacro(AtlasWarpGridZ, unsigned int);

  virtual std::string GetAtlasLinearMapType() const { return m_AtlasLinearMapType; }
  virtual void        SetAtlasLinearMapType(std::string s) { this->SetString(m_AtlasLinearMapType, s); }

  virtual std::string GetImageLinearMapType() const { return m_ImageLinearMapType; }
  virtual void        SetImageLinearMapType(std::string s) { this->SetString(m_ImageLinearMapType, s); }

  // Clean-up of the label image after the opening has kept the largest
  // component: "opening" keeps only what survived the opening; "reconstruct"
  // brings back tissue the opening shaved off the kept component (cortex
  // crowns) while pieces joined only through thin bridges stay removed.
  // "opening" when never set; other values fail CheckValues.
  std::string GetLabelCleanUp() const { return m_LabelCleanUpIsSet ? m_LabelCleanUp : std::string("opening"); }
  void        SetLabelCleanUp(std::string s);
  // Whether the setting was given; only then is it written to the parameter
  // file and echoed in the log, so older files keep their layout.
  bool GetLabelCleanUpIsSet() const { return m_LabelCleanUpIsSet; }

  // Number of Gaussians that model each tissue prior (every prior but the
  // last, the background): 1 (when never set), 2 or 3. More than one lets a
  // tissue's intensities follow a partial-volume tail. The counts are one
  // number for every tissue prior, or one per tissue prior in the atlas's
  // order ("2,2,1"), whose length the run checks against the atlas. Counts
  // outside 1 ... 3 fail CheckValues. Written and echoed only when given, as
  // the clean-up.
  std::vector<int> GetTissueGaussianCounts() const
  {
    return m_TissueGaussiansIsSet ? m_TissueGaussians : std::vector<int>{ 1 };
  }
  void SetTissueGaussianCounts(const std::vector<int> & counts);
  // The count shared by every tissue prior when one number is given; 0 when
  // the counts are given per prior.
  int  GetTissueGaussians() const;
  void SetTissueGaussians(int n) { this->SetTissueGaussianCounts({ n }); }
  bool GetTissueGaussiansIsSet() const { return m_TissueGaussiansIsSet; }
  // The counts as the parameter file holds them: "2" or "2,2,1".
  std::string GetTissueGaussiansText() const;

  // SHARED-COVARIANCE: the tissues, numbered from 1 as their labels are,
  // whose Gaussians share one covariance matrix (their posterior-weighted
  // mean), so that a tissue's extra Gaussian moves along the tissue's own
  // spread instead of widening into a neighbour's intensities. Matters only
  // for a tissue with more than one Gaussian. Empty when not given; given
  // and empty ("none") names no tissue. Numbers below 1 fail CheckValues;
  // the run checks them against the atlas. Written and echoed only when
  // given, as the clean-up.
  std::vector<int> GetSharedCovarianceTissues() const { return m_SharedCovarianceTissues; }
  void             SetSharedCovarianceTissues(const std::vector<int> & tissues);
  bool             GetSharedCovarianceTissuesIsSet() const { return m_SharedCovarianceTissuesIsSet; }
  // The tissues as the parameter file holds them: "3", "2,3" or "none".
  std::string GetSharedCovarianceTissuesText() const;

  // Appends one image and its orientation code ("file": use the file's own).
  void AddImage(std::string file, std::string orientation);

  DynArray<std::string> GetImages() const { return m_Images; }
  DynArray<std::string> GetImageOrientations() const { return m_ImageOrientations; }
  // Removes every image and its orientation code.
  void ClearImages()
  {
    m_Images.Clear();
    m_ImageOrientations.Clear();
    this->Modified();
  }

  std::vector<double> GetPriorWeights() const { return m_PriorWeights; }
  void                ClearPriorWeights() { m_PriorWeights.clear(); }
  void                AddPriorWeight(double w) { m_PriorWeights.push_back(w); }

protected:
  EMSParameters();
  ~EMSParameters() override = default;

  // ITK's indented print stays available to Print().
  using Superclass::PrintSelf;

private:
  void SetString(std::string & member, const std::string & value)
  {
    if (member != value)
    {
      member = value;
      this->Modified();
    }
  }

  std::string           m_Suffix;
  std::string           m_AtlasDirectory;
  std::string           m_AtlasOrientation;
  bool                  m_DoAtlasWarp;
  unsigned int          m_AtlasWarpFluidIterations;
  unsigned int          m_AtlasWarpGridX;
  unsigned int          m_AtlasWarpGridY;
  unsigned int          m_AtlasWarpGridZ;
  std::string           m_OutputDirectory;
  std::string           m_OutputFormat;
  DynArray<std::string> m_Images;
  DynArray<std::string> m_ImageOrientations;
  std::string           m_FilterMethod;
  unsigned int          m_FilterIterations;
  float                 m_FilterTimeStep;
  unsigned int          m_MaxBiasDegree;
  std::vector<double>   m_PriorWeights;
  std::string           m_AtlasLinearMapType;
  std::string           m_ImageLinearMapType;
  std::string           m_LabelCleanUp;
  bool                  m_LabelCleanUpIsSet;
  std::vector<int>      m_TissueGaussians;
  bool                  m_TissueGaussiansIsSet;
  std::vector<int>      m_SharedCovarianceTissues;
  bool                  m_SharedCovarianceTissuesIsSet;
};

#endif
