// quenra-bids on BIDS datasets made here: the refusals before anything runs
// and the choice among several runs (on placeholder files), then a dataset
// made from the phantom (two subjects, one with two sessions, T1w and T2w;
// one subject's scans stored in another axis order) that the BIDS validator
// accepts, segmented one label and then all, with the derivatives' names,
// grids and values, a rerun that does nothing and the group table.

#include "BidsTestDataset.h"
#include "ChildProcess.h"
#include "LabelOverlap.h"
#include "TestImages.h"

#include "itkImage.h"
#include "itkImageFileReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{

using quenra_test::BidsTestScan;
using quenra_test::BuiltProgram;
using quenra_test::ChildResult;
using quenra_test::ReadTable;
using quenra_test::ReadWholeFile;
using quenra_test::RunChild;

// The shell looks snakemake up on the PATH and its exit status is the answer, 0 meaning found.
// Both tests skip on false, the first one only after its refusal cases, which need no workflow.
bool
SnakemakeInstalled()
{
  return std::system("command -v snakemake >/dev/null 2>&1") == 0;
}

// A failed assertion here returns from this helper only, so the calling test goes on with the
// failure recorded. The path is put between single quotes for the shell and so must not hold one
// itself. Folders that already exist are no error.
void
MakeFolders(const std::string & path)
{
  ASSERT_EQ(std::system(("mkdir -p '" + path + "'").c_str()), 0) << path;
}

// True for files and folders alike. A stat that fails for whatever reason counts as absent, as
// does a link whose target is gone.
bool
Exists(const std::string & path)
{
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Replaces what the file held. The parent folder must already exist, otherwise the stream does not
// open and the assertion reports the path. An empty text still creates the file, which is how the
// zero-length placeholder scans are made.
void
WriteText(const std::string & path, const std::string & text)
{
  std::ofstream out(path);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Waits for quenra-bids to end and returns its captured output, which goes to stem.out and
// stem.err. The stem must lie outside the output folder, since the tests check what that folder
// holds.
ChildResult
RunBids(const std::string & stem, const std::vector<std::string> & arguments)
{
  return RunChild(BuiltProgram("quenra-bids"), arguments, {}, stem);
}

// A placeholder atlas: the files quenra-bids looks for, named by atlas.txt.
void
WritePlaceholderAtlas(const std::string & folder, bool names)
{
  MakeFolders(folder);
  // Empty files are enough because the tests that use this atlas stop at a refusal or a dry run,
  // so no segmentation job reads them.
  for (const char * file : { "template.mha", "1.mha", "2.mha", "3.mha", "4.mha" })
  {
    WriteText(folder + "/" + file, "");
  }
  // Without names the folder has the images but no atlas.txt: one case needs exactly that, and
  // another atlas gets an atlas.txt of its own afterwards.
  if (names)
  {
    WriteText(folder + "/atlas.txt", "# priors\n1 WM\n2 GM\n3 CSF\n4 background\n");
  }
}

// The refusals come first and share one output folder that must stay absent throughout. The dry
// run after them writes its configuration there, so it cannot move ahead of them.
TEST(BidsApp, RefusesBeforeAnythingRunsAndChoosesOneRun)
{
  quenra_test::TemporaryDirectory work;
  const std::string               ds = work.File("ds");
  MakeFolders(ds + "/sub-01/anat");
  MakeFolders(ds + "/sub-02/anat");
  MakeFolders(ds + "/sub-03/func"); // no anatomical scans at all
  WriteText(ds + "/dataset_description.json", "{\"Name\": \"placeholders\", \"BIDSVersion\": \"1.8.0\"}\n");
  // Each subject serves a different choice: sub-01 has two T1w runs and so needs --run, sub-02 has
  // one T1w scan without a run and no T2w, and sub-03 has only a functional scan.
  for (const char * file : { "sub-01/anat/sub-01_run-1_T1w.nii.gz", "sub-01/anat/sub-01_run-2_T1w.nii.gz",
                             "sub-01/anat/sub-01_run-1_T2w.nii.gz", "sub-02/anat/sub-02_T1w.nii.gz",
                             "sub-03/func/sub-03_task-rest_bold.nii.gz" })
  {
    WriteText(ds + "/" + file, "");
  }
  // This folder has a properly named scan, so only the absent dataset_description.json sets it
  // apart.
  const std::string notBids = work.File("not-bids");
  MakeFolders(notBids + "/sub-01/anat");
  WriteText(notBids + "/sub-01/anat/sub-01_T1w.nii.gz", "");
  WritePlaceholderAtlas(work.File("atlas"), true);
  WritePlaceholderAtlas(work.File("unnamed-atlas"), false);
  const std::string atlas = work.File("atlas");
  // Only the name is made here, not the folder, so its existence later shows that quenra-bids
  // wrote something.
  const std::string out = work.File("out");

  // The field what only labels a failure in the test's output; message is a fragment that must
  // occur somewhere in standard error.
  struct Case
  {
    const char *             what;
    std::vector<std::string> arguments;
    std::string              message;
  };
  // Many cases pass --participant-label 02 because sub-02 has a single T1w scan: with sub-01
  // selected, the ambiguity between its two runs would be a second reason to refuse. Naming sub-03
  // outright is refused, whereas the dry run below, which names nobody, merely leaves it out. The
  // group case relies on no earlier case having created the output folder.
  const std::vector<Case> cases = {
    { "no dataset_description.json",
      { notBids, out, "participant", "--atlas", atlas },
      notBids + " is not a BIDS dataset: it has no dataset_description.json" },
    { "unknown subject", { ds, out, "participant", "--atlas", atlas, "--participant-label", "sub-07" },
      "sub-07 is not in " + ds + " (its subjects: 01, 02, 03)" },
    { "empty selection", { ds, out, "participant", "--atlas", atlas, "--session-label", "3" },
      "Nothing to do: no session in " + ds + " matches --session-label 3" },
    { "several runs", { ds, out, "participant", "--atlas", atlas },
      "sub-01 has several T1w scans: sub-01_run-1_T1w.nii.gz, sub-01_run-2_T1w.nii.gz; choose one with --run or "
      "--acq" },
    { "a run that is not there", { ds, out, "participant", "--atlas", atlas, "--participant-label", "01", "--run", "3" },
      "sub-01: none of T1w scans with run 3: sub-01_run-1_T1w.nii.gz, sub-01_run-2_T1w.nii.gz" },
    { "a subject without T1w", { ds, out, "participant", "--atlas", atlas, "--participant-label", "02", "03" },
      "sub-03 has no T1w scan" },
    { "no T2w", { ds, out, "participant", "--atlas", atlas, "--participant-label", "02", "--t2" },
      "sub-02 has no T2w scan" },
    { "segmentation option refused by quenra-params",
      { ds, out, "participant", "--atlas", atlas, "--participant-label", "02", "--clean-up", "bogus" },
      "quenra-params refuses the segmentation options: quenra-params: Unknown label clean-up bogus" },
    { "option set by quenra-bids", { ds, out, "participant", "--atlas", atlas, "--image", "x.nii.gz" },
      "--image is set by quenra-bids" },
    { "no atlas", { ds, out, "participant", "--participant-label", "02" }, "participant needs --atlas ATLAS_DIR" },
    { "atlas without names", { ds, out, "participant", "--atlas", work.File("unnamed-atlas") },
      work.File("unnamed-atlas") + " has no atlas.txt naming its priors" },
    { "group before participant", { ds, out, "group" }, out + " holds no participant results" },
  };
  for (const Case & c : cases)
  {
    // Every case reuses the same capture files. They are truncated when the child starts, so
    // result.err holds this case's messages alone.
    const ChildResult result = RunBids(work.File("refusal"), c.arguments);
    // Code 2 marks a refusal. A program that could not be started gives 127 and one ended by a
    // signal gives -1, so neither passes for a refusal.
    EXPECT_EQ(result.exitCode, 2) << c.what << "\n" << result.err;
    EXPECT_NE(result.err.find("quenra-bids: "), std::string::npos) << c.what << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << "\n" << result.err;
    EXPECT_FALSE(Exists(out)) << c.what << ": something was written before the refusal";
  }

  // --run chooses one of the runs, a subject without T1w is left out when
  // not asked for; the selection and the passed-through option reach the
  // workflow's configuration (a dry run starts no job).
  if (!SnakemakeInstalled())
  {
    // Skipping ends the test here, but the refusals above have been checked by then and their
    // failures still count.
    GTEST_SKIP() << "snakemake is not installed (scripts/install-deps installs it)";
  }
  // sub-02's scan carries no run number and is still expected to be selected under --run 2. The
  // segmentation options come both as separate words and joined by an equals sign, to see that
  // either form is passed on.
  const ChildResult chosen = RunBids(work.File("chosen"), { ds, out, "participant", "--atlas", atlas,
                                                            "--run", "2", "--clean-up", "reconstruct",
                                                            "--preset", "real-scan", "--tissue-gaussians=3",
                                                            "--shared-covariance", "CSF", "--dry-run" });
  ASSERT_EQ(chosen.exitCode, 0) << chosen.err;
  // The newline closes the searched text, so a list that went on after sub-02 would not match.
  EXPECT_NE(chosen.out.find("2 sessions selected: sub-01, sub-02\n"), std::string::npos) << chosen.out;
  EXPECT_NE(chosen.err.find("quenra-bids: left out: sub-03 has no T1w scan"), std::string::npos) << chosen.err;
  const std::string config = ReadWholeFile(out + "/.quenra/config.json");
  EXPECT_NE(config.find("sub-01/anat/sub-01_run-2_T1w.nii.gz"), std::string::npos) << config;
  // Neither the other T1w run nor the run-1 T2w scan may appear, the latter because --t2 was not
  // given.
  EXPECT_EQ(config.find("run-1"), std::string::npos) << config;
  // The options must appear in the order given, one JSON string per line, with
  // --tissue-gaussians=3 kept as a single string. The match includes line breaks and indentation,
  // so a change in how the configuration is laid out breaks it too.
  EXPECT_NE(config.find("\"--clean-up\",\n    \"reconstruct\",\n    \"--preset\",\n    \"real-scan\",\n"
                        "    \"--tissue-gaussians=3\",\n    \"--shared-covariance\",\n    \"CSF\""),
            std::string::npos)
    << config;
  EXPECT_FALSE(Exists(out + "/sub-01")) << "a dry run segmented";

  // What the preset cannot set on this atlas is said once, before any job.
  WritePlaceholderAtlas(work.File("no-csf-atlas"), false);
  // The names differ from WM, GM and CSF on purpose: the third prior is called fluid, so the
  // preset finds no CSF tissue to apply its shared covariance to.
  WriteText(work.File("no-csf-atlas/atlas.txt"), "1 white\n2 grey\n3 fluid\n4 rest\n");
  // A separate output folder keeps this run apart from the configuration written above. --run 2 is
  // needed again because sub-01 still has two runs.
  const ChildResult noted =
    RunBids(work.File("noted"), { ds, work.File("out-noted"), "participant", "--atlas", work.File("no-csf-atlas"),
                                  "--run", "2", "--preset", "real-scan", "--dry-run" });
  // The missing tissue name leads to a note, not a refusal, so the run must still succeed.
  ASSERT_EQ(noted.exitCode, 0) << noted.err;
  EXPECT_NE(noted.err.find("quenra-bids: note: the real-scan preset leaves the shared covariance out: the atlas's "
                           "atlas.txt names no CSF tissue"),
            std::string::npos)
    << noted.err;
}

// ---------------------------------------------------------------------------

using FloatImage = itk::Image<float, 3>;
using LabelImage = itk::Image<unsigned char, 3>;

// The image type cannot be deduced from a file name, so callers state it: LabelImage for
// segmentations and truths, FloatImage for probabilities.
template <class TImage>
typename TImage::Pointer
ReadImage(const std::string & file)
{
  return quenra_test::ReadImageFile<TImage>(file);
}

// The 348 bytes of a (gzip-compressed) NIfTI-1 header.
std::string
NiftiHeader(const std::string & file)
{
  gzFile in = ::gzopen(file.c_str(), "rb");
  // An empty string stands for a file that cannot be opened or is shorter than a header.
  // GridFields then throws from substr, which fails the test instead of comparing nothing.
  if (in == nullptr)
  {
    return "";
  }
  std::string header(348, '\0');
  const int   read = ::gzread(in, &header[0], 348);
  ::gzclose(in);
  return read == 348 ? header : "";
}

// Copies the bytes instead of casting the pointer, since the offset need not suit the alignment of
// T. The value is taken in the machine's own byte order, and offset plus the size of T must stay
// within the header.
template <class T>
T
HeaderField(const std::string & header, std::size_t offset)
{
  T value;
  std::memcpy(&value, header.data() + offset, sizeof(T));
  return value;
}

// The header fields that place the voxels in space: dim, pixdim, the qform
// and sform codes and both transforms (bytes 40..75, 76..107, 252..327).
std::string
GridFields(const std::string & header)
{
  // The pieces are the eight shorts of dim at 40, the three voxel sizes at 80 to 91, and
  // everything from the qform code at 252 to the end of the sform at 327. Together they are 16 +
  // 12 + 76 = 104 bytes, the length the test checks before comparing.
  return header.substr(40, 16) + header.substr(80, 12) + header.substr(252, 76);
}

// Modification times (ns) of every file and folder below root, except the
// workflow's own bookkeeping in .quenra/.snakemake.
void
CollectTimes(const std::string & root, std::map<std::string, long long> & times)
{
  for (const std::string & name : quenra_test::DirectoryEntries(root))
  {
    const std::string path = root + "/" + name;
    struct stat       info;
    // The name is tested at every depth, so a .snakemake folder is neither recorded nor entered.
    // An entry that stat cannot read is passed over.
    if (name == ".snakemake" || ::stat(path.c_str(), &info) != 0)
    {
      continue;
    }
    // Nanoseconds make a quick rewrite visible that whole seconds would hide: 2 s and 5 ns become
    // 2000000005.
    times[path] = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    // A folder's own time is recorded before its contents, so adding or removing an entry shows in
    // the folder's time as well as in the set of paths.
    if (S_ISDIR(info.st_mode))
    {
      CollectTimes(path, times);
    }
  }
}

// Returns the overlap of labels 1, 2 and 3 at indices 0, 1 and 2 and drops other labels. A tissue
// without an entry keeps 0, which falls below the thresholds the test applies.
std::vector<double>
DiceOfTissues(const LabelImage * labels, const LabelImage * truth)
{
  std::vector<double> dice(3, 0.0);
  for (const LabelDice & entry : ComputeLabelDice<LabelImage>(labels, truth))
  {
    if (entry.label >= 1 && entry.label <= 3)
    {
      dice[entry.label - 1] = entry.dice;
    }
  }
  return dice;
}

// The steps build on each other: sub-02 is done alone, its times are noted, the full run must
// leave them as they are, and the rerun and the group table then work on that same output folder.
TEST(BidsApp, SegmentsADatasetIntoDerivativesAndGathersThem)
{
  if (!SnakemakeInstalled())
  {
    GTEST_SKIP() << "snakemake is not installed (scripts/install-deps installs it); quenra-bids not tested";
  }
  quenra_test::TemporaryDirectory work;
  quenra_test::MakeBidsTestDataset(work.Path());
  const std::string atlas = work.File("ph1/atlas");
  const std::string ds = work.File("ds");
  const std::vector<BidsTestScan> scans = quenra_test::BidsTestScans();

  // The dataset is valid BIDS (errors fail; warnings do not).
  const std::string validator = std::string(QUENRA_SOURCE_DIR) + "/tests/bids-validator/node_modules/.bin/bids-validator";
  if (::access(validator.c_str(), X_OK) == 0)
  {
    // Validation comes before the unreadable sub-03 is added, so it judges only the generated
    // dataset.
    const ChildResult valid = RunChild(validator, { ds }, {}, work.File("validator"));
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out.find("[ERR]"), std::string::npos) << valid.out;
  }
  else
  {
    // Unlike an absent snakemake this is a failure and not a skip, but the test still carries on
    // with the segmentation.
    ADD_FAILURE() << validator << " is missing: scripts/install-deps installs it";
  }

  // A third subject whose scans cannot be read: its session fails alone.
  MakeFolders(ds + "/sub-03/anat");
  // Both contrasts exist by name, so the subject passes the selection with --t2 and fails only
  // once its session is run.
  WriteText(ds + "/sub-03/anat/sub-03_T1w.nii.gz", "not an image");
  WriteText(ds + "/sub-03/anat/sub-03_T2w.nii.gz", "not an image");

  // One label first, then everyone: the second call segments only the
  // sessions that are not done yet.
  const std::string out = work.File("derivatives");
  const std::vector<std::string> common = { "--atlas", atlas, "--t2", "--clean-up", "reconstruct", "--cores", "6",
                                            "--threads", "2" };
  // Every participant call gets the same options from common, so the calls differ only in which
  // subjects they ask for. Each has its own stem and thus its own captured output.
  auto participant = [&](const std::string & stem, std::vector<std::string> extra) {
    std::vector<std::string> arguments = { ds, out, "participant" };
    arguments.insert(arguments.end(), common.begin(), common.end());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunBids(work.File(stem), arguments);
  };
  const ChildResult one = participant("one", { "--participant-label", "sub-02" });
  ASSERT_EQ(one.exitCode, 0) << one.out << one.err;
  EXPECT_TRUE(Exists(out + "/sub-02/anat/sub-02_dseg.nii.gz"));
  EXPECT_FALSE(Exists(out + "/sub-01"));
  std::map<std::string, long long> firstTimes;
  // Taken before the second participant call, to be compared with the times after it.
  CollectTimes(out + "/sub-02", firstTimes);

  // A plain quenra-run of sub-01 session 1's head with the same settings,
  // beside the participant run of everyone.
  const auto plain = RunChild(BuiltProgram("quenra-params"),
                              { work.File("plain.xml"), "--suffix", "plain", "--atlas", atlas, "--output",
                                work.File("plain"), "--image", work.File("ph1/subject_t1.mha:RAI"), "--image",
                                work.File("ph1/subject_t2.mha:RAI"), "--clean-up", "reconstruct" },
                              {}, work.File("plain-params"));
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  // StartChild returns at once, so this run proceeds alongside the participant run below. The test
  // has to collect its exit status itself.
  const pid_t plainRun = quenra_test::StartChild(BuiltProgram("quenra-run"),
                                                 { work.File("plain.xml"), "--minimal", "--threads", "2" }, {},
                                                 work.File("plain-run"));
  // A negative id means fork failed; passing -1 to waitpid later would wait for any child instead
  // of this one.
  ASSERT_GT(plainRun, 0);

  const ChildResult all = participant("all", {});
  int               plainStatus = 0;
  // The participant run waited for its own child by id, so this child's status is still there to
  // collect even if it ended first.
  ASSERT_EQ(::waitpid(plainRun, &plainStatus, 0), plainRun);
  ASSERT_TRUE(WIFEXITED(plainStatus) && WEXITSTATUS(plainStatus) == 0) << ReadWholeFile(work.File("plain-run.err"));
  // One failed session gives exit code 1, distinct from the 2 of a refusal, while the other
  // sessions are still expected to finish.
  EXPECT_EQ(all.exitCode, 1) << all.out << all.err;
  EXPECT_NE(all.err.find("failed: sub-03 (quenra-run: "), std::string::npos) << all.err;
  std::map<std::string, long long> secondTimes;
  CollectTimes(out + "/sub-02", secondTimes);
  // The maps compare paths as well as times, so a file added to or lost from sub-02 would also
  // show.
  EXPECT_EQ(firstTimes, secondTimes) << "sub-02 was segmented again";

  const std::string description = ReadWholeFile(out + "/dataset_description.json");
  // The last entry is a std::string built by concatenation, so the literals are wrapped too: the
  // braced list must have one element type.
  for (const std::string & text : { std::string("\"DatasetType\": \"derivative\""), std::string("\"Name\": \"QUENRA\""),
                                    std::string("\"BIDSVersion\": \"1.8.0\""), "\"URL\": \"file://" + ds + "\"" })
  {
    EXPECT_NE(description.find(text), std::string::npos) << text << " in\n" << description;
  }

  // Every session's derivatives, on its T1w scan's grid.
  const auto truth1 = ReadImage<LabelImage>(work.File("ph1/truth_labels.mha"));
  const auto truth2 = ReadImage<LabelImage>(work.File("ph2/truth_labels.mha"));
  std::map<std::string, std::vector<double>> dice;
  for (const BidsTestScan & scan : scans)
  {
    const std::string anat = out + "/" + scan.folder + "/anat/";
    const std::string t1 = ds + "/" + scan.folder + "/anat/" + scan.key + "_T1w.nii.gz";
    std::set<std::string> expected;
    for (const char * name : { "_dseg.nii.gz", "_dseg.json", "_dseg.tsv", "_label-WM_probseg.nii.gz",
                                      "_label-WM_probseg.json", "_label-GM_probseg.nii.gz", "_label-GM_probseg.json",
                                      "_label-CSF_probseg.nii.gz", "_label-CSF_probseg.json",
                                      "_desc-preproc_T1w.nii.gz", "_desc-preproc_T1w.json" })
    {
      expected.insert(scan.key + std::string(name));
    }
    // Comparing whole sets makes a leftover file fail just as a missing one does.
    EXPECT_EQ(quenra_test::DirectoryEntries(anat), expected) << anat;
    EXPECT_EQ(quenra_test::DirectoryEntries(out + "/" + scan.folder + "/log"),
              (std::set<std::string>{ scan.key + ".log", scan.key + ".xml", scan.key + "_volumes.csv",
                                      scan.key + "_console.log" }));
    EXPECT_TRUE(Exists(out + "/" + scan.key + ".html")) << scan.key;

    const std::string grid = GridFields(NiftiHeader(t1));
    ASSERT_EQ(grid.size(), 104u) << t1;
    // Confirms that the fixture is as intended: session 1's T1w had its sform moved by ShiftSform
    // and marked with code 2. Without that difference from the qform, the comparison below could
    // not tell whether both placements are carried over.
    ASSERT_EQ(HeaderField<short>(NiftiHeader(t1), 254), scan.key == "sub-01_ses-1" ? 2 : 1) << t1 << ": sform code";
    for (const char * name : { "_dseg.nii.gz", "_label-WM_probseg.nii.gz", "_label-GM_probseg.nii.gz",
                                      "_label-CSF_probseg.nii.gz", "_desc-preproc_T1w.nii.gz" })
    {
      // The fields are compared byte for byte, so even a rounding difference in a transform counts
      // as another grid.
      EXPECT_EQ(GridFields(NiftiHeader(anat + scan.key + name)), grid) << scan.key << name << " is not on the T1w grid";
    }
    // The atlas names a fourth prior, background, which must not be listed among the labels.
    EXPECT_EQ(ReadWholeFile(anat + scan.key + "_dseg.tsv"), "index\tname\tabbreviation\n1\tWM\tWM\n2\tGM\tGM\n3\tCSF\tCSF\n");
    const std::string sidecar = ReadWholeFile(anat + scan.key + "_dseg.json");
    const std::string sources = "\"Sources\": [\n    \"bids:raw:" + scan.folder + "/anat/" + scan.key + "_T1w.nii.gz\",\n    \"bids:raw:" +
                                scan.folder + "/anat/" + scan.key + "_T2w.nii.gz\"\n  ]";
    EXPECT_NE(sidecar.find(sources), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("\"LABEL-CLEAN-UP\": \"reconstruct\""), std::string::npos) << sidecar;

    // The probabilities of the three tissues lie in [0, 1] and sum to at most 1.
    auto wm = ReadImage<FloatImage>(anat + scan.key + "_label-WM_probseg.nii.gz");
    auto gm = ReadImage<FloatImage>(anat + scan.key + "_label-GM_probseg.nii.gz");
    auto csf = ReadImage<FloatImage>(anat + scan.key + "_label-CSF_probseg.nii.gz");
    // The extremes start at the opposite ends of the allowed range, so any value outside it moves
    // one of them past its limit.
    float low = 1.0f, high = 0.0f, sum = 0.0f;
    // One index runs through all three buffers, which relies on the maps having the same
    // dimensions.
    for (std::size_t v = 0, n = wm->GetBufferedRegion().GetNumberOfPixels(); v < n; ++v)
    {
      for (float p : { wm->GetBufferPointer()[v], gm->GetBufferPointer()[v], csf->GetBufferPointer()[v] })
      {
        low = std::min(low, p);
        high = std::max(high, p);
      }
      // Keeps the largest total found at a single voxel, not the total of the largest values: 0.7,
      // 0.2 and 0.1 at one voxel give 1.0.
      sum = std::max(sum, wm->GetBufferPointer()[v] + gm->GetBufferPointer()[v] + csf->GetBufferPointer()[v]);
    }
    EXPECT_GE(low, 0.0f) << scan.key;
    EXPECT_LE(high, 1.0f) << scan.key;
    // Rules out maps that stay within the range only because they are empty or scaled down.
    EXPECT_GT(high, 0.99f) << scan.key;
    // The margin of 0.001 leaves room for rounding in the stored values.
    EXPECT_LE(sum, 1.001f) << scan.key;

    // The labels against the truth, stored like the scan.
    LabelImage::Pointer truth = scan.phantom == 1 ? truth1 : truth2;
    if (scan.reordered)
    {
      // The same function reordered the scan when the dataset was made, so truth and labels match
      // voxel by voxel. Only the local pointer changes; truth1 stays as it was for the other uses.
      truth = quenra_test::StoredInAnotherOrder<LabelImage>(truth);
    }
    dice[scan.key] = DiceOfTissues(ReadImage<LabelImage>(anat + scan.key + "_dseg.nii.gz"), truth);
  }

  // The plainly stored scan is segmented as well as quenra-run does it, and
  // the one stored in another axis order about as well (it is processed on
  // its own grid; an orientation taken wrongly from the header would lose
  // most of the overlap).
  const auto plainDice = DiceOfTissues(ReadImage<LabelImage>(work.File("plain/subject_t1_labels_plain.mha")), truth1);
  for (int t = 0; t < 3; ++t)
  {
    // With a plain overlap of 0.90, session 1 must lie between 0.89 and 0.91 and sub-02 above
    // 0.87. Session 2 shows the other phantom, segmented with the first one's atlas, so it has a
    // fixed floor instead of a comparison.
    EXPECT_NEAR(dice["sub-01_ses-1"][t], plainDice[t], 0.01) << "tissue " << t + 1;
    EXPECT_GT(dice["sub-02"][t], plainDice[t] - 0.03) << "tissue " << t + 1;
    EXPECT_GT(dice["sub-01_ses-2"][t], 0.6) << "tissue " << t + 1;
  }

  // A rerun does nothing and touches nothing, the failed session included.
  std::map<std::string, long long> before;
  std::map<std::string, long long> after;
  CollectTimes(out, before);
  const ChildResult again = participant("again", {});
  CollectTimes(out, after);
  // sub-03 still counts as failed although nothing was run again, so the exit code stays 1.
  EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
  // The message may come on either stream, so both are searched.
  EXPECT_NE((again.out + again.err).find("Nothing to be done"), std::string::npos) << again.out << again.err;
  EXPECT_EQ(before, after);

  // group: one row per session, the failed one first, volumes as the
  // sessions' own tables have them; the index links every report.
  const ChildResult gathered = RunBids(work.File("group"), { ds, out, "group" });
  ASSERT_EQ(gathered.exitCode, 0) << gathered.err;
  const auto table = ReadTable(out + "/tissue_volumes.tsv");
  // One header, the failed session and three segmented ones make 5 rows. The test stops here if
  // the count differs, because the rows are indexed below.
  ASSERT_EQ(table.size(), 5u) << ReadWholeFile(out + "/tissue_volumes.tsv");
  EXPECT_EQ(table[0], (std::vector<std::string>{ "participant_id", "session_id", "WM_mL", "GM_mL", "CSF_mL",
                                                 "registration" }));
  EXPECT_EQ(table[1], (std::vector<std::string>{ "sub-03", "n/a", "n/a", "n/a", "n/a", "failed" }));
  // Must keep the order of BidsTestScans, since the same index picks the session's folder and key
  // from scans. A subject without sessions has n/a in the second column.
  const std::vector<std::pair<std::string, std::string>> ids = { { "sub-01", "ses-1" }, { "sub-01", "ses-2" },
                                                                 { "sub-02", "n/a" } };
  for (std::size_t r = 0; r < ids.size(); ++r)
  {
    // Rows 0 and 1 are the header and the failed session, so entry 0 is found in row 2.
    const auto & row = table[r + 2];
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0], ids[r].first);
    EXPECT_EQ(row[1], ids[r].second);
    EXPECT_EQ(row[5], "good");
    const std::string own = ReadWholeFile(out + "/" + scans[r].folder + "/log/" + scans[r].key + "_volumes.csv");
    for (int t = 0; t < 3; ++t)
    {
      // Volumes start at column 2, so tissue 0 is in row[2]. The comma and newline around the
      // value make it match a whole last field: 12.3 is not found inside 112.3.
      EXPECT_NE(own.find("," + row[t + 2] + "\n"), std::string::npos) << row[t + 2] << " not in\n" << own;
    }
  }
  const std::string index = ReadWholeFile(out + "/index.html");
  const std::size_t failedRow = index.find("<tr class=\"flag\"><td>sub-03</td>");
  EXPECT_NE(failedRow, std::string::npos) << index;
  for (const BidsTestScan & scan : scans)
  {
    const std::size_t link = index.find("<a href=\"" + scan.key + ".html\">");
    EXPECT_NE(link, std::string::npos) << scan.key << "\n" << index;
    // A missing link would be npos, the largest value, and pass this comparison, which is why its
    // presence is checked separately above.
    EXPECT_LT(failedRow, link) << "the failed session is not listed first";
  }
}

} // namespace
