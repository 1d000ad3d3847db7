/*
 * Builds a PNG file as a string and checks whether a string is such a file from start to end.
 * EncodePng lays out the raw rows, compresses them with zlib and wraps the result in chunks, each
 * made by AppendChunk with its length and checksum. IsCompletePng walks the same layout by the
 * stored lengths and steps over the checksums.
 */
#include "QCPng.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qc
{

namespace
{

// The byte order PNG asks for, whatever the machine's own: 258 becomes 00 00 01 02.
void
AppendBigEndian(std::string & bytes, std::uint32_t value)
{
  for (int shift = 24; shift >= 0; shift -= 8)
  {
    bytes += static_cast<char>((value >> shift) & 0xff);
  }
}

// The length counts the data alone, but the checksum covers type and data. type must have at least
// four characters.
void
AppendChunk(std::string & png, const char * type, const std::string & data)
{
  AppendBigEndian(png, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  png += typed;
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(typed.data()),
                          static_cast<uInt>(typed.size()));
  AppendBigEndian(png, static_cast<std::uint32_t>(crc));
}

} // namespace

std::string
EncodePng(const MosaicImage * picture)
{
  const MosaicImage::SizeType size = picture->GetBufferedRegion().GetSize();
  const std::size_t           width = size[0];
  const std::size_t           height = size[1];

  // Each row: filter type 0 (none), then its RGB bytes.
  std::vector<unsigned char> raw;
  raw.reserve(height * (1 + 3 * width));
  const RGBPixel * pixels = picture->GetBufferPointer();
  for (std::size_t y = 0; y < height; ++y)
  {
    raw.push_back(0);
    for (std::size_t x = 0; x < width; ++x)
    {
      const RGBPixel & p = pixels[y * width + x];
      raw.push_back(p[0]);
      raw.push_back(p[1]);
      raw.push_back(p[2]);
    }
  }
  // packedSize goes in as the room available and comes back as the bytes used, so the IDAT chunk
  // takes packedSize and not packed.size().
  uLongf                     packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
  {
    throw std::runtime_error("cannot compress the picture");
  }

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  AppendBigEndian(header, static_cast<std::uint32_t>(width));
  AppendBigEndian(header, static_cast<std::uint32_t>(height));
  header += static_cast<char>(8); // bit depth
  header += static_cast<char>(2); // RGB
  header += std::string(3, '\0'); // deflate, adaptive filtering, no interlace
  AppendChunk(png, "IHDR", header);
  AppendChunk(png, "IDAT", std::string(reinterpret_cast<const char *>(packed.data()), packedSize));
  AppendChunk(png, "IEND", std::string());
  return png;
}

bool
IsCompletePng(const std::string & bytes)
{
  if (bytes.size() < 8 || bytes.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0)
  {
    return false;
  }
  auto byte = [&bytes](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t at = 8;
  while (at + 12 <= bytes.size())
  {
    const std::size_t length = (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
    // The loop condition keeps this subtraction from wrapping. The 12 bytes are length, type and
    // checksum.
    if (length > bytes.size() - at - 12)
    {
      return false;
    }
    const bool end = bytes.compare(at + 4, 4, "IEND") == 0;
    at += 12 + length;
    if (end)
    {
      // Bytes after IEND make the file count as not whole.
      return at == bytes.size();
    }
  }
  return false;
}

} // namespace qc
