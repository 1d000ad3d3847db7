#ifndef EMSParametersXMLFileReader_h
#define EMSParametersXMLFileReader_h

#include "EMSParameters.h"

#include "itkXMLFile.h"

#include <string>

// Fills a fresh EMSParameters record from a SEGMENTATION-PARAMETERS file.
// Tag names are matched without regard to letter case; values are taken
// exactly as they stand between the tags. The record becomes the output
// object when the root element ends.
class EMSParametersXMLFileReader : public itk::XMLReader<EMSParameters>
{
public:
  using Self = EMSParametersXMLFileReader;
  using Superclass = itk::XMLReader<EMSParameters>;
  using Pointer = itk::SmartPointer<Self>;

  itkNewMacro(Self);

  const char * GetNameOfClass() const override { return "Self"; }

  // True for an existing, readable, non-empty file that is not a directory.
  int CanReadFile(const char * name) override;

  // Parses the file with Expat; raises itk::ExceptionObject when the file
  // cannot be read or parsed, or when it holds a negative count.
  void GenerateOutputInformation() override;

  void StartElement(const char * name, const char ** atts) override;
  void EndElement(const char * name) override;
  void CharacterDataHandler(const char * inData, int inLength) override;

protected:
  EMSParametersXMLFileReader();
  ~EMSParametersXMLFileReader() override = default;

private:
  void        ParseFile();
  static void ExpatStartElement(void * reader, const char * name, const char ** atts);
  static void ExpatEndElement(void * reader, const char * name);
  static void ExpatCharacterData(void * reader, const char * data, int length);

  EMSParameters::Pointer m_CurrentRecord;
  // Keeps the output object alive for as long as the reader exists.
  EMSParameters::Pointer m_FinishedRecord;
  std::string            m_CurrentString;
  std::string            m_CurrentFile;
  std::string            m_CurrentOrientation;
  // First rejected value of the current parse. A callback does not throw:
  // the exception would unwind through the C parser and leak its state.
  // The error is raised once parsing has returned, and later callbacks are
  // ignored.
  std::string m_Error;
};

#endif
