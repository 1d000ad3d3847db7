// Inputs found by fuzzing the parameter file reader.

#include "EMSParametersXMLFile.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{

using quenra_test::TemporaryDirectory;

void
WriteText(const std::string & name, const std::string & text)
{
  std::ofstream file(name.c_str(), std::ios::binary);
  file << text;
}

const char * const kValidFile = "<?xml version=\"1.0\"?>\n"
                                "<SEGMENTATION-PARAMETERS>\n"
                                "<SUFFIX>s</SUFFIX>\n"
                                "<ATLAS-DIRECTORY>atlas</ATLAS-DIRECTORY>\n"
                                "<OUTPUT-DIRECTORY>out</OUTPUT-DIRECTORY>\n"
                                "<IMAGE><FILE>t1.mha</FILE></IMAGE>\n"
                                "</SEGMENTATION-PARAMETERS>\n";

} // namespace

// A carriage return is read from a character reference; the written copy
// must keep it rather than hand the parser a raw one, which XML turns into a
// line feed.
TEST(ParameterFileFuzzRegression, CarriageReturnSurvivesWriteAndRead)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("in.xml");
  WriteText(name, "<SEGMENTATION-PARAMETERS>\n"
                  "<SUFFIX>a&#13;b</SUFFIX>\n"
                  "<ATLAS-DIRECTORY>atlas</ATLAS-DIRECTORY>\n"
                  "<OUTPUT-DIRECTORY>out</OUTPUT-DIRECTORY>\n"
                  "<FILTER-METHOD>G&#13;\r\nrad</FILTER-METHOD>\n"
                  "<IMAGE><FILE>t1&#13;.mha</FILE><ORIENTATION>R&#13;AI</ORIENTATION></IMAGE>\n"
                  "</SEGMENTATION-PARAMETERS>\n");
  EMSParameters::Pointer read = ReadParameterFile(name.c_str());
  ASSERT_NE(read.GetPointer(), nullptr);
  EXPECT_EQ(read->GetSuffix(), "a\rb");
  EXPECT_EQ(read->GetFilterMethod(), "G\r\nrad");

  const std::string copy = dir.File("copy.xml");
  ASSERT_TRUE(WriteParameterFile(copy.c_str(), read));
  EMSParameters::Pointer again = ReadParameterFile(copy.c_str());
  ASSERT_NE(again.GetPointer(), nullptr);
  EXPECT_EQ(again->GetSuffix(), "a\rb");
  EXPECT_EQ(again->GetFilterMethod(), "G\r\nrad");
  ASSERT_EQ(again->GetImages().GetSize(), 1U);
  EXPECT_EQ(again->GetImages()[0], "t1\r.mha");
  EXPECT_EQ(again->GetImageOrientations()[0], "R\rAI");
}

// The parse must see the end of the file: text that is cut inside markup
// after the root element is a malformed file, not a valid record. Syntax
// errors of every kind must also leave no parser state behind (checked by
// the sanitizer build, where a leak fails the test).
TEST(ParameterFileFuzzRegression, MalformedEndsAreRejected)
{
  TemporaryDirectory dir;
  const std::string  name = dir.File("bad.xml");
  const std::string  valid = kValidFile;
  const char * const tails[] = { "<", "<!--", "<SUFFIX", "</", "<?xml", "<![CDATA[", "&" };
  for (const char * tail : tails)
  {
    WriteText(name, valid + tail);
    EXPECT_EQ(ReadParameterFile(name.c_str()).GetPointer(), nullptr) << tail;
  }
  // The valid file alone, and with a trailing comment or blanks, reads.
  const char * const fine[] = { "", "<!-- end -->\n", " \n\t\n" };
  for (const char * tail : fine)
  {
    WriteText(name, valid + tail);
    EXPECT_NE(ReadParameterFile(name.c_str()).GetPointer(), nullptr) << tail;
  }
}
