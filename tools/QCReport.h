#ifndef QCReport_h
#define QCReport_h

// Quality-control report of a finished segmentation run: a table of tissue
// volumes, a mosaic of slices with the labels over the first image, and one
// self-contained HTML page that gathers both with the run's parameters, its
// durations and the log-likelihood of every EM iteration. This file finds
// and reads the run's outputs and writes the three files; the table, the
// pictures, the log parsing and the page live in QCVolumes, QCMosaic, QCLog
// and QCPage.

#include "QCImages.h"
#include "QCLog.h"
#include "QCMosaic.h"
#include "QCPage.h"
#include "QCVolumes.h"

#include <string>
#include <vector>

namespace qc
{

bool
ReadTextFile(const std::string & path, std::string & text);

std::string
ExtensionOfFormat(const std::string & format);

} // namespace qc

// Writes suffix + "_volumes.csv", suffix + "_qc.png" and suffix +
// "_report.html" into the output directory of a finished run. An empty suffix
// means the one of the only parameter copy there. names are the tissue names
// in prior order; when empty, they come from atlas.txt of the run's atlas
// directory if it has one. On failure error says why, the function returns
// false and none of the three files is created or replaced.
bool
WriteQCReport(const std::string & outputDirectory, const std::string & suffix, const std::vector<std::string> & names,
              std::string & error);

#endif
