// Runs the Snakemake cohort workflow (workflows/cohort) on three small
// synthetic subjects that share one atlas; the third subject's image is
// missing. Checks the gathered volumes table against the subjects' own tables
// and the truth labels, the failure list, that a second invocation runs
// nothing and touches no file, and that the failed subject alone is planned
// again once its image is back.

#include "ChildProcess.h"
#include "TestImages.h"

#include "itkImage.h"
#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using quenra_test::BuiltProgram;
using quenra_test::ReadTable;
using quenra_test::ReadWholeFile;
using quenra_test::RunChild;

// Tries the PATH folders in order, as a shell does, and returns the first match. An empty result
// means no match, also when PATH is unset, and the test then skips itself.
std::string
FindOnPath(const std::string & name)
{
  const char * path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  std::string        folder;
  while (std::getline(folders, folder, ':'))
  {
    // An empty PATH entry stands for the current folder: "/usr/bin::/bin" also tries
    // "./snakemake".
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
    {
      return candidate;
    }
  }
  return "";
}

// Modification times (ns) of every file and folder below root.
void
CollectTimes(const std::string & root, std::map<std::string, long long> & times)
{
  DIR * dir = ::opendir(root.c_str());
  // A folder that cannot be opened adds no entries and stops nothing.
  if (dir == nullptr)
  {
    return;
  }
  while (const dirent * entry = ::readdir(dir))
  {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
    {
      continue;
    }
    const std::string path = root + "/" + name;
    struct stat       info;
    // Links are followed, so the time is that of the target; a dangling link gets no entry.
    if (::stat(path.c_str(), &info) == 0)
    {
      // The full path is the key, so comparing two maps shows added and removed files as well as
      // changed times. Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
      times[path] = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
      if (S_ISDIR(info.st_mode))
      {
        // The folder's own time is already stored above; it changes when an entry is created or
        // deleted in it, even if the entry is gone again by the second look.
        CollectTimes(path, times);
      }
    }
  }
  ::closedir(dir);
}

// Tissue volumes (mL) of labels 1..3 of a label image.
std::vector<double>
TruthVolumes(const std::string & fileName)
{
  using ImageType = itk::Image<unsigned char, 3>;
  auto reader = itk::ImageFileReader<ImageType>::New();
  reader->SetFileName(fileName);
  reader->Update();
  const ImageType *     image = reader->GetOutput();
  const auto            spacing = image->GetSpacing();
  // Spacing is in mm and 1000 mm³ make 1 mL: a voxel of 4 x 4 x 4 mm counts 0.064 mL.
  const double          voxel = spacing[0] * spacing[1] * spacing[2] / 1000.0;
  std::vector<double>   volumes(3, 0.0);
  const unsigned char * buffer = image->GetBufferPointer();
  for (std::size_t i = 0, n = image->GetBufferedRegion().GetNumberOfPixels(); i < n; ++i)
  {
    // Background (0) and labels above 3 are left out; the check also keeps the index below within
    // 0..2, label 1 going to slot 0.
    if (buffer[i] >= 1 && buffer[i] <= 3)
    {
      volumes[buffer[i] - 1] += voxel;
    }
  }
  return volumes;
}

TEST(CohortWorkflow, GathersVolumesListsFailuresAndRerunsNothing)
{
  const std::string snakemake = FindOnPath("snakemake");
  if (snakemake.empty())
  {
    GTEST_SKIP() << "snakemake is not installed (scripts/install-deps installs it); cohort workflow not tested";
  }
  for (const char * name : { "quenra-phantom", "quenra-params", "quenra-run" })
  {
    ASSERT_EQ(::access(BuiltProgram(name).c_str(), X_OK), 0) << BuiltProgram(name) << " is missing: build it first";
  }

  quenra_test::TemporaryDirectory work;
  for (int seed = 1; seed <= 3; ++seed)
  {
    const std::string folder = work.File("data" + std::to_string(seed));
    const auto        made = RunChild(BuiltProgram("quenra-phantom"),
                               { folder, "--anatomy", "analytic", "--size", "small", "--seed", std::to_string(seed) }, {},
                               work.File("phantom" + std::to_string(seed)));
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  // The third subject fails: its image is missing.
  const std::string missing = work.File("data3/subject_t1.mha");
  const std::string hidden = work.File("data3/hidden.mha");
  ASSERT_EQ(std::rename(missing.c_str(), hidden.c_str()), 0);

  std::ofstream(work.File("subjects.tsv")) << "subject\timages\n"
                                           << "s1\t" << work.File("data1/subject_t1.mha") << ":RAI\n"
                                           << "s2\t" << work.File("data2/subject_t1.mha") << "\n"
                                           << "s3\t" << missing << ":RAI\n";
  std::ofstream(work.File("config.yaml")) << "subjects: " << work.File("subjects.tsv") << "\n"
                                          << "atlas: " << work.File("data1/atlas") << "\n"
                                          << "atlas_orientation: RAI\n"
                                          << "output: out\n"
                                          << "names: [WM, GM, CSF]\n"
                                          << "minimal: true\n"
                                          << "settings:\n  format: Meta\n  prior_weights: [1, 1, 1, 1]\n"
                                          << "  clean_up: reconstruct\n  tissue_gaussians: [2, 2, 1]\n"
                                          << "  shared_covariance: [WM, \"gm\"]\n"
                                          << "quenra_params: " << BuiltProgram("quenra-params") << "\n"
                                          << "quenra_run: " << BuiltProgram("quenra-run") << "\n";

  const std::vector<std::string> invocation = { "--cores",      "2",
                                                "--keep-going", "--configfile",
                                                work.File("config.yaml"),
                                                "-s",           std::string(QUENRA_SOURCE_DIR) + "/workflows/cohort/Snakefile",
                                                "--directory",  work.Path() };
  const auto first = RunChild(snakemake, invocation, {}, work.File("first"));
  ASSERT_EQ(first.exitCode, 0) << first.err;

  // Volumes: one row per segmented subject, copied from that subject's own
  // table, and within a factor of two of the truth.
  const auto volumes = ReadTable(work.File("out/cohort_volumes.csv"), ',');
  ASSERT_EQ(volumes.size(), 3u) << ReadWholeFile(work.File("out/cohort_volumes.csv"));
  EXPECT_EQ(volumes[0],
            (std::vector<std::string>{ "subject", "WM_mL", "GM_mL", "CSF_mL", "total_mL", "registration" }));
  for (int s = 1; s <= 2; ++s)
  {
    const std::string subject = "s" + std::to_string(s);
    const auto &      row = volumes[s];
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0], subject);
    EXPECT_EQ(row[5], "good") << subject << ": the verdict of the run's atlas registration check";
    const auto own = ReadTable(work.File("out/subjects/" + subject + "/" + subject + "_volumes.csv"), ',');
    EXPECT_NE(ReadWholeFile(work.File("out/subjects/" + subject + "/" + subject + ".xml"))
                .find("<LABEL-CLEAN-UP>reconstruct</LABEL-CLEAN-UP>\n<TISSUE-GAUSSIANS>2,2,1</TISSUE-GAUSSIANS>\n"
                      "<SHARED-COVARIANCE>1,2</SHARED-COVARIANCE>"),
              std::string::npos)
      << subject;
    ASSERT_EQ(own.size(), 6u);
    const auto truth = TruthVolumes(work.File("data" + std::to_string(s) + "/truth_labels.mha"));
    for (int t = 1; t <= 4; ++t)
    {
      EXPECT_EQ(row[t], own[t + 1][3]) << subject << " column " << volumes[0][t];
    }
    for (int t = 0; t < 3; ++t)
    {
      const double v = std::atof(row[t + 1].c_str());
      EXPECT_GT(v, 0.5 * truth[t]) << subject << " " << volumes[0][t + 1];
      EXPECT_LT(v, 2.0 * truth[t]) << subject << " " << volumes[0][t + 1];
    }
  }

  // Failures: the third subject, refused by quenra-params for its missing
  // image, with that error line, and its log.
  const auto failures = ReadTable(work.File("out/cohort_failures.tsv"), '\t');
  ASSERT_EQ(failures.size(), 2u) << ReadWholeFile(work.File("out/cohort_failures.tsv"));
  EXPECT_EQ(failures[0], (std::vector<std::string>{ "subject", "step", "exit_status", "error", "log" }));
  ASSERT_EQ(failures[1].size(), 5u);
  EXPECT_EQ(failures[1][0], "s3");
  EXPECT_EQ(failures[1][1], "quenra-params");
  EXPECT_EQ(failures[1][2], "1");
  const std::string & error = failures[1][3];
  EXPECT_EQ(error.rfind("quenra-params: --image ", 0), 0u) << error;
  EXPECT_NE(error.find(missing + " does not exist"), std::string::npos) << error;
  EXPECT_NE(ReadWholeFile(work.File(failures[1][4])).find(error), std::string::npos);

  // A second invocation has nothing to do and leaves every output as it was.
  std::map<std::string, long long> before;
  std::map<std::string, long long> after;
  CollectTimes(work.File("out"), before);
  const auto second = RunChild(snakemake, invocation, {}, work.File("second"));
  CollectTimes(work.File("out"), after);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const std::string report = second.out + second.err;
  EXPECT_NE(report.find("Nothing to be done"), std::string::npos) << report;
  EXPECT_EQ(report.find("Finished job"), std::string::npos) << report;
  EXPECT_EQ(before, after);

  // Once the image is back (with its old time stamp) the failed subject,
  // and only it, is planned again.
  ASSERT_EQ(std::rename(hidden.c_str(), missing.c_str()), 0);
  std::vector<std::string> dryRun = invocation;
  dryRun.push_back("--dry-run");
  const auto plan = RunChild(snakemake, dryRun, {}, work.File("plan"));
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  const std::string planned = plan.out + plan.err;
  EXPECT_NE(planned.find("subject=s3"), std::string::npos) << planned;
  EXPECT_EQ(planned.find("subject=s1"), std::string::npos) << planned;
  EXPECT_EQ(planned.find("subject=s2"), std::string::npos) << planned;
}

// The workflow's tables are written whole: a write cut short (a file size
// limit standing in for a full disk) fails naming the file and the cause,
// and leaves neither the file nor a temporary.
TEST(CohortWorkflow, TablesCutShortFailAndLeaveNothing)
{
  quenra_test::TemporaryDirectory work;
  const std::string  table = work.File("cohort_volumes.csv");
  const std::string  script = "import sys; sys.path.insert(0, '" + std::string(QUENRA_SOURCE_DIR) +
                             "/workflows/cohort/scripts'); import cohort; cohort.write_whole('" + table +
                             "', 'subject,WM_mL\\n' * 1000)";
  const pid_t child = ::fork();
  if (child == 0)
  {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = { 4000, 4000 };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int err = ::open(work.File("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    // -B: under the size limit Python would leave a cut .pyc of the module
    // beside its source, which every later import fails on.
    ::execlp("python3", "python3", "-B", "-c", script.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = ReadWholeFile(work.File("err.txt"));
  EXPECT_NE(err.find("Cannot write " + table + ": File too large"), std::string::npos) << err;
  EXPECT_EQ(quenra_test::DirectoryEntries(work.Path()), (std::set<std::string>{ "err.txt" }));
}

} // namespace
