#include "EMSParametersXMLFile.h"

#include "PathUtilities.h"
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

bool
SameName(const char * a, const char * b)
{
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
  {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
    {
      return false;
    }
  }
  return *a == '\0' && *b == '\0';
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

// One element with its value on a line of its own.
template <class TValue>
void
WriteElement(std::ofstream & file, const char * indent, const char * tag, const TValue & value)
{
  file << indent << '<' << tag << '>' << value << "</" << tag << '>' << '\n';
}

void
WriteTextElement(std::ofstream & file, const char * indent, const char * tag, const std::string & value)
{
  WriteElement(file, indent, tag, Escaped(value));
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
  // Written under a temporary name and renamed into place when complete.
  PartialFile   partial(this->m_Filename);
  std::ofstream file(partial.GetName().c_str(), std::ios::out | std::ios::trunc);
  if (!file.is_open())
  {
    muITKExceptionMacro("Can not open " << this->m_Filename);
  }

  file << "<?xml version=\"1.0\"?>\n";
  file << "<!DOCTYPE SEGMENTATION-PARAMETERS>\n";
  file << "<SEGMENTATION-PARAMETERS>\n";

  WriteTextElement(file, "", "SUFFIX", record->GetSuffix());
  WriteTextElement(file, "", "ATLAS-DIRECTORY", record->GetAtlasDirectory());
  WriteTextElement(file, "", "ATLAS-ORIENTATION", record->GetAtlasOrientation());
  WriteTextElement(file, "", "OUTPUT-DIRECTORY", record->GetOutputDirectory());
  WriteTextElement(file, "", "OUTPUT-FORMAT", record->GetOutputFormat());

  const DynArray<std::string> images = record->GetImages();
  const DynArray<std::string> orientations = record->GetImageOrientations();
  for (unsigned int i = 0; i < images.GetSize(); ++i)
  {
    file << "<IMAGE>\n";
    WriteTextElement(file, "  ", "FILE", images[i]);
    WriteTextElement(file, "  ", "ORIENTATION", orientations[i]);
    file << "</IMAGE>\n";
  }

  WriteElement(file, "", "FILTER-ITERATIONS", record->GetFilterIterations());
  WriteElement(file, "", "FILTER-TIME-STEP", record->GetFilterTimeStep());
  WriteTextElement(file, "", "FILTER-METHOD", record->GetFilterMethod());
  WriteElement(file, "", "MAX-BIAS-DEGREE", record->GetMaxBiasDegree());

  const std::vector<double> weights = record->GetPriorWeights();
  for (double w : weights)
  {
    WriteElement(file, "", "PRIOR", static_cast<float>(w));
  }

  WriteElement(file, "", "DO-ATLAS-WARP", record->GetDoAtlasWarp() ? "1" : "0");
  WriteElement(file, "", "ATLAS-WARP-FLUID-ITERATIONS", record->GetAtlasWarpFluidIterations());
  WriteElement(file, "", "ATLAS-WARP-GRID-X", record->GetAtlasWarpGridX());
  WriteElement(file, "", "ATLAS-WARP-GRID-Y", record->GetAtlasWarpGridY());
  WriteElement(file, "", "ATLAS-WARP-GRID-Z", record->GetAtlasWarpGridZ());
  WriteTextElement(file, "", "ATLAS-LINEAR-MAP-TYPE", record->GetAtlasLinearMapType());
  WriteTextElement(file, "", "IMAGE-LINEAR-MAP-TYPE", record->GetImageLinearMapType());
  // Only a record that was given the setting carries it, so files written
  // without it keep their layout.
  if (record->GetLabelCleanUpIsSet())
  {
    WriteTextElement(file, "", "LABEL-CLEAN-UP", record->GetLabelCleanUp());
  }

  file << "</SEGMENTATION-PARAMETERS>\n";
  file.close();
  if (!file)
  {
    muITKExceptionMacro("Can not write " << this->m_Filename);
  }
  partial.Commit();
  return 0;
}

// ---------------------------------------------------------------------------
// Reader

EMSParametersXMLFileReader::EMSParametersXMLFileReader()
  : m_CurrentOrientation("file")
{}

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
  std::ifstream file(name);
  return file.is_open() ? 1 : 0;
}

void
EMSParametersXMLFileReader::GenerateOutputInformation()
{
  m_Error.clear();
  this->SetOutputObject(nullptr);
  if (!this->CanReadFile(this->m_Filename.c_str()))
  {
    muITKExceptionMacro("Cannot read from " << this->m_Filename);
  }
  this->ParseFile();
  if (!m_Error.empty())
  {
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
  if (text.size() > static_cast<std::string::size_type>(std::numeric_limits<int>::max()))
  {
    muITKExceptionMacro("File too large: " << this->m_Filename);
  }

  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
  if (!parser)
  {
    muITKExceptionMacro("Cannot create an XML parser");
  }
  XML_SetUserData(parser.get(), this);
  XML_SetElementHandler(parser.get(), &ExpatStartElement, &ExpatEndElement);
  XML_SetCharacterDataHandler(parser.get(), &ExpatCharacterData);
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
  {
    muITKExceptionMacro("Error parsing " << this->m_Filename << " at line "
                                         << XML_GetCurrentLineNumber(parser.get()) << ": "
                                         << XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
}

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
  m_CurrentString.clear();
  if (SameName(name, "SEGMENTATION-PARAMETERS"))
  {
    m_CurrentRecord = EMSParameters::New();
  }
  else if (SameName(name, "IMAGE"))
  {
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
}

void
EMSParametersXMLFileReader::CharacterDataHandler(const char * inData, int inLength)
{
  if (inData != nullptr && inLength > 0)
  {
    m_CurrentString.append(inData, static_cast<std::string::size_type>(inLength));
  }
}

// ---------------------------------------------------------------------------
// Free functions

bool
WriteParameterFile(const char * fileName, EMSParameters * record)
{
  if (fileName == nullptr || record == nullptr || !record->CheckValues())
  {
    return false;
  }
  std::string name(fileName);
  if (GetFileExtension(fileName) != "xml")
  {
    name += ".xml";
  }
  EMSParametersXMLFileWriter::Pointer writer = EMSParametersXMLFileWriter::New();
  writer->SetFilename(name.c_str());
  writer->SetObject(record);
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
    EMSParameters::Pointer record = reader->GetOutputObject();
    if (record.IsNull())
    {
      reason = "no complete SEGMENTATION-PARAMETERS element";
    }
    return record;
  }
  catch (const itk::ExceptionObject & e)
  {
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
