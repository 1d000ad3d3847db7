#ifndef AtlasTissueNames_h
#define AtlasTissueNames_h

// The names an atlas directory's atlas.txt gives its priors (lines "NUMBER
// NAME", lines starting with # ignored; the last prior is the background),
// and lists of tissues that settings name by number or by those names.

#include <string>
#include <vector>

class AtlasTissueNames
{
public:
  AtlasTissueNames() = default;
  // names in prior order, the first for prior 1.
  explicit AtlasTissueNames(std::vector<std::string> names);

  // The names of atlasDirectory/atlas.txt; priors the file leaves out are
  // named "tissue K". No names when there is no readable atlas.txt.
  static AtlasTissueNames Read(const std::string & atlasDirectory);

  const std::vector<std::string> & GetNames() const { return m_Names; }
  bool                             IsEmpty() const { return m_Names.empty(); }

  // The number (from 1) of the prior called name in any case; 0 when none is.
  int Find(const std::string & name) const;

  // Reads "none" (an empty list) or items separated by commas, each a tissue
  // number (1 = the first tissue prior) or one of the names in any case, into
  // tissues, ascending and without repeats. tissueCount is the atlas's number
  // of tissue priors (every prior but the last, the background); 0 when not
  // known, and then the names tell it when there are any. On failure error is
  // a sentence that says what to give instead.
  bool ParseList(const std::string & text, unsigned int tissueCount, std::vector<int> & tissues,
                 std::string & error) const;

  // The tissues by name ("WM, CSF"), by number where there is no name, and
  // "none" for an empty list.
  std::string ListText(const std::vector<int> & tissues) const;

private:
  std::vector<std::string> m_Names;
};

#endif
