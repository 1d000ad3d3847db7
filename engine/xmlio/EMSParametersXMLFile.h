#ifndef EMSParametersXMLFile_h
#define EMSParametersXMLFile_h

#include "EMSParameters.h"
#include "EMSParametersXMLFileReader.h"
#include "EMSParametersXMLFileWriter.h"

#include <string>

// Writes the record to fileName, adding ".xml" unless the name already ends
// in "xml" after its last dot. Returns false, writing nothing, for a null or
// invalid record; exceptions from the writer reach the caller.
bool WriteParameterFile(const char * fileName, EMSParameters * record);

// Why a parameter file cannot hold the record: the first text value that is
// not valid UTF-8 or holds a control character, named by its element, in
// the words the writer's error uses; "" when the record can be written.
std::string FindUnstorableParameterValue(EMSParameters * record);

// Reads a record from fileName; null when the file is missing, unreadable,
// empty, malformed, lacks a complete root element or holds a negative count.
EMSParameters::Pointer ReadParameterFile(const char * fileName);

// The same; on failure reason tells why (the reader's error message).
EMSParameters::Pointer ReadParameterFile(const char * fileName, std::string & reason);

#endif
