#ifndef RunSegmentation_h
#define RunSegmentation_h

#include "EMSParameters.h"

// Runs one complete segmentation job described by the record: registration of
// the atlas and the further images to the first image, EM classification and
// the output files. Failures leave by exception; an invalid record throws the
// plain string "Invalid segmentation parameter values". Values that a
// parameter file cannot hold, input files whose outputs would collide and an
// output directory that cannot be created raise itk::ExceptionObject before
// anything is written. The record is not changed.
void RunSegmentation(EMSParameters * params, bool debug, bool writeAllOutputs);

#endif
