// The real head's tissue model: segmenting the mricron-data scans into
// tissue labels on a 0.5 mm grid, and caching the result.

#include "HeadModel.h"

#include "PathUtilities.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkMultiThreaderBase.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#ifndef QUENRA_MODEL_CACHE_DIR
#  define QUENRA_MODEL_CACHE_DIR "."
#endif

namespace phantom
{

namespace
{

// Bump when the segmentation below changes: a cached model of another
// version is made again.
constexpr int ModelVersion = 3;

const char * const BrainFile = "ch2better.nii.gz"; // 0.5 mm, brain only, CSF zero
const char * const MaskFile = "ch2bet.nii.gz";     // 1 mm, brain with its CSF
const char * const HeadFile = "ch2.nii.gz";        // 1 mm, whole head

constexpr double ModelSpacing = 0.5;

// Intensities of the whole-head scan: soft tissue (scalp, muscle, fat,
// marrow) lies above this value, bone and air cavities below it (about 10
// to 20). The eyes' fluid lies between the two (about 35 to 50), below the
// orbits' fat (above 150).
constexpr double SoftTissueThreshold = 30.0;
constexpr double EyeFluidThreshold = 55.0;

// A scan read into memory with an axis-aligned index map ci = a p + b.
struct Scan
{
  FloatImage::Pointer         image;
  const float *               data = nullptr;
  std::array<long, 3>         size{ 0, 0, 0 };
  std::array<double, 3>       a{ 1, 1, 1 };
  std::array<double, 3>       b{ 0, 0, 0 };

  void
  Read(const std::string & fileName)
  {
    auto reader = itk::ImageFileReader<FloatImage>::New();
    reader->SetFileName(fileName);
    reader->Update();
    image = reader->GetOutput();
    data = image->GetBufferPointer();
    const auto & direction = image->GetDirection();
    for (unsigned int i = 0; i < 3; ++i)
    {
      size[i] = static_cast<long>(image->GetLargestPossibleRegion().GetSize()[i]);
      for (unsigned int j = 0; j < 3; ++j)
        if (i != j && std::abs(direction[i][j]) > 1e-6)
          throw std::runtime_error(fileName + " is not axis-aligned; is it the file of the mricron-data package?");
      const double d = direction[i][i] * image->GetSpacing()[i];
      a[i] = 1.0 / d;
      b[i] = -image->GetOrigin()[i] / d;
    }
  }

  float
  At(long x, long y, long z) const
  {
    if (x < 0 || y < 0 || z < 0 || x >= size[0] || y >= size[1] || z >= size[2])
      return 0.0f;
    return data[(z * size[1] + y) * size[0] + x];
  }

  float
  Nearest(const Vector3 & p) const
  {
    return At(std::lround(a[0] * p[0] + b[0]), std::lround(a[1] * p[1] + b[1]), std::lround(a[2] * p[2] + b[2]));
  }

  // Trilinear interpolation of the value, or with indicator of value > 0.
  double
  Linear(const Vector3 & p, bool indicator) const
  {
    double c[3];
    long   i0[3];
    double f[3];
    for (unsigned int k = 0; k < 3; ++k)
    {
      c[k] = a[k] * p[k] + b[k];
      i0[k] = static_cast<long>(std::floor(c[k]));
      f[k] = c[k] - i0[k];
    }
    double sum = 0.0;
    for (int dz = 0; dz < 2; ++dz)
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
        {
          const double w = (dx ? f[0] : 1 - f[0]) * (dy ? f[1] : 1 - f[1]) * (dz ? f[2] : 1 - f[2]);
          const float  v = At(i0[0] + dx, i0[1] + dy, i0[2] + dz);
          sum += w * (indicator ? (v > 0.0f ? 1.0 : 0.0) : v);
        }
    return sum;
  }
};

// Voxel neighbourhoods on a grid of nx * ny * nz voxels.
struct Lattice
{
  long nx, ny, nz;

  size_t
  Count() const
  {
    return size_t(nx) * ny * nz;
  }

  // Calls visit(neighbour) for the 6 (faces) or 26 neighbours of v inside the grid.
  template <class F>
  void
  Neighbours(size_t v, bool full, F && visit) const
  {
    const long x = long(v % nx), y = long((v / nx) % ny), z = long(v / (size_t(nx) * ny));
    for (long dz = -1; dz <= 1; ++dz)
      for (long dy = -1; dy <= 1; ++dy)
        for (long dx = -1; dx <= 1; ++dx)
        {
          const int steps = (dx != 0) + (dy != 0) + (dz != 0);
          if (steps == 0 || (!full && steps > 1))
            continue;
          const long X = x + dx, Y = y + dy, Z = z + dz;
          if (X < 0 || Y < 0 || Z < 0 || X >= nx || Y >= ny || Z >= nz)
            continue;
          visit(size_t((Z * ny + Y) * nx + X));
        }
  }

  bool
  OnBorder(size_t v) const
  {
    const long x = long(v % nx), y = long((v / nx) % ny), z = long(v / (size_t(nx) * ny));
    return x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1;
  }
};

// Fills the holes of mask: voxels outside it that cannot reach the grid's
// border through face neighbours outside it.
void
FillHoles(const Lattice & lattice, std::vector<unsigned char> & mask)
{
  std::vector<unsigned char> outside(mask.size(), 0);
  std::deque<size_t>         queue;
  for (size_t v = 0; v < mask.size(); ++v)
    if (!mask[v] && lattice.OnBorder(v))
    {
      outside[v] = 1;
      queue.push_back(v);
    }
  while (!queue.empty())
  {
    const size_t v = queue.front();
    queue.pop_front();
    lattice.Neighbours(v, false, [&](size_t n) {
      if (!mask[n] && !outside[n])
      {
        outside[n] = 1;
        queue.push_back(n);
      }
    });
  }
  for (size_t v = 0; v < mask.size(); ++v)
    mask[v] = outside[v] ? 0 : 1;
}

// Fills the holes of every axial slice of mask (in 2-D, so that a head cut
// open at the bottom of the field of view is still filled).
void
FillSliceHoles(const Lattice & lattice, std::vector<unsigned char> & mask)
{
  const Lattice slice{ lattice.nx, lattice.ny, 1 };
  auto          fill = [&](itk::SizeValueType z) {
    std::vector<unsigned char> plane(mask.begin() + z * slice.Count(), mask.begin() + (z + 1) * slice.Count());
    FillHoles(slice, plane);
    std::copy(plane.begin(), plane.end(), mask.begin() + z * slice.Count());
  };
  auto threader = itk::MultiThreaderBase::New();
  threader->ParallelizeArray(0, lattice.nz, fill, nullptr);
}

// Steps (26-neighbour moves) from every voxel of mask to the nearest voxel
// outside it, capped at limit; zero outside the mask.
std::vector<unsigned short>
Depth(const Lattice & lattice, const std::vector<unsigned char> & mask, unsigned short limit)
{
  std::vector<unsigned short> depth(mask.size(), 0);
  std::deque<size_t>          queue;
  for (size_t v = 0; v < mask.size(); ++v)
  {
    if (!mask[v])
      continue;
    bool edge = lattice.OnBorder(v);
    if (!edge)
      lattice.Neighbours(v, true, [&](size_t n) { edge = edge || !mask[n]; });
    if (edge)
    {
      depth[v] = 1;
      queue.push_back(v);
    }
  }
  while (!queue.empty())
  {
    const size_t v = queue.front();
    queue.pop_front();
    if (depth[v] >= limit)
      continue;
    lattice.Neighbours(v, true, [&](size_t n) {
      if (mask[n] && depth[n] == 0)
      {
        depth[n] = static_cast<unsigned short>(depth[v] + 1);
        queue.push_back(n);
      }
    });
  }
  for (size_t v = 0; v < mask.size(); ++v)
    if (mask[v] && depth[v] == 0)
      depth[v] = limit;
  return depth;
}

// The 26-connected pieces of mask: piece number per voxel (0 outside the
// mask, pieces numbered from 1 in scan order) and the size of every piece.
std::vector<unsigned int>
Pieces(const Lattice & lattice, const std::vector<unsigned char> & mask, std::vector<size_t> & sizes)
{
  std::vector<unsigned int> piece(mask.size(), 0);
  sizes.assign(1, 0);
  std::vector<size_t> stack;
  for (size_t s = 0; s < mask.size(); ++s)
  {
    if (!mask[s] || piece[s])
      continue;
    const unsigned int id = static_cast<unsigned int>(sizes.size());
    size_t             count = 0;
    piece[s] = id;
    stack.push_back(s);
    while (!stack.empty())
    {
      const size_t v = stack.back();
      stack.pop_back();
      ++count;
      lattice.Neighbours(v, true, [&](size_t n) {
        if (mask[n] && !piece[n])
        {
          piece[n] = id;
          stack.push_back(n);
        }
      });
    }
    sizes.push_back(count);
  }
  return piece;
}

// Keeps only the largest 26-connected piece of mask.
void
KeepLargestPiece(const Lattice & lattice, std::vector<unsigned char> & mask)
{
  std::vector<size_t>             sizes;
  const std::vector<unsigned int> piece = Pieces(lattice, mask, sizes);
  const size_t largest = std::max_element(sizes.begin(), sizes.end()) - sizes.begin();
  for (size_t v = 0; v < mask.size(); ++v)
    mask[v] = piece[v] == largest && largest != 0;
}

// Grows seeds by up to steps 26-neighbour moves inside allowed.
void
GrowWithin(const Lattice & lattice, std::vector<unsigned char> & seeds, const std::vector<unsigned char> & allowed,
           unsigned int steps)
{
  std::vector<size_t> front;
  for (size_t v = 0; v < seeds.size(); ++v)
    if (seeds[v])
      front.push_back(v);
  for (unsigned int s = 0; s < steps && !front.empty(); ++s)
  {
    std::vector<size_t> next;
    for (size_t v : front)
      lattice.Neighbours(v, true, [&](size_t n) {
        if (allowed[n] && !seeds[n])
        {
          seeds[n] = 1;
          next.push_back(n);
        }
      });
    front.swap(next);
  }
}

// Grey-white threshold of the brain scan: halfway between the grey and the
// white peak of its histogram inside the brain.
double
GreyWhiteThreshold(const std::vector<unsigned char> & brain)
{
  std::array<double, 256> histogram{};
  for (unsigned char value : brain)
    if (value > 0)
      histogram[value] += 1.0;
  std::array<double, 256> smooth{};
  for (int i = 2; i < 254; ++i)
    smooth[i] = (histogram[i - 2] + histogram[i - 1] + histogram[i] + histogram[i + 1] + histogram[i + 2]) / 5.0;
  // The brightest population is white matter; grey matter peaks below it.
  const int white = int(std::max_element(smooth.begin(), smooth.end()) - smooth.begin());
  int       grey = 0;
  for (int i = 1; i < white - 8; ++i)
    if (smooth[i] > smooth[grey])
      grey = i;
  if (grey == 0 || smooth[grey] <= 0.0)
    throw std::runtime_error("the brain scan has no grey-matter peak; is it the file of the mricron-data package?");
  return 0.5 * (grey + white);
}

std::string
FileStamp(const std::string & fileName)
{
  struct stat info;
  if (::stat(fileName.c_str(), &info) != 0)
    return "missing";
  std::ostringstream text;
  text << info.st_size << " " << info.st_mtime;
  return text.str();
}

std::string
CacheKey(const std::string & templates)
{
  std::ostringstream text;
  text << "quenra head model " << ModelVersion << "\n";
  for (const char * file : { BrainFile, MaskFile, HeadFile })
    text << file << " " << FileStamp(templates + "/" + file) << "\n";
  return text.str();
}

} // namespace

std::string
TemplatesDirectory()
{
  const char * folder = std::getenv("QUENRA_MRICRON_DIR");
  return folder && *folder ? folder : "/usr/share/mricron/templates";
}

HeadModel
BuildHeadModel(const std::string & templates, std::ostream & report)
{
  for (const char * file : { BrainFile, MaskFile, HeadFile })
  {
    const std::string path = templates + "/" + file;
    if (::access(path.c_str(), R_OK) != 0)
      throw std::runtime_error("the realistic head is made from " + path +
                               ", which is missing: install the Debian package mricron-data (scripts/install-deps "
                               "does), or make the analytic head with --anatomy analytic");
  }
  report << "making the head model from " << templates << " (once; it is kept for later runs)\n";
  Scan brainScan, maskScan, headScan;
  brainScan.Read(templates + "/" + BrainFile);
  maskScan.Read(templates + "/" + MaskFile);
  headScan.Read(templates + "/" + HeadFile);

  // The model grid covers the whole-head scan at 0.5 mm.
  Grid grid;
  for (unsigned int i = 0; i < 3; ++i)
  {
    const double end0 = -headScan.b[i] / headScan.a[i];
    const double end1 = (headScan.size[i] - 1 - headScan.b[i]) / headScan.a[i];
    grid.origin[i] = std::min(end0, end1);
    grid.spacing[i] = ModelSpacing;
    grid.size[i] = static_cast<unsigned int>(std::lround(std::abs(end1 - end0) / ModelSpacing)) + 1;
  }
  const Lattice lattice{ grid.size[0], grid.size[1], grid.size[2] };
  const size_t  count = lattice.Count();

  std::vector<unsigned char> brain(count), envelope(count), head(count), soft(count), fluid(count);
  {
    auto slice = [&](itk::SizeValueType z) {
      for (unsigned int y = 0; y < grid.size[1]; ++y)
        for (unsigned int x = 0; x < grid.size[0]; ++x)
        {
          const size_t  v = (size_t(z) * grid.size[1] + y) * grid.size[0] + x;
          const Vector3 p{ grid.origin[0] + x * ModelSpacing, grid.origin[1] + y * ModelSpacing,
                           grid.origin[2] + z * ModelSpacing };
          const float   b = brainScan.Nearest(p);
          brain[v] = static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, b)));
          envelope[v] = b > 0.0f || maskScan.Linear(p, true) >= 0.5;
          const double h = headScan.Linear(p, false);
          soft[v] = h > SoftTissueThreshold;
          fluid[v] = h < EyeFluidThreshold;
        }
    };
    auto threader = itk::MultiThreaderBase::New();
    threader->ParallelizeArray(0, grid.size[2], slice, nullptr);
  }
  headScan = Scan();
  maskScan = Scan();
  brainScan = Scan();

  KeepLargestPiece(lattice, envelope);
  FillHoles(lattice, envelope);
  for (size_t v = 0; v < count; ++v)
    head[v] = soft[v] || envelope[v];
  KeepLargestPiece(lattice, head);
  FillSliceHoles(lattice, head);

  const double threshold = GreyWhiteThreshold(brain);
  auto         model = AllocateImage<LabelImage>(grid, Air);
  unsigned char * label = model->GetBufferPointer();
  for (size_t v = 0; v < count; ++v)
  {
    if (envelope[v])
      label[v] = brain[v] == 0 ? Csf : (brain[v] < threshold ? Grey : White);
    else if (head[v])
      label[v] = soft[v] ? Scalp : Skull;
  }

  auto at = [&](size_t v) {
    return Vector3{ grid.origin[0] + double(v % grid.size[0]) * ModelSpacing,
                    grid.origin[1] + double((v / grid.size[0]) % grid.size[1]) * ModelSpacing,
                    grid.origin[2] + double(v / (size_t(grid.size[0]) * grid.size[1])) * ModelSpacing };
  };

  // Gives the voxels of mask the label value and reports their volume.
  auto paint = [&](const std::vector<unsigned char> & mask, unsigned char value, const char * name) {
    size_t voxels = 0;
    for (size_t v = 0; v < count; ++v)
      if (mask[v])
      {
        label[v] = value;
        ++voxels;
      }
    report << "  " << name << ": " << voxels * std::pow(ModelSpacing, 3) / 1000.0 << " mL\n";
  };

  // Eyes: the dark fluid blobs in the orbits (in front of and below the
  // frontal lobes, beside the nasal cavity), found by eroding the dark
  // non-brain voxels there by 3 mm, keeping the largest piece on either side
  // and growing it back.
  {
    std::vector<unsigned char> dark(count, 0);
    for (size_t v = 0; v < count; ++v)
    {
      const Vector3 p = at(v);
      dark[v] = head[v] && !envelope[v] && fluid[v] && std::abs(p[0]) > 16.0 && std::abs(p[0]) < 58.0 &&
                p[1] > -100.0 && p[1] < -25.0 && p[2] > -55.0 && p[2] < -10.0;
    }
    const std::vector<unsigned short> depth = Depth(lattice, dark, 8);
    std::vector<unsigned char>        core(count, 0);
    for (size_t v = 0; v < count; ++v)
      core[v] = depth[v] >= 6;
    std::vector<size_t>             sizes;
    const std::vector<unsigned int> piece = Pieces(lattice, core, sizes);
    std::array<size_t, 2>           best{ 0, 0 };
    std::vector<int>                side(sizes.size(), -1);
    for (size_t v = 0; v < count; ++v)
      if (piece[v])
        side[piece[v]] = at(v)[0] < 0.0 ? 0 : 1;
    for (size_t id = 1; id < sizes.size(); ++id)
      if (side[id] >= 0 && sizes[id] > sizes[best[side[id]]])
        best[side[id]] = id;
    for (size_t v = 0; v < count; ++v)
      core[v] = piece[v] != 0 && (piece[v] == best[0] || piece[v] == best[1]);
    GrowWithin(lattice, core, dark, 6);
    paint(core, Eye, "eyes");
  }

  // Ventricles: the large pieces of CSF far from the brain's surface beside
  // the midline. Deep grey nuclei: the grey matter in the middle of the
  // brain far from any CSF (cortex lines the CSF of the sulci).
  {
    const std::vector<unsigned short> depth = Depth(lattice, envelope, 64);
    std::vector<unsigned char>        deepCsf(count, 0), tissue(count, 0);
    for (size_t v = 0; v < count; ++v)
    {
      // The interhemispheric fissure's CSF (the middle 5 mm) is no ventricle.
      const double side = std::abs(at(v)[0]);
      deepCsf[v] = label[v] == Csf && depth[v] >= 16 && side > 2.5 && side < 30.0;
      tissue[v] = label[v] == Grey || label[v] == White;
    }
    std::vector<size_t>             sizes;
    const std::vector<unsigned int> piece = Pieces(lattice, deepCsf, sizes);
    // Only the pieces of at least 2 mL, kept in deepCsf's place.
    std::vector<unsigned char> & ventricles = deepCsf;
    for (size_t v = 0; v < count; ++v)
      ventricles[v] = piece[v] && sizes[piece[v]] * std::pow(ModelSpacing, 3) >= 2000.0;
    paint(ventricles, VentricleLabel, "ventricles");

    const std::vector<unsigned short> inner = Depth(lattice, tissue, 16);
    std::vector<unsigned char>        deep(count, 0), grey(count, 0);
    for (size_t v = 0; v < count; ++v)
    {
      const Vector3 p = at(v);
      const bool    central = std::abs(p[0]) < 32.0 && p[1] > -30.0 && p[1] < 40.0 && p[2] > -20.0 && p[2] < 25.0;
      grey[v] = label[v] == Grey && central;
      deep[v] = grey[v] && inner[v] >= 12;
    }
    GrowWithin(lattice, deep, grey, 12);
    paint(deep, DeepGrey, "deep grey matter");
  }

  HeadModel result;
  result.labels = model;
  result.centre = grid.Centre();
  return result;
}

HeadModel
LoadHeadModel(std::ostream & report)
{
  const std::string templates = TemplatesDirectory();
  const std::string folder = QUENRA_MODEL_CACHE_DIR;
  const std::string imageFile = folder + "/realhead-model.mha";
  const std::string keyFile = folder + "/realhead-model.txt";
  const std::string key = CacheKey(templates);

  std::ifstream keyStream(keyFile);
  std::string   cachedKey((std::istreambuf_iterator<char>(keyStream)), std::istreambuf_iterator<char>());
  if (keyStream && cachedKey == key)
  {
    try
    {
      auto reader = itk::ImageFileReader<LabelImage>::New();
      reader->SetFileName(imageFile);
      reader->Update();
      HeadModel model;
      model.labels = reader->GetOutput();
      model.centre = GridOf(model.labels).Centre();
      return model;
    }
    catch (const itk::ExceptionObject &)
    {
      // An unreadable cache is made again below.
    }
  }

  HeadModel model = BuildHeadModel(templates, report);
  // Written under temporary names and renamed, so that runs side by side
  // never read a half-written cache.
  const std::string suffix = "." + std::to_string(::getpid()) + ".tmp";
  try
  {
    const std::string parent = folder.substr(0, folder.find_last_of('/'));
    if (!parent.empty())
      MakeDirectory(parent.c_str());
    MakeDirectory(folder.c_str());
    auto writer = itk::ImageFileWriter<LabelImage>::New();
    writer->SetInput(model.labels);
    writer->SetFileName(imageFile + suffix + ".mha");
    writer->UseCompressionOn();
    writer->Update();
    std::ofstream stream(keyFile + suffix);
    stream << key;
    stream.close();
    if (!stream || std::rename((imageFile + suffix + ".mha").c_str(), imageFile.c_str()) != 0 ||
        std::rename((keyFile + suffix).c_str(), keyFile.c_str()) != 0)
      throw std::runtime_error("rename failed");
  }
  catch (const std::exception &)
  {
    std::remove((imageFile + suffix + ".mha").c_str());
    std::remove((keyFile + suffix).c_str());
    report << "  (could not keep the head model in " << folder << "; it will be made again next time)\n";
  }
  return model;
}

} // namespace phantom
