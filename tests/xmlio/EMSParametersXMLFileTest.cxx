/*
 * Tests how a parameter record is written to an XML file and read back, down to the exact text of
 * the file and of the errors. WriteParameterFile returns false for a null or invalid record and
 * throws when a value cannot be stored or the file cannot be opened, while ReadParameterFile
 * answers the failures tested here with a null pointer. The writer and reader classes behind them
 * are also driven directly, because their exceptions carry the messages. Tests that need files
 * work in a temporary directory of their own, with records from TwoImageRecord or hand-made text
 * from WriteText and FileWith.
 */
#include "EMSParametersXMLFile.h"
#include "QuenraVersion.h"

#include "TestFiles.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

namespace
{

using quenra_test::TemporaryDirectory;

// A valid record with one image of a fixed orientation code and one with "file", so that both
// kinds appear in written files. The paths serve only as text; no test here creates them.
EMSParameters::Pointer
TwoImageRecord()
{
  EMSParameters::Pointer p = EMSParameters::New();
  p->SetSuffix("case1");
  p->SetAtlasDirectory("/data/atlas");
  p->SetOutputDirectory("/data/out");
  p->AddImage("/data/t1.mha", "RAI");
  p->AddImage("/data/t2.mha", "file");
  return p;
}

// Replaces the whole content, so a test can use one file name for case after case. Binary mode
// keeps the bytes as given, and the stream closes the file on return, before a reader opens it.
void
WriteText(const std::string & name, const std::string & text)
{
  std::ofstream file(name.c_str(), std::ios::binary);
  file << text;
}

// True for a directory as well as a file, since stat only has to succeed. Any failure of stat,
// such as a missing parent directory, counts as absent.
bool
Exists(const std::string & name)
{
  struct stat info;
  return ::stat(name.c_str(), &info) == 0;
}

// A parameter file whose root holds the given children.
std::string
FileWith(const std::string & children)
{
  // The children are inserted without escaping, which the failure cases need: the "&" in "a&b" has
  // to reach the parser as it stands.
  return "<?xml version=\"1.0\"?>\n<SEGMENTATION-PARAMETERS>\n" + children + "</SEGMENTATION-PARAMETERS>\n";
}

// Runs the action and returns the description of the ITK exception it throws. If nothing is thrown
// the result is "no exception", so a missing error shows up as a text that does not match.
// Exceptions of other types pass through to the test framework.
std::string
ExceptionText(const std::function<void()> & action)
{
  try
  {
    action();
  }
  catch (const itk::ExceptionObject & e)
  {
    return e.GetDescription();
  }
  return "no exception";
}

} // namespace

// Fixes the order, spelling and indentation of the elements by comparing the whole file. The
// version macro is joined into the expected text, which therefore follows the version being built.
// The record has no prior weights and was never given a clean-up, Gaussian counts or shared
// covariance tissues, so the file has no elements for them.
TEST(EMSParametersXMLFile, LayoutLineForLine)
{
  TemporaryDirectory dir;
  ASSERT_TRUE(WriteParameterFile(dir.File("p.xml").c_str(), TwoImageRecord()));
  EXPECT_EQ(quenra_test::ReadWholeFile(dir.File("p.xml")), "<?xml version=\"1.0\"?>\n"
                                         "<!DOCTYPE SEGMENTATION-PARAMETERS>\n"
                                         "<!-- Written by QUENRA " QUENRA_VERSION_STRING " -->\n"
                                         "<SEGMENTATION-PARAMETERS>\n"
                                         "<SUFFIX>case1</SUFFIX>\n"
                                         "<ATLAS-DIRECTORY>/data/atlas</ATLAS-DIRECTORY>\n"
                                         "<ATLAS-ORIENTATION>RAI</ATLAS-ORIENTATION>\n"
                                         "<OUTPUT-DIRECTORY>/data/out</OUTPUT-DIRECTORY>\n"
                                         "<OUTPUT-FORMAT>Meta</OUTPUT-FORMAT>\n"
                                         "<IMAGE>\n"
                                         "  <FILE>/data/t1.mha</FILE>\n"
                                         "  <ORIENTATION>RAI</ORIENTATION>\n"
                                         "</IMAGE>\n"
                                         "<IMAGE>\n"
                                         "  <FILE>/data/t2.mha</FILE>\n"
                                         "  <ORIENTATION>file</ORIENTATION>\n"
                                         "</IMAGE>\n"
                                         "<FILTER-ITERATIONS>1</FILTER-ITERATIONS>\n"
                                         "<FILTER-TIME-STEP>0.01</FILTER-TIME-STEP>\n"
                                         "<FILTER-METHOD>Curvature flow</FILTER-METHOD>\n"
                                         "<MAX-BIAS-DEGREE>4</MAX-BIAS-DEGREE>\n"
                                         "<DO-ATLAS-WARP>0</DO-ATLAS-WARP>\n"
                                         "<ATLAS-WARP-FLUID-ITERATIONS>5</ATLAS-WARP-FLUID-ITERATIONS>\n"
                                         "<ATLAS-WARP-GRID-X>5</ATLAS-WARP-GRID-X>\n"
                                         "<ATLAS-WARP-GRID-Y>5</ATLAS-WARP-GRID-Y>\n"
                                         "<ATLAS-WARP-GRID-Z>5</ATLAS-WARP-GRID-Z>\n"
                                         "<ATLAS-LINEAR-MAP-TYPE>affine</ATLAS-LINEAR-MAP-TYPE>\n"
                                         "<IMAGE-LINEAR-MAP-TYPE>affine</IMAGE-LINEAR-MAP-TYPE>\n"
                                         "</SEGMENTATION-PARAMETERS>\n");
}

// Numbers are written with at most six significant digits, so the weight 0.123456789 becomes
// 0.123457, while 0.0625 is exact in binary and comes out unchanged.
TEST(EMSParametersXMLFile, WritesNumbersAndEscapesText)
{
  TemporaryDirectory     dir;
  EMSParameters::Pointer p = TwoImageRecord();
  p->SetAtlasDirectory("/data/R&D <old>");
  p->AddPriorWeight(1.0);
  p->AddPriorWeight(0.123456789);
  p->SetDoAtlasWarp(true);
  p->SetFilterTimeStep(0.0625f);
  ASSERT_TRUE(WriteParameterFile(dir.File("p.xml").c_str(), p));
  const std::string text = quenra_test::ReadWholeFile(dir.File("p.xml"));
  // Each text begins and ends with a line break, so only whole lines can match. The third one also
  // fixes the place of the priors, between the bias degree and the warp flag.
  const char *      lines[] = {
    "\n<ATLAS-DIRECTORY>/data/R&amp;D &lt;old&gt;</ATLAS-DIRECTORY>\n",
    "\n<FILTER-TIME-STEP>0.0625</FILTER-TIME-STEP>\n",
    "\n<MAX-BIAS-DEGREE>4</MAX-BIAS-DEGREE>\n<PRIOR>1</PRIOR>\n<PRIOR>0.123457</PRIOR>\n<DO-ATLAS-WARP>1</DO-ATLAS-WARP>\n",
  };
  for (const char * line : lines)
  {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// WriteParameterFile adds .xml unless the name already ends in exactly that, in lower case.
// Another ending is kept in front of it, so d.txt becomes d.txt.xml.
TEST(EMSParametersXMLFile, ExtensionHandling)
{
  TemporaryDirectory dir;
  struct Case
  {
    const char * given;
    const char * written;
  };
  const Case cases[] = {
    { "a.xml", "a.xml" },
    { "b", "b.xml" },
    { "c.XML", "c.XML.xml" },
    { "d.txt", "d.txt.xml" },
  };
  for (const Case & c : cases)
  {
    ASSERT_TRUE(WriteParameterFile(dir.File(c.given).c_str(), TwoImageRecord())) << c.given;
    EXPECT_TRUE(Exists(dir.File(c.written))) << c.given;
  }
  // Shows that the name was extended and that no second file was written under the name as given.
  EXPECT_FALSE(Exists(dir.File("c.XML")));
}

// A refused record gives false and leaves no file, but a place that cannot be opened raises an
// exception, so callers have to be ready for both.
TEST(EMSParametersXMLFile, WriteRefusesInvalidRecords)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("p.xml");
  EXPECT_FALSE(WriteParameterFile(name.c_str(), nullptr));
  EMSParameters::Pointer invalid = TwoImageRecord();
  invalid->SetSuffix("../up");
  EXPECT_FALSE(WriteParameterFile(name.c_str(), invalid));
  EXPECT_FALSE(Exists(name));

  // An unwritable place raises the writer's exception.
  const std::string missing = dir.File("missing/p.xml");
  const std::string text = ExceptionText([&] { WriteParameterFile(missing.c_str(), TwoImageRecord()); });
  // The message holds the address of a writer object that the test has no access to, so only the
  // parts before and after the address are compared.
  EXPECT_EQ(text.rfind("itk::ERROR: Self(0x", 0), 0U) << text;
  EXPECT_NE(text.find("): Can not open " + missing), std::string::npos) << text;
}

// Works from the least prepared writer onwards: first without an object, then with an invalid one,
// then with a valid one but no file name. No name is set during the first three checks, so they
// also show that the object is examined before the name.
TEST(EMSParametersXMLFile, WriterErrors)
{
  TemporaryDirectory                  dir;
  EMSParametersXMLFileWriter::Pointer writer = EMSParametersXMLFileWriter::New();
  EXPECT_STREQ(writer->GetNameOfClass(), "Self");
  EXPECT_TRUE(writer->CanWriteFile("anything"));

  // Here the writer is at hand, so its address can be put into the expected text and the whole
  // message compared.
  std::ostringstream prefix;
  prefix << "itk::ERROR: Self(" << writer.GetPointer() << "): ";
  EXPECT_EQ(ExceptionText([&] { writer->WriteFile(); }), prefix.str() + "No object to write");

  EMSParameters::Pointer invalid = EMSParameters::New();
  writer->SetObject(invalid);
  EXPECT_EQ(ExceptionText([&] { writer->WriteFile(); }), prefix.str() + "Invalid values");

  EMSParameters::Pointer valid = TwoImageRecord();
  writer->SetObject(valid);
  EXPECT_EQ(ExceptionText([&] { writer->WriteFile(); }), prefix.str() + "No file name specified");

  // The writer itself takes the name as given.
  writer->SetFilename(dir.File("plain").c_str());
  // Zero is the result of a successful write. The .xml ending is added by WriteParameterFile and
  // not by the writer, so the file is called just "plain".
  EXPECT_EQ(writer->WriteFile(), 0);
  EXPECT_TRUE(Exists(dir.File("plain")));
}

// A value that the parser could not read back stops the write before any
// file is made, naming the value; valid UTF-8 of every length is kept.
TEST(EMSParametersXMLFile, ValuesAFileCannotHoldAreRefusedByName)
{
  struct Case
  {
    // The element name, as the message has to give it.
    const char *                                         what;
    std::function<void(EMSParameters *, const char *)> set;
    const char *                                         value;
  };
  const auto outputDirectory = [](EMSParameters * p, const char * v) { p->SetOutputDirectory(v); };
  // TwoImageRecord already holds two images, so the one added here is image 3 in the message,
  // which counts from 1.
  const auto thirdImage = [](EMSParameters * p, const char * v) { p->AddImage(v, "file"); };
  // The lone \xE9 starts a three-byte sequence that never follows; in the second value it comes
  // after a valid two-byte character, so the check has to read past the first one. \xC0\xAF spends
  // two bytes on a slash, \xED\xA0\x80 encodes the surrogate U+D800, and \xE2\x82 lacks its third
  // byte. \x01 is valid UTF-8, but XML 1.0 does not allow that control character.
  const Case bad[] = {
    { "OUTPUT-DIRECTORY", outputDirectory, "/data/caf\xE9/out" }, // Latin-1
    { "FILE of image 3", thirdImage, "/data/\xC3\xA9t\xE9.mha" },
    { "ATLAS-DIRECTORY", [](EMSParameters * p, const char * v) { p->SetAtlasDirectory(v); }, "/a/\xC0\xAF" }, // overlong
    { "SUFFIX", [](EMSParameters * p, const char * v) { p->SetSuffix(v); }, "s\xED\xA0\x80" },     // surrogate
    { "FILTER-METHOD", [](EMSParameters * p, const char * v) { p->SetFilterMethod(v); }, "Curv\xE2\x82" }, // cut
    { "ATLAS-ORIENTATION", [](EMSParameters * p, const char * v) { p->SetAtlasOrientation(v); }, "R\x01I" },
  };
  for (const Case & c : bad)
  {
    SCOPED_TRACE(c.what);
    // Each case has its own directory, so the check that it stays empty sees only this write,
    // including any temporary file it might leave.
    TemporaryDirectory     dir;
    EMSParameters::Pointer record = TwoImageRecord();
    c.set(record, c.value);
    const std::string problem = FindUnstorableParameterValue(record);
    // The blank after the name belongs to the comparison: it keeps "image 3" from matching a
    // longer number such as "image 30".
    EXPECT_EQ(problem.rfind(std::string("The value of ") + c.what + " ", 0), 0u) << problem;
    const std::string text = ExceptionText([&] { WriteParameterFile(dir.File("p.xml").c_str(), record); });
    EXPECT_EQ(text.rfind("itk::ERROR: Self(0x", 0), 0U) << text;
    // Skipping the three characters "): " leaves the bare message, which must be the same sentence
    // that FindUnstorableParameterValue returns.
    EXPECT_EQ(text.substr(text.find("): ") + 3), problem);
    EXPECT_TRUE(quenra_test::DirectoryEntries(dir.Path()).empty());
  }

  TemporaryDirectory     dir;
  EMSParameters::Pointer record = TwoImageRecord();
  // Holds characters of two, three and four bytes, and a tab, which XML allows although it is a
  // control character.
  record->SetOutputDirectory("/data/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\xA7\xA0\tx");
  EXPECT_EQ(FindUnstorableParameterValue(record), "");
  ASSERT_TRUE(WriteParameterFile(dir.File("p.xml").c_str(), record));
  EMSParameters::Pointer back = ReadParameterFile(dir.File("p.xml").c_str());
  ASSERT_TRUE(back.IsNotNull());
  EXPECT_EQ(back->GetOutputDirectory(), record->GetOutputDirectory());
}

// The members set here get values other than their defaults, so one that is lost on the way shows
// up as its default and cannot pass by chance. The three grid sizes also differ from each other,
// which would reveal a swapped axis.
TEST(EMSParametersXMLFile, RoundTrip)
{
  TemporaryDirectory     dir;
  EMSParameters::Pointer p = EMSParameters::New();
  // The blanks at both ends must survive, so neither side may trim the text.
  p->SetSuffix(" case 1 ");
  p->SetAtlasDirectory("/atlas/<v2> & more");
  p->SetAtlasOrientation("LPS");
  p->SetDoAtlasWarp(true);
  p->SetAtlasWarpFluidIterations(9);
  p->SetAtlasWarpGridX(3);
  p->SetAtlasWarpGridY(4);
  p->SetAtlasWarpGridZ(6);
  p->SetOutputDirectory("/out/a&b");
  p->SetOutputFormat("nrrd");
  p->AddImage("/in/t1 & t2 > t3.mha", "RAI");
  p->AddImage("/in/pd.mha", "file");
  p->AddImage("/in/flair.mha", "ASL");
  p->SetFilterMethod("Grad aniso diffusion");
  p->SetFilterIterations(12);
  p->SetFilterTimeStep(0.0123f);
  // Zero is a proper degree and must not be taken for a missing value, which would read back as 4.
  p->SetMaxBiasDegree(0);
  p->AddPriorWeight(1.0);
  p->AddPriorWeight(0.3);
  p->AddPriorWeight(1.0 / 3.0);
  p->SetAtlasLinearMapType("rigid");
  p->SetImageLinearMapType("id");
  p->SetLabelCleanUp("reconstruct");
  p->SetTissueGaussians(2);

  const std::string name = dir.File("round.xml");
  ASSERT_TRUE(WriteParameterFile(name.c_str(), p));
  EMSParameters::Pointer q = ReadParameterFile(name.c_str());
  // Stops the test here, because the lines below use the record and a null pointer would crash
  // them.
  ASSERT_NE(q.GetPointer(), nullptr);

  EXPECT_EQ(q->GetSuffix(), p->GetSuffix());
  EXPECT_EQ(q->GetAtlasDirectory(), p->GetAtlasDirectory());
  EXPECT_EQ(q->GetAtlasOrientation(), p->GetAtlasOrientation());
  EXPECT_EQ(q->GetDoAtlasWarp(), p->GetDoAtlasWarp());
  EXPECT_EQ(q->GetAtlasWarpFluidIterations(), p->GetAtlasWarpFluidIterations());
  EXPECT_EQ(q->GetAtlasWarpGridX(), p->GetAtlasWarpGridX());
  EXPECT_EQ(q->GetAtlasWarpGridY(), p->GetAtlasWarpGridY());
  EXPECT_EQ(q->GetAtlasWarpGridZ(), p->GetAtlasWarpGridZ());
  EXPECT_EQ(q->GetOutputDirectory(), p->GetOutputDirectory());
  EXPECT_EQ(q->GetOutputFormat(), p->GetOutputFormat());
  EXPECT_EQ(q->GetFilterMethod(), p->GetFilterMethod());
  EXPECT_EQ(q->GetFilterIterations(), p->GetFilterIterations());
  // Exact equality can be asked for because 0.0123 has only three significant digits; the six that
  // are written keep them all, and reading them gives the same float.
  EXPECT_EQ(q->GetFilterTimeStep(), p->GetFilterTimeStep());
  EXPECT_EQ(q->GetMaxBiasDegree(), p->GetMaxBiasDegree());
  EXPECT_EQ(q->GetAtlasLinearMapType(), p->GetAtlasLinearMapType());
  EXPECT_EQ(q->GetImageLinearMapType(), p->GetImageLinearMapType());
  EXPECT_EQ(q->GetLabelCleanUp(), "reconstruct");
  EXPECT_TRUE(q->GetLabelCleanUpIsSet());
  EXPECT_EQ(q->GetTissueGaussians(), 2);
  EXPECT_TRUE(q->GetTissueGaussiansIsSet());

  const DynArray<std::string> images = q->GetImages();
  const DynArray<std::string> codes = q->GetImageOrientations();
  ASSERT_EQ(images.GetSize(), 3U);
  ASSERT_EQ(codes.GetSize(), 3U);
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(images[i], p->GetImages()[i]);
    EXPECT_EQ(codes[i], p->GetImageOrientations()[i]);
  }

  // Weights survive as six significant digits of a 32-bit float.
  const std::vector<double> weights = q->GetPriorWeights();
  ASSERT_EQ(weights.size(), 3U);
  // The third weight was set to 1/3 but is stored in the file as 0.333333, so the expected values
  // are written out here and not taken from the first record.
  const double expected[] = { 1.0, 0.3, 0.333333 };
  for (unsigned int i = 0; i < 3; ++i)
  {
    EXPECT_FLOAT_EQ(static_cast<float>(weights[i]), static_cast<float>(expected[i]));
  }

  // Writing the read record again gives the same file.
  const std::string again = dir.File("again.xml");
  // The two records differ slightly in the third weight, but both print it as 0.333333, so the
  // files agree byte for byte.
  ASSERT_TRUE(WriteParameterFile(again.c_str(), q));
  EXPECT_EQ(quenra_test::ReadWholeFile(again), quenra_test::ReadWholeFile(name));
  // The optional elements follow the map types, with the clean-up first. Since the closing tag is
  // part of the searched text, nothing can stand after the Gaussian count.
  EXPECT_NE(quenra_test::ReadWholeFile(name).find("<IMAGE-LINEAR-MAP-TYPE>id</IMAGE-LINEAR-MAP-TYPE>\n"
                                                  "<LABEL-CLEAN-UP>reconstruct</LABEL-CLEAN-UP>\n"
                                                  "<TISSUE-GAUSSIANS>2</TISSUE-GAUSSIANS>\n"
                                                  "</SEGMENTATION-PARAMETERS>\n"),
            std::string::npos);

  // Settings given their default values are written too, and read back as set.
  p->SetLabelCleanUp("opening");
  // Without their elements these two values would read back the same, but with the flags off. The
  // flags are what tells a given default from a missing element.
  p->SetTissueGaussians(1);
  ASSERT_TRUE(WriteParameterFile(name.c_str(), p));
  q = ReadParameterFile(name.c_str());
  ASSERT_NE(q.GetPointer(), nullptr);
  EXPECT_EQ(q->GetLabelCleanUp(), "opening");
  EXPECT_TRUE(q->GetLabelCleanUpIsSet());
  EXPECT_EQ(q->GetTissueGaussians(), 1);
  EXPECT_TRUE(q->GetTissueGaussiansIsSet());

  // Counts per tissue prior are written as a list and read back in order.
  p->SetTissueGaussianCounts({ 2, 3, 1 });
  ASSERT_TRUE(WriteParameterFile(name.c_str(), p));
  EXPECT_NE(quenra_test::ReadWholeFile(name).find("<TISSUE-GAUSSIANS>2,3,1</TISSUE-GAUSSIANS>\n"), std::string::npos);
  q = ReadParameterFile(name.c_str());
  ASSERT_NE(q.GetPointer(), nullptr);
  EXPECT_EQ(q->GetTissueGaussianCounts(), (std::vector<int>{ 2, 3, 1 }));
  // For this list the getter for a single count gives 0, a value that would be invalid if set
  // through SetTissueGaussians. The record is valid all the same, so code that handles lists has
  // to use GetTissueGaussianCounts.
  EXPECT_EQ(q->GetTissueGaussians(), 0);
  EXPECT_TRUE(q->CheckValues()) << q->GetInvalidReason();
  EXPECT_FALSE(q->GetSharedCovarianceTissuesIsSet());
  // The shared tissues have not been given up to this point, so their element must be absent
  // altogether and not written as "none".
  EXPECT_EQ(quenra_test::ReadWholeFile(name).find("SHARED-COVARIANCE"), std::string::npos);

  // The tissues sharing a covariance are written when given, "none" for an
  // empty list, and read back as given.
  for (const std::vector<int> & tissues : { std::vector<int>{ 3 }, std::vector<int>{ 1, 3 }, std::vector<int>{} })
  {
    p->SetSharedCovarianceTissues(tissues);
    ASSERT_TRUE(WriteParameterFile(name.c_str(), p));
    const std::string text = tissues.empty() ? "none" : tissues.size() == 1 ? "3" : "1,3";
    EXPECT_NE(quenra_test::ReadWholeFile(name).find("<SHARED-COVARIANCE>" + text + "</SHARED-COVARIANCE>\n"),
              std::string::npos)
      << text;
    q = ReadParameterFile(name.c_str());
    ASSERT_NE(q.GetPointer(), nullptr);
    // For the empty list, this flag shows that the setting was given and not left out.
    EXPECT_TRUE(q->GetSharedCovarianceTissuesIsSet()) << text;
    EXPECT_EQ(q->GetSharedCovarianceTissues(), tissues) << text;
  }
}

// Reading does not judge the values: a record that CheckValues would refuse still comes back as a
// non-null pointer, so a caller has to check it separately.
TEST(EMSParametersXMLFile, ReaderTolerance)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("in.xml");

  // Lower-case and mixed-case tags, untrimmed values, missing elements.
  WriteText(name, "<segmentation-parameters>\n"
                  "<suffix> case1 </suffix>\n"
                  "<Output-Format>gipl</Output-Format>\n"
                  "<image><file>a.mha</file></image>\n"
                  "<IMAGE>\n  <FILE>b.mha</FILE>\n  <orientation>LPI</orientation>\n</IMAGE>\n"
                  "<prior> 2.5</prior><prior>x</prior>\n"
                  "<max-bias-degree>  3 apples</max-bias-degree>\n"
                  "<UNKNOWN>whatever</UNKNOWN>\n"
                  "</segmentation-parameters>\n");
  EMSParameters::Pointer p = ReadParameterFile(name.c_str());
  ASSERT_NE(p.GetPointer(), nullptr);
  // Text keeps its blanks, unlike the numbers below, where leading blanks are skipped.
  EXPECT_EQ(p->GetSuffix(), " case1 ");
  EXPECT_EQ(p->GetOutputFormat(), "gipl");
  // A number is read as far as it goes, so "  3 apples" gives 3. A weight without a number, such
  // as "x", becomes 0 and keeps its place in the list, so that later weights do not move to
  // another prior.
  EXPECT_EQ(p->GetMaxBiasDegree(), 3U);
  EXPECT_EQ(p->GetPriorWeights(), (std::vector<double>{ 2.5, 0.0 }));
  ASSERT_EQ(p->GetImages().GetSize(), 2U);
  EXPECT_EQ(p->GetImages()[0], "a.mha");
  // An image without an orientation element gets "file"; the code of another image is not carried
  // over to it.
  EXPECT_EQ(p->GetImageOrientations()[0], "file");
  EXPECT_EQ(p->GetImages()[1], "b.mha");
  EXPECT_EQ(p->GetImageOrientations()[1], "LPI");
  // Untouched members keep their defaults.
  EXPECT_EQ(p->GetAtlasOrientation(), "RAI");
  EXPECT_EQ(p->GetFilterIterations(), 1U);
  EXPECT_EQ(p->GetFilterTimeStep(), 0.01f);
  EXPECT_EQ(p->GetFilterMethod(), "Curvature flow");
  EXPECT_EQ(p->GetAtlasLinearMapType(), "affine");
  EXPECT_EQ(p->GetLabelCleanUp(), "opening");
  EXPECT_FALSE(p->GetLabelCleanUpIsSet());
  EXPECT_EQ(p->GetTissueGaussians(), 1);
  EXPECT_FALSE(p->GetTissueGaussiansIsSet());

  // A clean-up value is taken as it stands; one the run does not know is
  // read but makes the record invalid.
  WriteText(name, FileWith("<SUFFIX>a</SUFFIX><ATLAS-DIRECTORY>/a</ATLAS-DIRECTORY>"
                           "<OUTPUT-DIRECTORY>/o</OUTPUT-DIRECTORY><IMAGE><FILE>t1.mha</FILE></IMAGE>\n"
                           "<label-clean-up>dilate</label-clean-up>\n"));
  // The other required elements are present in this file, so the clean-up has to be what the
  // reason names.
  p = ReadParameterFile(name.c_str());
  ASSERT_NE(p.GetPointer(), nullptr);
  EXPECT_EQ(p->GetLabelCleanUp(), "dilate");
  EXPECT_TRUE(p->GetLabelCleanUpIsSet());
  EXPECT_NE(p->GetInvalidReason().find("LABEL-CLEAN-UP"), std::string::npos) << p->GetInvalidReason();

  // So are the Gaussians per tissue and the tissues sharing a covariance,
  // each number read as a whole number; "none" or nothing names no tissue.
  struct ListCase
  {
    const char *     element;
    // True if the element is SHARED-COVARIANCE and false if it is TISSUE-GAUSSIANS; the loop below
    // picks its getters by it.
    bool             shared;
    std::vector<int> expected;
  };
  // Lists are split at commas, and blanks around a number do not matter: "2, 2 ,1" gives 2, 2, 1.
  // A part without a number becomes 0, so "2,,1" gives 2, 0, 1 and does not shift the last count
  // to another tissue. The word "None" is accepted with a capital letter and blanks around it, but
  // "csf" is not looked up as a tissue name and reads as 0.
  const ListCase listCases[] = {
    { "<tissue-gaussians> 2 </tissue-gaussians>", false, { 2 } },
    { "<TISSUE-GAUSSIANS>five</TISSUE-GAUSSIANS>", false, { 0 } },
    { "<TISSUE-GAUSSIANS>2, 2 ,1</TISSUE-GAUSSIANS>", false, { 2, 2, 1 } },
    { "<TISSUE-GAUSSIANS>2,,1</TISSUE-GAUSSIANS>", false, { 2, 0, 1 } },
    { "<shared-covariance> 3 </shared-covariance>", true, { 3 } },
    { "<SHARED-COVARIANCE> None </SHARED-COVARIANCE>", true, {} },
    { "<SHARED-COVARIANCE></SHARED-COVARIANCE>", true, {} },
    { "<SHARED-COVARIANCE>csf</SHARED-COVARIANCE>", true, { 0 } },
  };
  for (const ListCase & c : listCases)
  {
    WriteText(name, FileWith(std::string("<SUFFIX>a</SUFFIX><ATLAS-DIRECTORY>/a</ATLAS-DIRECTORY>"
                                         "<OUTPUT-DIRECTORY>/o</OUTPUT-DIRECTORY><IMAGE><FILE>t1.mha</FILE></IMAGE>\n") +
                             c.element + "\n"));
    p = ReadParameterFile(name.c_str());
    ASSERT_NE(p.GetPointer(), nullptr) << c.element;
    EXPECT_TRUE(c.shared ? p->GetSharedCovarianceTissuesIsSet() : p->GetTissueGaussiansIsSet()) << c.element;
    EXPECT_EQ(c.shared ? p->GetSharedCovarianceTissues() : p->GetTissueGaussianCounts(), c.expected) << c.element;
    // Zero is neither a valid count nor a tissue number, and the rest of the record is complete,
    // so the record is valid exactly when no 0 is expected. For "2,,1" one zero is counted and the
    // record must be invalid; for "None" the list is empty, the count is 0 and the record must be
    // valid.
    EXPECT_EQ(p->CheckValues(), std::count(c.expected.begin(), c.expected.end(), 0) == 0) << c.element;
  }

  // A FILE outside an IMAGE is reset by the next IMAGE start.
  WriteText(name, FileWith("<FILE>stray.mha</FILE><ORIENTATION>LPS</ORIENTATION>\n<IMAGE></IMAGE>\n"));
  p = ReadParameterFile(name.c_str());
  ASSERT_NE(p.GetPointer(), nullptr);
  // The empty IMAGE still adds an entry, with an empty name and the orientation "file". Neither
  // the stray name nor LPS may end up in it.
  ASSERT_EQ(p->GetImages().GetSize(), 1U);
  EXPECT_EQ(p->GetImages()[0], "");
  EXPECT_EQ(p->GetImageOrientations()[0], "file");
}

// The flag is read as a number, and any of the values here that is not zero turns warping on, as "
// 7" does. "yes" and an empty element hold no number and leave it off.
TEST(EMSParametersXMLFile, AtlasWarpFlag)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("warp.xml");
  struct Case
  {
    const char * value;
    bool         warp;
  };
  const Case cases[] = { { "1", true }, { "0", false }, { "yes", false }, { " 7", true }, { "", false } };
  for (const Case & c : cases)
  {
    WriteText(name, FileWith(std::string("<DO-ATLAS-WARP>") + c.value + "</DO-ATLAS-WARP>\n"));
    EMSParameters::Pointer p = ReadParameterFile(name.c_str());
    ASSERT_NE(p.GetPointer(), nullptr) << c.value;
    EXPECT_EQ(p->GetDoAtlasWarp(), c.warp) << c.value;
  }
}

// A file that cannot be used gives a null pointer, without an exception and without a partly
// filled record.
TEST(EMSParametersXMLFile, ReadFailures)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("bad.xml");
  struct Case
  {
    const char * what;
    std::string  text;
  };
  // The first six are sound XML with a negative number in a setting that cannot be negative;
  // turned into a 32-bit unsigned value, -1 would become 4294967295. In the truncated text each
  // value is complete and only the closing root tag is missing, so a record already begun has to
  // be given up. The last text is sound XML too, but has no parameter element that could start a
  // record.
  const Case cases[] = {
    { "negative filter iterations", FileWith("<FILTER-ITERATIONS>-1</FILTER-ITERATIONS>\n") },
    { "negative bias degree", FileWith("<MAX-BIAS-DEGREE>-2</MAX-BIAS-DEGREE>\n") },
    { "negative fluid iterations", FileWith("<ATLAS-WARP-FLUID-ITERATIONS>-3</ATLAS-WARP-FLUID-ITERATIONS>\n") },
    { "negative grid x", FileWith("<ATLAS-WARP-GRID-X>-1</ATLAS-WARP-GRID-X>\n") },
    { "negative grid y", FileWith("<atlas-warp-grid-y>-1</atlas-warp-grid-y>\n") },
    { "negative grid z", FileWith("<ATLAS-WARP-GRID-Z>-1</ATLAS-WARP-GRID-Z>\n") },
    { "malformed", "<SEGMENTATION-PARAMETERS><SUFFIX>a</SEGMENTATION-PARAMETERS>\n" },
    { "unescaped ampersand", FileWith("<SUFFIX>a&b</SUFFIX>\n") },
    { "truncated", "<?xml version=\"1.0\"?>\n<SEGMENTATION-PARAMETERS>\n<SUFFIX>a</SUFFIX>\n" },
    { "empty", "" },
    { "other root", "<PARAMETERS><SUFFIX>a</SUFFIX></PARAMETERS>\n" },
  };
  for (const Case & c : cases)
  {
    WriteText(name, c.text);
    EXPECT_EQ(ReadParameterFile(name.c_str()).GetPointer(), nullptr) << c.what;
  }
  EXPECT_EQ(ReadParameterFile(dir.File("missing.xml").c_str()).GetPointer(), nullptr);
  // A directory does exist but has no text to read, so a test for existence alone would not be
  // enough.
  EXPECT_EQ(ReadParameterFile(dir.Path().c_str()).GetPointer(), nullptr);
}

// Uses the reader class itself, because ReadParameterFile reports a failure only as a null pointer
// and the message would be lost.
TEST(EMSParametersXMLFile, ReaderErrorTextsAndCanRead)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("neg.xml");
  struct Case
  {
    const char * element;
    const char * message;
  };
  const Case cases[] = {
    { "FILTER-ITERATIONS", "Error: negative #iterations for filtering" },
    { "MAX-BIAS-DEGREE", "Error: negative bias degree" },
  };
  for (const Case & c : cases)
  {
    WriteText(name, FileWith(std::string("<") + c.element + ">-1</" + c.element + ">\n"));
    EMSParametersXMLFileReader::Pointer reader = EMSParametersXMLFileReader::New();
    EXPECT_STREQ(reader->GetNameOfClass(), "Self");
    reader->SetFilename(name.c_str());
    std::ostringstream expected;
    expected << "itk::ERROR: Self(" << reader.GetPointer() << "): " << c.message;
    // In ITK's XML readers this call does the parsing, so it is the one that throws.
    EXPECT_EQ(ExceptionText([&] { reader->GenerateOutputInformation(); }), expected.str());
    // After the exception the reader must not offer the record it had begun to fill.
    EXPECT_EQ(reader->GetOutputObject(), nullptr);
  }

  EMSParametersXMLFileReader::Pointer reader = EMSParametersXMLFileReader::New();
  WriteText(dir.File("empty.xml"), "");
  EXPECT_FALSE(reader->CanReadFile(dir.File("empty.xml").c_str()));
  EXPECT_FALSE(reader->CanReadFile(dir.File("missing.xml").c_str()));
  EXPECT_FALSE(reader->CanReadFile(dir.Path().c_str()));
  // The file still holds the negative bias degree from the last case. CanReadFile accepts it, so
  // its answer says nothing about whether the values can be used.
  EXPECT_TRUE(reader->CanReadFile(name.c_str()));
}

// The parameter element need not be the root: a record is started wherever it begins, and only
// what stands inside it counts.
TEST(EMSParametersXMLFile, ValuesBeforeTheRootAreIgnored)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("outer.xml");
  // The root of the document is another element; values before the
  // parameter element have no record to go to.
  WriteText(name, "<OUTER>\n<SUFFIX>early</SUFFIX>\n<IMAGE><FILE>early.mha</FILE></IMAGE>\n"
                  "<SEGMENTATION-PARAMETERS><OUTPUT-FORMAT>Nrrd</OUTPUT-FORMAT></SEGMENTATION-PARAMETERS>\n"
                  "</OUTER>\n");
  EMSParameters::Pointer p = ReadParameterFile(name.c_str());
  ASSERT_NE(p.GetPointer(), nullptr);
  // The early suffix and image are dropped and not saved up for the record that starts after them,
  // so both members are as in a new record.
  EXPECT_EQ(p->GetSuffix(), "");
  EXPECT_EQ(p->GetImages().GetSize(), 0U);
  EXPECT_EQ(p->GetOutputFormat(), "Nrrd");
}
