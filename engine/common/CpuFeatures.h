#ifndef CpuFeatures_h
#define CpuFeatures_h

// Whether the processor running the program has AVX or AVX2, for choosing
// between a kernel built for them and its plain twin (both give the same
// results). Asked once; false where the compiler cannot ask.

inline bool
CpuHasAvx()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
#else
  return false;
#endif
}

inline bool
CpuHasAvx2()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

#endif
