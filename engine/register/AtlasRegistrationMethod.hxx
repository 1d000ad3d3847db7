#ifndef AtlasRegistrationMethod_hxx
#define AtlasRegistrationMethod_hxx

#include "muITKExceptionMacro.h"
#include "AtlasRegistrationMethod.h"

#include "AtlasFileNames.h"

#include "CurvatureFlowSmoother.h"
#include "ImageDirectionStandardizer.h"
#include "InputImageReader.h"
#include "Log.h"
#include "PairRegistrationMethod.h"
#include "PathUtilities.h"
#include "QuinticBSplineResampler.h"
#include "SharedGridLinearResampler.h"
#include "TransformRecord.h"
#include "muException.h"
#include "muITKExceptionMacro.h"

#include "itkGradientAnisotropicDiffusionImageFilter.h"
#include "itkImageFileReader.h"
#include "itkMersenneTwisterRandomVariateGenerator.h"
#include "itkMultiThreaderBase.h"
#include "vnl/algo/vnl_determinant.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace atlas_registration_detail
{

// Runs body(begin, end) over [0, count) in chunks of ChunkSize elements
// on ITK's threads; for loops whose every element is computed on its own.
constexpr itk::SizeValueType ChunkSize = 1 << 16;

template <class TBody>
void
ForEachChunk(itk::SizeValueType count, TBody body)
{
  constexpr itk::SizeValueType chunk = ChunkSize;
  const itk::MultiThreaderBase::Pointer threader = itk::MultiThreaderBase::New();
  // The unit count is rounded up so that a partial last chunk is covered: 70000 elements give two
  // units, [0, 65536) and [65536, 70000), and a count of 0 gives none. The call returns when all
  // units are done, so a body may refer to locals of its caller.
  threader->ParallelizeArray(
    0,
    (count + chunk - 1) / chunk,
    [&](itk::SizeValueType unit) { body(unit * chunk, std::min(count, (unit + 1) * chunk)); },
    nullptr);
}

// A copy with its own buffer and the source's geometry.
template <class TOutImage, class TInImage>
typename TOutImage::Pointer
CopyImage(const TInImage * image)
{
  auto copy = TOutImage::New();
  copy->CopyInformation(image);
  // Allocating the source's buffered region gives both buffers one layout, so the linear index i
  // below addresses the same voxel in each.
  copy->SetBufferedRegion(image->GetBufferedRegion());
  copy->SetRequestedRegion(image->GetBufferedRegion());
  copy->Allocate();
  const auto                          n = image->GetBufferedRegion().GetNumberOfPixels();
  const typename TInImage::PixelType * src = image->GetBufferPointer();
  typename TOutImage::PixelType *      dst = copy->GetBufferPointer();
  ForEachChunk(n, [&](itk::SizeValueType begin, itk::SizeValueType end) {
    for (itk::SizeValueType i = begin; i < end; ++i)
    {
      dst[i] = static_cast<typename TOutImage::PixelType>(src[i]);
    }
  });
  return copy;
}

// A transform read from an earlier run is only reused when it is a proper
// map: finite everywhere and invertible. A damaged file may read back with
// zero scalings or "nan" values, which would resample everything to one
// point or to garbage.
inline bool
IsUsableTransform(const ChainedAffineTransform3D * transform)
{
  const auto parameters = transform->GetParameters();
  for (unsigned int i = 0; i < parameters.GetSize(); ++i)
  {
    if (!std::isfinite(parameters[i]))
    {
      return false;
    }
  }
  const auto & matrix = transform->GetMatrix();
  const auto & offset = transform->GetOffset();
  for (unsigned int r = 0; r < 3; ++r)
  {
    if (!std::isfinite(offset[r]))
    {
      return false;
    }
    for (unsigned int c = 0; c < 3; ++c)
    {
      if (!std::isfinite(matrix[r][c]))
      {
        return false;
      }
    }
  }
  // The absolute value lets mirroring maps through. A uniform scaling by 0.01 has determinant 1e-6
  // and passes; one by 0.0001 has 1e-12 and is refused as singular.
  const double det = vnl_determinant(matrix.GetVnlMatrix().as_ref());
  return std::isfinite(det) && std::fabs(det) >= 1e-9;
}

// True when the two images share size, spacing, origin and direction (up to
// rounding in the files).
template <class TImage>
bool
SameGrid(const TImage * a, const TImage * b)
{
  if (a->GetLargestPossibleRegion().GetSize() != b->GetLargestPossibleRegion().GetSize())
  {
    return false;
  }
  for (unsigned int d = 0; d < 3; ++d)
  {
    // The tolerance follows the voxel size of a: with a spacing of 2 along an axis, spacing and
    // origin may each differ by 0.002 there. Directions are cosines without a unit, so they get a
    // fixed limit instead.
    const double tolerance = 1e-3 * std::fabs(a->GetSpacing()[d]);
    if (std::fabs(a->GetSpacing()[d] - b->GetSpacing()[d]) > tolerance ||
        std::fabs(a->GetOrigin()[d] - b->GetOrigin()[d]) > tolerance)
    {
      return false;
    }
    for (unsigned int r = 0; r < 3; ++r)
    {
      if (std::fabs(a->GetDirection()[r][d] - b->GetDirection()[r][d]) > 1e-4)
      {
        return false;
      }
    }
  }
  return true;
}

} // namespace atlas_registration_detail

// The outside value starts as infinity, which no finite intensity equals, so ResampleImages can
// tell voxels outside an image from dark ones. m_InputsChanged starts false, so an Update before
// any input is set goes to RegisterImages, which raises because there are no images.
template <class TInputPixel, class TOutputPixel>
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::AtlasRegistrationMethod()
  : m_TemplateTransform(TransformType::New())
  , m_RegistrationDone(false)
  , m_ResamplingDone(false)
  , m_UseBSplineInterpolation(true)
  , m_DefaultPixelValue(std::numeric_limits<TOutputPixel>::infinity())
  , m_InputsChanged(false)
  , m_FilterIterations(10)
  , m_FilterTimeStep(0.1)
  , m_AtlasLinearMapType(2)
  , m_ImageLinearMapType(2)
  , m_RegisterSideBySide(true)
{}

// The smoothing, map type and interpolation setters do not come through here, so they have to be
// set before the Update that is to use them.
template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::MarkInputsChanged()
{
  m_RegistrationDone = false;
  m_ResamplingDone = false;
  m_InputsChanged = true;
  // The kept template and priors were read from the former atlas directory and oriented for the
  // former settings, so they must not reach the next resampling.
  m_TemplateImage = nullptr;
  m_PrefetchedPriors.reset();
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::SetImageFileNames(StringList names)
{
  // Checked before any member changes, so a refused call leaves the earlier list and its
  // transforms in place.
  if (names.GetSize() == 0)
  {
    muITKExceptionMacro("No images specified");
  }
  m_ImageFileNames = names;
  // All transforms relate a moving image to image 1, which may be another file now, so the
  // template's is reset along with the others.
  m_TemplateTransform = TransformType::New();
  m_ImageTransforms.Clear();
  for (unsigned int i = 0; i < names.GetSize(); ++i)
  {
    m_ImageTransforms.Append(TransformType::New());
  }
  // One flag per image, all cleared. Flag 0 would belong to image 1, which is never registered,
  // and serves the template instead.
  m_TransformRead.Initialize(names.GetSize(), 0);
  this->MarkInputsChanged();
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::SetImageOrientations(StringList codes)
{
  // The number of codes is not compared with the number of images until VerifyInitialization, so
  // the two lists may be set in either order.
  m_ImageOrientations = codes;
  this->MarkInputsChanged();
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::SetAtlasOrientation(std::string code)
{
  m_AtlasOrientation = code;
  this->MarkInputsChanged();
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::SetSuffix(std::string suffix)
{
  // m_RegistrationDone is left alone: WriteParameters can still write finished transforms under
  // the new names without registering again, while the next Update reads and registers anew.
  m_Suffix = suffix;
  m_InputsChanged = true;
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::SetAtlasDirectory(std::string directory)
{
  m_AtlasDirectory = directory;
  // template.mha, or the NIfTI template of a NIfTI atlas.
  m_TemplateFileName = AtlasTemplateFileName(directory);
  // After this call m_TemplateFileName is not empty even if the directory holds no template,
  // because the extension falls back to ".mha". An empty name therefore means that no atlas
  // directory was set, and that is how the other methods test for an atlas.
  m_TemplateTransform = TransformType::New();
  // The flags do not exist until SetImageFileNames has run, so this check lets the two setters
  // come in either order.
  if (m_TransformRead.GetSize() > 0)
  {
    m_TransformRead[0] = 0;
  }
  this->MarkInputsChanged();
}

template <class TInputPixel, class TOutputPixel>
std::string
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::TransformFileName(const std::string & movingFile) const
{
  // With output directory "out/", base names a and b and suffix s the result is
  // "out/a_to_b_s.affine". The directory is a plain prefix and must bring its own separator. The
  // first image name is used unchecked, so callers make sure that the list is not empty.
  std::string name = m_OutputDirectory + GetFileBaseName(m_ImageFileNames[0].c_str()) + "_to_" +
                     GetFileBaseName(movingFile.c_str());
  if (!m_Suffix.empty())
  {
    name += "_" + m_Suffix;
  }
  return name + ".affine";
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::VerifyTransformFileNames()
{
  // Slot 0 is the template (when there is one), slot i the image i + 1.
  std::vector<std::string> moving, names;
  if (!m_TemplateFileName.empty())
  {
    moving.push_back(m_TemplateFileName);
    names.push_back(this->TransformFileName(m_TemplateFileName));
  }
  // Starts at 1, as image 1 is the fixed image in every pair and has no transform file.
  for (unsigned int i = 1; i < m_ImageFileNames.GetSize(); ++i)
  {
    const std::string name = this->TransformFileName(m_ImageFileNames[i]);
    // Only the base name of the moving file tells these names apart, so two files with equal base
    // names clash, as does a further image whose base name equals the template's. moving and names
    // grow together, so a position in one is valid in the other.
    const auto        earlier = std::find(names.begin(), names.end(), name);
    if (earlier != names.end())
    {
      muITKExceptionMacro("Moving files " << moving[static_cast<size_t>(earlier - names.begin())] << " and "
                                          << m_ImageFileNames[i] << " would share the transform file " << name);
    }
    moving.push_back(m_ImageFileNames[i]);
    names.push_back(name);
  }
}

template <class TInputPixel, class TOutputPixel>
typename AtlasRegistrationMethod<TInputPixel, TOutputPixel>::TransformPointer
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ReadTransformFile(const std::string & fileName)
{
  {
    std::ostringstream oss;
    oss << "Reading " << fileName << "...\n";
    Log::GetInstance()->WriteString(oss.str());
  }
  // No file is what a first run finds: the log notes it, the terminal
  // stays quiet, as nothing is wrong.
  if (::access(fileName.c_str(), F_OK) != 0 && errno == ENOENT)
  {
    Log::GetInstance()->WriteToFileOnly("Failed opening " + fileName + "\n");
    return nullptr;
  }
  TransformPointer transform;
  try
  {
    transform = ReadAffineTransform(fileName.c_str());
  }
  catch (std::exception &)
  {
    // The reader has logged why; the slot is registered anew.
    return nullptr;
  }
  if (transform.IsNull())
  {
    return nullptr;
  }
  if (!atlas_registration_detail::IsUsableTransform(transform))
  {
    std::ostringstream oss;
    oss << "Transform in " << fileName << " is unusable (singular or not finite), it will be registered anew\n";
    Log::GetInstance()->WriteString(oss.str());
    return nullptr;
  }
  return transform;
}

template <class TInputPixel, class TOutputPixel>
std::string
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::DescribeImageOnce(const std::string & role,
                                                                      const std::string & fileName,
                                                                      const std::string & orientation)
{
  const std::string key = role + "\n" + fileName + "\n" + orientation;
  const auto        known = m_ImageDescriptions.find(key);
  if (known != m_ImageDescriptions.end())
  {
    return known->second;
  }
  const std::string description = transform_record::DescribeImage(role, fileName, orientation);
  m_ImageDescriptions[key] = description;
  return description;
}

template <class TInputPixel, class TOutputPixel>
std::string
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::TransformRecord(unsigned int slot)
{
  auto orientation = [this](unsigned int i) {
    return i < m_ImageOrientations.GetSize() ? m_ImageOrientations[i] : std::string();
  };
  const std::string fixed = this->DescribeImageOnce("the fixed image", m_ImageFileNames[0], orientation(0));
  if (slot == 0)
  {
    return fixed + this->DescribeImageOnce("the moving image", m_TemplateFileName, m_AtlasOrientation) +
           transform_record::DescribeMap(m_AtlasLinearMapType);
  }
  return fixed + this->DescribeImageOnce("the moving image", m_ImageFileNames[slot], orientation(slot)) +
         transform_record::DescribeMap(m_ImageLinearMapType);
}

template <class TInputPixel, class TOutputPixel>
bool
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::TransformFits(const std::string & fileName, unsigned int slot)
{
  // Files written before transforms carried a record are taken as they are.
  const std::string recorded = transform_record::ReadRecord(fileName);
  const std::string difference =
    recorded.empty() ? std::string() : transform_record::Difference(recorded, this->TransformRecord(slot));
  std::ostringstream oss;
  if (difference.empty())
  {
    oss << "Reusing the transform of an earlier run: " << fileName << "\n";
  }
  else
  {
    oss << "The transform of an earlier run, " << fileName << ", was made for other images (" << difference
        << "): registering again\n";
  }
  Log::GetInstance()->WriteString(oss.str());
  return difference.empty();
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ReadParameters()
{
  m_RegistrationDone = false;

  // Transform files are named after the first image.
  if (m_ImageFileNames.GetSize() == 0)
  {
    muITKExceptionMacro("No data images specified");
  }
  // One file for two transforms would apply one moving file's transform
  // to the other.
  this->VerifyTransformFileNames();

  if (!m_TemplateFileName.empty())
  {
    TransformPointer transform = this->ReadTransformFile(this->TransformFileName(m_TemplateFileName));
    if (transform.IsNotNull() && !this->TransformFits(this->TransformFileName(m_TemplateFileName), 0))
    {
      transform = nullptr;
    }
    if (transform.IsNotNull())
    {
      m_TemplateTransform = transform;
      m_TransformRead[0] = 1;
    }
    else
    {
      m_TemplateTransform = TransformType::New();
      m_TransformRead[0] = 0;
    }
  }

  for (unsigned int i = 1; i < m_ImageFileNames.GetSize(); ++i)
  {
    TransformPointer transform = this->ReadTransformFile(this->TransformFileName(m_ImageFileNames[i]));
    if (transform.IsNotNull() && !this->TransformFits(this->TransformFileName(m_ImageFileNames[i]), i))
    {
      transform = nullptr;
    }
    if (transform.IsNotNull())
    {
      m_ImageTransforms[i] = transform;
      m_TransformRead[i] = 1;
    }
    else
    {
      m_ImageTransforms[i] = TransformType::New();
      m_TransformRead[i] = 0;
    }
  }
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::Update()
{
  // m_InputsChanged is tested first because it covers more: the images in memory may belong to
  // former settings, so registering them alone would not be enough.
  if (m_InputsChanged)
  {
    // Reads the images and registers them, the registrations starting
    // while later images are still read.
    this->ReadAndRegisterImages();
  }
  else if (!m_RegistrationDone)
  {
    this->RegisterImages();
  }
  if (m_InputsChanged || !m_ResamplingDone)
  {
    this->ResampleImages();
  }
  // Cleared only at the end. When reading, registering or resampling raises, the flag stays set
  // and the next Update begins again with the reading.
  m_InputsChanged = false;
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::VerifyInitialization()
{
  if (m_ImageFileNames.GetSize() == 0)
  {
    muITKExceptionMacro("No data images specified");
  }
  // ReadImage indexes names and codes with one slot number, so the lists must have equal length.
  // With 3 images and 2 codes, slot 2 would have no code.
  if (m_ImageOrientations.GetSize() != m_ImageFileNames.GetSize())
  {
    muITKExceptionMacro("Image - orientation info mismatch");
  }
}

template <class TInputPixel, class TOutputPixel>
typename AtlasRegistrationMethod<TInputPixel, TOutputPixel>::InputImagePointer
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::Reorient(InputImageType * image, const std::string & code)
{
  using StandardizerType = ImageDirectionStandardizer<InputImageType>;
  typename StandardizerType::Pointer standardizer = StandardizerType::New();
  // The target is image 1 with its own code, so slot 0 must be filled before any call. Each call
  // makes its own standardizer, so tasks running side by side do not share one.
  standardizer->SetTarget(m_InputImages[0], m_ImageOrientations[0]);
  return standardizer->Standardize(image, code);
}

// The plain way of reading, one image after the other, which WriteParameters uses. Update goes
// through ReadAndRegisterImages.
template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ReadImages()
{
  this->VerifyInitialization();

  m_InputImages.Clear();
  // The slots exist as null before the reading starts, since ReadImage assigns by index and does
  // not append.
  m_InputImages.Initialize(m_ImageFileNames.GetSize(), nullptr);

  for (unsigned int i = 0; i < m_ImageFileNames.GetSize(); ++i)
  {
    this->ReadImage(i);
  }
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ReadImage(unsigned int i)
{
  {
    std::ostringstream oss;
    oss << "Reading image " << i + 1 << ": " << m_ImageFileNames[i] << "...\n";
    Log::GetInstance()->WriteString(oss.str());
  }
  std::ostringstream role;
  role << "Input image " << i + 1;
  // The last argument refuses an image that holds a single value.
  InputImagePointer image = this->ReadImageFile(m_ImageFileNames[i], role.str(), true);

  // Image 1 is its own target; every later image follows it. Later images
  // leave slot 0 alone, so they may be read while image 1 is in use.
  if (i == 0)
  {
    m_InputImages[0] = image;
  }
  InputImagePointer oriented = this->Reorient(image, m_ImageOrientations[i]);
  // For image 1 this replaces the image as read, put into slot 0 a moment ago as the target, with
  // the oriented and smoothed one. The registrations and the resampling both work on this result.
  m_InputImages[i] = this->FilterImage(oriented);
}

template <class TInputPixel, class TOutputPixel>
typename AtlasRegistrationMethod<TInputPixel, TOutputPixel>::InputImagePointer
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::FilterImage(InputImageType * image)
{
  // A negative count means no smoothing as well.
  if (m_FilterIterations <= 0)
  {
    // The input itself is returned, not a copy; the same holds for an unknown method name at the
    // end.
    return image;
  }
  // Converted after the check above, because the target type is unsigned and a negative count
  // would turn into a huge one.
  const auto iterations = static_cast<itk::IdentifierType>(m_FilterIterations);

  // Both filters take the same settings.
  auto smooth = [&](auto filter) {
    filter->SetNumberOfIterations(iterations);
    filter->SetTimeStep(m_FilterTimeStep);
    filter->SetInput(image);
    filter->Update();
    InputImagePointer output = filter->GetOutput();
    // Detaches the image from the filter, which goes away when the lambda returns, so the result
    // stands on its own and no later pipeline update reaches back to the filter.
    output->DisconnectPipeline();
    return output;
  };
  if (m_FilterMethod == "Grad aniso diffusion")
  {
    return smooth(itk::GradientAnisotropicDiffusionImageFilter<InputImageType, InputImageType>::New());
  }
  if (m_FilterMethod == "Curvature flow")
  {
    // The same result as itk::CurvatureFlowImageFilter, bit for bit.
    return smooth(CurvatureFlowSmoother<InputImageType>::New());
  }
  return image;
}

template <class TInputPixel, class TOutputPixel>
typename AtlasRegistrationMethod<TInputPixel, TOutputPixel>::InputImagePointer
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ReadImageFile(const std::string & fileName,
                                                                  const std::string & role, bool rejectConstant)
{
  InputImagePointer image;
  std::string       error;
  // The reader reports failure through its return value and fills error. The exception puts the
  // role in front, so a message holds, for example, "Input image 2, " followed by the reader's
  // text.
  if (!ReadInputImage<InputImageType>(fileName, rejectConstant, image, error))
  {
    muITKExceptionMacro(<< role << ", " << error);
  }
  return image;
}

template <class TInputPixel, class TOutputPixel>
typename AtlasRegistrationMethod<TInputPixel, TOutputPixel>::InputImagePointer
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ReadAtlasImage(const std::string & fileName,
                                                                   const std::string & role, bool rejectConstant)
{
  InputImagePointer image = this->ReadImageFile(fileName, role, rejectConstant);
  // Without a code the atlas keeps the geometry of its file, and the transform alone relates it to
  // image 1.
  if (m_AtlasOrientation.empty())
  {
    return image;
  }
  return this->Reorient(image, m_AtlasOrientation);
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::RegisterImages()
{
  if (m_InputImages.GetSize() == 0)
  {
    muITKExceptionMacro("No data images specified");
  }
  // A template kept from an earlier registration is dropped; the template task, if there is one,
  // reads it again.
  m_TemplateImage = nullptr;

  RegistrationResults results;
  // The empty function means no waiting, since all images are already in their slots. The results
  // stay local until every task has returned, so an exception leaves the transforms of the members
  // as they were.
  this->RunInLogOrder(this->RegistrationTasks(results, nullptr));
  this->KeepRegistrationResults(results);
  m_RegistrationDone = true;
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ReadAndRegisterImages()
{
  this->VerifyInitialization();
  m_InputImages.Clear();
  m_InputImages.Initialize(m_ImageFileNames.GetSize(), nullptr);
  // Read on this thread before any task exists, because image 1 is the fixed image of all
  // registrations and the target for reorienting the template, the priors and the later images.
  this->ReadImage(0);

  // Images 2, 3, ... are read by the first task while the registrations
  // run beside it; a registration of image n waits until image n is there.
  // The log reads as if all images were read first.
  std::atomic<unsigned int> imagesRead(1);
  // imagesRead counts finished images and starts at 1 for image 1. The tasks hold references to
  // this counter and to other locals of this method, so all of them must have ended before it
  // returns or raises.
  auto                      readLaterImages = [this, &imagesRead] {
    for (unsigned int i = 1; i < m_ImageFileNames.GetSize(); ++i)
    {
      this->ReadImage(i);
      // Stored after the slot is filled. The atomic store also makes the slot's content visible to
      // the thread that sees the new count, so moving it before the read would let a registration
      // use a null or half-written slot.
      imagesRead = i + 1;
    }
  };
  auto waitForImage = [&imagesRead](unsigned int i) {
    // Slot i is ready once the count exceeds i: image 3 in slot 2 is waited for until the count is
    // 3.
    while (imagesRead.load() <= i)
    {
      // Reading failed: this registration is not wanted.
      if (Log::IsThreadWorkDiscarded())
      {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };

  m_TemplateImage = nullptr;
  RegistrationResults                results;
  std::vector<std::function<void()>> tasks = this->RegistrationTasks(results, waitForImage);
  if (m_ImageFileNames.GetSize() > 1)
  {
    // Has to be the first task. When the tasks run one after the other, a registration placed
    // before it would wait on the very thread that is to do the reading, and never end.
    tasks.insert(tasks.begin(), readLaterImages);
  }
  // The resampling that follows needs the atlas priors; they are read
  // beside the registrations.
  m_PrefetchedPriors.reset();
  std::unique_ptr<AtlasPriors> priors;
  // Run one after the other, or with no other task to run beside, reading ahead gains nothing.
  // priors then stays null and ResampleImages reads the files itself.
  if (m_RegisterSideBySide && !m_TemplateFileName.empty() && !tasks.empty())
  {
    tasks.push_back([this, &priors] { priors = this->ReadAtlasPriors(); });
  }
  try
  {
    this->RunInLogOrder(tasks);
  }
  catch (...)
  {
    // As when the images were read and the registration failed after.
    if (imagesRead.load() == m_ImageFileNames.GetSize())
    {
      m_RegistrationDone = false;
      m_ResamplingDone = false;
    }
    throw;
  }
  // Reached only when no task raised, so the transforms are taken over together or not at all.
  this->KeepRegistrationResults(results);
  m_PrefetchedPriors = std::move(priors);
  m_ResamplingDone = false;
  m_RegistrationDone = true;
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::RunInLogOrder(const std::vector<std::function<void()>> & tasks)
{
  if (m_RegisterSideBySide)
  {
    // ITK makes its global random generator on first use, and the making
    // is not guarded against a second thread asking at the same moment;
    // every registration's metric asks it for a seed, so it is made here,
    // before the tasks start side by side.
    itk::Statistics::MersenneTwisterRandomVariateGenerator::GetInstance();
    Log::RunInOrder(tasks);
    return;
  }
  for (const auto & task : tasks)
  {
    task();
  }
}

template <class TInputPixel, class TOutputPixel>
std::vector<std::function<void()>>
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::RegistrationTasks(RegistrationResults &                      results,
                                                                      const std::function<bool(unsigned int)> & waitForImage)
{
  // The registrations are independent of one another: each makes its own
  // metric, optimisers, transform and observers and fills its own result.
  // They run side by side, and the log receives their texts in the order
  // of a run one after the other: template first, then image 2, 3, ...
  std::vector<std::function<void()>> tasks;
  // A plain pointer is enough because m_InputImages keeps the image alive, but slot 0 must not be
  // reassigned until the tasks have run.
  InputImageType *                   fixedImage = m_InputImages[0];
  // Sized before any task is made. Each task writes only its own element, which needs no lock as
  // long as the vector is not resized meanwhile.
  results.images.assign(m_InputImages.GetSize(), nullptr);

  // With no atlas, or with a transform taken from a file, there is no template task.
  // results.templateImage then stays null and the resampling reads the template.
  if (!m_TemplateFileName.empty() && m_TransformRead[0] == 0)
  {
    tasks.push_back([this, fixedImage, &results] {
      if (m_AtlasLinearMapType == 0)
      {
        results.templateTransform = TransformType::New();
      }
      // Read even for an identity map: a bad file is reported at this stage, and the image is
      // handed on to the resampling.
      InputImagePointer templateImage = this->ReadAtlasImage(m_TemplateFileName, "Atlas template", true);
      results.templateImage = templateImage;
      Log::GetInstance()->WriteString("Registering template to first image...\n");
      if (m_AtlasLinearMapType == 1)
      {
        results.templateTransform = RegisterRigid(fixedImage, templateImage);
      }
      else if (m_AtlasLinearMapType != 0)
      {
        results.templateTransform = RegisterAffine(fixedImage, templateImage);
      }
    });
  }

  for (unsigned int i = 1; i < m_InputImages.GetSize(); ++i)
  {
    if (m_TransformRead[i] != 0)
    {
      continue;
    }
    if (m_ImageLinearMapType == 0)
    {
      // Nothing is logged for an identity map.
      results.images[i] = TransformType::New();
      continue;
    }
    // i and waitForImage are captured by value because both end before the task runs. results is
    // captured by reference and must outlive the task.
    tasks.push_back([this, fixedImage, i, &results, waitForImage] {
      if (waitForImage && !waitForImage(i))
      {
        // The result stays null. This happens only when the work is being discarded, so the null
        // is not taken for a finished registration.
        return;
      }
      {
        std::ostringstream oss;
        oss << "Registering image " << i + 1 << " to first image...\n";
        Log::GetInstance()->WriteString(oss.str());
      }
      // The slot is looked up inside the task, after the wait. When the task is made, a later
      // image may not have been read and its slot would still be null.
      InputImageType * movingImage = m_InputImages[i];
      results.images[i] = m_ImageLinearMapType == 1 ? RegisterRigid(fixedImage, movingImage)
                                                    : RegisterAffine(fixedImage, movingImage);
    });
  }
  return tasks;
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::KeepRegistrationResults(const RegistrationResults & results)
{
  // Null means that nothing was registered in this run, for want of an atlas or because the
  // transform came from a file. The member is then already right and must not be overwritten.
  if (results.templateTransform.IsNotNull())
  {
    m_TemplateTransform = results.templateTransform;
  }
  // Assigned even when null, so no template from an earlier run is left for the resampling.
  m_TemplateImage = results.templateImage;
  for (unsigned int i = 1; i < results.images.size(); ++i)
  {
    if (results.images[i].IsNotNull())
    {
      m_ImageTransforms[i] = results.images[i];
    }
  }
}

template <class TInputPixel, class TOutputPixel>
std::unique_ptr<typename AtlasRegistrationMethod<TInputPixel, TOutputPixel>::AtlasPriors>
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ReadAtlasPriors()
{
  // Reading writes nothing to the log, so it may run at any time before
  // the resampling; what it raises is kept for the resampling to raise.
  std::unique_ptr<AtlasPriors> priors(new AtlasPriors);
  try
  {
    priors->files = AtlasPriorFileNames(m_AtlasDirectory);
  }
  catch (...)
  {
    priors->listError = std::current_exception();
    return priors;
  }
  // Both lists are as long as files, so index k - 1 is valid in all three. After a failure at
  // prior 3 of 5, slots 0 and 1 hold images, slot 2 holds the error, and slots 3 and 4 hold
  // neither.
  priors->images.assign(priors->files.size(), nullptr);
  priors->errors.assign(priors->files.size(), nullptr);
  for (unsigned int k = 1; k <= priors->files.size(); ++k)
  {
    std::ostringstream role;
    role << "Atlas prior " << k;
    try
    {
      // A prior with one value throughout is accepted, unlike the template and the input images.
      priors->images[k - 1] = this->ReadAtlasImage(priors->files[k - 1], role.str(), false);
    }
    catch (...)
    {
      // The priors after it would not be read either.
      priors->errors[k - 1] = std::current_exception();
      break;
    }
  }
  return priors;
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ResampleImages()
{
  if (!m_RegistrationDone)
  {
    return;
  }

  InputImageType * firstImage = m_InputImages[0];
  // Priors read beside the registration serve this resampling only.
  std::unique_ptr<AtlasPriors> prefetched = std::move(m_PrefetchedPriors);

  // The atlas results are emptied first, so without an atlas the template is null and the list of
  // probabilities empty.
  m_AffineTemplate = nullptr;
  m_Probabilities.Clear();

  // Without an atlas there is neither a template nor priors to resample.
  if (!m_TemplateFileName.empty())
  {
    Log::GetInstance()->WriteString("Resampling template...\n");
    InputImagePointer templateImage = m_TemplateImage;
    // The member gives up its reference, so the template can be freed when this method ends. A
    // later resampling without a new registration reads the file again.
    m_TemplateImage = nullptr;
    // The case when the template's transform came from a file, or when an earlier resampling used
    // up the kept image.
    if (templateImage.IsNull())
    {
      templateImage = this->ReadAtlasImage(m_TemplateFileName, "Atlas template", true);
    }

    // Priors 1.mha, 2.mha, ... (or .nii.gz, .nii like the template) up to
    // the first number without a file. A file that is there but cannot be
    // used is an error rather than the end of the list, which would
    // silently drop a tissue.
    // They may have been read while the registrations ran; each error is
    // raised where reading it here would have raised it.
    std::unique_ptr<AtlasPriors> priors = std::move(prefetched);
    if (!priors)
    {
      priors = this->ReadAtlasPriors();
    }
    if (priors->listError)
    {
      std::rethrow_exception(priors->listError);
    }
    const std::vector<std::string> & priorFiles = priors->files;
    // The template takes index 0, which puts prior k at index k in this list, in resampled and in
    // done.
    std::vector<InputImagePointer>   atlasImages{ templateImage };
    for (unsigned int k = 1; k <= priorFiles.size(); ++k)
    {
      const std::string & name = priorFiles[k - 1];
      std::ostringstream  role;
      role << "Atlas prior " << k;
      // Raised inside the loop, not before it, so the log already names the priors ahead of the
      // bad one. It also guards the next step: the image in a slot with an error is null.
      if (priors->errors[k - 1])
      {
        std::rethrow_exception(priors->errors[k - 1]);
      }
      InputImagePointer prior = priors->images[k - 1];
      // Compared after any reorientation. The priors go through the transform found for the
      // template, which fits them only if both lie on the same grid.
      if (!atlas_registration_detail::SameGrid<InputImageType>(prior, templateImage))
      {
        muITKExceptionMacro(<< role.str() << ", " << name << ": its grid ("
                            << prior->GetLargestPossibleRegion().GetSize() << " voxels of " << prior->GetSpacing()
                            << ") differs from the template's ("
                            << templateImage->GetLargestPossibleRegion().GetSize() << " voxels of "
                            << templateImage->GetSpacing() << ")");
      }
      {
        std::ostringstream oss;
        oss << "Resampling atlas prior " << k << "...\n";
        Log::GetInstance()->WriteString(oss.str());
      }
      atlasImages.push_back(prior);
    }

    // The template and the priors go through one transform; those on one
    // grid (normally all of them) are resampled in one pass.
    using LinearResamplerType = SharedGridLinearResampler<InputImageType, OutputImageType>;
    std::vector<OutputImagePointer> resampled(atlasImages.size());
    std::vector<bool>               done(atlasImages.size(), false);
    // Each pass gathers the images on the grid of the first one not yet done. If 0, 1 and 3 share
    // a grid and 2 does not, the passes handle {0, 1, 3} and then {2}.
    for (std::size_t first = 0; first < atlasImages.size(); ++first)
    {
      if (done[first])
      {
        continue;
      }
      std::vector<std::size_t>            group;
      std::vector<const InputImageType *> inputs;
      for (std::size_t j = first; j < atlasImages.size(); ++j)
      {
        if (!done[j] && LinearResamplerType::SharesGrid(atlasImages[first], atlasImages[j]))
        {
          group.push_back(j);
          inputs.push_back(atlasImages[j]);
          done[j] = true;
        }
      }
      // The last argument is the value outside the atlas: zero, so voxels beyond it get no
      // probability from any prior.
      const std::vector<OutputImagePointer> outputs =
        LinearResamplerType::Resample(inputs, m_TemplateTransform, firstImage, 0);
      for (std::size_t g = 0; g < group.size(); ++g)
      {
        // group remembers where each input came from, so the priors keep their file order whatever
        // the grouping was.
        resampled[group[g]] = outputs[g];
      }
    }
    // Lets go of the prior images as read, so that their memory can be freed before the
    // normalisation and the resampling of the further images.
    atlasImages.clear();
    priors.reset();
    m_AffineTemplate = resampled[0];
    for (std::size_t k = 1; k < resampled.size(); ++k)
    {
      m_Probabilities.Append(resampled[k]);
    }

    const unsigned int numPriors = m_Probabilities.GetSize();
    if (numPriors > 0)
    {
      std::vector<TOutputPixel *> priors(numPriors);
      for (unsigned int k = 0; k < numPriors; ++k)
      {
        priors[k] = m_Probabilities[k]->GetBufferPointer();
      }
      // All resampled priors lie on the grid of image 1, so the voxel count of one and a single
      // index i serve them all.
      const itk::SizeValueType n = m_Probabilities[0]->GetBufferedRegion().GetNumberOfPixels();
      constexpr itk::SizeValueType chunk = atlas_registration_detail::ChunkSize;
      // One byte per chunk lets each thread write its own element without a lock. A
      // std::vector<bool> would pack several flags into one byte and the writes would collide.
      std::vector<unsigned char>   chunkHasPrior((n + chunk - 1) / chunk, 0);
      atlas_registration_detail::ForEachChunk(n, [&](itk::SizeValueType begin, itk::SizeValueType end) {
        bool anyPrior = false;
        for (itk::SizeValueType i = begin; i < end; ++i)
        {
          // Probabilities are never negative; non-finite values carry no
          // probability either.
          for (unsigned int k = 0; k < numPriors; ++k)
          {
            // Written as a negation so that a NaN, for which the test fails, is set to 0 along
            // with negative and infinite values.
            if (!(std::isfinite(priors[k][i]) && priors[k][i] > 0))
            {
              priors[k][i] = 0;
            }
          }
          // The tiny start value avoids a division by zero: a voxel where all priors are 0 stays 0
          // and does not become NaN. Otherwise it does not matter: 0.2 and 0.6 sum to 0.8 and
          // become 0.25 and 0.75.
          double sum = 1e-20;
          for (unsigned int k = 0; k < numPriors; ++k)
          {
            sum += priors[k][i];
          }
          anyPrior = anyPrior || sum > 1e-20;
          for (unsigned int k = 0; k < numPriors; ++k)
          {
            priors[k][i] = static_cast<TOutputPixel>(priors[k][i] / sum);
          }
        }
        // begin is a multiple of the chunk size, so the quotient is the unit number. This holds
        // only while chunk here is the size that ForEachChunk uses.
        chunkHasPrior[begin / chunk] = anyPrior ? 1 : 0;
      });
      // Voxels without any prior are allowed, but not a whole grid of them, as when the transform
      // moves the atlas off image 1.
      if (std::find(chunkHasPrior.begin(), chunkHasPrior.end(), 1) == chunkHasPrior.end())
      {
        muITKExceptionMacro(<< "The atlas priors in " << m_AtlasDirectory
                            << " are zero everywhere on the grid of the first image");
      }
    }
  }

  m_RegisteredImages.Clear();
  // Image 1 needs no resampling, only the output pixel type. The copy has its own buffer, so
  // changes to the result do not reach the input image.
  m_RegisteredImages.Append(atlas_registration_detail::CopyImage<OutputImageType>(firstImage));

  m_FOVMask = MaskImageType::New();
  m_FOVMask->CopyInformation(firstImage);
  m_FOVMask->SetRegions(firstImage->GetLargestPossibleRegion());
  m_FOVMask->Allocate();
  // Starts with every voxel covered, which is true of image 1 on its own grid. The loop below only
  // ever clears voxels, so what remains is the overlap of all images.
  m_FOVMask->FillBuffer(1);

  for (unsigned int i = 1; i < m_InputImages.GetSize(); ++i)
  {
    {
      std::ostringstream oss;
      oss << "Resampling input image " << i + 1 << "...\n";
      Log::GetInstance()->WriteString(oss.str());
    }
    // Order-5 B-spline or linear interpolation, each giving exactly the
    // voxels of ITK's resampling filter with ITK's interpolator.
    OutputImagePointer resampled =
      m_UseBSplineInterpolation
        ? QuinticBSplineResampler<InputImageType, OutputImageType>::Resample(m_InputImages[i], m_ImageTransforms[i],
                                                                             firstImage, m_DefaultPixelValue)
        : SharedGridLinearResampler<InputImageType, OutputImageType>::Resample(
            { m_InputImages[i].GetPointer() }, m_ImageTransforms[i], firstImage, m_DefaultPixelValue)[0];

    // Voxels outside the image carry the outside value. Any other non-finite
    // value (a NaN outside value, or non-finite input data) is treated the
    // same way, so that no such value reaches the classifier.
    TOutputPixel *           p = resampled->GetBufferPointer();
    // Each voxel belongs to one chunk, so the threads write to different elements of p and of the
    // mask and need no lock.
    unsigned char *          mask = m_FOVMask->GetBufferPointer();
    const itk::SizeValueType n = resampled->GetBufferedRegion().GetNumberOfPixels();
    const TOutputPixel       outside = m_DefaultPixelValue;
    atlas_registration_detail::ForEachChunk(n, [&](itk::SizeValueType begin, itk::SizeValueType end) {
      for (itk::SizeValueType v = begin; v < end; ++v)
      {
        // Both tests are needed: the comparison finds a finite outside value, while a NaN equals
        // nothing, itself included, and is found by the second. A finite outside value should lie
        // beyond the range of intensities, since real voxels equal to it are cleared too.
        if (p[v] == outside || !std::isfinite(p[v]))
        {
          p[v] = 0;
          mask[v] = 0;
        }
      }
    });
    m_RegisteredImages.Append(resampled);
  }

  // Set last, so an exception in any step above does not mark the results as complete.
  m_ResamplingDone = true;
}

template <class TInputPixel, class TOutputPixel>
void
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::WriteParameters()
{
  this->VerifyTransformFileNames();
  if (!m_RegistrationDone)
  {
    if (m_InputsChanged || m_InputImages.GetSize() != m_ImageFileNames.GetSize())
    {
      this->ReadImages();
    }
    this->RegisterImages();
  }

  if (!m_TemplateFileName.empty() && m_TransformRead[0] == 0)
  {
    const std::string name = this->TransformFileName(m_TemplateFileName);
    std::ostringstream oss;
    oss << "Writing " << name << "...\n";
    Log::GetInstance()->WriteString(oss.str());
    WriteAffineTransform(name.c_str(), m_TemplateTransform, this->TransformRecord(0));
  }

  for (unsigned int i = 1; i < m_ImageFileNames.GetSize(); ++i)
  {
    if (m_TransformRead[i] != 0)
    {
      continue;
    }
    const std::string  name = this->TransformFileName(m_ImageFileNames[i]);
    std::ostringstream oss;
    oss << "Writing " << name << "...\n";
    Log::GetInstance()->WriteString(oss.str());
    WriteAffineTransform(name.c_str(), m_ImageTransforms[i], this->TransformRecord(i));
  }
}

template <class TInputPixel, class TOutputPixel>
typename AtlasRegistrationMethod<TInputPixel, TOutputPixel>::OutputImageList
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::GetImages()
{
  // The first getter called does the work; the others then find the flags set and return the kept
  // results.
  this->Update();
  return m_RegisteredImages;
}

template <class TInputPixel, class TOutputPixel>
typename AtlasRegistrationMethod<TInputPixel, TOutputPixel>::ProbabilityImageList
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::GetProbabilities()
{
  // The list is empty when no atlas directory was set or when the atlas has no priors.
  this->Update();
  return m_Probabilities;
}

template <class TInputPixel, class TOutputPixel>
typename AtlasRegistrationMethod<TInputPixel, TOutputPixel>::OutputImagePointer
AtlasRegistrationMethod<TInputPixel, TOutputPixel>::GetAffineTemplate()
{
  // The result is null when no atlas directory was set.
  this->Update();
  return m_AffineTemplate;
}

#endif
