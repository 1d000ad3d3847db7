#ifndef PathUtilities_h
#define PathUtilities_h

#include <string>

// File name without its directory and without everything from the first dot
// of its last component ("dir/case1.t1.mha" gives "case1").
std::string GetFileBaseName(const char * path);

// Text after the last dot anywhere in the path, or "" without a dot.
std::string GetFileExtension(const char * path);

// dir ending in one "/" (an empty dir gives "/").
std::string WithTrailingSlash(const std::string & dir);

// Creates one directory level; true when created or already present. Other
// failures are reported on standard error and give false, with errno
// telling why.
bool MakeDirectory(const char * path);

#endif
