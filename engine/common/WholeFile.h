#ifndef WholeFile_h
#define WholeFile_h

// Output files appear under their final names only when complete: a writer
// writes under a hidden temporary name in the same directory, keeping the
// final extension so that format choices by extension still work, and the
// finished file is renamed into place. A rename within one directory
// replaces an older file in one step, so a run that is interrupted leaves
// either the old file, the new one, or a temporary
// ".NAME.partial-HOST-PID.EXT" that no reader takes for a result (and that
// the next write of the same file on the same machine removes).
//
// An Analyze header "NAME.hdr" comes with its data file "NAME.img"; both are
// renamed, the data file first. Formats whose header names a separate data
// file (".mhd", ".nhdr") cannot be renamed this way and are not used for
// outputs.

#include "muException.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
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

// This machine's name as it appears in temporary names: characters other
// than letters, digits and "-" become "_" (so a dotted host name keeps the
// extension the last part of the name).
inline const std::string &
PartialFileHost()
{
  static const std::string host = [] {
    char name[256] = { 0 };
    std::string text = ::gethostname(name, sizeof(name) - 1) == 0 ? std::string(name) : std::string();
    if (text.empty())
    {
      text = "unknown-host";
    }
    for (char & c : text)
    {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!plain)
      {
        c = '_';
      }
    }
    return text;
  }();
  return host;
}

// The temporary name of fileName for this process:
// ".NAME.partial-HOST-PID.EXT" in the same directory. The host keeps
// machines that share a folder apart, since process ids are per machine.
inline std::string
PartialFileName(const std::string & fileName)
{
  std::string directory, stem, extension;
  whole_file_detail::SplitFileName(fileName, directory, stem, extension);
  return directory + "." + stem + ".partial-" + PartialFileHost() + "-" +
         std::to_string(static_cast<long>(::getpid())) + extension;
}

namespace whole_file_detail
{

inline bool
IsDigits(const std::string & text)
{
  if (text.empty())
  {
    return false;
  }
  for (char c : text)
  {
    if (c < '0' || c > '9')
    {
      return false;
    }
  }
  return true;
}

} // namespace whole_file_detail

// True for a temporary name (without its directory) of any process on any
// machine: ".NAME.partial-HOST-PID.EXT", or the older ".NAME.partial-PID.EXT"
// without a host.
inline bool
IsPartialFileName(const std::string & name)
{
  const std::string            mark = ".partial-";
  const std::string::size_type at = name.rfind(mark);
  if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0)
  {
    return false;
  }
  const std::string::size_type begin = at + mark.size();
  const std::string::size_type dot = name.find('.', begin);
  const std::string            owner = name.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
  const std::string::size_type dash = owner.rfind('-');
  if (dash == std::string::npos)
  {
    return whole_file_detail::IsDigits(owner);
  }
  return dash > 0 && whole_file_detail::IsDigits(owner.substr(dash + 1));
}

// Removes the temporaries of fileName (and of its Analyze data file) that
// interrupted runs on this machine left behind: names of the form
// PartialFileName gives, with this host, whose process no longer exists.
// Temporaries of other machines and of other files are never touched, nor
// are older names without a host, since nothing tells which machine is
// still writing those.
inline void
RemoveStalePartialFiles(const std::string & fileName)
{
  for (const std::string & written : WrittenFileNames(fileName))
  {
    std::string directory, stem, extension;
    whole_file_detail::SplitFileName(written, directory, stem, extension);
    const std::string prefix = "." + stem + ".partial-" + PartialFileHost() + "-";
    DIR *             d = ::opendir(directory.empty() ? "." : directory.c_str());
    if (d == nullptr)
    {
      continue;
    }
    std::vector<std::string> stale;
    while (const dirent * entry = ::readdir(d))
    {
      const std::string name = entry->d_name;
      if (name.size() <= prefix.size() + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
      {
        continue;
      }
      const std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
      if (!whole_file_detail::IsDigits(pid) || pid.size() > 9)
      {
        continue;
      }
      if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH)
      {
        stale.push_back(name);
      }
    }
    ::closedir(d);
    for (const std::string & name : stale)
    {
      std::remove((directory + name).c_str());
    }
  }
}

namespace whole_file_detail
{

// The temporaries being written, for a signal handler to remove: fixed
// slots that a handler can read without locks or allocation.
struct TemporarySlot
{
  std::atomic<int> state{ 0 }; // 0 free, 1 being filled, 2 holds a name
  char             name[4096];
};

constexpr int TemporarySlotCount = 256;

inline TemporarySlot *
TemporarySlots()
{
  static TemporarySlot slots[TemporarySlotCount];
  return slots;
}

// Claims a slot for name; -1 when every slot is taken or the name is too
// long (the temporary is then only removed by its owner).
inline int
RegisterTemporary(const std::string & name)
{
  if (name.size() >= sizeof(TemporarySlot::name))
  {
    return -1;
  }
  TemporarySlot * slots = TemporarySlots();
  for (int i = 0; i < TemporarySlotCount; ++i)
  {
    int expected = 0;
    if (slots[i].state.compare_exchange_strong(expected, 1))
    {
      std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
      slots[i].state.store(2);
      return i;
    }
  }
  return -1;
}

inline void
UnregisterTemporary(int slot)
{
  if (slot >= 0 && slot < TemporarySlotCount)
  {
    TemporarySlots()[slot].state.store(0);
  }
}

// How many files are being written now, and whether an interrupt has
// stopped new writes. An interrupt waits for the writes under way to end
// (renamed into place or removed) before it removes what is left, so no
// thread can create a temporary after it was cleaned up.
inline std::atomic<int> &
WritesUnderWay()
{
  static std::atomic<int> count{ 0 };
  return count;
}

inline std::atomic<bool> &
WritesStopped()
{
  static std::atomic<bool> stopped{ false };
  return stopped;
}

inline void
BeginWrite()
{
  WritesUnderWay().fetch_add(1);
  if (WritesStopped().load())
  {
    // The program is ending on an interrupt: this write never starts.
    WritesUnderWay().fetch_sub(1);
    for (;;)
    {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

inline void
EndWrite()
{
  WritesUnderWay().fetch_sub(1);
}

} // namespace whole_file_detail

// Stops new writes and waits up to timeout for those under way to end;
// false when some are still under way then.
inline bool
StopWritesAndWait(std::chrono::milliseconds timeout)
{
  whole_file_detail::WritesStopped().store(true);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (whole_file_detail::WritesUnderWay().load() > 0)
  {
    if (std::chrono::steady_clock::now() >= deadline)
    {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Removes every temporary this process is writing. Safe in a signal
// handler: it only reads fixed slots and calls unlink.
inline void
RemoveTemporariesOnSignal()
{
  whole_file_detail::TemporarySlot * slots = whole_file_detail::TemporarySlots();
  for (int i = 0; i < whole_file_detail::TemporarySlotCount; ++i)
  {
    if (slots[i].state.load() == 2)
    {
      ::unlink(slots[i].name);
    }
  }
}

// Forces what was written to fileName onto the disk; 0 or the errno of the
// failure. A file system that cannot sync (EINVAL) counts as success.
inline int
SyncFileToDisk(const std::string & fileName)
{
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    return errno;
  }
  int code = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : errno;
  if (::close(fd) != 0 && code == 0 && errno != EINTR)
  {
    code = errno;
  }
  return code;
}

// Why a file in directory came out shorter than what was written to it,
// when the writer could not say: a probe write shows whether the disk is
// full, or the file size limit reached; empty when the probe succeeds.
inline std::string
ShortWriteCause(const std::string & directory)
{
  const std::string probe = directory + ".write-probe-" + std::to_string(static_cast<long>(::getpid()));
  const int         fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
  {
    return std::strerror(errno);
  }
  static const char block[65536] = { 0 };
  int               code = 0;
  // A short write is followed by one that says why.
  for (size_t written = 0; written < 16 * sizeof(block) && code == 0;)
  {
    const ssize_t n = ::write(fd, block, sizeof(block));
    if (n < 0 && errno != EINTR)
    {
      code = errno;
    }
    else if (n == 0)
    {
      code = ENOSPC;
    }
    else if (n > 0)
    {
      written += static_cast<size_t>(n);
    }
  }
  if (code == 0 && ::fsync(fd) != 0 && errno != EINVAL)
  {
    code = errno;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return code == 0 ? std::string() : std::string(std::strerror(code));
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
  {
    whole_file_detail::BeginWrite();
    m_UnderWay = true;
    for (const std::string & name : WrittenFileNames(m_PartialName))
    {
      m_Slots.push_back(whole_file_detail::RegisterTemporary(name));
    }
  }
  ~PartialFile()
  {
    if (!m_Committed)
    {
      for (const std::string & name : WrittenFileNames(m_PartialName))
      {
        std::remove(name.c_str());
      }
    }
    this->Unregister();
  }
  PartialFile(const PartialFile &) = delete;
  PartialFile & operator=(const PartialFile &) = delete;

  // The name to write to.
  const std::string & GetName() const { return m_PartialName; }
  const std::string & GetFileName() const { return m_FileName; }

  // Forces the written file(s) onto the disk and renames them into place,
  // then removes what interrupted writes of the same file on this machine
  // left behind; raises mu::Exception naming the final file and the cause
  // when a sync or a rename fails (the temporaries are then removed by the
  // destructor).
  void
  Commit()
  {
    const std::vector<std::string> from = WrittenFileNames(m_PartialName);
    const std::vector<std::string> to = WrittenFileNames(m_FileName);
    for (std::vector<std::string>::size_type i = 0; i < from.size(); ++i)
    {
      const int code = SyncFileToDisk(from[i]);
      if (code != 0)
      {
        muExceptionMacro("Cannot write " << to[i] << ": " << std::strerror(code));
      }
    }
    for (std::vector<std::string>::size_type i = 0; i < from.size(); ++i)
    {
      if (std::rename(from[i].c_str(), to[i].c_str()) != 0)
      {
        const int code = errno;
        muExceptionMacro("Cannot write " << to[i] << ": " << std::strerror(code));
      }
    }
    m_Committed = true;
    this->Unregister();
    RemoveStalePartialFiles(m_FileName);
  }

  // The temporary was renamed by the caller: nothing to remove.
  void
  Release()
  {
    m_Committed = true;
    this->Unregister();
  }

private:
  void
  Unregister()
  {
    for (int slot : m_Slots)
    {
      whole_file_detail::UnregisterTemporary(slot);
    }
    m_Slots.clear();
    if (m_UnderWay)
    {
      m_UnderWay = false;
      whole_file_detail::EndWrite();
    }
  }

  std::string      m_FileName;
  std::string      m_PartialName;
  bool             m_Committed = false;
  bool             m_UnderWay = false;
  std::vector<int> m_Slots;
};

// Writes text as the whole content of file's temporary, with every write,
// the sync and the close checked and the size compared; the message names
// the final file and the cause ("Cannot write F: No space left on
// device"), empty on success. The caller commits.
inline std::string
WriteWholeTemporary(PartialFile & file, const std::string & text)
{
  const std::string & fileName = file.GetFileName();
  const int           fd = ::open(file.GetName().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    return "Cannot write " + fileName + ": " + std::strerror(errno);
  }
  int          code = 0;
  const char * p = text.data();
  size_t       left = text.size();
  while (left > 0 && code == 0)
  {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0)
    {
      if (errno != EINTR)
      {
        code = errno;
      }
      continue;
    }
    if (n == 0)
    {
      code = ENOSPC;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (code == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
  {
    code = errno;
  }
  if (::close(fd) != 0 && code == 0 && errno != EINTR)
  {
    code = errno;
  }
  struct stat info;
  if (code == 0 && (::stat(file.GetName().c_str(), &info) != 0 || static_cast<size_t>(info.st_size) != text.size()))
  {
    code = EIO;
  }
  return code == 0 ? std::string() : "Cannot write " + fileName + ": " + std::strerror(code);
}

// Writes text as the whole content of fileName: checked under a temporary
// name (see WriteWholeTemporary), then renamed into place. On failure
// nothing is created or replaced and the message names the file and the
// cause; empty on success.
inline std::string
TryWriteWholeTextFile(const std::string & fileName, const std::string & text)
{
  PartialFile       file(fileName);
  const std::string error = WriteWholeTemporary(file, text);
  if (!error.empty())
  {
    return error;
  }
  if (std::rename(file.GetName().c_str(), fileName.c_str()) != 0)
  {
    return "Cannot write " + fileName + ": " + std::strerror(errno);
  }
  file.Release();
  RemoveStalePartialFiles(fileName);
  return std::string();
}

// As TryWriteWholeTextFile, raising mu::Exception with the message.
inline void
WriteWholeTextFile(const std::string & fileName, const std::string & text)
{
  const std::string error = TryWriteWholeTextFile(fileName, text);
  if (!error.empty())
  {
    muExceptionMacro(error);
  }
}

#endif
