/*
 * Reads the tissue names of an atlas from its atlas.txt and translates between them and 1-based
 * tissue numbers. Read builds the name list, in which index k holds the name of tissue k + 1.
 * ParseList turns a user's comma-separated text into sorted numbers, looking names up through
 * Find, and ListText goes the other way for display. Without names, numbers still work in both
 * directions.
 */
#include "AtlasTissueNames.h"

#include "PathUtilities.h"
#include "TextUtilities.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace
{

std::string
Range(unsigned int tissueCount)
{
  return tissueCount == 1 ? std::string("tissue 1") : "tissues 1 to " + std::to_string(tissueCount);
}

} // namespace

AtlasTissueNames::AtlasTissueNames(std::vector<std::string> names)
  : m_Names(std::move(names))
{}

// An empty directory or an atlas.txt that cannot be opened gives an object without names, not an
// error.
AtlasTissueNames
AtlasTissueNames::Read(const std::string & atlasDirectory)
{
  std::vector<std::string> names;
  if (atlasDirectory.empty())
  {
    return AtlasTissueNames();
  }
  std::ifstream in(WithTrailingSlash(atlasDirectory) + "atlas.txt", std::ios::binary);
  std::string   line;
  while (in && std::getline(in, line))
  {
    std::istringstream fields(line);
    long               number = 0;
    // A usable line is a number followed by a name: "2 white matter" gives number 2 and the rest
    // as the name. The upper bound also limits how far the loop below can grow the list.
    if (line.empty() || line[0] == '#' || !(fields >> number) || number < 1 || number > 255)
    {
      continue;
    }
    std::string name;
    std::getline(fields, name);
    name = TrimmedText(name);
    if (name.empty())
    {
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(number);
    // Numbers may come in any order or leave gaps: if the first line read is number 3, "tissue 1"
    // and "tissue 2" are filled in as placeholders. A later line for the same number replaces the
    // name.
    for (std::size_t j = names.size(); j < k; ++j)
    {
      names.push_back("tissue " + std::to_string(j + 1));
    }
    names[k - 1] = name;
  }
  return AtlasTissueNames(names);
}

// Returns the 1-based number of the first match, so 0 is free to mean not found.
int
AtlasTissueNames::Find(const std::string & name) const
{
  for (std::size_t k = 0; k < m_Names.size(); ++k)
  {
    if (EqualIgnoringCase(m_Names[k], name))
    {
      return static_cast<int>(k + 1);
    }
  }
  return 0;
}

// On failure tissues is left empty and error is set; on success error is not touched. The result
// is only stored once every item has passed.
bool
AtlasTissueNames::ParseList(const std::string & text, unsigned int tissueCount, std::vector<int> & tissues,
                            std::string & error) const
{
  tissues.clear();
  if (EqualIgnoringCase(TrimmedText(text), "none"))
  {
    return true;
  }
  // The background is the last prior, so atlas.txt names one more prior than
  // there are tissues.
  const unsigned int count =
    tissueCount > 0 ? tissueCount : m_Names.empty() ? 0u : static_cast<unsigned int>(m_Names.size() - 1);
  std::string tissueNames;
  for (unsigned int k = 0; k < m_Names.size() && (count == 0 || k < count); ++k)
  {
    tissueNames += (k == 0 ? "" : ", ") + m_Names[k];
  }

  std::vector<int>       found;
  std::string::size_type start = 0;
  while (true)
  {
    // A trailing comma makes start equal the text's length, where substr still gives an empty
    // string, so "1," fails as an empty item, as does an empty text.
    const std::string::size_type comma = text.find(',', start);
    const std::string item =
      TrimmedText(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    const std::string quoted = "\"" + item + "\"";
    long              number = 0;
    bool              byName = false;
    if (item.empty())
    {
      error = "\"" + text + "\" has an empty item: give none, or tissue numbers or names separated by commas";
      return false;
    }
    if (EqualIgnoringCase(item, "none"))
    {
      error = "none stands alone: give none by itself, or only tissue numbers or names";
      return false;
    }
    // An item of digits with an optional sign is taken as a number before any name lookup, so a
    // name made only of digits cannot be selected by name.
    const std::string::size_type digitsFrom = item[0] == '-' || item[0] == '+' ? 1 : 0;
    if (digitsFrom < item.size() && item.find_first_not_of("0123456789", digitsFrom) == std::string::npos)
    {
      // Past 9 digits the number is above any atlas's tissue count.
      const std::string digits = item.substr(digitsFrom);
      // The substitute value keeps std::stol from overflowing and still fits the int stored below.
      number = digits.size() > 9 ? 1000000000L : std::stol(digits);
      if (item[0] == '-')
      {
        number = -number;
      }
      if (number < 1)
      {
        error = item + " is not a tissue number: tissues are numbered from 1 (the first tissue prior)";
        return false;
      }
    }
    else if (m_Names.empty())
    {
      error = quoted +
              " is a tissue name, but the atlas has no atlas.txt to look it up in: give the tissue's number "
              "instead (1 = the first tissue prior)";
      return false;
    }
    else
    {
      number = this->Find(item);
      byName = true;
      if (number == 0)
      {
        error = quoted + " is not a tissue of the atlas: its atlas.txt names " + tissueNames +
                "; give one of these names or a tissue number";
        return false;
      }
    }
    const std::string named = byName ? quoted + " (prior " + std::to_string(number) + ")" : item;
    // With four names and a tissueCount of 0, count is 3: 4 is refused here as the background and
    // 5 by the next check. A count of 0 means the limit is unknown, and neither check applies.
    if (count > 0 && number == static_cast<long>(count) + 1)
    {
      error = named + " is the atlas's background (its last prior), not a tissue: give " + Range(count);
      if (!tissueNames.empty())
      {
        error += " (" + tissueNames + ")";
      }
      return false;
    }
    if (count > 0 && number > static_cast<long>(count) + 1)
    {
      error = named + " is above the atlas's " + std::to_string(count) + " tissue prior" + (count == 1 ? "" : "s") +
              ": give " + Range(count);
      return false;
    }
    found.push_back(static_cast<int>(number));
    if (comma == std::string::npos)
    {
      break;
    }
    start = comma + 1;
  }
  // Sorting first brings duplicates together for std::unique: "3,1,3" gives 1, 3.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  tissues = found;
  return true;
}

std::string
AtlasTissueNames::ListText(const std::vector<int> & tissues) const
{
  std::string text;
  for (int t : tissues)
  {
    text += text.empty() ? "" : ", ";
    // A number outside the name list is shown as the number itself.
    text += t >= 1 && static_cast<std::size_t>(t) <= m_Names.size() ? m_Names[t - 1] : std::to_string(t);
  }
  return text.empty() ? std::string("none") : text;
}
