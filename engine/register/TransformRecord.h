#ifndef TransformRecord_h
#define TransformRecord_h

#include <string>

// What a transform file was made for, kept in its comment lines (which
// readers skip, so older programs read such files unchanged): the size,
// voxel spacing, orientation code and a checksum of the voxels of the fixed
// and the moving image as read from their files, and the kind of map. A
// later run reuses the transform only when its own images give the same
// record.
namespace transform_record
{

// One comment line for an image, for example
// "# Made for the fixed image: size 64 64 64, spacing 4 4 4, orientation
// RAI, checksum 1f0e...". An image that cannot be read gives
// "unreadable" in place of its values.
std::string DescribeImage(const std::string & role, const std::string & fileName, const std::string & orientation);

// The comment line for the kind of map (0 identity, 1 rigid, 2 affine).
std::string DescribeMap(int mapType);

// The record lines of a transform file (those starting with "# Made for "),
// in file order; empty for a file written without a record.
std::string ReadRecord(const std::string & transformFile);

// The first difference between a recorded and a current record, in words
// ("the moving image's voxels differ"); empty when they agree.
std::string Difference(const std::string & recorded, const std::string & current);

} // namespace transform_record

#endif
