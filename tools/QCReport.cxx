/*
 * Turns the output directory of a finished segmentation run into a CSV table of volumes, a PNG
 * mosaic of labelled slices and an HTML report with embedded pictures. WriteQCReport drives the
 * work: it checks the parameter copy and the log, loads the label and grey images, and gathers
 * volumes, parsed log values and pictures in a ReportContent that ReportHtml renders. Both
 * pictures take the same path from bounding box through axis map and display pixel size to
 * samplers. The three results are written under .part names and renamed last, and the PNG must
 * exist before the HTML that embeds its bytes.
 */
#include "QCReport.h"

#include "EMSParameters.h"
#include "EMSParametersXMLFile.h"
#include "PathUtilities.h"

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkPNGImageIO.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace qc
{

// Empty pieces are kept so that a name's position still gives its label: "WM,,CSF" yields three
// names with an empty second one. An empty text yields one empty name, not an empty list, and
// blanks around names are not trimmed.
std::vector<std::string>
SplitNames(const std::string & text)
{
  std::vector<std::string> names;
  std::string::size_type   start = 0;
  while (true)
  {
    const std::string::size_type comma = text.find(',', start);
    names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos)
    {
      return names;
    }
    // After a trailing comma start equals the text length, which substr accepts, so the last name
    // is then empty.
    start = comma + 1;
  }
}

namespace
{

// Label 0 is the background; label k stands for tissue prior k.
std::string
LabelName(unsigned int label, const std::vector<std::string> & names)
{
  if (label == 0)
  {
    return "background";
  }
  // Names start at label 1, hence the shift by one. With two names, label 2 takes names[1] and
  // label 3 falls through to "tissue 3".
  if (label <= names.size())
  {
    return names[label - 1];
  }
  return "tissue " + std::to_string(label);
}

} // namespace

VolumeTable
ComputeVolumes(const LabelImage * labels, unsigned int expectedTissueLabels, const std::vector<std::string> & names)
{
  // One counter for each value an unsigned char can hold, so the voxel value can index the table
  // without a range test.
  std::vector<std::uint64_t> counts(256, 0);
  const std::size_t          n = labels->GetBufferedRegion().GetNumberOfPixels();
  const unsigned char *      buffer = labels->GetBufferPointer();
  for (std::size_t i = 0; i < n; ++i)
  {
    ++counts[buffer[i]];
  }
  const auto   spacing = labels->GetSpacing();
  // ITK spacing is in millimetres here, and 1000 cubic millimetres make a millilitre. Voxels of 2
  // mm have 8 / 1000 = 0.008 mL, so 125 of them make 1 mL.
  const double voxelMillilitres = spacing[0] * spacing[1] * spacing[2] / 1000.0;

  VolumeTable table;
  for (unsigned int label = 0; label < 256; ++label)
  {
    // The background row is kept even at zero, and so are expected tissues, which makes a tissue
    // that is absent from the result visible. With three expected tissues an empty label 2 is
    // listed, while label 7 gets a row only if it has voxels.
    if (label != 0 && counts[label] == 0 && label > expectedTissueLabels)
    {
      continue;
    }
    VolumeRow row;
    row.label = label;
    row.name = LabelName(label, names);
    row.voxels = counts[label];
    row.millilitres = static_cast<double>(counts[label]) * voxelMillilitres;
    table.rows.push_back(row);
    if (label != 0)
    {
      table.tissueVoxels += row.voxels;
    }
  }
  // Taken from the integer count and not by adding up the rows, so rounding errors of the separate
  // volumes do not accumulate.
  table.tissueMillilitres = static_cast<double>(table.tissueVoxels) * voxelMillilitres;
  return table;
}

namespace
{

// Quotes a field only if it holds a comma, a quote or a newline, and doubles the quotes inside it.
// The name a"b is written as "a""b", while a plain name passes unchanged.
std::string
CsvField(const std::string & text)
{
  if (text.find_first_of(",\"\n") == std::string::npos)
  {
    return text;
  }
  std::string quoted = "\"";
  for (char c : text)
  {
    quoted += c;
    if (c == '"')
    {
      quoted += '"';
    }
  }
  return quoted + "\"";
}

// Three decimals of a millilitre resolve one cubic millimetre, and fixed notation keeps large
// volumes out of exponent form.
std::string
FormatMillilitres(double value)
{
  std::ostringstream os;
  os << std::fixed << std::setprecision(3) << value;
  return os.str();
}

} // namespace

std::string
VolumesCsv(const VolumeTable & table)
{
  std::ostringstream os;
  os << "label,name,voxels,volume_mL\n";
  for (const VolumeRow & row : table.rows)
  {
    os << row.label << "," << CsvField(row.name) << "," << row.voxels << "," << FormatMillilitres(row.millilitres)
       << "\n";
  }
  // The last line has a word in the label column, so a program that reads the column as numbers
  // has to treat it separately.
  os << "total,all tissues," << table.tissueVoxels << "," << FormatMillilitres(table.tissueMillilitres) << "\n";
  return os.str();
}

// Pairs a value line with the iteration line before it; both leads must stand at the very start of
// their lines. After "EM iteration 3" the line "log(likelihood) = -5.2" gives the point (3, -5.2),
// and a further value line without its own iteration line gets number 4.
std::vector<LikelihoodPoint>
ParseLogLikelihoods(const std::string & logText)
{
  static const std::string valueLead = "log(likelihood) = ";
  static const std::string iterationLead = "EM iteration ";
  std::vector<LikelihoodPoint> points;
  std::istringstream           lines(logText);
  std::string                  line;
  unsigned int                 iteration = 0;
  bool                         numbered = false;
  while (std::getline(lines, line))
  {
    if (line.compare(0, iterationLead.size(), iterationLead) == 0)
    {
      const char * start = line.c_str() + iterationLead.size();
      char *       end = nullptr;
      const long   t = std::strtol(start, &end, 10);
      // strtol leaves end at start when there are no digits. Such a line, or a number below 1,
      // changes nothing.
      if (end != start && t > 0)
      {
        iteration = static_cast<unsigned int>(t);
        numbered = true;
      }
    }
    else if (line.compare(0, valueLead.size(), valueLead) == 0)
    {
      const char * start = line.c_str() + valueLead.size();
      char *       end = nullptr;
      const double value = std::strtod(start, &end);
      if (!numbered)
      {
        iteration = points.empty() ? 1 : points.back().iteration + 1;
      }
      // An iteration number serves one value line, even one whose value is then rejected, so it
      // cannot be attached to a later value.
      numbered = false;
      // strtod also accepts texts such as "nan" and "inf"; dropping them keeps the range of the
      // plot computable.
      if (end != start && std::isfinite(value))
      {
        points.push_back({ iteration, value });
      }
    }
  }
  return points;
}

Duration
ParseDuration(const std::string & logText, const std::string & lead)
{
  Duration          duration;
  // Searching from the end picks the latest duration when the log holds the lead several times.
  const std::size_t at = logText.rfind(lead);
  if (at == std::string::npos)
  {
    return duration;
  }
  int h = 0, m = 0, s = 0;
  // The three numbers must all be read; otherwise the duration is returned as it was constructed,
  // without a partial result.
  if (std::sscanf(logText.c_str() + at + lead.size(), "%d hours, %d minutes, %d seconds", &h, &m, &s) == 3)
  {
    duration.found = true;
    duration.hours = h;
    duration.minutes = m;
    duration.seconds = s;
  }
  return duration;
}

namespace
{

std::string
FormatDuration(const Duration & d)
{
  if (!d.found)
  {
    return "not in the log";
  }
  std::ostringstream os;
  // setw holds for the next item only and is therefore repeated, while the fill character stays
  // set. One hour, 5 minutes and 9 seconds give "1 h 05 min 09 s".
  os << d.hours << " h " << std::setw(2) << std::setfill('0') << d.minutes << " min " << std::setw(2) << d.seconds
     << " s";
  return os.str();
}

} // namespace

RGBPixel
LabelColour(unsigned int label)
{
  static const unsigned char table[][3] = { { 230, 25, 75 },  { 60, 180, 75 },  { 0, 130, 200 },  { 255, 225, 25 },
                                            { 145, 30, 180 }, { 70, 240, 240 }, { 245, 130, 48 }, { 240, 50, 230 },
                                            { 210, 245, 60 }, { 128, 128, 0 } };
  constexpr unsigned int  count = sizeof(table) / sizeof(table[0]);
  // Label 1 takes the first of the ten colours and the sequence repeats after label 10: label 11
  // gives (11 - 1) % 10 = 0, the colour of label 1. Label 0 is handled apart because 0 - 1 would
  // wrap around in unsigned arithmetic.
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
  // The defaults describe an image whose axes follow the physical ones, and they also serve as the
  // fallback of MapAxes.
  unsigned int imageAxis[3] = { 0, 1, 2 };
  bool         increasing[3] = { true, true, true };
};

// Column i of an ITK direction matrix is the physical direction of image axis i, and its largest
// absolute component decides the match. If column 0 is (0, -1, 0), physicalOf[0] is 1, so
// imageAxis[1] becomes 0 and increasing[1] false.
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
    // The map must be one-to-one: if two image axes claimed the same physical axis, another
    // physical axis would have no entry in physicalOf, and the loop below would read an unset
    // value.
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
  // Display rows grow downwards. Rows that follow the posterior direction therefore put anterior
  // at the top, and rows that run against the superior direction put superior at the top. In the
  // sagittal view the columns also follow the posterior direction, so anterior is on the left.
  static const View views[3] = { { 2, { 0, true }, { 1, true } },
                                 { 1, { 0, true }, { 2, false } },
                                 { 0, { 1, true }, { 2, false } } };
  return views;
}

// Display sampling along one in-plane direction: display pixel c covers the
// image index Start(c) (nearest) or the pair around Position(c) (linear).
struct Sampler
{
  // Both bounds are voxel indices of the crop and are inclusive, so the crop holds hi - lo + 1
  // voxels.
  long   lo = 0;
  long   hi = 0;
  bool   forward = true;
  double voxelsPerPixel = 1.0;
  long   pixels = 1;

  // Maps the centre of display pixel c to a fractional voxel index, where voxel i spans i - 0.5 to
  // i + 0.5. With lo 0 and half a voxel per pixel, pixels 0 and 1 fall at -0.25 and 0.25, both
  // inside voxel 0. The result can lie up to about half a voxel outside the crop, so users of it
  // have to clamp.
  double Position(long c) const
  {
    const double t = (static_cast<double>(c) + 0.5) * voxelsPerPixel - 0.5;
    return forward ? static_cast<double>(lo) + t : static_cast<double>(hi) - t;
  }
  // Rounds to the closest voxel and clamps to the crop, so the result can be used directly as an
  // image index.
  long Nearest(long c) const
  {
    const long i = static_cast<long>(std::floor(this->Position(c) + 0.5));
    return std::min(hi, std::max(lo, i));
  }
};

// Works in millimetres so that voxels with unequal sides keep their proportions: 90 voxels of 2 mm
// shown with 1 mm pixels become 180 pixels of half a voxel each. The lower limit of one pixel
// keeps a very thin crop visible.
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
  // The loop reads both buffers with the same index up to the label count, so the two images must
  // have equal sizes; callers check this beforehand.
  const std::size_t     n = labels->GetBufferedRegion().GetNumberOfPixels();
  const unsigned char * l = labels->GetBufferPointer();
  const float *         g = grey->GetBufferPointer();
  std::vector<float>    values;
  // The second pass takes voxels regardless of label, and it runs only if the first found no
  // finite value under a label.
  for (int pass = 0; pass < 2 && values.empty(); ++pass)
  {
    for (std::size_t i = 0; i < n; ++i)
    {
      // A NaN has no place in the ordering that nth_element relies on, so non-finite values are
      // left out here.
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
  // The rank is cut to a whole number: of 101 values, q = 0.01 picks index 1 and q = 0.99 picks
  // index 99. nth_element reorders the values, which does not affect the second call because the
  // set stays the same.
  const auto percentile = [&values](double q) {
    const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return static_cast<double>(values[k]);
  };
  low = percentile(0.01);
  high = percentile(0.99);
  // A constant image would give a window of width zero, by which the callers divide; one unit of
  // width avoids that.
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
  // The box starts inverted, so the first non-zero voxel sets both ends. An upper end still at -1
  // after the scan tells that there was none.
  for (int a = 0; a < 3; ++a)
  {
    lo[a] = dims[a];
    hi[a] = -1;
  }
  // The running index i follows ITK's buffer order, with x fastest and z slowest; the loops must
  // keep this nesting for i to match x, y and z.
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
    // The crop is cut at the image border: with a margin of 2 in 60 voxels, a box from 1 to 50
    // gives a crop from 0 to 52.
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
  // Starting from the finest spacing avoids dropping voxels along the best resolved axis as long
  // as the tile stays within its largest side.
  const double finest = std::min(spacing[0], std::min(spacing[1], spacing[2]));
  double       longestExtent = 0.0;
  for (int a = 0; a < 3; ++a)
  {
    longestExtent = std::max(longestExtent, static_cast<double>(cropHi[a] - cropLo[a] + 1) * spacing[a]);
  }
  // With 1 mm voxels, an extent of 512 mm needs 2 mm pixels to fit 256 of them.
  double pixelSize = std::max(finest, longestExtent / static_cast<double>(MaximumTileSide));
  // Enlarges small regions by a whole factor. An extent of 100 mm at 1 mm gives floor(2.56) = 2,
  // so pixels of 0.5 mm and a tile of 200 pixels; 180 mm gives factor 1 and stays as it is. The
  // added 1e-9 keeps a ratio that should be whole from being floored to the number below.
  pixelSize /= std::max(1.0, std::floor(static_cast<double>(MaximumTileSide) * pixelSize / longestExtent + 1e-9));
  return pixelSize;
}

// Slices per view.
constexpr unsigned int SlicesPerView = 5;

} // namespace

// Draws one row of slices per view on a black canvas. Grey values are interpolated linearly, but
// labels are taken from the nearest voxel, because an average of label numbers would name a tissue
// that is not there.
MosaicImage::Pointer
MakeMosaic(const LabelImage * labels, const GreyImage * grey)
{
  const auto size = labels->GetBufferedRegion().GetSize();
  // The buffer offsets below are computed from the label image's size, so a grey image of another
  // size cannot be read with them and is left out.
  if (grey != nullptr && grey->GetBufferedRegion().GetSize() != size)
  {
    grey = nullptr;
  }
  const auto spacing = labels->GetSpacing();
  const long dims[3] = { static_cast<long>(size[0]), static_cast<long>(size[1]), static_cast<long>(size[2]) };
  // Voxel (x, y, z) lies at x + y * dims[0] + z * dims[0] * dims[1]. With these steps a view can
  // walk along whichever image axes the map assigns to it.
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

  const AxisMap map = MapAxes(labels);
  const View *  views = Views();

  const double pixelSize = DisplayPixelSize(spacing, cropLo, cropHi);

  Sampler columnSamplers[3], rowSamplers[3];
  unsigned int    columnAxes[3], rowAxes[3], sliceAxes[3];
  long            width = 0, height = TileGap;
  for (int v = 0; v < 3; ++v)
  {
    const View & view = views[v];
    const unsigned int   ca = map.imageAxis[view.columns.physical];
    const unsigned int   ra = map.imageAxis[view.rows.physical];
    columnAxes[v] = ca;
    rowAxes[v] = ra;
    sliceAxes[v] = map.imageAxis[view.slicePhysical];
    // The sampler runs forward when the image index and the display agree about the physical axis.
    // If the index grows towards superior, the coronal rows, which run the other way, start at the
    // upper end of the crop.
    columnSamplers[v] = MakeSampler(cropLo[ca], cropHi[ca],
                                            map.increasing[view.columns.physical] == view.columns.increasing,
                                            spacing[ca], pixelSize);
    rowSamplers[v] = MakeSampler(
      cropLo[ra], cropHi[ra], map.increasing[view.rows.physical] == view.rows.increasing, spacing[ra], pixelSize);
    // The views are stacked, so the widest sets the width and the heights add up; narrower views
    // leave black space on their right.
    width = std::max(width, SlicesPerView * (columnSamplers[v].pixels + TileGap) + TileGap);
    height += rowSamplers[v].pixels + TileGap;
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

  // Clamping to 0 to 255 is needed before the values are rounded and converted to unsigned char
  // further down.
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
    const Sampler & cs = columnSamplers[v];
    const Sampler & rs = rowSamplers[v];
    const unsigned int      sa = sliceAxes[v];
    const long              ca = columnAxes[v];
    const long              ra = rowAxes[v];
    for (unsigned int k = 0; k < SlicesPerView; ++k)
    {
      // Five slices divide the box into six equal steps, which leaves out its two ends. A box from
      // 10 to 70 gives slices 20, 30, 40, 50 and 60. The box without margin is used, so no slice
      // is spent on the border added for display.
      const long slice =
        lo[sa] + std::lround(static_cast<double>(hi[sa] - lo[sa]) * (k + 1.0) / (SlicesPerView + 1.0));
      const long sliceOffset = slice * strides[sa];
      const long left = TileGap + static_cast<long>(k) * (cs.pixels + TileGap);
      for (long r = 0; r < rs.pixels; ++r)
      {
        const long   rn = rs.Nearest(r);
        const double rp = std::min(static_cast<double>(rs.hi), std::max(static_cast<double>(rs.lo), rs.Position(r)));
        // The lower neighbour stops at hi - 1 so that r0 + 1 is still in the crop; at rp = hi the
        // fraction becomes 1 and the last voxel gets the full weight. In a crop one voxel thick
        // both neighbours are that voxel.
        const long   r0 = std::min(rs.hi - 1 < rs.lo ? rs.lo : rs.hi - 1, static_cast<long>(std::floor(rp)));
        const long   r1 = std::min(rs.hi, r0 + 1);
        const double rf = rp - static_cast<double>(r0);
        RGBPixel *   line = out + (top + r) * width + left;
        for (long c = 0; c < cs.pixels; ++c)
        {
          const long     cn = cs.Nearest(c);
          // The slice offset and the two in-plane steps together address one voxel, whichever
          // image axis each of them belongs to.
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
              // One NaN would spoil the pixels interpolated from its neighbours as well, so it is
              // replaced by the dark end of the window.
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
            // Tissue is shown as the mean of grey level and colour, which lets the anatomy show
            // through: level 100 with a red of 230 gives 165. Without a grey image the level is 0
            // and the colour appears at half strength.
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

// Shows the middle slice of each view side by side, with the edge of the thresholded template
// drawn over the grey image. A null result means the two images differ in size; their buffers are
// read with common offsets, so this is required.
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
  // Zero voxels are left out because a large empty surround would pull the percentile, and with it
  // the threshold, towards zero.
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
    // A high percentile is less affected by a few very bright voxels than the maximum. If it is
    // 800, voxels above 400 count as head.
    threshold = 0.5f * values[k];
  }
  // The mask is a label image so that GreyWindow can take it in place of tissue labels and set the
  // contrast from the grey values inside the template's head.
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
  // The margin of 8 voxels is wider than in the mosaic, so that parts of the subject outside the
  // template's outline can still be seen. An empty mask selects the whole image.
  NonZeroBox(h, dims, 4 * CropMargin, lo, hi, cropLo, cropHi);
  double windowLow = 0.0, windowHigh = 1.0;
  GreyWindow(head, grey, windowLow, windowHigh);

  const auto      spacing = grey->GetSpacing();
  const AxisMap   map = MapAxes(grey);
  const View *    views = Views();
  const double    pixelSize = DisplayPixelSize(spacing, cropLo, cropHi);

  Sampler      columnSamplers[3], rowSamplers[3];
  unsigned int columnAxes[3], rowAxes[3], sliceAxes[3];
  long         width = TileGap, height = 0;
  for (int v = 0; v < 3; ++v)
  {
    const View &       view = views[v];
    const unsigned int ca = map.imageAxis[view.columns.physical];
    const unsigned int ra = map.imageAxis[view.rows.physical];
    columnAxes[v] = ca;
    rowAxes[v] = ra;
    sliceAxes[v] = map.imageAxis[view.slicePhysical];
    columnSamplers[v] = MakeSampler(cropLo[ca], cropHi[ca], map.increasing[view.columns.physical] == view.columns.increasing,
                                    spacing[ca], pixelSize);
    rowSamplers[v] = MakeSampler(cropLo[ra], cropHi[ra], map.increasing[view.rows.physical] == view.rows.increasing,
                                 spacing[ra], pixelSize);
    // Here the views stand next to each other, so widths add up and the tallest view sets the
    // height, the reverse of the mosaic's layout.
    width += columnSamplers[v].pixels + TileGap;
    height = std::max(height, rowSamplers[v].pixels + 2 * TileGap);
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
    const Sampler & cs = columnSamplers[v];
    const Sampler & rs = rowSamplers[v];
    const long      ca = columnAxes[v], ra = rowAxes[v];
    // The sum is halved with integer division, so a box from 10 to 71 shows slice 40.
    const long      sliceOffset = ((lo[sliceAxes[v]] + hi[sliceAxes[v]]) / 2) * strides[sliceAxes[v]];
    const auto      inside = [&](long r, long c) {
      return h[sliceOffset + rs.Nearest(r) * strides[ra] + cs.Nearest(c) * strides[ca]] != 0;
    };
    for (long r = 0; r < rs.pixels; ++r)
    {
      RGBPixel * line = out + (TileGap + r) * width + left;
      for (long c = 0; c < cs.pixels; ++c)
      {
        const bool in = inside(r, c);
        // A pixel belongs to the outline if the mask changes towards its right or lower neighbour.
        // Looking in these two directions marks one side of an edge and keeps the line thin. The
        // range tests stop the comparison at the tile's border, where a cut head gets no line.
        if ((c + 1 < cs.pixels && inside(r, c + 1) != in) || (r + 1 < rs.pixels && inside(r + 1, c) != in))
        {
          line[c] = outline;
          continue;
        }
        // Unlike the mosaic, this picture takes the nearest voxel for the grey value too, from the
        // same position that the mask test uses.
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

// Three bytes form 24 bits, written as four characters of 6 bits each: "Man" becomes "TWFu". The
// input is a string used as a byte container, so zero bytes in it are encoded like the others.
std::string
Base64Encode(const std::string & bytes)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string       text;
  // Four characters for each group of three bytes that is started: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3)
  {
    // Where char is signed, a byte of 128 or more would be extended with one bits and overwrite
    // its neighbours; the cast to unsigned char prevents that.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    text += alphabet[(v >> 18) & 63];
    text += alphabet[(v >> 12) & 63];
    text += alphabet[(v >> 6) & 63];
    text += alphabet[v & 63];
  }
  // One or two bytes can remain, and padding fills the group up to four characters: "M" becomes
  // "TQ==" and "Ma" becomes "TWE=".
  if (i < bytes.size())
  {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
    {
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    text += alphabet[(v >> 18) & 63];
    text += alphabet[(v >> 12) & 63];
    text += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

namespace
{

// Works character by character, so the ampersands it inserts are not escaped again. Double quotes
// are replaced as well, which also allows the result inside a double-quoted attribute.
std::string
HtmlEscape(const std::string & text)
{
  std::string escaped;
  for (char c : text)
  {
    switch (c)
    {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Uses its own stream, so the caller's number format does not apply here: the result has six
// significant digits, and 1234567 becomes 1.23457e+06.
std::string
FormatNumber(double value)
{
  std::ostringstream os;
  os << std::setprecision(6) << value;
  return os.str();
}

// A line plot of the log-likelihood over the EM iterations, as inline SVG.
std::string
LikelihoodSvg(const std::vector<LikelihoodPoint> & points)
{
  // The margins leave a plot area of 450 by 195 units; the wide left one holds the value labels,
  // which end just before the axis.
  constexpr double width = 560, height = 260, left = 90, right = 20, top = 20, bottom = 45;
  std::ostringstream os;
  os << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height << "\" viewBox=\"0 0 "
     << width << " " << height << "\" role=\"img\" aria-label=\"log-likelihood per EM iteration\">\n";
  os << "<rect x=\"0\" y=\"0\" width=\"" << width << "\" height=\"" << height << "\" fill=\"#fff\"/>\n";
  if (points.empty())
  {
    os << "<text x=\"" << width / 2 << "\" y=\"" << height / 2
       << "\" text-anchor=\"middle\" font-size=\"14\">No EM iterations in the log</text>\n</svg>\n";
    return os.str();
  }
  double lowValue = points[0].value, highValue = points[0].value;
  double firstIteration = points[0].iteration, lastIteration = points[0].iteration;
  for (const LikelihoodPoint & p : points)
  {
    lowValue = std::min(lowValue, p.value);
    highValue = std::max(highValue, p.value);
    firstIteration = std::min(firstIteration, static_cast<double>(p.iteration));
    lastIteration = std::max(lastIteration, static_cast<double>(p.iteration));
  }
  double valueSpan = highValue - lowValue;
  // A single point or equal values have no span to scale by. A value of -1000 then gets the range
  // -1000.5 to -999.5 and is drawn at half height.
  if (!(valueSpan > 0.0) || !std::isfinite(valueSpan))
  {
    valueSpan = std::max(1.0, std::abs(highValue) * 1e-6);
    lowValue -= 0.5 * valueSpan;
    highValue = lowValue + valueSpan;
  }
  // At least 1, so that a single iteration does not divide by zero; its point lands on the left
  // edge.
  const double iterationSpan = std::max(1.0, lastIteration - firstIteration);
  const double plotWidth = width - left - right, plotHeight = height - top - bottom;
  const auto   xOf = [&](double t) { return left + (t - firstIteration) / iterationSpan * plotWidth; };
  // SVG's y grows downwards, so the highest value maps to y = 20 and the lowest to y = 215.
  const auto   yOf = [&](double v) { return top + (highValue - v) / valueSpan * plotHeight; };

  // From here on coordinates are printed with two decimals; tick values go through FormatNumber to
  // keep their significant digits.
  os << std::fixed << std::setprecision(2);
  os << "<line x1=\"" << left << "\" y1=\"" << top + plotHeight << "\" x2=\"" << left + plotWidth << "\" y2=\""
     << top + plotHeight << "\" stroke=\"#000\"/>\n";
  os << "<line x1=\"" << left << "\" y1=\"" << top << "\" x2=\"" << left << "\" y2=\"" << top + plotHeight
     << "\" stroke=\"#000\"/>\n";
  // Value ticks at the bottom, middle and top; iteration ticks at the ends.
  for (int k = 0; k <= 2; ++k)
  {
    const double v = lowValue + valueSpan * k / 2.0;
    os << "<line x1=\"" << left - 4 << "\" y1=\"" << yOf(v) << "\" x2=\"" << left << "\" y2=\"" << yOf(v)
       << "\" stroke=\"#000\"/>\n";
    os << "<text x=\"" << left - 6 << "\" y=\"" << yOf(v) + 4 << "\" text-anchor=\"end\" font-size=\"11\">"
       << FormatNumber(v) << "</text>\n";
  }
  for (double t : { firstIteration, lastIteration })
  {
    os << "<text x=\"" << xOf(t) << "\" y=\"" << top + plotHeight + 16 << "\" text-anchor=\"middle\" font-size=\"11\">"
       << static_cast<long>(t) << "</text>\n";
  }
  os << "<text x=\"" << left + plotWidth / 2 << "\" y=\"" << height - 8
     << "\" text-anchor=\"middle\" font-size=\"12\">EM iteration</text>\n";
  os << "<polyline fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"2\" points=\"";
  for (const LikelihoodPoint & p : points)
  {
    os << xOf(p.iteration) << "," << yOf(p.value) << " ";
  }
  os << "\"/>\n";
  for (const LikelihoodPoint & p : points)
  {
    os << "<circle cx=\"" << xOf(p.iteration) << "\" cy=\"" << yOf(p.value) << "\" r=\"3\" fill=\"#1f5fa8\"><title>"
       << p.iteration << ": " << FormatNumber(p.value) << "</title></circle>\n";
  }
  os << "</svg>\n";
  return os.str();
}

} // namespace

// The casts are needed because a stream prints an unsigned char as a character and not as a
// number.
std::string
ColourCss(const RGBPixel & c)
{
  std::ostringstream os;
  os << "rgb(" << static_cast<int>(c[0]) << "," << static_cast<int>(c[1]) << "," << static_cast<int>(c[2]) << ")";
  return os.str();
}

namespace
{

struct ReportContent
{
  std::string                  suffix;
  // Not owned: WriteQCReport holds the record by smart pointer while the report is built. It has
  // to be set before ReportHtml, which dereferences it at once.
  const EMSParameters *        parameters = nullptr;
  VolumeTable                  volumes;
  std::string                  pngBytes;
  std::vector<LikelihoodPoint> likelihoods;
  Duration                     registration;
  Duration                     total;
  std::string                  note; // shown above the mosaic when not empty
  RegistrationCheckLine        check;
  std::string                  outlinePngBytes; // the registration row, empty when not drawn
  std::string                  outlineNote;     // why it is not drawn
};

// Builds the page as one string with its style, plot and pictures inline, so the HTML file can be
// moved without the PNG. Names, paths and log texts pass through HtmlEscape, since characters such
// as an ampersand would otherwise be read as HTML.
std::string
ReportHtml(const ReportContent & content)
{
  const EMSParameters & p = *content.parameters;
  std::ostringstream    os;
  const auto            row = [&os](const std::string & key, const std::string & value) {
    os << "<tr><th>" << HtmlEscape(key) << "</th><td>" << HtmlEscape(value) << "</td></tr>\n";
  };
  os << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>QUENRA report "
     << HtmlEscape(content.suffix) << "</title>\n"
     << "<style>\nbody{font-family:sans-serif;margin:2em;color:#222}\n"
     << "table{border-collapse:collapse;margin:0.5em 0 1.5em}\n"
     << "th,td{border:1px solid #bbb;padding:3px 8px;text-align:left}\n"
     << "td.n{text-align:right}\n.swatch{display:inline-block;width:1em;height:1em;margin-right:0.4em;"
     << "vertical-align:middle;border:1px solid #555}\n"
     << ".legend span.item{margin-right:1.5em}\nimg{image-rendering:pixelated;max-width:100%}\n"
     << ".check{padding:0.4em 0.8em;border-left:6px solid #999;background:#f4f4f4}\n"
     << ".check.good{border-color:#2e8b3a;background:#eaf6ec}\n.check.poor{border-color:#c0392b;background:#fbeaea}\n"
     << "</style>\n"
     << "</head>\n<body>\n";
  os << "<h1>Segmentation report: " << HtmlEscape(content.suffix) << "</h1>\n";

  // Anything but the exact verdict "good" counts as poor, including a check line without a verdict
  // in parentheses. A log without the check gets a neutral message and no warning.
  const bool poor = content.check.found && content.check.verdict != "good";
  if (content.check.found)
  {
    os << "<p class=\"check " << (poor ? "poor" : "good") << "\"><strong>" << HtmlEscape(RegistrationCheckLead)
       << "</strong>" << HtmlEscape(content.check.text) << "</p>\n";
    if (poor)
    {
      os << "<p class=\"check poor\">The atlas may not fit this subject: look at the registered template's outline "
            "below before using the labels.</p>\n";
    }
  }
  else
  {
    os << "<p class=\"check\">The log has no atlas registration check.</p>\n";
  }
  os << "<h2>Atlas registration</h2>\n";
  if (!content.outlinePngBytes.empty())
  {
    os << "<p><img alt=\"axial, coronal and sagittal slices with the registered template's outline\" "
          "src=\"data:image/png;base64,"
       << Base64Encode(content.outlinePngBytes) << "\"></p>\n"
       << "<p>Yellow: outline of the registered atlas template over the first image.</p>\n";
  }
  else
  {
    os << "<p>" << HtmlEscape(content.outlineNote) << "</p>\n";
  }

  os << "<h2>Labels</h2>\n";
  if (!content.note.empty())
  {
    os << "<p>" << HtmlEscape(content.note) << "</p>\n";
  }
  os << "<p><img alt=\"axial, coronal and sagittal slices with labels\" src=\"data:image/png;base64,"
     << Base64Encode(content.pngBytes) << "\"></p>\n";
  os << "<p class=\"legend\">";
  for (const VolumeRow & r : content.volumes.rows)
  {
    // The background has no entry in the legend because the mosaic draws it in plain grey, without
    // a colour.
    if (r.label != 0)
    {
      os << "<span class=\"item\"><span class=\"swatch\" style=\"background:" << ColourCss(LabelColour(r.label))
         << "\"></span>" << r.label << " " << HtmlEscape(r.name) << "</span>";
    }
  }
  os << "</p>\n";

  os << "<h2>Volumes</h2>\n<table>\n<tr><th>Label</th><th>Name</th><th>Voxels</th><th>Volume (mL)</th></tr>\n";
  for (const VolumeRow & r : content.volumes.rows)
  {
    os << "<tr><td class=\"n\">" << r.label << "</td><td>" << HtmlEscape(r.name) << "</td><td class=\"n\">"
       << r.voxels << "</td><td class=\"n\">" << FormatMillilitres(r.millilitres) << "</td></tr>\n";
  }
  os << "<tr><th>total</th><th>all tissues</th><td class=\"n\">" << content.volumes.tissueVoxels
     << "</td><td class=\"n\">" << FormatMillilitres(content.volumes.tissueMillilitres) << "</td></tr>\n</table>\n";

  os << "<h2>EM log-likelihood</h2>\n" << LikelihoodSvg(content.likelihoods);

  os << "<h2>Durations</h2>\n<table>\n";
  row("Registration", FormatDuration(content.registration));
  row("Whole run", FormatDuration(content.total));
  os << "</table>\n";

  os << "<h2>Parameters</h2>\n<table>\n";
  row("Suffix", p.GetSuffix());
  row("Atlas directory", p.GetAtlasDirectory());
  row("Atlas orientation", p.GetAtlasOrientation());
  row("Output directory", p.GetOutputDirectory());
  row("Output format", p.GetOutputFormat());
  const DynArray<std::string> images = p.GetImages();
  const DynArray<std::string> orientations = p.GetImageOrientations();
  for (unsigned int i = 0; i < images.GetSize(); ++i)
  {
    // The orientation list may be shorter than the image list; a missing entry is shown as empty
    // brackets.
    row("Image " + std::to_string(i + 1),
        "[" + (i < orientations.GetSize() ? orientations[i] : std::string()) + "] " + images[i]);
  }
  row("Filter method", p.GetFilterMethod());
  row("Filter iterations", std::to_string(p.GetFilterIterations()));
  row("Filter time step", FormatNumber(p.GetFilterTimeStep()));
  row("Max bias polynomial degree", std::to_string(p.GetMaxBiasDegree()));
  std::string weights;
  for (double w : p.GetPriorWeights())
  {
    weights += (weights.empty() ? "" : " ") + FormatNumber(w);
  }
  row("Prior weights", weights.empty() ? "(all 1)" : weights);
  row("Atlas warping", p.GetDoAtlasWarp() ? "on" : "off");
  row("Atlas warp fluid iterations", std::to_string(p.GetAtlasWarpFluidIterations()));
  row("Atlas warp grid", std::to_string(p.GetAtlasWarpGridX()) + " x " + std::to_string(p.GetAtlasWarpGridY()) +
                           " x " + std::to_string(p.GetAtlasWarpGridZ()));
  row("Atlas linear map", p.GetAtlasLinearMapType());
  row("Image linear map", p.GetImageLinearMapType());
  os << "</table>\n</body>\n</html>\n";
  return os.str();
}

} // namespace

// Binary mode keeps the bytes unchanged, which matters because the PNG files are read back through
// this function. An empty file counts as read: copying nothing sets a fail bit on os, while the
// result depends on in.
bool
ReadTextFile(const std::string & path, std::string & text)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
  {
    return false;
  }
  std::ostringstream os;
  os << in.rdbuf();
  text = os.str();
  return !in.bad();
}

RegistrationCheckLine
ParseRegistrationCheck(const std::string & logText)
{
  RegistrationCheckLine check;
  const std::string     lead = RegistrationCheckLead;
  std::size_t           at = logText.rfind(lead);
  // Accepts the lead only at the start of the log or of a line and otherwise steps back to the
  // occurrence before it. The last check line in the log therefore wins, and the same words within
  // a sentence are passed over.
  while (at != std::string::npos && at != 0 && logText[at - 1] != '\n')
  {
    at = at == 0 ? std::string::npos : logText.rfind(lead, at - 1);
  }
  if (at == std::string::npos)
  {
    return check;
  }
  const std::size_t start = at + lead.size();
  const std::size_t end = logText.find('\n', start);
  check.found = true;
  check.text = logText.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The verdict is what stands between the last opening and the last closing parenthesis: "overlap
  // 0.93 (good)" gives "good". Without such a pair the text is still returned.
  const std::size_t open = check.text.rfind('(');
  const std::size_t close = check.text.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open)
  {
    check.verdict = check.text.substr(open + 1, close - open - 1);
  }
  return check;
}

// Reads lines of a number and a name from atlas.txt; names[k - 1] belongs to prior k. A missing
// file gives an empty list and no error, and the caller then falls back to numbered names.
std::vector<std::string>
ReadAtlasNames(const std::string & atlasDirectory)
{
  std::vector<std::string> names;
  std::string              text;
  if (atlasDirectory.empty() ||
      !ReadTextFile(atlasDirectory + (atlasDirectory.back() == '/' ? "" : "/") + "atlas.txt", text))
  {
    return names;
  }
  std::istringstream lines(text);
  std::string        line;
  while (std::getline(lines, line))
  {
    // getline removes the newline but leaves the carriage return of files with Windows line ends.
    if (!line.empty() && line.back() == '\r')
    {
      line.pop_back();
    }
    std::istringstream fields(line);
    long               number = 0;
    std::string        name;
    // Numbers run from 1 to 255, the tissue values an unsigned char label can hold, which also
    // limits how far one line can extend the list. Lines that do not start with a number are
    // skipped.
    if (line.empty() || line[0] == '#' || !(fields >> number) || number < 1 || number > 255)
    {
      continue;
    }
    // Takes the rest of the line, so a name may contain spaces; trailing blanks are removed next.
    std::getline(fields >> std::ws, name);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    {
      name.pop_back();
    }
    if (name.empty())
    {
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(number);
    // Fills gaps with numbered names to keep positions and priors aligned: if "3 CSF" comes first,
    // the list is tissue 1, tissue 2, CSF. Later lines replace the fillers, and a repeated number
    // replaces the earlier name.
    for (std::size_t j = names.size(); j < k; ++j)
    {
      names.push_back("tissue " + std::to_string(j + 1));
    }
    names[k - 1] = name;
  }
  return names;
}


namespace
{

bool
WriteTextFile(const std::string & path, const std::string & text)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Buffered text may reach the disk only when the file is closed, so closing before the test lets
  // a late write failure show in the result.
  out.close();
  return static_cast<bool>(out);
}

bool
IsRegularFile(const std::string & path)
{
  std::error_code error;
  // The overload with an error code returns false instead of throwing, so a path that cannot be
  // examined counts as absent.
  return std::filesystem::is_regular_file(path, error);
}

} // namespace

// Must agree with the extension the run used for its output, or the label image is not found. Case
// is ignored, and "Meta" as well as unknown names give .mha.
std::string
ExtensionOfFormat(const std::string & format)
{
  std::string lower;
  for (char c : format)
  {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "analyze")
  {
    return ".hdr";
  }
  if (lower == "gipl")
  {
    return ".gipl";
  }
  if (lower == "nrrd")
  {
    return ".nrrd";
  }
  if (lower == "nifti")
  {
    return ".nii.gz";
  }
  return ".mha";
}

namespace
{

// File paths here are made by joining strings, so the directory needs a slash at its end; one that
// is already there is not doubled.
std::string
WithSlash(const std::string & directory)
{
  return directory.empty() || directory.back() != '/' ? directory + "/" : directory;
}

// The suffix of the only parameter copy (*.xml) in the directory.
bool
FindSuffix(const std::string & outputDirectory, std::string & suffix, std::string & error)
{
  std::error_code          code;
  std::vector<std::string> found;
  std::filesystem::directory_iterator it(outputDirectory, code);
  if (code)
  {
    error = "Cannot read the output directory " + outputDirectory + ": " + code.message();
    return false;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(code))
  {
    const std::filesystem::path & path = it->path();
    if (path.extension() == ".xml" && it->is_regular_file(code))
    {
      // stem drops just the last extension, so run.t1.xml gives the suffix run.t1.
      found.push_back(path.stem().string());
    }
  }
  // Directory entries come in no fixed order; sorting keeps the message about several copies the
  // same from call to call.
  std::sort(found.begin(), found.end());
  if (found.empty())
  {
    error = "No parameter copy (*.xml) in " + outputDirectory + ": not the output directory of a run";
    return false;
  }
  if (found.size() > 1)
  {
    error = "Several parameter copies in " + outputDirectory + " (";
    for (std::size_t i = 0; i < found.size(); ++i)
    {
      error += (i ? ", " : "") + found[i] + ".xml";
    }
    error += "): choose one with --suffix";
    return false;
  }
  suffix = found[0];
  return true;
}

// Number of consecutive prior files 1.mha, 2.mha, ... in the atlas directory
// (1.nii.gz, ... or 1.nii, ... in a NIfTI atlas: the template's format is the
// atlas's, .mha first).
unsigned int
CountAtlasPriors(const std::string & atlasDirectory)
{
  std::string extension = ".mha";
  for (const char * candidate : { ".mha", ".nii.gz", ".nii" })
  {
    if (IsRegularFile(WithSlash(atlasDirectory) + "template" + candidate))
    {
      extension = candidate;
      break;
    }
  }
  unsigned int count = 0;
  // Counting stops at the first gap: with files 1, 2 and 4 the result is 2. The limit of 255
  // matches the range of the label values.
  while (count < 255 && IsRegularFile(WithSlash(atlasDirectory) + std::to_string(count + 1) + extension))
  {
    ++count;
  }
  return count;
}

// Reports a failure by a null pointer and a text instead of an exception, which lets callers try
// one image after another. The returned smart pointer keeps the image alive after the reader is
// gone.
template <class TImage>
typename TImage::Pointer
ReadImage(const std::string & path, std::string & error)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(path);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    error = "Cannot read " + path + ": " + e.GetDescription();
    return nullptr;
  }
  return reader->GetOutput();
}

} // namespace

} // namespace qc

// Returns false with a reason in error if a required input is missing or a result cannot be
// written. The parameter copy, the log and the label image are required; the grey image and the
// registered template are optional, and their absence becomes a note in the report.
bool
WriteQCReport(const std::string & outputDirectory, const std::string & suffix, const std::vector<std::string> & names,
              std::string & error)
{
  using namespace qc;
  error.clear();
  const std::string directory = WithSlash(outputDirectory);
  std::string       s = suffix;
  if (s.empty() && !FindSuffix(outputDirectory, s, error))
  {
    return false;
  }

  const std::string parameterFile = directory + s + ".xml";
  if (!IsRegularFile(parameterFile))
  {
    error = "No parameter copy " + parameterFile + ": wrong directory or suffix";
    return false;
  }
  EMSParameters::Pointer parameters = ReadParameterFile(parameterFile.c_str());
  // At least one image is required, because the names of the run's output files are derived from
  // the first one.
  if (parameters.IsNull() || parameters->GetImages().GetSize() == 0)
  {
    error = "Cannot read the parameter copy " + parameterFile;
    return false;
  }

  const std::string logFile = directory + s + ".log";
  std::string       logText;
  if (!ReadTextFile(logFile, logText))
  {
    error = "No log " + logFile + ": the run did not start";
    return false;
  }
  // The total run time serves as the sign of a completed run; without it the label image might be
  // left over from an unfinished one.
  if (logText.find(TotalTimeLead) == std::string::npos)
  {
    error = "The log " + logFile + " has no total run time: the run failed or has not finished";
    return false;
  }

  const std::string extension = ExtensionOfFormat(parameters->GetOutputFormat());
  const std::string firstImage = parameters->GetImages()[0];
  const std::string base = GetFileBaseName(firstImage.c_str());
  // For the base name subject_t1, the suffix demo_t1 and Meta output, the label file is
  // subject_t1_labels_demo_t1.mha.
  const std::string tag = "_" + s + extension;
  const std::string labelFile = directory + base + "_labels" + tag;
  if (!IsRegularFile(labelFile))
  {
    error = "No label image " + labelFile + ": the run did not finish";
    return false;
  }
  LabelImage::Pointer labels = ReadImage<LabelImage>(labelFile, error);
  if (labels.IsNull())
  {
    return false;
  }

  // The bias-corrected first image, else the registered one, else the input.
  std::string       note;
  GreyImage::Pointer grey;
  for (const std::string & candidate :
       { directory + base + "_corrected" + tag, directory + base + "_registered" + tag })
  {
    // A read failure is not reported here, since the next candidate or the input image may still
    // serve.
    if (grey.IsNull() && IsRegularFile(candidate))
    {
      std::string readError;
      grey = ReadImage<GreyImage>(candidate, readError);
    }
  }
  if (grey.IsNull())
  {
    std::string readError;
    grey = ReadImage<GreyImage>(firstImage, readError);
    if (grey.IsNull())
    {
      note = "The first image could not be read; labels shown over a black background.";
    }
  }
  // MakeMosaic would drop such an image by itself; clearing it here adds the note and also turns
  // off the outline picture. Volumes are unaffected, as they come from the labels alone.
  if (grey.IsNotNull() && grey->GetBufferedRegion().GetSize() != labels->GetBufferedRegion().GetSize())
  {
    grey = nullptr;
    note = "The first image is on another grid than the labels; labels shown over a black background.";
  }
  if (!note.empty())
  {
    std::cerr << note << std::endl;
  }

  const unsigned int atlasPriors = CountAtlasPriors(parameters->GetAtlasDirectory());
  std::vector<std::string> tissueNames = names;
  if (tissueNames.empty())
  {
    // atlas.txt names every prior, the background (last) one included.
    tissueNames = ReadAtlasNames(parameters->GetAtlasDirectory());
    // The last prior is the background, which the label image stores as 0. With four priors three
    // names remain, so the list matches labels 1 to 3. Names passed in by the caller are not
    // shortened.
    if (atlasPriors > 0 && tissueNames.size() > atlasPriors - 1)
    {
      tissueNames.resize(atlasPriors - 1);
    }
  }
  const unsigned int expected =
    std::max(static_cast<unsigned int>(tissueNames.size()), atlasPriors > 0 ? atlasPriors - 1 : 0u);

  ReportContent content;
  content.suffix = s;
  // The smart pointer named parameters stays in scope until the function returns, so this plain
  // pointer remains valid while the HTML is built.
  content.parameters = parameters;
  content.volumes = ComputeVolumes(labels, expected, tissueNames);
  content.likelihoods = ParseLogLikelihoods(logText);
  content.registration = ParseDuration(logText, RegistrationTimeLead);
  content.total = ParseDuration(logText, TotalTimeLead);
  content.note = note;
  content.check = ParseRegistrationCheck(logText);

  // The registered template is written only with all outputs.
  const std::string templateFile = directory + base + "_template_affine" + tag;
  if (!IsRegularFile(templateFile))
  {
    content.outlineNote = "The registered template is written only when all outputs are on (quenra-run without "
                          "--minimal); its outline over the first image is shown here then.";
  }
  else if (grey.IsNull())
  {
    content.outlineNote = "No first image on the labels' grid to draw the registered template's outline over.";
  }
  else
  {
    std::string        readError;
    GreyImage::Pointer templateImage = ReadImage<GreyImage>(templateFile, readError);
    // The registered first image shows the whole head, as the template does;
    // the bias-corrected one is the fallback.
    GreyImage::Pointer under = grey;
    const std::string  registeredFile = directory + base + "_registered" + tag;
    if (IsRegularFile(registeredFile))
    {
      std::string        unused;
      GreyImage::Pointer registered = ReadImage<GreyImage>(registeredFile, unused);
      // The registered image replaces the current one only on an equal grid size; grey has already
      // been compared with the labels, so the picture stays on their grid.
      if (registered.IsNotNull() && registered->GetBufferedRegion().GetSize() == grey->GetBufferedRegion().GetSize())
      {
        under = registered;
      }
    }
    MosaicImage::Pointer outlineRow =
      templateImage.IsNotNull() ? MakeOutlineRow(under, templateImage) : MosaicImage::Pointer();
    if (outlineRow.IsNull())
    {
      // MakeOutlineRow returns null only for unequal sizes, so the two causes can be told apart by
      // whether the template was read.
      content.outlineNote = templateImage.IsNull() ? readError
                                                   : "The registered template is on another grid than the first image.";
    }
    else
    {
      try
      {
        auto io = itk::PNGImageIO::New();
        auto writer = itk::ImageFileWriter<MosaicImage>::New();
        // The file name ends in .part, from which ITK could not choose a format, so the PNG writer
        // is set explicitly. The writer works on files, hence the detour of writing, reading the
        // bytes back and deleting the file.
        writer->SetImageIO(io);
        const std::string rowFile = directory + s + "_registration.png.part";
        writer->SetFileName(rowFile);
        writer->SetInput(outlineRow);
        writer->Update();
        ReadTextFile(rowFile, content.outlinePngBytes);
        std::error_code ignored;
        std::filesystem::remove(rowFile, ignored);
      }
      catch (const itk::ExceptionObject & e)
      {
        // The picture is optional, so a failure ends up as a note in the report and does not stop
        // it.
        content.outlineNote = std::string("The registration row could not be drawn: ") + e.GetDescription();
      }
    }
  }

  const std::string csvFile = directory + s + "_volumes.csv";
  const std::string pngFile = directory + s + "_qc.png";
  const std::string htmlFile = directory + s + "_report.html";
  const std::string partial = ".part";
  // Called on the failure paths, where some of the files may not exist yet or have been renamed
  // already, so errors of remove are ignored.
  const auto        removePartial = [&]() {
    std::error_code ignored;
    for (const std::string & f : { csvFile, pngFile, htmlFile })
    {
      std::filesystem::remove(f + partial, ignored);
    }
  };

  try
  {
    MosaicImage::Pointer mosaic = MakeMosaic(labels, grey);
    auto                 writer = itk::ImageFileWriter<MosaicImage>::New();
    writer->SetImageIO(itk::PNGImageIO::New());
    writer->SetFileName(pngFile + partial);
    writer->SetInput(mosaic);
    writer->Update();
  }
  catch (const itk::ExceptionObject & e)
  {
    removePartial();
    error = "Cannot write " + pngFile + ": " + e.GetDescription();
    return false;
  }
  // The order matters: pngBytes must be filled before ReportHtml embeds it. The || operators run
  // from left to right and stop at the first failure, so no HTML is built without the picture.
  if (!ReadTextFile(pngFile + partial, content.pngBytes) ||
      !WriteTextFile(csvFile + partial, VolumesCsv(content.volumes)) ||
      !WriteTextFile(htmlFile + partial, ReportHtml(content)))
  {
    removePartial();
    error = "Cannot write the report files in " + outputDirectory;
    return false;
  }
  // Renaming starts after the three partial files are complete, so an error while writing them
  // leaves an earlier report untouched. If a rename fails, files renamed before it keep their
  // final names and the remaining partial files are removed.
  for (const std::string & f : { csvFile, pngFile, htmlFile })
  {
    std::error_code code;
    std::filesystem::rename(f + partial, f, code);
    if (code)
    {
      removePartial();
      error = "Cannot create " + f + ": " + code.message();
      return false;
    }
  }
  return true;
}
