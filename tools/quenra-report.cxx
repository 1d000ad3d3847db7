// quenra-report: quality-control report of a finished segmentation run.

#include "QCReport.h"
#include "VersionOption.h"

#include <iostream>
#include <string>
#include <vector>

namespace
{

// The caller picks the stream: standard output when help was asked for, standard error after a
// mistake.
void
PrintUsage(std::ostream & os)
{
  os << "Usage: quenra-report OUTPUT_DIRECTORY [--suffix S] [--names WM,GM,CSF]\n"
        "\n"
        "Writes S_volumes.csv, S_qc.png and S_report.html into the output directory\n"
        "of a finished run. Without --suffix the directory must hold exactly one\n"
        "parameter copy (*.xml). --names gives the tissue names in prior order;\n"
        "without it they come from atlas.txt in the run's atlas directory, if any.\n";
}

} // namespace

// Checks the arguments, then hands the work to WriteQCReport. Exit code 2 means a wrong command
// line, 1 a report that could not be made.
int
main(int argc, char * argv[])
{
  if (PrintVersionIfAsked(argc, argv, "quenra-report"))
  {
    return 0;
  }
  std::string              directory;
  std::string              suffix;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i)
  {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h")
    {
      PrintUsage(std::cout);
      return 0;
    }
    if (arg == "--suffix" || arg == "--names")
    {
      // Empty values are refused, so an empty suffix or name list further down can only mean that
      // the option was not given.
      if (i + 1 >= argc || std::string(argv[i + 1]).empty())
      {
        std::cerr << "quenra-report: " << arg << " needs a value\n";
        return 2;
      }
      const std::string value = argv[++i];
      if (arg == "--suffix")
      {
        suffix = value;
      }
      else
      {
        // A repeated --names replaces the earlier list. Since names go by prior order, an empty
        // one is an error and is not skipped, which would shift those after it.
        names = qc::SplitNames(value);
        for (const std::string & name : names)
        {
          if (name.empty())
          {
            std::cerr << "quenra-report: empty name in --names " << value << "\n";
            return 2;
          }
        }
      }
    }
    else if (arg.size() > 1 && arg[0] == '-')
    {
      // A lone "-" does not come here; it is taken as a directory name. An empty argument leaves
      // the directory empty and ends at the usage check after the loop.
      std::cerr << "quenra-report: unknown option " << arg << "\n";
      PrintUsage(std::cerr);
      return 2;
    }
    else if (directory.empty())
    {
      directory = arg;
    }
    else
    {
      std::cerr << "quenra-report: more than one output directory given\n";
      return 2;
    }
  }
  if (directory.empty())
  {
    PrintUsage(std::cerr);
    return 2;
  }

  std::string error;
  // On failure the reason comes back in error, which is printed as it stands.
  if (!WriteQCReport(directory, suffix, names, error))
  {
    std::cerr << "quenra-report: " << error << "\n";
    return 1;
  }
  return 0;
}
