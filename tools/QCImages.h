#ifndef QCImages_h
#define QCImages_h

// Image types of the quality-control report: the run's labels and grey
// images as read, and the RGB pictures drawn from them.

#include "itkImage.h"
#include "itkRGBPixel.h"

namespace qc
{

using LabelImage = itk::Image<unsigned char, 3>;
using GreyImage = itk::Image<float, 3>;
using RGBPixel = itk::RGBPixel<unsigned char>;
using MosaicImage = itk::Image<RGBPixel, 2>;

} // namespace qc

#endif
