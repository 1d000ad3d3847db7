#ifndef FuzzInputFile_h
#define FuzzInputFile_h

// Scratch files for fuzz targets whose readers take a file name. Each process
// gets its own directory, under $QUENRA_FUZZ_SCRATCH when set, else in
// /dev/shm when writable (the writes then stay in memory), else in /tmp. The
// files in it are rewritten for every input and removed at a normal exit.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace quenra_fuzz
{

class ScratchDirectory
{
public:
  static ScratchDirectory &
  Instance()
  {
    static ScratchDirectory dir;
    return dir;
  }

  // Path of a file called name inside the directory; remembered for removal.
  std::string
  File(const char * name)
  {
    const std::string path = m_Path + "/" + name;
    for (const std::string & known : m_Files)
    {
      if (known == path)
      {
        return path;
      }
    }
    m_Files.push_back(path);
    return path;
  }

  // Replaces the file's content by the given bytes; aborts when that fails,
  // since a fuzz run on a stale file would test nothing.
  void
  Write(const std::string & path, const unsigned char * data, size_t size)
  {
    FILE * file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0)
    {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::abort();
    }
  }

  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory & operator=(const ScratchDirectory &) = delete;

private:
  ScratchDirectory()
  {
    const char * base = std::getenv("QUENRA_FUZZ_SCRATCH");
    if (base == nullptr || *base == '\0')
    {
      base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    }
    std::string  pattern = std::string(base) + "/quenra-fuzz-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr)
    {
      std::perror("mkdtemp");
      std::abort();
    }
    m_Path = pattern;
  }

  ~ScratchDirectory()
  {
    for (const std::string & path : m_Files)
    {
      std::remove(path.c_str());
    }
    ::rmdir(m_Path.c_str());
  }

  std::string              m_Path;
  std::vector<std::string> m_Files;
};

} // namespace quenra_fuzz

#endif
