// quenra-run: runs one segmentation from a parameter file, without the window.
// Exits 0 only when the run completed and wrote its label image.

#include "EMSParametersXMLFile.h"
#include "InterruptHandler.h"
#include "Log.h"
#include "PathUtilities.h"
#include "QCReport.h"
#include "RunSegmentation.h"
#include "VersionOption.h"

#include "itkMacro.h"
#include "itkMultiThreaderBase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace
{

// Takes the stream as a parameter so that help goes to standard output and usage errors to
// standard error.
void
PrintUsage(std::ostream & os)
{
  os << "Usage: quenra-run PARAMETER_FILE [--minimal] [--debug] [--threads N] [--report [--names WM,GM,CSF]]\n"
        "\n"
        "Runs the segmentation described by PARAMETER_FILE (an XML parameter file\n"
        "saved by the QUENRA window or written by a run).\n"
        "\n"
        "  --minimal   write only the log, the parameter copy and the label image\n"
        "              (plus the warping outputs when atlas warping is on)\n"
        "  --debug     write debug messages to the terminal\n"
        "  --threads N number of worker threads (default: all cores, or\n"
        "              ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS when it is set);\n"
        "              results do not depend on it\n"
        "  --report    after the run, write the quality-control report (volumes\n"
        "              table, label mosaic and HTML page) into the output directory\n"
        "  --names L   tissue names for the report, comma-separated in prior order\n"
        "              (default: from atlas.txt in the atlas directory, if any)\n"
        "  --help      show this text\n"
        "  --version   show the QUENRA version\n";
}

// A whole decimal number from 1 to ITK's largest thread count, or 0.
unsigned int
ParseThreadCount(const std::string & text)
{
  // Digits only: strtoul by itself would also take leading blanks and signs, and would wrap "-1"
  // round to a huge number. 0 can stand for failure because it is not a valid count.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
  {
    return 0;
  }
  // strtoul sets errno on overflow but does not clear it on success, so an old error would make a
  // good number look bad.
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || value == 0 || value > itk::MultiThreaderBase::GetGlobalMaximumNumberOfThreads())
  {
    return 0;
  }
  return static_cast<unsigned int>(value);
}

} // namespace

// Works in stages: arguments, loading and checking the record, the run, a look through its log for
// poor registrations, and the optional report. A wrong command line gives exit code 2, and a
// failure in loading, checking, running or reporting gives 1.
int
main(int argc, char * argv[])
{
  // Before any thread starts: SIGINT and SIGTERM go to a thread of their own.
  InstallInterruptHandler();
  if (PrintVersionIfAsked(argc, argv, "quenra-run"))
  {
    return 0;
  }
  std::string parameterFile;
  bool        minimal = false;
  bool        debug = false;
  bool        report = false;
  std::string names;
  for (int i = 1; i < argc; ++i)
  {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h")
    {
      PrintUsage(std::cout);
      return 0;
    }
    if (arg == "--minimal")
    {
      minimal = true;
    }
    else if (arg == "--debug")
    {
      debug = true;
    }
    else if (arg == "--report")
    {
      report = true;
    }
    else if (arg == "--threads")
    {
      // A missing value and an unusable one both become 0 and share one message. The index moves
      // on only once the value has been accepted.
      const unsigned int threads = i + 1 < argc ? ParseThreadCount(argv[i + 1]) : 0;
      if (threads == 0)
      {
        std::cerr << "quenra-run: --threads needs a whole number from 1 to "
                  << itk::MultiThreaderBase::GetGlobalMaximumNumberOfThreads() << "\n";
        return 2;
      }
      ++i;
      // Before any filter exists, so that every one of them and the worker
      // pool use it.
      itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
    }
    else if (arg == "--names")
    {
      if (i + 1 >= argc)
      {
        std::cerr << "quenra-run: --names needs a value\n";
        return 2;
      }
      // An empty value is let through and later counts as no names given. Without --report the
      // names are not used.
      names = argv[++i];
    }
    else if (!arg.empty() && arg[0] == '-')
    {
      std::cerr << "quenra-run: unknown option " << arg << "\n";
      PrintUsage(std::cerr);
      return 2;
    }
    else if (parameterFile.empty())
    {
      parameterFile = arg;
    }
    else
    {
      std::cerr << "quenra-run: more than one parameter file given\n";
      PrintUsage(std::cerr);
      return 2;
    }
  }
  if (parameterFile.empty())
  {
    PrintUsage(std::cerr);
    return 2;
  }

  std::string            reason;
  // A null record means the file could not be loaded, with the cause in reason. Values that load
  // but do not fit are caught by CheckValues next, before the run starts.
  EMSParameters::Pointer record = ReadParameterFile(parameterFile.c_str(), reason);
  if (record.IsNull())
  {
    std::cerr << "quenra-run: Load failed: " << parameterFile << ": " << reason << "\n";
    return 1;
  }
  if (!record->CheckValues())
  {
    std::cerr << "quenra-run: Invalid segmentation parameter values in " << parameterFile << ": "
              << record->GetInvalidReason() << "\n";
    return 1;
  }

  std::string outputDir = record->GetOutputDirectory();
  // File names are appended straight to this string below, so "/data/out" must become
  // "/data/out/". back() needs a non-empty string, so the record must name an output directory by
  // this point.
  if (outputDir.back() != '/')
  {
    outputDir += "/";
  }

  // Errors are printed here as sentences; their source locations go to
  // the log only.
  Log::GetInstance()->SetEchoExceptionDetails(false);
  try
  {
    // The last argument is the reverse of --minimal: true asks for the full set of outputs.
    RunSegmentation(record, debug, !minimal);
  }
  catch (...)
  {
    // Catches whatever was thrown, of any type. current_exception yields it only while the handler
    // is active, so the text must be built here.
    const std::string text = RunErrorText(std::current_exception());
    std::cerr << "quenra-run: " << text << "\n";
    // This is the system's English wording for a full disk. The hint depends on RunErrorText
    // passing that wording on; with other wording only the hint is lost, and the exit code is
    // still 1.
    if (text.find("No space left on device") != std::string::npos)
    {
      std::cerr << "quenra-run: free space on that disk, or choose another output folder, and run again\n";
    }
    const std::string logName = Log::GetInstance()->GetOutputFileName();
    // The name can be empty, and then there is no log to point to.
    if (!logName.empty())
    {
      std::cerr << "quenra-run: the run failed; its log is " << logName << "\n";
    }
    return 1;
  }

  // A poor fit of the atlas still gives labels; say so where the user looks.
  {
    std::string logText;
    // The verdicts are read back from the log on disk, so its name must match the one the run
    // writes. If it cannot be read, the warnings are skipped and the run still counts as a
    // success; the warnings do not change the exit code either.
    if (qc::ReadTextFile(outputDir + record->GetSuffix() + ".log", logText))
    {
      const qc::RegistrationCheckLine check = qc::ParseRegistrationCheck(logText);
      // A log without this check gives no warning; any verdict other than "good" does.
      if (check.found && check.verdict != "good")
      {
        std::cerr << "quenra-run: warning: the atlas may be misregistered (" << qc::RegistrationCheckLead
                  << check.text << "); check the registered template over the image before using the labels\n";
      }
      // The further images' checks, one line each.
      const std::string  lead = "Image registration check: ";
      std::istringstream lines(logText);
      std::string        line;
      while (std::getline(lines, line))
      {
        // rfind with position 0 tests the start of the line without searching the rest. The last
        // six characters must be "(poor)". The length is tested first because size() is unsigned
        // and size() - 6 would wrap round on a shorter line.
        if (line.rfind(lead, 0) == 0 && line.size() >= 6 && line.compare(line.size() - 6, 6, "(poor)") == 0)
        {
          // The same poor verdict has two possible causes, a wrong subject or a bad alignment, and
          // this phrase in the line decides which advice is printed.
          if (line.find("may show another head") != std::string::npos)
          {
            std::cerr << "quenra-run: warning: a further image may show another head than the first one (" << line
                      << "); check that it is of the same subject and session before using the labels\n";
          }
          else
          {
            std::cerr << "quenra-run: warning: a further image may be misregistered to the first one (" << line
                      << "); check it over the first image before using the labels\n";
          }
        }
      }
    }
  }
  if (report)
  {
    std::string error;
    // With no names an empty list is passed, and not the result of splitting an empty string, so
    // that the report can fall back on the atlas's own names.
    if (!WriteQCReport(outputDir, record->GetSuffix(), names.empty() ? std::vector<std::string>() : qc::SplitNames(names),
                       error))
    {
      // The segmentation is done by now, but a requested report that failed still gives exit code
      // 1, so a calling script notices.
      std::cerr << "quenra-run: the segmentation finished but the report failed: " << error << "\n";
      return 1;
    }
    std::cout << "Report: " << outputDir << record->GetSuffix() << "_report.html\n";
  }
  return 0;
}
