#ifndef EMSParametersXMLFileWriter_h
#define EMSParametersXMLFileWriter_h

#include "EMSParameters.h"

#include "itkXMLFile.h"

// Writes an EMSParameters record as a SEGMENTATION-PARAMETERS file, one
// element per line. The characters &, < and > in text values are written as
// entities so that every written file parses back to the same values.
class EMSParametersXMLFileWriter : public itk::XMLWriterBase<EMSParameters>
{
public:
  using Self = EMSParametersXMLFileWriter;
  using Superclass = itk::XMLWriterBase<EMSParameters>;
  using Pointer = itk::SmartPointer<Self>;

  itkNewMacro(Self);

  const char * GetNameOfClass() const override { return "Self"; }

  // Every name is accepted; WriteFile reports a file it cannot open.
  int CanWriteFile(const char * name) override;

  // Returns 0 after writing; raises itk::ExceptionObject without a record,
  // with an invalid record, without a file name or when the file cannot be
  // opened.
  int WriteFile() override;

protected:
  EMSParametersXMLFileWriter() = default;
  ~EMSParametersXMLFileWriter() override = default;
};

#endif
