#ifndef TinyDemo_h
#define TinyDemo_h

// The demonstration data set at its coarsest (4 mm voxels) in a temporary
// directory, with parameter files for runs of quenra-run on it.

#include "../../tools/Phantom.h"
#include "../../tools/PhantomFiles.h"

#include "ChildProcess.h"
#include "EMSParametersXMLFile.h"
#include "TestFiles.h"
#include "TestImages.h"

#include <set>
#include <sstream>
#include <string>

namespace quenra_test
{

class TinyDemo
{
public:
  explicit TinyDemo(uint32_t seed)
  {
    const phantom::PhantomSettings settings = phantom::SettingsForSize("tiny");
    const phantom::PhantomData     data = phantom::GeneratePhantom(seed, settings);
    std::ostringstream             report;
    m_Files = phantom::WritePhantomFiles(m_Directory.File("demo"), data, settings, report);
  }

  const phantom::PhantomFiles & Files() const { return m_Files; }
  std::string                   File(const std::string & name) const { return m_Directory.File(name); }

  // Writes name (in the temporary directory), a parameter file that
  // segments both subject images into outputDirectory; returns its path.
  std::string
  WriteParameters(const std::string & name, const std::string & outputDirectory, bool atlasWarp) const
  {
    EMSParameters::Pointer record = phantom::MakeDemoParameters(
      "tiny", m_Files.atlasDirectory, outputDirectory, { m_Files.subjectT1, m_Files.subjectT2 });
    record->SetDoAtlasWarp(atlasWarp);
    record->SetAtlasWarpFluidIterations(2);
    const std::string path = File(name);
    if (!WriteParameterFile(path.c_str(), record))
    {
      return std::string();
    }
    return path;
  }

private:
  TemporaryDirectory    m_Directory;
  phantom::PhantomFiles m_Files;
};

inline bool
EndsWith(const std::string & text, const std::string & end)
{
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The lines of a transform file that hold values (its comments carry the
// build date).
inline std::string
TransformValues(const std::string & fileName)
{
  std::istringstream lines(ReadWholeFile(fileName));
  std::string        line, values;
  while (std::getline(lines, line))
  {
    if (line.empty() || line[0] != '#')
    {
      values += line + "\n";
    }
  }
  return values;
}

} // namespace quenra_test

#endif
