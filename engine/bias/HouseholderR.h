#ifndef HouseholderR_h
#define HouseholderR_h

// The triangular factor R of the Householder QR factorisation of a tall
// matrix, equal bit for bit to vnl_qr<double>(A).R() restricted to its first
// columns x columns block: the same LINPACK reduction without pivoting, step
// by step, calling the same BLAS routines on the same column-major data. Only
// the application of each reflection to the columns on its right is shared
// out among the worker threads: every column is updated by one call each of
// ddot and daxpy that reads the pivot column, which is final by then, and
// the column itself, so the order in which the columns are done changes no
// bit.

#include "ParallelForEachInTurn.h"

#include "itkMultiThreaderBase.h"

#include <vnl/vnl_matrix.h>

#include "v3p_netlib.h"

#include <algorithm>
#include <vector>

inline vnl_matrix<double>
HouseholderR(const vnl_matrix<double> & A, itk::MultiThreaderBase * threader)
{
  const long rows = static_cast<long>(A.rows());
  const long columns = static_cast<long>(A.columns());

  // Column-major copy, as LINPACK reads it: column j starts at x + j rows.
  std::vector<double> x(static_cast<std::size_t>(rows * columns));
  const long          rowsPerUnit = 4096;
  ParallelForEachInTurn(threader, static_cast<itk::SizeValueType>((rows + rowsPerUnit - 1) / rowsPerUnit),
                        [&](itk::SizeValueType unit) {
                          const long r0 = static_cast<long>(unit) * rowsPerUnit;
                          const long r1 = std::min(rows, r0 + rowsPerUnit);
                          for (long r = r0; r < r1; ++r)
                          {
                            const double * in = A[static_cast<unsigned int>(r)];
                            for (long j = 0; j < columns; ++j)
                            {
                              x[static_cast<std::size_t>(j * rows + r)] = in[j];
                            }
                          }
                        });

  v3p_netlib_integer one = 1;
  const long         steps = std::min(rows, columns);
  for (long l = 0; l < steps; ++l)
  {
    if (l == rows - 1)
    {
      break;
    }
    v3p_netlib_integer length = rows - l;
    double *           pivot = x.data() + l * rows + l;
    double             norm = v3p_netlib_dnrm2_(&length, pivot, &one);
    if (norm == 0.0)
    {
      continue;
    }
    if (*pivot != 0.0)
    {
      const double magnitude = norm >= 0.0 ? norm : -norm;
      norm = *pivot >= 0.0 ? magnitude : -magnitude;
    }
    double scale = 1.0 / norm;
    v3p_netlib_dscal_(&length, &scale, pivot, &one);
    *pivot = 1.0 + *pivot;

    const long remaining = columns - l - 1;
    auto       reflect = [&](itk::SizeValueType k) {
      v3p_netlib_integer n = length;
      v3p_netlib_integer inc = 1;
      double *           column = x.data() + (l + 1 + static_cast<long>(k)) * rows + l;
      double             t = -v3p_netlib_ddot_(&n, pivot, &inc, column, &inc) / *pivot;
      v3p_netlib_daxpy_(&n, &t, pivot, &inc, column, &inc);
    };
    // A reflection over few rows is not worth handing out.
    if (length * remaining < 65536)
    {
      for (long k = 0; k < remaining; ++k)
      {
        reflect(static_cast<itk::SizeValueType>(k));
      }
    }
    else
    {
      ParallelForEachInTurn(threader, static_cast<itk::SizeValueType>(remaining), reflect);
    }
    *pivot = -norm;
  }

  vnl_matrix<double> R(static_cast<unsigned int>(columns), static_cast<unsigned int>(columns), 0.0);
  for (long i = 0; i < columns && i < rows; ++i)
  {
    for (long j = i; j < columns; ++j)
    {
      R(static_cast<unsigned int>(i), static_cast<unsigned int>(j)) = x[static_cast<std::size_t>(j * rows + i)];
    }
  }
  return R;
}

#endif
