#include "QCMosaic.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qc
{

RGBPixel
LabelColour(unsigned int label)
{
  static const unsigned char table[][3] = { { 230, 25, 75 },  { 60, 180, 75 },  { 0, 130, 200 },  { 255, 225, 25 },
                                            { 145, 30, 180 }, { 70, 240, 240 }, { 245, 130, 48 }, { 240, 50, 230 },
                                            { 210, 245, 60 }, { 128, 128, 0 } };
  constexpr unsigned int  count = sizeof(table) / sizeof(table[0]);
  const unsigned char *   c = table[(label == 0 ? 0 : label - 1) % count];
  RGBPixel                p;
  p.Set(c[0], c[1], c[2]);
  return p;
}

namespace
{

// For each physical axis (0 right to left, 1 anterior to posterior, 2 inferior
// to superior, as ITK's LPS space), the image axis that runs closest to it
// and whether its index grows along the physical axis.
struct AxisMap
{
  unsigned int imageAxis[3] = { 0, 1, 2 };
  bool         increasing[3] = { true, true, true };
};

AxisMap
MapAxes(const itk::ImageBase<3> * image)
{
  const auto & direction = image->GetDirection();
  AxisMap      map;
  bool         used[3] = { false, false, false };
  unsigned int physicalOf[3];
  for (unsigned int i = 0; i < 3; ++i)
  {
    unsigned int best = 0;
    for (unsigned int j = 1; j < 3; ++j)
    {
      if (std::abs(direction(j, i)) > std::abs(direction(best, i)))
      {
        best = j;
      }
    }
    if (used[best])
    {
      return AxisMap(); // oblique beyond recognition: show the grid as it is
    }
    used[best] = true;
    physicalOf[i] = best;
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    map.imageAxis[physicalOf[i]] = i;
    map.increasing[physicalOf[i]] = direction(physicalOf[i], i) >= 0.0;
  }
  return map;
}

// One in-plane direction of a view: the physical axis it follows and whether
// display coordinates grow with that axis.
struct ViewAxis
{
  unsigned int physical;
  bool         increasing;
};

struct View
{
  unsigned int slicePhysical;
  ViewAxis     columns;
  ViewAxis     rows;
};

// Axial (anterior up, patient's right on the left), coronal and sagittal
// (superior up).
const View *
Views()
{
  static const View views[3] = { { 2, { 0, true }, { 1, true } },
                                 { 1, { 0, true }, { 2, false } },
                                 { 0, { 1, true }, { 2, false } } };
  return views;
}

// Display sampling along one in-plane direction: display pixel c covers the
// image index Start(c) (nearest) or the pair around Position(c) (linear).
struct Sampler
{
  long   lo = 0;
  long   hi = 0;
  bool   forward = true;
  double voxelsPerPixel = 1.0;
  long   pixels = 1;

  double Position(long c) const
  {
    const double t = (static_cast<double>(c) + 0.5) * voxelsPerPixel - 0.5;
    return forward ? static_cast<double>(lo) + t : static_cast<double>(hi) - t;
  }
  long Nearest(long c) const
  {
    const long i = static_cast<long>(std::floor(this->Position(c) + 0.5));
    return std::min(hi, std::max(lo, i));
  }
};

Sampler
MakeSampler(long lo, long hi, bool forward, double spacing, double pixelSize)
{
  Sampler s;
  s.lo = lo;
  s.hi = hi;
  s.forward = forward;
  s.voxelsPerPixel = pixelSize / spacing;
  s.pixels = std::max(1L, static_cast<long>(std::lround(static_cast<double>(hi - lo + 1) * spacing / pixelSize)));
  return s;
}

// Window of the grey image: its 1st and 99th percentiles over the labelled
// voxels (all voxels when none is labelled).
void
GreyWindow(const LabelImage * labels, const GreyImage * grey, double & low, double & high)
{
  const std::size_t     n = labels->GetBufferedRegion().GetNumberOfPixels();
  const unsigned char * l = labels->GetBufferPointer();
  const float *         g = grey->GetBufferPointer();
  std::vector<float>    values;
  for (int pass = 0; pass < 2 && values.empty(); ++pass)
  {
    for (std::size_t i = 0; i < n; ++i)
    {
      if ((pass == 1 || l[i] != 0) && std::isfinite(g[i]))
      {
        values.push_back(g[i]);
      }
    }
  }
  if (values.empty())
  {
    low = 0.0;
    high = 1.0;
    return;
  }
  const auto percentile = [&values](double q) {
    const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return static_cast<double>(values[k]);
  };
  low = percentile(0.01);
  high = percentile(0.99);
  if (!(high > low))
  {
    high = low + 1.0;
  }
}

// Largest side of a mosaic tile in display pixels.
constexpr long MaximumTileSide = 256;

// Border around and between tiles.
constexpr long TileGap = 4;

// Voxels added around the labelled region's bounding box.
constexpr long CropMargin = 2;

// Bounding box of the non-zero voxels of a buffer in index space (the whole
// image when there are none), and the crop of that box widened by `margin`
// voxels on every side within the image.
void
NonZeroBox(const unsigned char * v, const long dims[3], long margin, long lo[3], long hi[3], long cropLo[3],
           long cropHi[3])
{
  for (int a = 0; a < 3; ++a)
  {
    lo[a] = dims[a];
    hi[a] = -1;
  }
  for (long z = 0, i = 0; z < dims[2]; ++z)
  {
    for (long y = 0; y < dims[1]; ++y)
    {
      for (long x = 0; x < dims[0]; ++x, ++i)
      {
        if (v[i] != 0)
        {
          const long idx[3] = { x, y, z };
          for (int a = 0; a < 3; ++a)
          {
            lo[a] = std::min(lo[a], idx[a]);
            hi[a] = std::max(hi[a], idx[a]);
          }
        }
      }
    }
  }
  for (int a = 0; a < 3; ++a)
  {
    if (hi[a] < 0)
    {
      lo[a] = 0;
      hi[a] = dims[a] - 1;
    }
    cropLo[a] = std::max(0L, lo[a] - margin);
    cropHi[a] = std::min(dims[a] - 1, hi[a] + margin);
  }
}

// Square display pixels of the finest voxel spacing, coarser when a tile of
// the cropped box would exceed the largest side, and divided by the largest
// whole factor that keeps small regions within it.
double
DisplayPixelSize(const itk::ImageBase<3>::SpacingType & spacing, const long cropLo[3], const long cropHi[3])
{
  const double finest = std::min(spacing[0], std::min(spacing[1], spacing[2]));
  double       longestExtent = 0.0;
  for (int a = 0; a < 3; ++a)
  {
    longestExtent = std::max(longestExtent, static_cast<double>(cropHi[a] - cropLo[a] + 1) * spacing[a]);
  }
  double pixelSize = std::max(finest, longestExtent / static_cast<double>(MaximumTileSide));
  pixelSize /= std::max(1.0, std::floor(static_cast<double>(MaximumTileSide) * pixelSize / longestExtent + 1e-9));
  return pixelSize;
}

// Slices per view.
constexpr unsigned int SlicesPerView = 5;

// The display sampling of one view over the crop: its samplers along the
// columns and the rows, and the image axes of its columns, rows and slices.
struct ViewSampling
{
  Sampler      columns;
  Sampler      rows;
  unsigned int columnAxis = 0;
  unsigned int rowAxis = 0;
  unsigned int sliceAxis = 0;
};

// The sampling of the three views, in the order of Views(), of an image
// whose axes map as given.
void
SampleViews(const AxisMap & map, const itk::ImageBase<3>::SpacingType & spacing, const long cropLo[3],
            const long cropHi[3], double pixelSize, ViewSampling sampling[3])
{
  const View * views = Views();
  for (int v = 0; v < 3; ++v)
  {
    const View &       view = views[v];
    const unsigned int ca = map.imageAxis[view.columns.physical];
    const unsigned int ra = map.imageAxis[view.rows.physical];
    sampling[v].columnAxis = ca;
    sampling[v].rowAxis = ra;
    sampling[v].sliceAxis = map.imageAxis[view.slicePhysical];
    sampling[v].columns = MakeSampler(cropLo[ca], cropHi[ca],
                                      map.increasing[view.columns.physical] == view.columns.increasing, spacing[ca],
                                      pixelSize);
    sampling[v].rows = MakeSampler(cropLo[ra], cropHi[ra], map.increasing[view.rows.physical] == view.rows.increasing,
                                   spacing[ra], pixelSize);
  }
}

} // namespace

MosaicImage::Pointer
MakeMosaic(const LabelImage * labels, const GreyImage * grey)
{
  const auto size = labels->GetBufferedRegion().GetSize();
  if (grey != nullptr && grey->GetBufferedRegion().GetSize() != size)
  {
    grey = nullptr;
  }
  const auto spacing = labels->GetSpacing();
  const long dims[3] = { static_cast<long>(size[0]), static_cast<long>(size[1]), static_cast<long>(size[2]) };
  const long strides[3] = { 1, dims[0], dims[0] * dims[1] };

  // Bounding box of the labelled voxels (nothing labelled: the whole image).
  const unsigned char * l = labels->GetBufferPointer();
  long                  lo[3], hi[3], cropLo[3], cropHi[3];
  NonZeroBox(l, dims, CropMargin, lo, hi, cropLo, cropHi);

  double windowLow = 0.0, windowHigh = 1.0;
  if (grey != nullptr)
  {
    GreyWindow(labels, grey, windowLow, windowHigh);
  }

  const double pixelSize = DisplayPixelSize(spacing, cropLo, cropHi);
  ViewSampling sampling[3];
  SampleViews(MapAxes(labels), spacing, cropLo, cropHi, pixelSize, sampling);
  long width = 0, height = TileGap;
  for (const ViewSampling & view : sampling)
  {
    width = std::max(width, SlicesPerView * (view.columns.pixels + TileGap) + TileGap);
    height += view.rows.pixels + TileGap;
  }

  auto                      mosaic = MosaicImage::New();
  MosaicImage::SizeType     mosaicSize = { { static_cast<itk::SizeValueType>(width),
                                             static_cast<itk::SizeValueType>(height) } };
  MosaicImage::RegionType   region(mosaicSize);
  mosaic->SetRegions(region);
  mosaic->Allocate();
  RGBPixel black;
  black.Fill(0);
  mosaic->FillBuffer(black);
  RGBPixel *    out = mosaic->GetBufferPointer();
  const float * g = grey != nullptr ? grey->GetBufferPointer() : nullptr;

  const auto greyLevel = [&](double value) {
    if (!std::isfinite(value))
    {
      return 0.0;
    }
    return std::min(255.0, std::max(0.0, 255.0 * (value - windowLow) / (windowHigh - windowLow)));
  };

  long top = TileGap;
  for (int v = 0; v < 3; ++v)
  {
    const Sampler &    cs = sampling[v].columns;
    const Sampler &    rs = sampling[v].rows;
    const unsigned int sa = sampling[v].sliceAxis;
    const long         ca = sampling[v].columnAxis;
    const long         ra = sampling[v].rowAxis;
    for (unsigned int k = 0; k < SlicesPerView; ++k)
    {
      const long slice =
        lo[sa] + std::lround(static_cast<double>(hi[sa] - lo[sa]) * (k + 1.0) / (SlicesPerView + 1.0));
      const long sliceOffset = slice * strides[sa];
      const long left = TileGap + static_cast<long>(k) * (cs.pixels + TileGap);
      for (long r = 0; r < rs.pixels; ++r)
      {
        const long   rn = rs.Nearest(r);
        const double rp = std::min(static_cast<double>(rs.hi), std::max(static_cast<double>(rs.lo), rs.Position(r)));
        const long   r0 = std::min(rs.hi - 1 < rs.lo ? rs.lo : rs.hi - 1, static_cast<long>(std::floor(rp)));
        const long   r1 = std::min(rs.hi, r0 + 1);
        const double rf = rp - static_cast<double>(r0);
        RGBPixel *   line = out + (top + r) * width + left;
        for (long c = 0; c < cs.pixels; ++c)
        {
          const long     cn = cs.Nearest(c);
          const unsigned label = l[sliceOffset + rn * strides[ra] + cn * strides[ca]];
          double         level = 0.0;
          if (g != nullptr)
          {
            const double cp =
              std::min(static_cast<double>(cs.hi), std::max(static_cast<double>(cs.lo), cs.Position(c)));
            const long   c0 = std::min(cs.hi - 1 < cs.lo ? cs.lo : cs.hi - 1, static_cast<long>(std::floor(cp)));
            const long   c1 = std::min(cs.hi, c0 + 1);
            const double cf = cp - static_cast<double>(c0);
            const auto   at = [&](long rr, long cc) {
              const double value = g[sliceOffset + rr * strides[ra] + cc * strides[ca]];
              return std::isfinite(value) ? value : windowLow;
            };
            const double value = (1.0 - rf) * ((1.0 - cf) * at(r0, c0) + cf * at(r0, c1)) +
                                 rf * ((1.0 - cf) * at(r1, c0) + cf * at(r1, c1));
            level = greyLevel(value);
          }
          RGBPixel & p = line[c];
          if (label == 0)
          {
            const auto byte = static_cast<unsigned char>(std::lround(level));
            p.Set(byte, byte, byte);
          }
          else
          {
            const RGBPixel colour = LabelColour(label);
            p.Set(static_cast<unsigned char>(std::lround(0.5 * (level + colour[0]))),
                  static_cast<unsigned char>(std::lround(0.5 * (level + colour[1]))),
                  static_cast<unsigned char>(std::lround(0.5 * (level + colour[2]))));
          }
        }
      }
    }
    top += rs.pixels + TileGap;
  }
  return mosaic;
}

MosaicImage::Pointer
MakeOutlineRow(const GreyImage * grey, const GreyImage * templateImage)
{
  const auto size = grey->GetBufferedRegion().GetSize();
  if (templateImage->GetBufferedRegion().GetSize() != size)
  {
    return nullptr;
  }
  const std::size_t n = grey->GetBufferedRegion().GetNumberOfPixels();
  const long        dims[3] = { static_cast<long>(size[0]), static_cast<long>(size[1]), static_cast<long>(size[2]) };
  const long        strides[3] = { 1, dims[0], dims[0] * dims[1] };

  // The template's head: voxels above half its 99th percentile of the
  // non-zero values, which in a T1 template are the scalp and the brain.
  const float *      t = templateImage->GetBufferPointer();
  std::vector<float> values;
  for (std::size_t i = 0; i < n; ++i)
  {
    if (t[i] > 0.0f && std::isfinite(t[i]))
    {
      values.push_back(t[i]);
    }
  }
  float threshold = 0.0f;
  if (!values.empty())
  {
    const std::size_t k = static_cast<std::size_t>(0.99 * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    threshold = 0.5f * values[k];
  }
  auto head = LabelImage::New();
  head->CopyInformation(grey);
  head->SetRegions(grey->GetBufferedRegion());
  head->Allocate();
  unsigned char * h = head->GetBufferPointer();
  for (std::size_t i = 0; i < n; ++i)
  {
    h[i] = t[i] > threshold ? 1 : 0;
  }
  long lo[3], hi[3], cropLo[3], cropHi[3];
  NonZeroBox(h, dims, 4 * CropMargin, lo, hi, cropLo, cropHi);
  double windowLow = 0.0, windowHigh = 1.0;
  GreyWindow(head, grey, windowLow, windowHigh);

  const auto   spacing = grey->GetSpacing();
  const double pixelSize = DisplayPixelSize(spacing, cropLo, cropHi);
  ViewSampling sampling[3];
  SampleViews(MapAxes(grey), spacing, cropLo, cropHi, pixelSize, sampling);
  long width = TileGap, height = 0;
  for (const ViewSampling & view : sampling)
  {
    width += view.columns.pixels + TileGap;
    height = std::max(height, view.rows.pixels + 2 * TileGap);
  }

  auto                    row = MosaicImage::New();
  MosaicImage::SizeType   rowSize = { { static_cast<itk::SizeValueType>(width), static_cast<itk::SizeValueType>(height) } };
  row->SetRegions(MosaicImage::RegionType(rowSize));
  row->Allocate();
  RGBPixel black;
  black.Fill(0);
  row->FillBuffer(black);
  RGBPixel *    out = row->GetBufferPointer();
  const float * g = grey->GetBufferPointer();
  RGBPixel      outline;
  outline.Set(255, 215, 0);

  long left = TileGap;
  for (int v = 0; v < 3; ++v)
  {
    const Sampler &    cs = sampling[v].columns;
    const Sampler &    rs = sampling[v].rows;
    const long         ca = sampling[v].columnAxis, ra = sampling[v].rowAxis;
    const unsigned int sa = sampling[v].sliceAxis;
    const long         sliceOffset = ((lo[sa] + hi[sa]) / 2) * strides[sa];
    const auto      inside = [&](long r, long c) {
      return h[sliceOffset + rs.Nearest(r) * strides[ra] + cs.Nearest(c) * strides[ca]] != 0;
    };
    for (long r = 0; r < rs.pixels; ++r)
    {
      RGBPixel * line = out + (TileGap + r) * width + left;
      for (long c = 0; c < cs.pixels; ++c)
      {
        const bool in = inside(r, c);
        if ((c + 1 < cs.pixels && inside(r, c + 1) != in) || (r + 1 < rs.pixels && inside(r + 1, c) != in))
        {
          line[c] = outline;
          continue;
        }
        const double value = g[sliceOffset + rs.Nearest(r) * strides[ra] + cs.Nearest(c) * strides[ca]];
        const double level =
          std::isfinite(value) ? std::min(255.0, std::max(0.0, 255.0 * (value - windowLow) / (windowHigh - windowLow)))
                               : 0.0;
        const auto byte = static_cast<unsigned char>(std::lround(level));
        line[c].Set(byte, byte, byte);
      }
    }
    left += cs.pixels + TileGap;
  }
  return row;
}

} // namespace qc
