/*
 * Splits file names by plain character scans, without looking at the disk, and creates single
 * directories; a null path gives an empty text or a reported failure.
 */
#include "PathUtilities.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <sys/types.h>

std::string
GetFileBaseName(const char * path)
{
  if (path == nullptr)
  {
    return std::string();
  }
  const long length = static_cast<long>(std::strlen(path));
  long       end = length; // one past the last character of the name
  long       i = length - 1;
  // Scanning backwards, each dot overwrites end, so the leftmost dot of the last component wins:
  // for "dir/case1.t1.mha" end goes 16, 12, 9 and start is 4.
  for (; i >= 0 && path[i] != '/'; --i)
  {
    if (path[i] == '.')
    {
      end = i;
    }
  }
  const long start = i + 1;
  // Holds for "dir/" and ".rc", which leave no name.
  if (end <= start)
  {
    return std::string();
  }
  return std::string(path + start, path + end);
}

std::string
GetFileExtension(const char * path)
{
  if (path == nullptr)
  {
    return std::string();
  }
  const char * dot = std::strrchr(path, '.');
  if (dot == nullptr)
  {
    return std::string();
  }
  return std::string(dot + 1);
}

bool
MakeDirectory(const char * path)
{
  if (path != nullptr && ::mkdir(path, 0777) == 0)
  {
    return true;
  }
  struct stat info;
  // A plain file also gives EEXIST, so stat must confirm a directory.
  if (path != nullptr && errno == EEXIST && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode))
  {
    return true;
  }
  // The caller may want to say why: errno survives the report.
  const int code = path != nullptr ? errno : EINVAL;
  std::cerr << "Cannot create directory: " << (path ? path : "") << std::endl;
  errno = code;
  return false;
}

std::string
WithTrailingSlash(const std::string & dir)
{
  return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}
