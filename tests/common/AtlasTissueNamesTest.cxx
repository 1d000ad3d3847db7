/*
 * Checks how tissue names are read from an atlas directory and how a typed list of tissues becomes
 * numbers and turns back into text. The first test writes a small file to a temporary directory
 * and reads it; the other two build the names in memory and need no files. Tissue numbers count
 * from 1 in the order of the priors, and the last prior is the background, which a list may not
 * contain.
 */
#include "AtlasTissueNames.h"

#include "TestImages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

TEST(AtlasTissueNames, ReadsAtlasTxtInPriorOrder)
{
  quenra_test::TemporaryDirectory dir;
  // Mixes a comment line, blanks after a name, a CR line end, a commented-out 2, a number without
  // a name and a line that does not start with a number. Only 1, 3 and 4 give names, so the gap at
  // 2 is filled and 5 adds no entry.
  std::ofstream(dir.File("atlas.txt")) << "# tissues\n1 White matter \n3 CSF\r\n\n#2 GM\n4 background\n5\nx 6\n";
  // With or without the trailing "/"; a number the file leaves out is named
  // after its number, a line without a name is skipped.
  for (const std::string & directory : { dir.Path(), dir.Path() + "/" })
  {
    EXPECT_EQ(AtlasTissueNames::Read(directory).GetNames(),
              (std::vector<std::string>{ "White matter", "tissue 2", "CSF", "background" }));
  }
  EXPECT_TRUE(AtlasTissueNames::Read(dir.File("none")).IsEmpty());
  EXPECT_TRUE(AtlasTissueNames::Read("").IsEmpty());
}

TEST(AtlasTissueNames, ListsResolveNamesAndNumbersOrSayWhatToGive)
{
  const AtlasTissueNames named({ "WM", "GM", "CSF", "background" });
  const AtlasTissueNames unnamed;
  struct Case
  {
    const AtlasTissueNames & names;
    const char *             text;
    // The background is not counted: with 2, number 3 is the background and only 1 and 2 are
    // accepted.
    unsigned int             tissueCount; // 0: the atlas's prior files do not tell
    std::vector<int>         tissues;     // when error is ""
    const char *             error;       // part of the message
  };
  const Case cases[] = {
    { named, "3", 0, { 3 }, "" },
    { named, "csf", 0, { 3 }, "" },
    { named, " CSF , 1,3", 3, { 1, 3 }, "" },
    { named, "None", 0, {}, "" },
    { unnamed, "none", 0, {}, "" },
    { unnamed, "2,1", 0, { 1, 2 }, "" },
    // Without a count from either source any tissue number goes.
    { unnamed, "7", 0, { 7 }, "" },
    // The prior files' count comes before atlas.txt's.
    { named, "4", 5, { 4 }, "" },
    { named, "CFS", 0, {}, "\"CFS\" is not a tissue of the atlas: its atlas.txt names WM, GM, CSF; give one of" },
    { unnamed, "CSF", 3, {}, "\"CSF\" is a tissue name, but the atlas has no atlas.txt to look it up in: give the" },
    { named, "0", 0, {}, "0 is not a tissue number: tissues are numbered from 1" },
    { unnamed, "-2", 0, {}, "-2 is not a tissue number" },
    { named, "4", 0, {}, "4 is the atlas's background (its last prior), not a tissue: give tissues 1 to 3 (WM, GM, CSF)" },
    { named, "background", 0, {}, "\"background\" (prior 4) is the atlas's background" },
    { unnamed, "3", 2, {}, "3 is the atlas's background (its last prior), not a tissue: give tissues 1 to 2" },
    { named, "5", 0, {}, "5 is above the atlas's 3 tissue priors: give tissues 1 to 3" },
    { unnamed, "12345678901", 1, {}, "12345678901 is above the atlas's 1 tissue prior: give tissue 1" },
    { named, "1,,3", 0, {}, "\"1,,3\" has an empty item: give none, or tissue numbers or names separated by commas" },
    { named, "", 0, {}, "has an empty item" },
    { named, "none,3", 0, {}, "none stands alone" },
  };
  for (const Case & c : cases)
  {
    SCOPED_TRACE(std::string("\"") + c.text + "\", count " + std::to_string(c.tissueCount));
    // Starts with a number that no case expects, so a list left untouched on success or on failure
    // shows up in the last comparison.
    std::vector<int> tissues = { 99 };
    std::string      error;
    const bool       parsed = c.names.ParseList(c.text, c.tissueCount, tissues, error);
    EXPECT_EQ(parsed, c.error[0] == '\0') << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(tissues, c.tissues);
  }
}

TEST(AtlasTissueNames, ListTextNamesWhatItCan)
{
  const AtlasTissueNames named({ "WM", "GM", "CSF" });
  EXPECT_EQ(named.ListText({ 1, 3 }), "WM, CSF");
  // Only three names are known, so 5 is printed as a number.
  EXPECT_EQ(named.ListText({ 3, 5 }), "CSF, 5");
  EXPECT_EQ(named.ListText({}), "none");
  EXPECT_EQ(AtlasTissueNames().ListText({ 2, 3 }), "2, 3");
  EXPECT_EQ(named.Find("gm"), 2);
  // Part of a name is not a match; 0, which is no tissue number, means not found.
  EXPECT_EQ(named.Find("G"), 0);
}

} // namespace
