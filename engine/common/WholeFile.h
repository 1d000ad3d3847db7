#ifndef WholeFile_h
#define WholeFile_h

// Output files appear under their final names only when complete: a writer
// writes under a hidden temporary name in the same directory, keeping the
// final extension so that format choices by extension still work, and the
// finished file is renamed into place. A rename within one directory
// replaces an older file in one step, so a run that is interrupted leaves
// either the old file, the new one, or a temporary ".NAME.partial-PID.EXT"
// that no reader takes for a result (and that a later run removes).
//
// An Analyze header "NAME.hdr" comes with its data file "NAME.img"; both are
// renamed, the data file first. Formats whose header names a separate data
// file (".mhd", ".nhdr") cannot be renamed this way and are not used for
// outputs.

#include "muException.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace whole_file_detail
{

// Splits "dir/name.ext" into "dir/", "name" and ".ext"; a ".gz" extension
// keeps the extension before it (".gipl.gz").
inline void
SplitFileName(const std::string & fileName, std::string & directory, std::string & stem, std::string & extension)
{
  const std::string::size_type slash = fileName.rfind('/');
  directory = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  std::string::size_type dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.compare(dot, std::string::npos, ".gz") == 0)
  {
    const std::string::size_type before = name.rfind('.', dot - 1);
    if (before != std::string::npos && before > 0)
    {
      dot = before;
    }
  }
  if (dot == std::string::npos || dot == 0)
  {
    stem = name;
    extension.clear();
  }
  else
  {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
}

} // namespace whole_file_detail

// The temporary name of fileName for this process: ".NAME.partial-PID.EXT"
// in the same directory.
inline std::string
PartialFileName(const std::string & fileName)
{
  std::string directory, stem, extension;
  whole_file_detail::SplitFileName(fileName, directory, stem, extension);
  return directory + "." + stem + ".partial-" + std::to_string(static_cast<long>(::getpid())) + extension;
}

// The process id in a name made by PartialFileName, or 0 for any other name
// (a name without its directory).
inline long
PartialFileOwner(const std::string & name)
{
  const std::string            mark = ".partial-";
  const std::string::size_type at = name.rfind(mark);
  if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0)
  {
    return 0;
  }
  std::string::size_type end = at + mark.size();
  long                   pid = 0;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9' && pid < 100000000)
  {
    pid = 10 * pid + (name[end] - '0');
    ++end;
  }
  if (end == at + mark.size() || (end < name.size() && name[end] != '.'))
  {
    return 0;
  }
  return pid;
}

// Removes from directory the temporary files that interrupted runs left
// behind: those whose process no longer exists.
inline void
RemoveStalePartialFiles(const std::string & directory)
{
  DIR * d = ::opendir(directory.c_str());
  if (d == nullptr)
  {
    return;
  }
  std::vector<std::string> stale;
  while (const dirent * entry = ::readdir(d))
  {
    const long pid = PartialFileOwner(entry->d_name);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
    {
      stale.push_back(entry->d_name);
    }
  }
  ::closedir(d);
  const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  for (const std::string & name : stale)
  {
    std::remove((prefix + name).c_str());
  }
}

// True for a name made by PartialFileName (of any process); takes a name
// without its directory.
inline bool
IsPartialFileName(const std::string & name)
{
  return PartialFileOwner(name) > 0;
}

// The files a writer produces for fileName: fileName itself, preceded by the
// Analyze data file for a ".hdr" name.
inline std::vector<std::string>
WrittenFileNames(const std::string & fileName)
{
  std::vector<std::string> names;
  const std::string        hdr = ".hdr";
  if (fileName.size() > hdr.size() && fileName.compare(fileName.size() - hdr.size(), hdr.size(), hdr) == 0)
  {
    names.push_back(fileName.substr(0, fileName.size() - hdr.size()) + ".img");
  }
  names.push_back(fileName);
  return names;
}

// A file being written under its temporary name. Commit renames it (and its
// companion) into place; without a commit the destructor removes what was
// written, so an error leaves no temporary behind.
class PartialFile
{
public:
  explicit PartialFile(const std::string & fileName)
    : m_FileName(fileName)
    , m_PartialName(PartialFileName(fileName))
  {}
  ~PartialFile()
  {
    if (!m_Committed)
    {
      for (const std::string & name : WrittenFileNames(m_PartialName))
      {
        std::remove(name.c_str());
      }
    }
  }
  PartialFile(const PartialFile &) = delete;
  PartialFile & operator=(const PartialFile &) = delete;

  // The name to write to.
  const std::string & GetName() const { return m_PartialName; }
  const std::string & GetFileName() const { return m_FileName; }

  // Renames the written file(s) into place; raises mu::Exception naming the
  // final file when a rename fails.
  void
  Commit()
  {
    const std::vector<std::string> from = WrittenFileNames(m_PartialName);
    const std::vector<std::string> to = WrittenFileNames(m_FileName);
    for (std::vector<std::string>::size_type i = 0; i < from.size(); ++i)
    {
      if (std::rename(from[i].c_str(), to[i].c_str()) != 0)
      {
        const int code = errno;
        muExceptionMacro("Cannot write " << to[i] << ": " << std::strerror(code));
      }
    }
    m_Committed = true;
  }

private:
  std::string m_FileName;
  std::string m_PartialName;
  bool        m_Committed = false;
};

#endif
