#ifndef ItkClangCompat_h
#define ItkClangCompat_h

// Force-included into every file of the fuzz build. Debian's ITK headers
// were generated for GCC only and stop with "Unsupported compiler" under
// clang. Clang accepts the GNU dialect that ITK was built with, so the
// compiler detection header is read once with clang presented as GCC 12;
// the compiler's own macros are restored right after.

#if defined(__clang__) && defined(__cplusplus)
#  pragma push_macro("__clang__")
#  pragma push_macro("__GNUC__")
#  pragma push_macro("__GNUC_MINOR__")
#  undef __clang__
#  undef __GNUC__
#  undef __GNUC_MINOR__
#  define __GNUC__ 12
#  define __GNUC_MINOR__ 2
#  include <itk_compiler_detection.h>
#  pragma pop_macro("__GNUC_MINOR__")
#  pragma pop_macro("__GNUC__")
#  pragma pop_macro("__clang__")
#endif

#endif
