// pipeline_bench: the whole segmentation on the synthetic head, in one and in
// two channels.
//
//   pipeline_bench [--size full|small] [--anatomy real|analytic] [--seed N] [--work DIR] [--threads N]
//                  [--run PATH] [--repeat N]
//
// Writes the phantom (default: the full 1 mm head made from a real brain's
// anatomy, 180 x 220 x 180; --anatomy analytic: the geometric head) into the
// work directory, then runs quenra-run on params_t1.xml and params_t1t2.xml
// as child processes and prints, for each: the wall time of registration
// and of classification (from the arrival of the log lines that open and
// close those stages on the child's standard output), the total wall time,
// the durations the log itself reports, CPU time, peak resident memory of
// the child, Dice per tissue against the truth and the confusion of truth and
// labels. --threads sets ITK's thread count in the child. The machine's load
// average is printed before and after each run.
//
// --repeat N runs each of the two N times (the run's transform files are
// removed before each, so that every run registers again) and then prints
// the median and the best of the wall times: on a machine shared with other
// work a single run can be several seconds off. Files written before a run
// are flushed to disk first, so that their writing back does not fall into
// the timed run.

#include "../tools/LabelOverlap.h"
#include "../tools/PhantomFiles.h"
#include "../tools/RealHead.h"

#include "itkImageFileReader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

struct RunFigures
{
  int         status = -1;
  double      wall = 0.0;
  double      registration = -1.0; // "Registering and resampling images..." to "Registration took"
  double      classification = -1.0; // "Start segmentation..." to "Writing labels..."
  double      userSeconds = 0.0;
  double      systemSeconds = 0.0;
  long        peakKilobytes = 0;
  std::string loggedRegistration;
  std::string loggedTotal;
};

double
Seconds(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration<double>(to - from).count();
}

// Runs program with one argument, reading its standard output line by line
// and timing the stage lines as they arrive.
RunFigures
RunChild(const std::string & program, const std::string & parameterFile, const std::string & transcript)
{
  RunFigures figures;
  int        fds[2];
  if (::pipe(fds) != 0)
  {
    std::perror("pipe");
    return figures;
  }
  const Clock::time_point start = Clock::now();
  const pid_t             pid = ::fork();
  if (pid == 0)
  {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(program.c_str(), program.c_str(), parameterFile.c_str(), static_cast<char *>(nullptr));
    std::perror("exec");
    std::_Exit(127);
  }
  ::close(fds[1]);
  FILE *            in = ::fdopen(fds[0], "r");
  FILE *            copy = std::fopen(transcript.c_str(), "w");
  char *            line = nullptr;
  size_t            capacity = 0;
  Clock::time_point registrationStart{}, classificationStart{};
  bool              inRegistration = false, inClassification = false;
  while (::getline(&line, &capacity, in) > 0)
  {
    const Clock::time_point now = Clock::now();
    if (copy)
    {
      std::fputs(line, copy);
    }
    const std::string text = line;
    // Text may share its line with an earlier message that has no line end.
    if (text.find("Registering and resampling images...") != std::string::npos)
    {
      registrationStart = now;
      inRegistration = true;
    }
    else if (text.find("Registration took ") != std::string::npos && inRegistration)
    {
      figures.registration = Seconds(registrationStart, now);
      figures.loggedRegistration = text.substr(text.find("Registration took ") + 18);
      inRegistration = false;
    }
    else if (text.find("Start segmentation...") != std::string::npos)
    {
      classificationStart = now;
      inClassification = true;
    }
    else if (text.find("Writing labels...") != std::string::npos && inClassification)
    {
      figures.classification = Seconds(classificationStart, now);
      inClassification = false;
    }
    else if (text.find("All segmentation processes took ") != std::string::npos)
    {
      figures.loggedTotal = text.substr(text.find("took ") + 5);
    }
  }
  std::free(line);
  std::fclose(in);
  if (copy)
  {
    std::fclose(copy);
  }
  int           status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof(usage));
  ::wait4(pid, &status, 0, &usage);
  figures.wall = Seconds(start, Clock::now());
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  figures.userSeconds = usage.ru_utime.tv_sec + 1e-6 * usage.ru_utime.tv_usec;
  figures.systemSeconds = usage.ru_stime.tv_sec + 1e-6 * usage.ru_stime.tv_usec;
  figures.peakKilobytes = usage.ru_maxrss;
  for (std::string * s : { &figures.loggedRegistration, &figures.loggedTotal })
  {
    while (!s->empty() && (s->back() == '\n' || s->back() == '\r'))
    {
      s->pop_back();
    }
  }
  return figures;
}

phantom::LabelImage::Pointer
ReadLabels(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<phantom::LabelImage>::New();
  reader->SetFileName(fileName);
  reader->Update();
  return reader->GetOutput();
}

std::string
DefaultProgram(const char * argv0)
{
  char         self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string  path = n > 0 ? std::string(self, n) : std::string(argv0);
  // <build>/bench/pipeline_bench -> <build>/tools/quenra-run
  const size_t slash = path.rfind('/');
  const std::string benchDir = slash == std::string::npos ? "." : path.substr(0, slash);
  const size_t      up = benchDir.rfind('/');
  return (up == std::string::npos ? std::string("..") : benchDir.substr(0, up)) + "/tools/quenra-run";
}

// The machine's load averages over 1, 5 and 15 minutes: figures taken on a
// busy machine say so.
std::string
LoadAverage()
{
  std::ifstream in("/proc/loadavg");
  std::string   one, five, fifteen;
  in >> one >> five >> fifteen;
  return in ? one + " " + five + " " + fifteen : std::string("unknown");
}

void
Usage()
{
  std::cerr << "usage: pipeline_bench [--size full|small] [--anatomy real|analytic] [--seed N] [--work DIR] "
               "[--threads N] [--run PATH] [--repeat N]\n";
}

// Removes the transform files that a run with this suffix wrote into
// directory, which the next run would read instead of registering.
void
RemoveTransforms(const std::string & directory, const std::string & suffix)
{
  const std::string ending = "_" + suffix + ".affine";
  DIR *             dir = ::opendir(directory.c_str());
  if (dir == nullptr)
  {
    return;
  }
  std::vector<std::string> names;
  while (const dirent * entry = ::readdir(dir))
  {
    const std::string name = entry->d_name;
    if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
    {
      names.push_back(directory + "/" + name);
    }
  }
  ::closedir(dir);
  for (const std::string & name : names)
  {
    std::remove(name.c_str());
  }
}

double
Median(std::vector<double> values)
{
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

} // namespace

int
main(int argc, char * argv[])
{
  std::string size = "full";
  std::string anatomy = "real";
  unsigned    seed = 1;
  std::string work = "/tmp/quenra-pipeline-bench";
  std::string threads;
  std::string program = DefaultProgram(argv[0]);
  unsigned    repeats = 1;
  for (int i = 1; i < argc; ++i)
  {
    const std::string argument = argv[i];
    if (i + 1 >= argc)
    {
      Usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (argument == "--size")
      size = value;
    else if (argument == "--anatomy" && (value == "real" || value == "analytic"))
      anatomy = value;
    else if (argument == "--seed")
      seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    else if (argument == "--work")
      work = value;
    else if (argument == "--threads")
      threads = value;
    else if (argument == "--run")
      program = value;
    else if (argument == "--repeat")
    {
      char *              end = nullptr;
      const unsigned long n = std::strtoul(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || n < 1 || n > 1000)
      {
        std::cerr << "pipeline_bench: --repeat needs a number from 1 to 1000\n";
        return 2;
      }
      repeats = static_cast<unsigned>(n);
    }
    else
    {
      Usage();
      return 2;
    }
  }
  if (::access(program.c_str(), X_OK) != 0)
  {
    std::cerr << "pipeline_bench: cannot run " << program << " (build quenra-run or give --run)\n";
    return 1;
  }
  if (!threads.empty())
  {
    ::setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", threads.c_str(), 1);
  }

  phantom::PhantomFiles files;
  try
  {
    const bool              real = anatomy == "real";
    const phantom::PhantomSettings settings =
      real ? phantom::RealHeadSettingsForSize(size) : phantom::SettingsForSize(size);
    const Clock::time_point start = Clock::now();
    std::ostringstream      quiet;
    phantom::PhantomData    data;
    if (real)
    {
      data = phantom::GenerateRealHead(phantom::LoadHeadModel(quiet), seed, settings, phantom::RealHeadOptions());
    }
    else
    {
      data = phantom::GeneratePhantom(seed, settings);
    }
    files = phantom::WritePhantomFiles(work, data, settings, quiet);
    const phantom::Grid & grid = settings.subjectGrid;
    std::cout << "phantom: " << anatomy << " anatomy, size " << size << ", seed " << seed << ", " << grid.size[0] << " x " << grid.size[1]
              << " x " << grid.size[2] << " voxels of " << grid.spacing[0] << " mm, written to " << files.directory
              << " in " << std::fixed << std::setprecision(1) << Seconds(start, Clock::now()) << " s\n";
  }
  catch (const std::exception & e)
  {
    std::cerr << "pipeline_bench: cannot make the phantom: " << e.what() << "\n";
    return 1;
  }
  std::cout << "program: " << program << (threads.empty() ? "" : ", ITK threads " + threads) << "\n"
            << "load average: " << LoadAverage() << "\n\n";

  const phantom::LabelImage::Pointer truth = ReadLabels(files.truthLabels);
  const struct
  {
    const char * name;
    std::string  parameters;
    std::string  suffix;
  } runs[] = { { "T1", files.parametersT1, "demo_t1" }, { "T1+T2", files.parametersT1T2, "demo_t1t2" } };

  int failures = 0;
  for (const auto & run : runs)
  {
    const std::string   transcript = files.directory + "/" + run.suffix + ".stdout";
    std::vector<double> walls, registrations, classifications;
    bool                failed = false;
    for (unsigned r = 0; r < repeats && !failed; ++r)
    {
      if (r > 0)
      {
        RemoveTransforms(files.runDirectory, run.suffix);
      }
      ::sync();
      const RunFigures f = RunChild(program, run.parameters, transcript);
      std::cout << "=== " << run.name << " (" << run.parameters << ")";
      if (repeats > 1)
      {
        std::cout << ", run " << r + 1 << " of " << repeats;
      }
      std::cout << "\n  load average after the run: " << LoadAverage() << "\n";
      if (f.status != 0)
      {
        std::cout << "  quenra-run failed with status " << f.status << "; see " << transcript << "\n\n";
        failed = true;
        break;
      }
      std::cout << std::fixed << std::setprecision(1) << "  registration     " << std::setw(7) << f.registration
                << " s   (log: " << f.loggedRegistration << ")\n"
                << "  classification   " << std::setw(7) << f.classification << " s\n"
                << "  total            " << std::setw(7) << f.wall << " s   (log: " << f.loggedTotal << ")\n"
                << "  CPU              " << std::setw(7) << f.userSeconds + f.systemSeconds << " s   (user "
                << f.userSeconds << ", system " << f.systemSeconds << ")\n"
                << "  peak memory      " << std::setw(7) << f.peakKilobytes / 1024.0 << " MiB\n";
      walls.push_back(f.wall);
      registrations.push_back(f.registration);
      classifications.push_back(f.classification);
    }
    if (failed)
    {
      ++failures;
      continue;
    }
    if (repeats > 1)
    {
      std::cout << std::fixed << std::setprecision(1) << "  over " << repeats << " runs: total median "
                << Median(walls) << " s, best " << *std::min_element(walls.begin(), walls.end())
                << " s; registration median " << Median(registrations) << " s, classification median "
                << Median(classifications) << " s\n";
    }

    const phantom::LabelImage::Pointer labels =
      ReadLabels(files.runDirectory + "/subject_t1_labels_" + run.suffix + ".mha");
    const char * const tissue[] = { "", "WM ", "GM ", "CSF" };
    for (const LabelDice & d : ComputeLabelDice(labels.GetPointer(), truth.GetPointer()))
    {
      std::cout << std::setprecision(3) << "  Dice " << (d.label >= 1 && d.label <= 3 ? tissue[d.label] : "?")
                << "         " << d.dice << "   (truth " << d.truthCount << ", labelled " << d.labelCount
                << ", both " << d.overlap << ")\n";
    }
    // Rows: truth 0 (not brain tissue), 1 WM, 2 GM, 3 CSF; columns: labels.
    std::vector<size_t>   confusion(16, 0);
    const unsigned char * l = labels->GetBufferPointer();
    const unsigned char * t = truth->GetBufferPointer();
    const size_t          count = truth->GetBufferedRegion().GetNumberOfPixels();
    for (size_t v = 0; v < count; ++v)
    {
      if (t[v] < 4 && l[v] < 4)
      {
        ++confusion[t[v] * 4 + l[v]];
      }
    }
    std::cout << "  truth \\ label        0         1         2         3\n";
    for (unsigned int r = 0; r < 4; ++r)
    {
      std::cout << "  " << r << "          ";
      for (unsigned int c = 0; c < 4; ++c)
      {
        std::cout << std::setw(10) << confusion[r * 4 + c];
      }
      std::cout << "\n";
    }
    std::cout << "\n";
  }
  return failures == 0 ? 0 : 1;
}
