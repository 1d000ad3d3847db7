// quenra-params: writes a segmentation parameter file from the command line.

#include "EMSParametersXMLFile.h"
#include "ParamsCommandLine.h"
#include "VersionOption.h"

#include "itkMacro.h"

#include <iostream>
#include <string>
#include <vector>

int
main(int argc, char * argv[])
{
  if (PrintVersionIfAsked(argc, argv, "quenra-params"))
  {
    return 0;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  params::CommandLine            commandLine;
  std::string                    error;
  if (!params::Parse(args, commandLine, error))
  {
    std::cerr << "quenra-params: " << error << "\n\n" << params::Usage();
    return 2;
  }
  if (commandLine.help)
  {
    std::cout << params::Usage();
    return 0;
  }
  // Paths are stored absolute, and only paths that are there; a value the
  // file cannot hold is left for the write to name.
  if (FindUnstorableParameterValue(commandLine.record).empty() && !params::ResolvePaths(commandLine.record, error))
  {
    std::cerr << "quenra-params: " << error << "\n";
    return 1;
  }
  try
  {
    if (!WriteParameterFile(commandLine.outputFile.c_str(), commandLine.record))
    {
      std::cerr << "quenra-params: the parameter record is invalid; nothing written\n";
      return 1;
    }
  }
  catch (const itk::ExceptionObject & e)
  {
    std::cerr << "quenra-params: cannot write " << commandLine.outputFile << ": " << e.GetDescription() << "\n";
    return 1;
  }
  if (!commandLine.note.empty())
  {
    std::cerr << "quenra-params: note: " << commandLine.note << "\n";
  }
  return 0;
}
