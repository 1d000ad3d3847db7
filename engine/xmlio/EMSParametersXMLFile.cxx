#include "EMSParametersXMLFile.h"

#include "PathUtilities.h"
#include "QuenraVersion.h"
#include "TextUtilities.h"
#include "WholeFile.h"
#include "muITKExceptionMacro.h"

#include <expat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace
{

// Compares two tag names without regard to letter case. Both arguments must be null-terminated and
// not null.
bool
SameName(const char * a, const char * b)
{
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
  {
    // The casts matter: std::tolower is undefined for negative values, which a plain char holds
    // for bytes above 0x7F where char is signed.
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
    {
      return false;
    }
  }
  // The loop stops at the end of the shorter name, so a mere prefix has to be ruled out here:
  // "FILE" does not match "FILTER-METHOD" or "FILES".
  return *a == '\0' && *b == '\0';
}

// Comma-separated numbers, each read with atoi as it stands (so a word or an
// empty piece reads as 0, which the record's check refuses).
std::vector<int>
CommaSeparatedNumbers(const std::string & text)
{
  std::vector<int>       numbers;
  std::string::size_type start = 0;
  for (;;)
  {
    const std::string::size_type comma = text.find(',', start);
    numbers.push_back(std::atoi(text.substr(start, comma - start).c_str()));
    if (comma == std::string::npos)
    {
      return numbers;
    }
    start = comma + 1;
  }
}

// True for a text that is empty or "none" apart from white space.
bool
NamesNone(const std::string & text)
{
  const std::string trimmed = TrimmedText(text);
  return trimmed.empty() || EqualIgnoringCase(trimmed, "none");
}

// Text with &, < and > replaced by their entities and carriage returns by a
// character reference (a parser turns a raw one into a line feed); other
// characters as held.
std::string
Escaped(const std::string & text)
{
  std::string result;
  result.reserve(text.size());
  for (char c : text)
  {
    switch (c)
    {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '\r':
        result += "&#13;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

// Length of the UTF-8 sequence that starts at text[at] and the code point
// it encodes; 0 when the bytes there are not valid UTF-8 (stray or missing
// continuation bytes, overlong forms, surrogates, values past U+10FFFF).
std::string::size_type
DecodeUTF8(const std::string & text, std::string::size_type at, unsigned long & code)
{
  // The caller must pass at < text.size(); the subtraction in the length check below relies on it
  // as well.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::string::size_type length;
  unsigned long          minimum;
  if (lead < 0x80)
  {
    code = lead;
    return 1;
  }
  // The high bits of the lead byte give the sequence length, and the remaining bits start the code
  // point. For C3 A9 the lead leaves 0x03, and the loop below makes (0x03 << 6) | 0x29 = 0xE9.
  if ((lead & 0xE0) == 0xC0)
  {
    length = 2;
    minimum = 0x80;
    code = lead & 0x1F;
  }
  else if ((lead & 0xF0) == 0xE0)
  {
    length = 3;
    minimum = 0x800;
    code = lead & 0x0F;
  }
  else if ((lead & 0xF8) == 0xF0)
  {
    length = 4;
    minimum = 0x10000;
    code = lead & 0x07;
  }
  else
  {
    return 0;
  }
  // Checked before the loop so that a sequence cut off at the end of the text is not read past its
  // last byte.
  if (text.size() - at < length)
  {
    return 0;
  }
  for (std::string::size_type i = 1; i < length; ++i)
  {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80)
    {
      return 0;
    }
    code = (code << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and belongs in
  // a single byte.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
  {
    return 0;
  }
  return length;
}

// The value with bytes that are not valid UTF-8 shown as \xHH, so that a
// message quoting it is readable text itself.
std::string
Printable(const std::string & text)
{
  std::string result;
  for (std::string::size_type at = 0; at < text.size();)
  {
    unsigned long                code = 0;
    const std::string::size_type length = DecodeUTF8(text, at, code);
    // Stricter than UnstorableValue: tab, line feed and carriage return are escaped too, which
    // keeps a quoted value on one line of the message.
    if (length == 0 || code < 0x20)
    {
      static const char digits[] = "0123456789ABCDEF";
      const auto        byte = static_cast<unsigned char>(text[at]);
      result += "\\x";
      result += digits[byte >> 4];
      result += digits[byte & 0x0F];
      // Only one byte is skipped, so decoding resumes at the very next byte and valid text after a
      // stray byte stays readable.
      ++at;
    }
    else
    {
      result.append(text, at, length);
      at += length;
    }
  }
  return result;
}

// Why a parameter file cannot hold the value of the element named what, or
// "" when it can. The XML parser that reads the files back accepts only
// UTF-8 and no control characters other than tab, line feed and carriage
// return (the last is written as a character reference).
std::string
UnstorableValue(const std::string & what, const std::string & value)
{
  for (std::string::size_type at = 0; at < value.size();)
  {
    unsigned long                code = 0;
    const std::string::size_type length = DecodeUTF8(value, at, code);
    std::ostringstream           problem;
    if (length == 0)
    {
      problem << "The value of " << what << " is not valid UTF-8 text (byte " << at + 1
              << "); a parameter file cannot hold it: " << Printable(value);
      return problem.str();
    }
    // U+FFFE and U+FFFF are well-formed UTF-8 but not XML characters, so the decoder lets them
    // pass and they are refused here. Byte positions in both messages count from 1.
    if ((code < 0x20 && code != '\t' && code != '\n' && code != '\r') || code == 0xFFFE || code == 0xFFFF)
    {
      problem << "The value of " << what << " holds a control character (byte " << at + 1
              << "); a parameter file cannot hold it: " << Printable(value);
      return problem.str();
    }
    at += length;
  }
  return std::string();
}

// The document being composed, and the first value it could not hold.
struct Document
{
  std::ostringstream text;
  // Empty as long as every text value seen so far can be stored.
  std::string        problem;
};

// One element with its value on a line of its own.
template <class TValue>
void
WriteElement(Document & document, const char * indent, const char * tag, const TValue & value)
{
  // The value goes out unescaped, so text from the record has to come through WriteTextElement;
  // direct calls are for numbers and fixed literals.
  document.text << indent << '<' << tag << '>' << value << "</" << tag << '>' << '\n';
}

// A text element; what names it in a message ("FILE of image 2").
void
WriteTextElement(Document & document, const char * indent, const char * tag, const std::string & value,
                 const std::string & what = std::string())
{
  // Only the first problem is kept. The element is still added to the text afterwards, so callers
  // must look at problem before using the text.
  if (document.problem.empty())
  {
    document.problem = UnstorableValue(what.empty() ? tag : what, value);
  }
  WriteElement(document, indent, tag, Escaped(value));
}

// The whole parameter file for the record.
void
Compose(Document & document, EMSParameters * record)
{
  std::ostringstream & file = document.text;
  file << "<?xml version=\"1.0\"?>\n";
  file << "<!DOCTYPE SEGMENTATION-PARAMETERS>\n";
  file << "<!-- Written by QUENRA " QUENRA_VERSION_STRING " -->\n";
  file << "<SEGMENTATION-PARAMETERS>\n";

  WriteTextElement(document, "", "SUFFIX", record->GetSuffix());
  WriteTextElement(document, "", "ATLAS-DIRECTORY", record->GetAtlasDirectory());
  WriteTextElement(document, "", "ATLAS-ORIENTATION", record->GetAtlasOrientation());
  WriteTextElement(document, "", "OUTPUT-DIRECTORY", record->GetOutputDirectory());
  WriteTextElement(document, "", "OUTPUT-FORMAT", record->GetOutputFormat());

  const DynArray<std::string> images = record->GetImages();
  const DynArray<std::string> orientations = record->GetImageOrientations();
  for (unsigned int i = 0; i < images.GetSize(); ++i)
  {
    const std::string number = std::to_string(i + 1);
    file << "<IMAGE>\n";
    WriteTextElement(document, "  ", "FILE", images[i], "FILE of image " + number);
    WriteTextElement(document, "  ", "ORIENTATION", orientations[i], "ORIENTATION of image " + number);
    file << "</IMAGE>\n";
  }

  WriteElement(document, "", "FILTER-ITERATIONS", record->GetFilterIterations());
  WriteElement(document, "", "FILTER-TIME-STEP", record->GetFilterTimeStep());
  WriteTextElement(document, "", "FILTER-METHOD", record->GetFilterMethod());
  WriteElement(document, "", "MAX-BIAS-DEGREE", record->GetMaxBiasDegree());

  const std::vector<double> weights = record->GetPriorWeights();
  for (double w : weights)
  {
    WriteElement(document, "", "PRIOR", static_cast<float>(w));
  }

  WriteElement(document, "", "DO-ATLAS-WARP", record->GetDoAtlasWarp() ? "1" : "0");
  WriteElement(document, "", "ATLAS-WARP-FLUID-ITERATIONS", record->GetAtlasWarpFluidIterations());
  WriteElement(document, "", "ATLAS-WARP-GRID-X", record->GetAtlasWarpGridX());
  WriteElement(document, "", "ATLAS-WARP-GRID-Y", record->GetAtlasWarpGridY());
  WriteElement(document, "", "ATLAS-WARP-GRID-Z", record->GetAtlasWarpGridZ());
  WriteTextElement(document, "", "ATLAS-LINEAR-MAP-TYPE", record->GetAtlasLinearMapType());
  WriteTextElement(document, "", "IMAGE-LINEAR-MAP-TYPE", record->GetImageLinearMapType());
  // Only a record that was given the setting carries it, so files written
  // without it keep their layout.
  if (record->GetLabelCleanUpIsSet())
  {
    WriteTextElement(document, "", "LABEL-CLEAN-UP", record->GetLabelCleanUp());
  }
  if (record->GetTissueGaussiansIsSet())
  {
    WriteElement(document, "", "TISSUE-GAUSSIANS", record->GetTissueGaussiansText());
  }
  if (record->GetSharedCovarianceTissuesIsSet())
  {
    WriteElement(document, "", "SHARED-COVARIANCE", record->GetSharedCovarianceTissuesText());
  }

  file << "</SEGMENTATION-PARAMETERS>\n";
}

} // namespace

// ---------------------------------------------------------------------------
// Writer

int
EMSParametersXMLFileWriter::CanWriteFile(const char *)
{
  return 1;
}

int
EMSParametersXMLFileWriter::WriteFile()
{
  EMSParameters * record = this->m_InputObject;
  if (record == nullptr)
  {
    muITKExceptionMacro("No object to write");
  }
  if (!record->CheckValues())
  {
    muITKExceptionMacro("Invalid values");
  }
  if (this->m_Filename.empty())
  {
    muITKExceptionMacro("No file name specified");
  }
  // The whole text first: a value the file cannot hold stops the write
  // before anything is created.
  Document document;
  Compose(document, record);
  if (!document.problem.empty())
  {
    muITKExceptionMacro(<< document.problem);
  }

  // Written under a temporary name, checked on disk and renamed into place
  // when complete.
  {
    PartialFile   partial(this->m_Filename);
    std::ofstream file(partial.GetName().c_str(), std::ios::out | std::ios::trunc);
    if (!file.is_open())
    {
      muITKExceptionMacro("Can not open " << this->m_Filename);
    }
  }
  const std::string error = TryWriteWholeTextFile(this->m_Filename, document.text.str());
  if (!error.empty())
  {
    muITKExceptionMacro(<< error);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reader

EMSParametersXMLFileReader::EMSParametersXMLFileReader()
  : m_CurrentOrientation("file")
{}

// An empty file counts as unreadable, as it cannot hold a root element.
int
EMSParametersXMLFileReader::CanReadFile(const char * name)
{
  if (name == nullptr)
  {
    return 0;
  }
  struct stat info;
  if (::stat(name, &info) != 0 || S_ISDIR(info.st_mode) || info.st_size == 0)
  {
    return 0;
  }
  // stat succeeds without read permission on the file, so opening it is the real test.
  std::ifstream file(name);
  return file.is_open() ? 1 : 0;
}

void
EMSParametersXMLFileReader::GenerateOutputInformation()
{
  // A message left from an earlier failed parse would make the callbacks ignore everything in this
  // one.
  m_Error.clear();
  this->SetOutputObject(nullptr);
  if (!this->CanReadFile(this->m_Filename.c_str()))
  {
    muITKExceptionMacro("Cannot read from " << this->m_Filename);
  }
  this->ParseFile();
  if (!m_Error.empty())
  {
    // Drops the output pointer before the record that backs it is released, so the reader does not
    // keep a dangling pointer.
    this->SetOutputObject(nullptr);
    m_FinishedRecord = nullptr;
    muITKExceptionMacro(<< m_Error);
  }
}

// ITK's XMLReaderBase::parse() does the same with one fault: it throws on a
// syntax error without freeing its parser. Parsing here releases the parser
// on every path.
void
EMSParametersXMLFileReader::ParseFile()
{
  // Binary mode hands Expat the bytes as stored and leaves line-end handling to it.
  std::ifstream file(this->m_Filename.c_str(), std::ios::in | std::ios::binary);
  if (!file.is_open())
  {
    muITKExceptionMacro("Cannot open " << this->m_Filename);
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad())
  {
    muITKExceptionMacro("Cannot read " << this->m_Filename);
  }
  const std::string text = content.str();
  // XML_Parse takes its length as an int, so a longer text would be misstated by the cast below.
  if (text.size() > static_cast<std::string::size_type>(std::numeric_limits<int>::max()))
  {
    muITKExceptionMacro("File too large: " << this->m_Filename);
  }

  // The null encoding lets the file's own declaration decide, with UTF-8 as the default.
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
  if (!parser)
  {
    muITKExceptionMacro("Cannot create an XML parser");
  }
  // The callbacks get this pointer back as a void pointer and cast it to Self, so it must be the
  // reader itself.
  XML_SetUserData(parser.get(), this);
  XML_SetElementHandler(parser.get(), &ExpatStartElement, &ExpatEndElement);
  XML_SetCharacterDataHandler(parser.get(), &ExpatCharacterData);
  // The final 1 marks the text as complete, so an element left open at the end is reported as a
  // syntax error.
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
  {
    muITKExceptionMacro("Error parsing " << this->m_Filename << " at line "
                                         << XML_GetCurrentLineNumber(parser.get()) << ": "
                                         << XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
}

// Expat is a C library and cannot call member functions, so this and the two functions below pass
// each event on to the reader.
void
EMSParametersXMLFileReader::ExpatStartElement(void * reader, const char * name, const char ** atts)
{
  static_cast<Self *>(reader)->StartElement(name, atts);
}

void
EMSParametersXMLFileReader::ExpatEndElement(void * reader, const char * name)
{
  static_cast<Self *>(reader)->EndElement(name);
}

void
EMSParametersXMLFileReader::ExpatCharacterData(void * reader, const char * data, int length)
{
  static_cast<Self *>(reader)->CharacterDataHandler(data, length);
}

void
EMSParametersXMLFileReader::StartElement(const char * name, const char **)
{
  if (!m_Error.empty())
  {
    return;
  }
  // Discards the line breaks and indentation since the previous tag, so a value element starts
  // with empty text. Container end tags still see leftovers: at the end of IMAGE the string may
  // hold the last child's text plus a line break, which is why the IMAGE and root branches of
  // EndElement do not use it.
  m_CurrentString.clear();
  if (SameName(name, "SEGMENTATION-PARAMETERS"))
  {
    m_CurrentRecord = EMSParameters::New();
  }
  else if (SameName(name, "IMAGE"))
  {
    // Reset for each image; otherwise one without an ORIENTATION would inherit that of the image
    // before it instead of "file".
    m_CurrentFile = "";
    m_CurrentOrientation = "file";
  }
}

void
EMSParametersXMLFileReader::EndElement(const char * name)
{
  if (!m_Error.empty())
  {
    return;
  }
  const std::string & v = m_CurrentString;

  // FILE and ORIENTATION only set pending values and need no record.
  if (SameName(name, "FILE"))
  {
    m_CurrentFile = v;
    return;
  }
  if (SameName(name, "ORIENTATION"))
  {
    m_CurrentOrientation = v;
    return;
  }

  // Values that stand before the root start tag have no record to go to.
  EMSParameters * record = m_CurrentRecord.GetPointer();
  if (record == nullptr)
  {
    return;
  }

  if (SameName(name, "SEGMENTATION-PARAMETERS"))
  {
    m_FinishedRecord = m_CurrentRecord;
    this->SetOutputObject(m_FinishedRecord.GetPointer());
  }
  else if (SameName(name, "SUFFIX"))
  {
    record->SetSuffix(v);
  }
  else if (SameName(name, "ATLAS-DIRECTORY"))
  {
    record->SetAtlasDirectory(v);
  }
  else if (SameName(name, "ATLAS-ORIENTATION"))
  {
    record->SetAtlasOrientation(v);
  }
  else if (SameName(name, "OUTPUT-DIRECTORY"))
  {
    record->SetOutputDirectory(v);
  }
  else if (SameName(name, "OUTPUT-FORMAT"))
  {
    record->SetOutputFormat(v);
  }
  else if (SameName(name, "IMAGE"))
  {
    record->AddImage(m_CurrentFile, m_CurrentOrientation);
  }
  else if (SameName(name, "FILTER-ITERATIONS"))
  {
    const int n = std::atoi(v.c_str());
    if (n < 0)
    {
      m_Error = "Error: negative #iterations for filtering";
      return;
    }
    record->SetFilterIterations(static_cast<unsigned int>(n));
  }
  else if (SameName(name, "FILTER-TIME-STEP"))
  {
    record->SetFilterTimeStep(static_cast<float>(std::atof(v.c_str())));
  }
  else if (SameName(name, "FILTER-METHOD"))
  {
    record->SetFilterMethod(v);
  }
  else if (SameName(name, "MAX-BIAS-DEGREE"))
  {
    const int n = std::atoi(v.c_str());
    if (n < 0)
    {
      m_Error = "Error: negative bias degree";
      return;
    }
    record->SetMaxBiasDegree(static_cast<unsigned int>(n));
  }
  else if (SameName(name, "PRIOR"))
  {
    record->AddPriorWeight(std::atof(v.c_str()));
  }
  else if (SameName(name, "DO-ATLAS-WARP"))
  {
    record->SetDoAtlasWarp(std::atoi(v.c_str()) != 0);
  }
  else if (SameName(name, "ATLAS-WARP-FLUID-ITERATIONS"))
  {
    const int n = std::atoi(v.c_str());
    if (n < 0)
    {
      m_Error = "Error: negative #iterations for fluid warping";
      return;
    }
    record->SetAtlasWarpFluidIterations(static_cast<unsigned int>(n));
  }
  else if (SameName(name, "ATLAS-WARP-GRID-X"))
  {
    const int n = std::atoi(v.c_str());
    if (n < 0)
    {
      m_Error = "Error: negative atlas warp grid size";
      return;
    }
    record->SetAtlasWarpGridX(static_cast<unsigned int>(n));
  }
  else if (SameName(name, "ATLAS-WARP-GRID-Y"))
  {
    const int n = std::atoi(v.c_str());
    if (n < 0)
    {
      m_Error = "Error: negative atlas warp grid size";
      return;
    }
    record->SetAtlasWarpGridY(static_cast<unsigned int>(n));
  }
  else if (SameName(name, "ATLAS-WARP-GRID-Z"))
  {
    const int n = std::atoi(v.c_str());
    if (n < 0)
    {
      m_Error = "Error: negative atlas warp grid size";
      return;
    }
    record->SetAtlasWarpGridZ(static_cast<unsigned int>(n));
  }
  else if (SameName(name, "ATLAS-LINEAR-MAP-TYPE"))
  {
    record->SetAtlasLinearMapType(v);
  }
  else if (SameName(name, "IMAGE-LINEAR-MAP-TYPE"))
  {
    record->SetImageLinearMapType(v);
  }
  else if (SameName(name, "LABEL-CLEAN-UP"))
  {
    record->SetLabelCleanUp(v);
  }
  else if (SameName(name, "TISSUE-GAUSSIANS"))
  {
    // One count, or comma-separated counts, each taken as it stands; a count
    // the run cannot use fails the record's check.
    record->SetTissueGaussianCounts(CommaSeparatedNumbers(v));
  }
  else if (SameName(name, "SHARED-COVARIANCE"))
  {
    // Tissue numbers as the counts above; "none" (or nothing) names none.
    record->SetSharedCovarianceTissues(NamesNone(v) ? std::vector<int>() : CommaSeparatedNumbers(v));
  }
}

void
EMSParametersXMLFileReader::CharacterDataHandler(const char * inData, int inLength)
{
  if (inData != nullptr && inLength > 0)
  {
    // Expat may deliver one value in several pieces, for instance "a", "&" and "b" for a&amp;b, so
    // the data is appended. It is not null-terminated, hence the explicit length.
    m_CurrentString.append(inData, static_cast<std::string::size_type>(inLength));
  }
}

// ---------------------------------------------------------------------------
// Free functions

std::string
FindUnstorableParameterValue(EMSParameters * record)
{
  // A null record gives the same empty answer as one that can be written.
  if (record == nullptr)
  {
    return std::string();
  }
  Document document;
  Compose(document, record);
  return document.problem;
}

bool
WriteParameterFile(const char * fileName, EMSParameters * record)
{
  if (fileName == nullptr || record == nullptr || !record->CheckValues())
  {
    return false;
  }
  std::string name(fileName);
  // The extension is added, not exchanged: "run.xml" stays as it is, while "run.txt" becomes
  // "run.txt.xml".
  if (GetFileExtension(fileName) != "xml")
  {
    name += ".xml";
  }
  EMSParametersXMLFileWriter::Pointer writer = EMSParametersXMLFileWriter::New();
  writer->SetFilename(name.c_str());
  writer->SetObject(record);
  // Failures leave as exceptions, so true is returned only once the file is in place.
  writer->WriteFile();
  return true;
}

EMSParameters::Pointer
ReadParameterFile(const char * fileName)
{
  std::string reason;
  return ReadParameterFile(fileName, reason);
}

EMSParameters::Pointer
ReadParameterFile(const char * fileName, std::string & reason)
{
  reason.clear();
  if (fileName == nullptr)
  {
    reason = "no file name given";
    return nullptr;
  }
  try
  {
    EMSParametersXMLFileReader::Pointer reader = EMSParametersXMLFileReader::New();
    reader->SetFilename(fileName);
    reader->GenerateOutputInformation();
    // The smart pointer takes its own reference, which keeps the record alive when the reader goes
    // out of scope at the end of the try block.
    EMSParameters::Pointer record = reader->GetOutputObject();
    // The XML was well formed but the expected root never ended, so nothing was thrown and the
    // reason has to be set here.
    if (record.IsNull())
    {
      reason = "no complete SEGMENTATION-PARAMETERS element";
    }
    return record;
  }
  catch (const itk::ExceptionObject & e)
  {
    // This handler must precede the std::exception one, from which itk::ExceptionObject derives.
    // GetDescription gives the bare message, without the source location that what() adds.
    reason = e.GetDescription();
  }
  catch (const std::exception & e)
  {
    reason = e.what();
  }
  catch (...)
  {
    reason = "unknown error";
  }
  return nullptr;
}
