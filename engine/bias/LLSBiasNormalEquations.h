#ifndef LLSBiasNormalEquations_h
#define LLSBiasNormalEquations_h

// The kernels that build the normal equations of LLSBiasCorrector's fit,
// block by block: plain code in pairs of doubles, and the same code in
// quadruples where the processor has AVX (the same sums, bit for bit).

#include "CpuFeatures.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace lls_bias_detail
{

// Two and four doubles handled lane by lane (a GCC/Clang vector extension:
// each lane does exactly the scalar operation). The plain code uses pairs,
// which every x86-64 has; the AVX code uses quadruples.
typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));

// Samples taken together by the normal-equation kernels.
constexpr unsigned int BlockTile = 64;

// For each of S output rows j, adds to out[j][0..W) the sums over count
// samples of qs[j][r] x[r stride + k], sample after sample in order. The S W
// sums stay in registers across the samples, and each loaded x serves all
// S rows, so that S W / L independent sums are in flight.
template <unsigned int W, unsigned int S, class TVector>
inline __attribute__((always_inline)) void
AddWeightedRows(double * const * out, const double (*qs)[BlockTile], const double * __restrict x, std::size_t stride,
                unsigned int count)
{
  constexpr unsigned int L = sizeof(TVector) / sizeof(double);
  static_assert(W % L == 0, "whole vectors only");
  constexpr unsigned int V = W / L;
  TVector                acc[S][V];
  for (unsigned int j = 0; j < S; ++j)
  {
    for (unsigned int v = 0; v < V; ++v)
    {
      std::memcpy(&acc[j][v], out[j] + L * v, sizeof(TVector));
    }
  }
  for (unsigned int r = 0; r < count; ++r, x += stride)
  {
    TVector xv[V];
    for (unsigned int v = 0; v < V; ++v)
    {
      std::memcpy(&xv[v], x + L * v, sizeof(TVector));
    }
    for (unsigned int j = 0; j < S; ++j)
    {
      const double q = qs[j][r];
      for (unsigned int v = 0; v < V; ++v)
      {
        acc[j][v] += q * xv[v];
      }
    }
  }
  for (unsigned int j = 0; j < S; ++j)
  {
    for (unsigned int v = 0; v < V; ++v)
    {
      std::memcpy(out[j] + L * v, &acc[j][v], sizeof(TVector));
    }
  }
}

// The same for fewer than four columns, in scalars.
template <unsigned int S>
inline __attribute__((always_inline)) void
AddWeightedRowsTail(double * const * out, const double (*qs)[BlockTile], const double * __restrict x,
                    std::size_t stride, unsigned int count, unsigned int width)
{
  double acc[S][3] = {};
  for (unsigned int j = 0; j < S; ++j)
  {
    for (unsigned int k = 0; k < width; ++k)
    {
      acc[j][k] = out[j][k];
    }
  }
  for (unsigned int r = 0; r < count; ++r, x += stride)
  {
    for (unsigned int j = 0; j < S; ++j)
    {
      const double q = qs[j][r];
      for (unsigned int k = 0; k < 3; ++k)
      {
        if (k < width)
        {
          acc[j][k] += q * x[k];
        }
      }
    }
  }
  for (unsigned int j = 0; j < S; ++j)
  {
    for (unsigned int k = 0; k < width; ++k)
    {
      out[j][k] = acc[j][k];
    }
  }
}

// Rows s0..s1, columns t0..t1 of one block of the normal equations: for
// every s and t, out(s, t) += (Q(r, s) w(r)) A(r, t) over the samples r in
// order, and, when residual is given, g(s) += Q(r, s) residual(r) likewise.
// Each entry's operations do not depend on the entries computed with it.
// QT is Q transposed (numFitted rows of numSamples), A has numFitted
// columns; the block's row s starts at out + s * outStride.
struct BlockRows
{
  const double * QT;
  const double * A;
  const double * w;
  const double * residual;
  unsigned int   numSamples;
  unsigned int   numFitted;
  unsigned int   s0;
  unsigned int   s1;
  unsigned int   t0;
  unsigned int   t1;
  double *       out;
  std::size_t    outStride;
  double *       g;
};

// Output rows taken together by the kernels.
constexpr unsigned int BlockRowGroup = 4;

// S rows starting at s of one sample tile, all columns of the job.
template <unsigned int S, class TVector>
inline __attribute__((always_inline)) void
ComputeBlockRowGroup(const BlockRows & job, unsigned int s, unsigned int r0, unsigned int count, const double * x0,
                     double (*qs)[BlockTile])
{
  const unsigned int nf = job.numFitted;
  const unsigned int t1 = job.t1;
  const double *     w = job.w + r0;
  double *           out[S];
  for (unsigned int j = 0; j < S; ++j)
  {
    const double * q = job.QT + static_cast<std::size_t>(s + j) * job.numSamples + r0;
    for (unsigned int r = 0; r < count; ++r)
    {
      qs[j][r] = q[r] * w[r];
    }
    out[j] = job.out + (s + j) * job.outStride;
  }
  double *     cursor[S];
  unsigned int t = job.t0;
  const auto   at = [&](unsigned int column) {
    for (unsigned int j = 0; j < S; ++j)
    {
      cursor[j] = out[j] + column;
    }
    return cursor;
  };
  for (; t + 8 <= t1; t += 8)
  {
    AddWeightedRows<8, S, TVector>(at(t), qs, x0 + t, nf, count);
  }
  if (t + 4 <= t1)
  {
    AddWeightedRows<4, S, TVector>(at(t), qs, x0 + t, nf, count);
    t += 4;
  }
  if (t < t1)
  {
    AddWeightedRowsTail<S>(at(t), qs, x0 + t, nf, count, t1 - t);
  }
  if (job.residual != nullptr)
  {
    const double * residual = job.residual + r0;
    for (unsigned int j = 0; j < S; ++j)
    {
      const double * q = job.QT + static_cast<std::size_t>(s + j) * job.numSamples + r0;
      double         sum = job.g[s + j];
      for (unsigned int r = 0; r < count; ++r)
      {
        sum += q[r] * residual[r];
      }
      job.g[s + j] = sum;
    }
  }
}

template <class TVector>
inline __attribute__((always_inline)) void
ComputeBlockRowsBody(const BlockRows & job)
{
  const unsigned int nf = job.numFitted;
  double             qs[BlockRowGroup][BlockTile];
  for (unsigned int r0 = 0; r0 < job.numSamples; r0 += BlockTile)
  {
    const unsigned int count = std::min(BlockTile, job.numSamples - r0);
    const double *     x0 = job.A + static_cast<std::size_t>(r0) * nf;
    unsigned int       s = job.s0;
    for (; s + BlockRowGroup <= job.s1; s += BlockRowGroup)
    {
      ComputeBlockRowGroup<BlockRowGroup, TVector>(job, s, r0, count, x0, qs);
    }
    switch (job.s1 - s)
    {
      case 3:
        ComputeBlockRowGroup<3, TVector>(job, s, r0, count, x0, qs);
        break;
      case 2:
        ComputeBlockRowGroup<2, TVector>(job, s, r0, count, x0, qs);
        break;
      case 1:
        ComputeBlockRowGroup<1, TVector>(job, s, r0, count, x0, qs);
        break;
      default:
        break;
    }
  }
}

inline void
ComputeBlockRowsPlain(const BlockRows & job)
{
  ComputeBlockRowsBody<Vec2>(job);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same code with 4-wide vectors (same sums, lane for lane). Only AVX is enabled here, not FMA, so
// every multiply and add stays a separate, rounded operation and the
// results equal those of the plain version bit for bit.
__attribute__((target("avx"))) inline void
ComputeBlockRowsAvx(const BlockRows & job)
{
  ComputeBlockRowsBody<Vec4>(job);
}
#endif

// Set to take the plain path even where AVX is there (used to check that
// both give the same results).
inline bool &
PlainKernelsOnly()
{
  static bool plain = false;
  return plain;
}

inline void
ComputeBlockRows(const BlockRows & job)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (CpuHasAvx() && !PlainKernelsOnly())
  {
    ComputeBlockRowsAvx(job);
    return;
  }
#endif
  ComputeBlockRowsPlain(job);
}

} // namespace lls_bias_detail

#endif
