// A run gives the same output files whatever the number of ITK threads.

#include "TinyDemo.h"

#include <gtest/gtest.h>

namespace
{

using namespace quenra_test;

TEST(DeterminismTest, OutputsDoNotDependOnTheNumberOfThreads)
{
  TinyDemo demo(3);
  // Atlas warping on, so that every stage runs; both runs at once.
  const char * threadCounts[2] = { "1", "4" };
  std::string  outputs[2], captures[2];
  pid_t        children[2];
  for (int r = 0; r < 2; ++r)
  {
    outputs[r] = demo.File(std::string("out") + threadCounts[r]);
    captures[r] = demo.File(std::string("run") + threadCounts[r]);
    const std::string parameters = demo.WriteParameters(std::string("p") + threadCounts[r] + ".xml", outputs[r], true);
    ASSERT_FALSE(parameters.empty());
    children[r] = StartChild(BuiltProgram("quenra-run"), { parameters },
                             { { "ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", threadCounts[r] } }, captures[r]);
    ASSERT_GT(children[r], 0);
  }
  for (int r = 0; r < 2; ++r)
  {
    int status = 0;
    ASSERT_EQ(::waitpid(children[r], &status, 0), children[r]);
    const ChildResult result = ResultOf(status, captures[r]);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << threadCounts[r] << " threads: " << result.err;
  }

  const std::set<std::string> names = DirectoryEntries(outputs[0]);
  ASSERT_EQ(names, DirectoryEntries(outputs[1]));
  for (const char * expected : { "subject_t1_labels_tiny.mha", "subject_t2_corrected_tiny.mha",
                                 "subject_t1_template_warped_tiny.mha", "subject_t1_to_template_dispF_tiny.mha",
                                 "subject_t1_to_subject_t2_tiny.affine" })
  {
    EXPECT_EQ(names.count(expected), 1u) << expected;
  }
  for (const std::string & name : names)
  {
    SCOPED_TRACE(name);
    const std::string a = outputs[0] + "/" + name;
    const std::string b = outputs[1] + "/" + name;
    if (EndsWith(name, ".mha"))
    {
      EXPECT_TRUE(ReadWholeFile(a) == ReadWholeFile(b)) << "image files differ";
    }
    else if (EndsWith(name, ".affine"))
    {
      EXPECT_EQ(TransformValues(a), TransformValues(b));
    }
  }
}

} // namespace
