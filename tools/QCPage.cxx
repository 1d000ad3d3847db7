/*
 * Turns a filled ReportContent into one HTML string that needs no other file: pictures become
 * base64 data URIs and the likelihood plot is inline SVG. ReportHtml appends the sections to a
 * single stream in page order and leaves the formatting of values to small helpers that return
 * strings. Names, notes and parameter texts pass through HtmlEscape on the way in, while the SVG
 * and the colours are built here and inserted as they are. Nothing is written to disk and the
 * content is only read, so the caller must have put the pictures, notes and parsed log values in
 * it beforehand.
 */
#include "QCPage.h"

#include "AtlasTissueNames.h"
#include "EMSParameters.h"
#include "QCMosaic.h"
#include "QuenraVersion.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace qc
{

// Packs three bytes into a 24-bit number and reads it back as four 6-bit indexes into the
// alphabet. One or two bytes left at the end are filled up with zero bits and the missing
// characters become '=', so the length is a multiple of four. Empty input gives empty text.
std::string
Base64Encode(const std::string & bytes)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string       text;
  // Rounds up to whole groups of three, which is the exact final length: 4 bytes give 6 / 3 * 4 =
  // 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Comparing i + 2 with the size avoids size() - 2, which would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3)
  {
    // The casts matter where char is signed: a byte of 0x80 or more would turn negative and its
    // sign bits would spill over the other two bytes.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    text += alphabet[(v >> 18) & 63];
    text += alphabet[(v >> 12) & 63];
    text += alphabet[(v >> 6) & 63];
    text += alphabet[v & 63];
  }
  if (i < bytes.size())
  {
    // A single last byte 0x4D gives v = 0x4D0000 and the indexes 19 and 16, so "TQ==". With two
    // bytes left the third character carries data and only one '=' follows.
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

// A duration of 1, 5 and 9 becomes "1 h 05 min 09 s". The width holds for the next value only and
// is set twice, while the fill character stays in force.
std::string
FormatDuration(const Duration & d)
{
  if (!d.found)
  {
    return "not in the log";
  }
  std::ostringstream os;
  os << d.hours << " h " << std::setw(2) << std::setfill('0') << d.minutes << " min " << std::setw(2) << d.seconds
     << " s";
  return os.str();
}


// Works on one input character at a time, so the ampersands it adds are not escaped again. Single
// quotes pass unchanged, so attributes that take this text must use double quotes.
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

// Six significant digits, not six decimals: 0.05 stays "0.05" and 1234567.8 becomes "1.23457e+06".
// The stream is its own, so number formats set by a caller on another stream have no effect here.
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
  // The margins leave a plot area of 560 - 90 - 20 = 450 by 260 - 20 - 45 = 195. The left one is
  // the widest because the value labels end there.
  constexpr double width = 560, height = 260, left = 90, right = 20, top = 20, bottom = 45;
  std::ostringstream os;
  os << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height << "\" viewBox=\"0 0 "
     << width << " " << height << "\" role=\"img\" aria-label=\"log-likelihood per EM iteration\">\n";
  os << "<rect x=\"0\" y=\"0\" width=\"" << width << "\" height=\"" << height << "\" fill=\"#fff\"/>\n";
  // Must come before the range is computed, which reads points[0]. This branch closes the svg
  // element itself.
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
  // When all values are equal, yOf would divide by zero, so a small range is put around the value.
  // For -2000000 the span is 2, from -2000001 to -1999999, and the line runs through the middle.
  if (!(valueSpan > 0.0) || !std::isfinite(valueSpan))
  {
    valueSpan = std::max(1.0, std::abs(highValue) * 1e-6);
    lowValue -= 0.5 * valueSpan;
    highValue = lowValue + valueSpan;
  }
  // With a single iteration the span would be 0. Using 1 puts that point on the left axis, and
  // both end ticks fall on the same spot.
  const double iterationSpan = std::max(1.0, lastIteration - firstIteration);
  const double plotWidth = width - left - right, plotHeight = height - top - bottom;
  // For iterations 1 to 10, iteration 4 lands at 90 + 3 / 9 * 450 = 240.
  const auto   xOf = [&](double t) { return left + (t - firstIteration) / iterationSpan * plotWidth; };
  // SVG's y grows downwards, so the distance is taken from the highest value: that one lies at y =
  // 20 and the lowest at y = 215.
  const auto   yOf = [&](double v) { return top + (highValue - v) / valueSpan * plotHeight; };

  // Coordinates have two decimals from here on. Value labels keep their own format through
  // FormatNumber, and the iteration ticks are cast to long so that they print as whole numbers.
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
  // Joins the points in the order of the vector. Nothing sorts them here, so the log-likelihoods
  // must arrive in iteration order for the line to run from left to right.
  for (const LikelihoodPoint & p : points)
  {
    os << xOf(p.iteration) << "," << yOf(p.value) << " ";
  }
  os << "\"/>\n";
  // The circles also mark a lone point, for which the polyline has no segment to draw. Their title
  // shows the iteration and value when the pointer rests on them.
  for (const LikelihoodPoint & p : points)
  {
    os << "<circle cx=\"" << xOf(p.iteration) << "\" cy=\"" << yOf(p.value) << "\" r=\"3\" fill=\"#1f5fa8\"><title>"
       << p.iteration << ": " << FormatNumber(p.value) << "</title></circle>\n";
  }
  os << "</svg>\n";
  return os.str();
}

} // namespace

// The casts make the components print as numbers; a char-sized component would go to the stream as
// a character.
std::string
ColourCss(const RGBPixel & c)
{
  std::ostringstream os;
  os << "rgb(" << static_cast<int>(c[0]) << "," << static_cast<int>(c[1]) << "," << static_cast<int>(c[2]) << ")";
  return os.str();
}

// Precondition: content.parameters is set. It is null in a fresh ReportContent and is dereferenced
// at once.
std::string
ReportHtml(const ReportContent & content)
{
  const EMSParameters & p = *content.parameters;
  std::ostringstream    os;
  // Escapes both cells, so callers pass plain text; markup given to it would show up literally on
  // the page.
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

  // Any verdict other than exactly "good" counts as poor, an empty one too. A check that was not
  // found is neither and gets the neutral grey box.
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
  for (const RegistrationCheckLine & image : content.imageChecks)
  {
    const bool imagePoor = image.verdict != "good";
    os << "<p class=\"check " << (imagePoor ? "poor" : "good") << "\"><strong>"
       << HtmlEscape(ImageRegistrationCheckLead) << "</strong>" << HtmlEscape(image.text) << "</p>\n";
    if (imagePoor)
    {
      os << "<p class=\"check poor\">This image may not fit the first one: look at its registered copy over the "
            "first image before using the labels.</p>\n";
    }
  }
  os << "<h2>Atlas registration</h2>\n";
  // Empty picture bytes are the sign that the row was not drawn; the note then gives the reason in
  // its place.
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
    // Label 0 gets no swatch. Colours are looked up by label number and not by row position, so
    // leaving a row out does not shift the others.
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
  // The totals come ready from the volume table and are not summed over the rows printed above.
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
    // Images count from 1 for the reader. An image without a matching orientation keeps the empty
    // brackets, as in "[] path".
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
    // The space goes in front of each weight but the first: 1 and 0.5 give "1 0.5". Text that
    // stays empty means that no weights were set.
    weights += (weights.empty() ? "" : " ") + FormatNumber(w);
  }
  row("Prior weights", weights.empty() ? "(all 1)" : weights);
  row("Atlas warping", p.GetDoAtlasWarp() ? "on" : "off");
  row("Atlas warp fluid iterations", std::to_string(p.GetAtlasWarpFluidIterations()));
  row("Atlas warp grid", std::to_string(p.GetAtlasWarpGridX()) + " x " + std::to_string(p.GetAtlasWarpGridY()) +
                           " x " + std::to_string(p.GetAtlasWarpGridZ()));
  row("Atlas linear map", p.GetAtlasLinearMapType());
  row("Image linear map", p.GetImageLinearMapType());
  row("Label clean-up", p.GetLabelCleanUp());
  row("Gaussians per tissue", p.GetTissueGaussiansText());
  // The tissues are turned into text with the run's names only when the parameter is set;
  // otherwise the cell says "none".
  row("Shared covariance", p.GetSharedCovarianceTissuesIsSet()
                             ? AtlasTissueNames(content.tissueNames).ListText(p.GetSharedCovarianceTissues())
                             : std::string("none"));
  os << "</table>\n";
  // The version macro must expand to a string literal, because it is joined with its neighbours at
  // compile time.
  os << "<p>Written by QUENRA " QUENRA_VERSION_STRING "</p>\n</body>\n</html>\n";
  return os.str();
}

} // namespace qc
