#ifndef QCPng_h
#define QCPng_h

// The report's pictures as PNG bytes, made in memory: the report writes
// them to disk itself, every write checked (ITK's PNG writer corrupts
// memory when the disk fills up under it).

#include "QCImages.h"

#include <string>

namespace qc
{

// An 8-bit RGB PNG of the picture (rows top to bottom, no interlacing).
std::string EncodePng(const MosaicImage * picture);

// True when bytes are a whole PNG file: the signature, then chunks whose
// lengths add up exactly to the end, the last one IEND.
bool IsCompletePng(const std::string & bytes);

} // namespace qc

#endif
