#ifndef QCMosaic_h
#define QCMosaic_h

// The report's pictures: the mosaic of slices with the labels over the first
// image, and the row that shows the registered template's outline.

#include "QCImages.h"

namespace qc
{

// Fixed colours of labels 1, 2, ...; repeats after the last entry.
RGBPixel
LabelColour(unsigned int label);

// Rows of five axial, coronal and sagittal slices spread over the labelled
// region, the grey image (windowed) under half-transparent label colours.
// Display pixels are square in millimetres, so anisotropic voxels are
// stretched accordingly. grey may be null (labels over black); otherwise it
// must have the labels' size.
MosaicImage::Pointer
MakeMosaic(const LabelImage * labels, const GreyImage * grey);

// One row of an axial, a coronal and a sagittal slice through the middle of
// the template's head, the grey image (windowed) with the outline of the
// template drawn over it. Both images must share one grid.
MosaicImage::Pointer
MakeOutlineRow(const GreyImage * grey, const GreyImage * templateImage);

} // namespace qc

#endif
