#ifndef muITKExceptionMacro_h
#define muITKExceptionMacro_h

#include "itkMacro.h"

#include <sstream>

// Raises itk::ExceptionObject from a member of an ITK object with the
// description "itk::ERROR: " + class name + "(" + address + "): " + message.
// ITK 5.2's own itkExceptionMacro starts its descriptions with "ITK ERROR: "
// instead. Used like itkExceptionMacro: muITKExceptionMacro("text" << value)
// or muITKExceptionMacro(<< "text" << value).
#define muITKExceptionMacro(x)                                                                                         \
  {                                                                                                                    \
    std::ostringstream mu_itk_exception_description_;                                                                  \
    mu_itk_exception_description_ << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " x;              \
    throw ::itk::ExceptionObject(                                                                                      \
      std::string{ __FILE__ }, __LINE__, mu_itk_exception_description_.str(), std::string{ ITK_LOCATION });          \
  }                                                                                                                    \
  ITK_MACROEND_NOOP_STATEMENT

#endif
