/*
 * Builds and compares the comment lines that tie a transform file to the images it was computed
 * from. The Describe functions write one line each in a "role: key value, key value" form, and
 * ReadRecord picks such lines back out of a file. Difference parses both sides into roles and
 * fields and words the first mismatch. Writing and parsing share the lead text and the separators
 * ": " and ", ", so a change to one side must be matched on the other.
 */
#include "TransformRecord.h"

#include "ImageHeaderMutex.h"

#include "itkImage.h"
#include "itkImageFileReader.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace transform_record
{

namespace
{

// The leading "#" makes transform readers skip the line. Records already on disk are found by this
// exact text, so changing it makes them read as absent.
const char * const Lead = "# Made for ";

// FNV-1a over the bytes, 64 bits.
std::uint64_t
Checksum(const unsigned char * bytes, size_t count)
{
  std::uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < count; ++i)
  {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// "role: key value, key value" split into role and (key, value) pairs; the
// key is the first word of each field.
struct Line
{
  std::string                        role;
  std::map<std::string, std::string> fields;
  std::vector<std::string>           order;
};

// For example, "the map: kind rigid" gives role "the map" and fields["kind"] = "rigid". Text
// without ": " becomes the role alone, with no fields.
Line
ParseLine(const std::string & text)
{
  Line                         line;
  const std::string::size_type colon = text.find(": ");
  line.role = text.substr(0, colon);
  if (colon == std::string::npos)
  {
    return line;
  }
  std::string rest = text.substr(colon + 2);
  while (!rest.empty())
  {
    const std::string::size_type comma = rest.find(", ");
    const std::string            field = rest.substr(0, comma);
    const std::string::size_type blank = field.find(' ');
    const std::string            key = field.substr(0, blank);
    // A bare word such as "unreadable" becomes a key with an empty value.
    line.fields[key] = blank == std::string::npos ? std::string() : field.substr(blank + 1);
    line.order.push_back(key);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 2);
  }
  return line;
}

std::vector<std::string>
Lines(const std::string & text)
{
  std::vector<std::string> lines;
  std::istringstream       in(text);
  std::string              line;
  while (std::getline(in, line))
  {
    if (line.compare(0, std::string(Lead).size(), Lead) == 0)
    {
      lines.push_back(line.substr(std::string(Lead).size()));
    }
  }
  return lines;
}

} // namespace

// The role must not contain ": ", since parsing cuts it at the first one.
std::string
DescribeImage(const std::string & role, const std::string & fileName, const std::string & orientation)
{
  using ImageType = itk::Image<float, 3>;
  std::ostringstream line;
  line << Lead << role << ": ";
  try
  {
    auto reader = itk::ImageFileReader<ImageType>::New();
    reader->SetFileName(fileName);
    {
      // The lock covers only the header pass; the voxels are loaded after it is released.
      std::lock_guard<std::mutex> lock(ImageHeaderMutex());
      reader->UpdateOutputInformation();
    }
    reader->Update();
    const ImageType *           image = reader->GetOutput();
    const ImageType::SizeType & size = image->GetLargestPossibleRegion().GetSize();
    const auto &                spacing = image->GetSpacing();
    // Spacings that agree to nine significant digits are written alike and so count as equal.
    line.precision(9);
    line << "size " << size[0] << " " << size[1] << " " << size[2] << ", spacing " << spacing[0] << " " << spacing[1]
         << " " << spacing[2] << ", orientation " << (orientation.empty() ? "-" : orientation) << ", checksum ";
    char hex[17];
    // Sixteen zero-padded digits plus the terminator fill the buffer exactly. The hash covers the
    // voxels after conversion to float, not the file's own bytes.
    std::snprintf(hex, sizeof(hex), "%016llx",
                  static_cast<unsigned long long>(
                    Checksum(reinterpret_cast<const unsigned char *>(image->GetBufferPointer()),
                             image->GetBufferedRegion().GetNumberOfPixels() * sizeof(float))));
    line << hex;
  }
  catch (itk::ExceptionObject &)
  {
    // Values are streamed only after Update succeeds, so no partial ones precede this word.
    line << "unreadable";
  }
  line << "\n";
  return line.str();
}

std::string
DescribeMap(int mapType)
{
  const char * kind = mapType == 0 ? "identity" : mapType == 1 ? "rigid" : "affine";
  return std::string(Lead) + "the map: kind " + kind + "\n";
}

std::string
ReadRecord(const std::string & transformFile)
{
  // A file that cannot be opened yields an empty record, not an exception.
  std::ifstream in(transformFile);
  std::string   line, record;
  while (std::getline(in, line))
  {
    if (line.compare(0, std::string(Lead).size(), Lead) == 0)
    {
      record += line + "\n";
    }
  }
  return record;
}

std::string
Difference(const std::string & recorded, const std::string & current)
{
  const std::vector<std::string> before = Lines(recorded);
  const std::vector<std::string> now = Lines(current);
  for (const std::string & text : now)
  {
    const Line                     line = ParseLine(text);
    const Line *                   match = nullptr;
    std::vector<Line>              parsed;
    for (const std::string & old : before)
    {
      parsed.push_back(ParseLine(old));
    }
    for (const Line & old : parsed)
    {
      if (old.role == line.role)
      {
        match = &old;
        break;
      }
    }
    if (match == nullptr)
    {
      return "it holds no record of " + line.role;
    }
    for (const std::string & key : line.order)
    {
      // A key absent from the recorded line is reported as "was nothing".
      const auto old = match->fields.find(key);
      const std::string was = old == match->fields.end() ? std::string("nothing") : old->second;
      if (was == line.fields.at(key))
      {
        continue;
      }
      // DescribeImage writes the checksum last, so this is reached only when size, spacing and
      // orientation agree.
      if (key == "checksum")
      {
        return line.role + " has other voxels";
      }
      return line.role + " " + key + " was " + was + ", is " + line.fields.at(key);
    }
  }
  // The loop checks only what the current record names; extra recorded lines or another line order
  // show up here.
  return recorded == current ? std::string() : std::string("its record differs");
}

} // namespace transform_record
