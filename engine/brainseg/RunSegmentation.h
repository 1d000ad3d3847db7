#ifndef RunSegmentation_h
#define RunSegmentation_h

#include "EMSParameters.h"

#include <exception>
#include <string>

// Runs one complete segmentation job described by the record: registration of
// the atlas and the further images to the first image, EM classification and
// the output files. Failures leave by exception; an invalid record throws the
// plain string "Invalid segmentation parameter values". Values that a
// parameter file cannot hold, input files whose outputs would collide and an
// output directory that cannot be created raise itk::ExceptionObject before
// anything is written. The record is not changed.
//
// The log is written as SUFFIX.log.partial, and the parameter copy is not
// written, until the run writes its first result (the transform files);
// then both take their names. A failure writes "The run failed: " and its
// description as the log's last line. Every output file is checked on
// disk: a file that could not be written completely (a full disk) fails
// the run and names the file and the cause.
void RunSegmentation(EMSParameters * params, bool debug, bool writeAllOutputs);

// The description of a caught error as a person reads it: without the
// source location, ITK's "itk::ERROR: Class(0x...): " lead or the location
// header of mu::Exception. Works for every kind of error a run raises.
std::string RunErrorText(std::exception_ptr error);

#endif
