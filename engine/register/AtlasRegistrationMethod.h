#ifndef AtlasRegistrationMethod_h
#define AtlasRegistrationMethod_h

#include "ChainedAffineTransform3D.h"
#include "DynArray.h"

#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactory.h"

#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <map>
#include <string>
#include <vector>

// Brings everything the classifier needs onto the grid of the first input
// image: reads and reorients the input images, smooths them, registers the
// atlas template and every further image to the first image (or reuses the
// ".affine" files of an earlier run) and resamples the template, the atlas
// priors (normalised to sum to one) and the further images. The mask marks
// the voxels that every input image covers.
//
// Images are numbered from 1 in the log; image 1 is the reference.
//
// The class declares no name of its own, so its errors read "Object(...)".
template <class TInputPixel, class TOutputPixel>
class AtlasRegistrationMethod : public itk::Object
{
public:
  using Self = AtlasRegistrationMethod;
  using Superclass = itk::Object;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  itkNewMacro(Self);

  using InputImageType = itk::Image<TInputPixel, 3>;
  using InputImagePointer = typename InputImageType::Pointer;
  using OutputImageType = itk::Image<TOutputPixel, 3>;
  using OutputImagePointer = typename OutputImageType::Pointer;
  using ProbabilityImageType = OutputImageType;
  using ProbabilityImagePointer = typename ProbabilityImageType::Pointer;
  using MaskImageType = itk::Image<unsigned char, 3>;
  using MaskImagePointer = MaskImageType::Pointer;
  using TransformType = ChainedAffineTransform3D;
  using TransformPointer = TransformType::Pointer;
  using StringList = DynArray<std::string>;
  using InputImageList = DynArray<InputImagePointer>;
  using OutputImageList = DynArray<OutputImagePointer>;
  using ProbabilityImageList = DynArray<ProbabilityImagePointer>;

  itkGetConstMacro(OutputDirectory, std::string);
  itkSetMacro(OutputDirectory, std::string);
  itkGetConstMacro(UseBSplineInterpolation, bool);
  itkSetMacro(UseBSplineInterpolation, bool);
  itkGetConstMacro(DefaultPixelValue, TOutputPixel);
  itkSetMacro(DefaultPixelValue, TOutputPixel);
  itkGetConstMacro(FilterMethod, std::string);
  itkSetMacro(FilterIterations, int);
  itkGetConstMacro(FilterIterations, int);
  itkSetMacro(FilterTimeStep, double);
  itkGetConstMacro(FilterTimeStep, double);
  // On (the default): the registrations of the template and of images 2,
  // 3, ... run side by side, beside the reading of images 2, 3, ... and of
  // the atlas priors, with the log as if all ran one after the other. Off:
  // one after the other. The results are the same either way.
  itkSetMacro(RegisterSideBySide, bool);
  itkGetConstMacro(RegisterSideBySide, bool);

  // "Grad aniso diffusion", "Curvature flow" (exact spelling) or anything
  // else for no smoothing.
  void SetFilterMethod(const std::string & method) { m_FilterMethod = method; }

  // 0 identity, 1 rigid, 2 affine.
  void SetAtlasLinearMapType(int type) { m_AtlasLinearMapType = type; }
  int  GetAtlasLinearMapType() const { return m_AtlasLinearMapType; }
  void SetImageLinearMapType(int type) { m_ImageLinearMapType = type; }
  int  GetImageLinearMapType() const { return m_ImageLinearMapType; }

  // The input images; the first one is the reference. An empty list raises
  // itk::ExceptionObject.
  void SetImageFileNames(StringList names);
  // One orientation code (or "file") per input image.
  void SetImageOrientations(StringList codes);
  // Orientation code of the atlas images; empty leaves them as they are.
  void SetAtlasOrientation(std::string code);
  void SetSuffix(std::string suffix);
  // Prefix of "template.mha" and of the numbered priors "1.mha", "2.mha", ...
  void SetAtlasDirectory(std::string directory);

  // Takes the transforms of an earlier run from the output directory where
  // usable files exist; the other slots are registered by Update.
  void ReadParameters();
  void Update();
  // Writes the transforms that were not read from files.
  void WriteParameters();

  OutputImageList         GetImages();
  ProbabilityImageList    GetProbabilities();
  OutputImagePointer      GetAffineTemplate();
  // The current mask, without updating.
  MaskImagePointer        GetFOVMask() const { return m_FOVMask; }

protected:
  AtlasRegistrationMethod();
  ~AtlasRegistrationMethod() override = default;

  void VerifyInitialization();
  void ReadImages();
  // Reads image n + 1 into slot n: read, reoriented, filtered.
  void ReadImage(unsigned int slot);
  void RegisterImages();
  // ReadImages and RegisterImages in one, the registrations running beside
  // the reading of images 2, 3, ...
  void ReadAndRegisterImages();
  void ResampleImages();
  InputImagePointer FilterImage(InputImageType * image);

  // Reads an image file, raising an ITK exception that starts with role and
  // names the file when it is missing, damaged, not 3-D, too small, holds
  // non-finite values or (with rejectConstant) one value only.
  InputImagePointer ReadImageFile(const std::string & fileName, const std::string & role, bool rejectConstant);
  // Reads the template (or a prior) and brings it into the first image's
  // orientation when an atlas orientation is set.
  InputImagePointer ReadAtlasImage(const std::string & fileName, const std::string & role, bool rejectConstant);
  InputImagePointer Reorient(InputImageType * image, const std::string & code);

  // Transform file name for the moving file.
  std::string TransformFileName(const std::string & movingFile) const;
  // What the transform of a slot (0 the template, n - 1 image n) is made
  // for, as its file records it; and whether the file's record fits.
  std::string TransformRecord(unsigned int slot);
  bool        TransformFits(const std::string & fileName, unsigned int slot);
  std::string DescribeImageOnce(const std::string & role, const std::string & fileName,
                                const std::string & orientation);
  // Raises itk::ExceptionObject naming two moving files (template or
  // further images) whose transform files would have one name.
  void VerifyTransformFileNames();
  // Reads one transform file; null when it cannot be read or is unusable.
  TransformPointer ReadTransformFile(const std::string & fileName);

private:
  AtlasRegistrationMethod(const Self &) = delete;
  void operator=(const Self &) = delete;

  // A new input: registration and resampling are to be done again.
  void MarkInputsChanged();

  // What the registrations found; kept once all of them succeeded.
  struct RegistrationResults
  {
    TransformPointer              templateTransform;
    InputImagePointer             templateImage;
    std::vector<TransformPointer> images; // by slot; null where not registered
  };
  // The registrations still to do, in log order. With waitForImage set, the
  // registration of slot n first calls it and gives up when it says false.
  std::vector<std::function<void()>> RegistrationTasks(RegistrationResults &                     results,
                                                       const std::function<bool(unsigned int)> & waitForImage);
  // Side by side with the log in list order, or one after the other.
  void RunInLogOrder(const std::vector<std::function<void()>> & tasks);
  void KeepRegistrationResults(const RegistrationResults & results);

  // The atlas priors in file order, or the error that reading one raised
  // (reading stops there); listError when the list itself failed.
  struct AtlasPriors
  {
    std::exception_ptr             listError;
    std::vector<std::string>       files;
    std::vector<InputImagePointer> images;
    std::vector<std::exception_ptr> errors;
  };
  std::unique_ptr<AtlasPriors> ReadAtlasPriors();

  std::string m_Suffix;
  std::string m_OutputDirectory;
  std::string m_AtlasDirectory;
  StringList  m_ImageFileNames;
  std::string m_TemplateFileName;
  std::string m_AtlasOrientation;
  StringList  m_ImageOrientations;

  TransformPointer           m_TemplateTransform;
  DynArray<TransformPointer> m_ImageTransforms;

  ProbabilityImageList m_Probabilities;
  OutputImageList      m_RegisteredImages;
  OutputImagePointer   m_AffineTemplate;
  InputImageList       m_InputImages;
  // The atlas template as the registration read it, kept for the
  // resampling that follows so the file is read once.
  InputImagePointer m_TemplateImage;
  // The priors read beside the registrations, for the resampling after.
  std::unique_ptr<AtlasPriors> m_PrefetchedPriors;

  DynArray<unsigned char> m_TransformRead;
  // Image records by role, file and orientation, so each file is read once
  // for them.
  std::map<std::string, std::string> m_ImageDescriptions;

  bool         m_RegistrationDone;
  bool         m_ResamplingDone;
  bool         m_UseBSplineInterpolation;
  TOutputPixel m_DefaultPixelValue;
  bool         m_InputsChanged;

  MaskImagePointer m_FOVMask;

  std::string m_FilterMethod;
  int         m_FilterIterations;
  double      m_FilterTimeStep;

  int m_AtlasLinearMapType;
  int m_ImageLinearMapType;

  bool m_RegisterSideBySide;
};

#include "AtlasRegistrationMethod.hxx"

#endif
