/*
 * Finds an atlas's images by probing the disk for names built from the directory prefix. The
 * template fixes the extension, the prior list is gathered with it, and the tissue count comes
 * from that list. Nothing is cached, so each call probes again.
 */
#include "AtlasFileNames.h"

#include "itkMacro.h"

#include <sstream>
#include <sys/stat.h>

namespace
{

// Order is precedence: the first entry with a template wins, and the first is also the fallback.
const char * const Extensions[] = { ".mha", ".nii.gz", ".nii" };

bool
IsFile(const std::string & name)
{
  struct stat info;
  return ::stat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

} // namespace

std::string
AtlasImageExtension(const std::string & directory)
{
  for (const char * extension : Extensions)
  {
    if (IsFile(directory + "template" + extension))
    {
      return extension;
    }
  }
  return Extensions[0];
}

std::string
AtlasTemplateFileName(const std::string & directory)
{
  return directory + "template" + AtlasImageExtension(directory);
}

std::vector<std::string>
AtlasPriorFileNames(const std::string & directory)
{
  const std::string        extension = AtlasImageExtension(directory);
  std::vector<std::string> priors;
  for (unsigned int k = 1;; ++k)
  {
    const std::string stem = directory + std::to_string(k);
    if (IsFile(stem + extension))
    {
      priors.push_back(stem + extension);
      continue;
    }
    // The list ends at k only when no format has it: with template.nii, 1.nii and 2.mha, k = 2
    // throws instead of returning one prior.
    for (const char * other : Extensions)
    {
      if (other != extension && IsFile(stem + other))
      {
        std::ostringstream description;
        description << "The atlas in " << directory << " mixes image formats: its template is template"
                    << extension << " but prior " << k << " is " << k << other << " (" << stem << other
                    << "); give the template and every prior in one format";
        throw itk::ExceptionObject(__FILE__, __LINE__, description.str(), ITK_LOCATION);
      }
    }
    return priors;
  }
}

unsigned int
AtlasTissuePriorCount(const std::string & directory)
{
  try
  {
    const std::size_t priors = AtlasPriorFileNames(directory).size();
    // Four files give 3; the test also keeps 0 - 1 from wrapping.
    return priors >= 2 ? static_cast<unsigned int>(priors - 1) : 0u;
  }
  catch (const itk::ExceptionObject &)
  {
    return 0;
  }
}
