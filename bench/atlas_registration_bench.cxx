// Wall time of the atlas registration stage (reading, smoothing, the
// registrations of the template and of images 2, 3, ..., resampling) with
// the registrations one after the other and side by side, alternately.
//
// atlas_registration_bench --work DIR [--threads N] [--repeats R]
//
// DIR is a work directory of pipeline_bench (subject_t1.mha, subject_t2.mha,
// atlas/); the settings are those of its T1 + T2 run. Transform files go to
// DIR/atlas_registration_bench/; earlier ones are removed and not read, so
// that every run registers. The program also checks that both ways give the same
// transform parameters to the last bit.

#include "AtlasRegistrationMethod.h"
#include "Log.h"
#include "PathUtilities.h"

#include "itkMultiThreaderBase.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using Registration = AtlasRegistrationMethod<float, float>;

struct Outcome
{
  double              seconds = 0;
  std::vector<double> parameters;
};

Outcome
RunOnce(const std::string & work, bool sideBySide)
{
  const std::string out = work + "/atlas_registration_bench/";
  for (const char * moving : { "template", "subject_t2" })
  {
    std::remove((out + "subject_t1_to_" + moving + "_bench.affine").c_str());
  }
  DynArray<std::string> names;
  DynArray<std::string> codes;
  for (const char * image : { "subject_t1.mha", "subject_t2.mha" })
  {
    names.Append(work + "/" + image);
    codes.Append("RAI");
  }
  Registration::Pointer reg = Registration::New();
  reg->SetFilterMethod("Curvature flow");
  reg->SetFilterIterations(1);
  reg->SetFilterTimeStep(0.01);
  reg->SetSuffix("bench");
  reg->SetAtlasOrientation("RAI");
  reg->SetImageFileNames(names);
  reg->SetImageOrientations(codes);
  reg->SetOutputDirectory(out);
  reg->SetAtlasLinearMapType(2);
  reg->SetImageLinearMapType(2);
  reg->SetAtlasDirectory(work + "/atlas/");
  reg->SetRegisterSideBySide(sideBySide);

  const auto start = std::chrono::steady_clock::now();
  reg->Update();
  reg->WriteParameters();
  Outcome outcome;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const char * moving : { "template", "subject_t2" })
  {
    const auto transform = ReadAffineTransform((out + "subject_t1_to_" + moving + "_bench.affine").c_str());
    const auto p = transform->GetParameters();
    for (unsigned int i = 0; i < p.GetSize(); ++i)
    {
      outcome.parameters.push_back(p[i]);
    }
  }
  return outcome;
}

} // namespace

int
main(int argc, char * argv[])
{
  std::string work;
  int         threads = 2;
  if (const char * env = std::getenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS"))
  {
    threads = std::atoi(env);
  }
  int repeats = 3;
  for (int a = 1; a < argc; ++a)
  {
    if (!std::strcmp(argv[a], "--work") && a + 1 < argc)
    {
      work = argv[++a];
    }
    else if (!std::strcmp(argv[a], "--threads") && a + 1 < argc)
    {
      threads = std::atoi(argv[++a]);
    }
    else if (!std::strcmp(argv[a], "--repeats") && a + 1 < argc)
    {
      repeats = std::atoi(argv[++a]);
    }
    else
    {
      std::cerr << "usage: atlas_registration_bench --work DIR [--threads N] [--repeats R]\n";
      return 2;
    }
  }
  if (work.empty() || threads < 1 || repeats < 1)
  {
    std::cerr << "usage: atlas_registration_bench --work DIR [--threads N] [--repeats R]\n";
    return 2;
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(threads);
  MakeDirectory((work + "/atlas_registration_bench").c_str());
  Log::GetInstance()->SetEchoFlag(false);

  std::cout << "threads " << threads << "\n";
  std::vector<double> reference;
  bool                identical = true;
  try
  {
    for (int r = 0; r < repeats; ++r)
    {
      for (bool sideBySide : { false, true })
      {
        const Outcome o = RunOnce(work, sideBySide);
        std::printf("  %-20s %6.2f s\n", sideBySide ? "side by side" : "one after the other", o.seconds);
        if (reference.empty())
        {
          reference = o.parameters;
        }
        identical = identical && o.parameters == reference;
      }
    }
  }
  catch (const std::exception & e)
  {
    std::cerr << "atlas_registration_bench: " << e.what() << "\n";
    return 1;
  }
  std::cout << "transform parameters " << (identical ? "identical" : "DIFFER") << " in every run\n";
  return identical ? 0 : 1;
}
