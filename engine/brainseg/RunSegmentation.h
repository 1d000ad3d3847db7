#ifndef RunSegmentation_h
#define RunSegmentation_h

#include "EMSParameters.h"

// Runs one complete segmentation job described by the record: registration of
// the atlas and the further images to the first image, EM classification and
// the output files. Failures leave by exception; an invalid record throws the
// plain string "Invalid segmentation parameter values". The record is not
// changed.
void RunSegmentation(EMSParameters * params, bool debug, bool writeAllOutputs);

#endif
