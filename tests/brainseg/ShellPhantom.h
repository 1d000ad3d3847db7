#ifndef ShellPhantom_h
#define ShellPhantom_h

// A synthetic head of three nested spherical tissues and the four priors
// (three tissues, background) that match it, as functions of the radius.

#include <cmath>
#include <functional>
#include <vector>

namespace quenra_test
{

inline double
Logistic(double t)
{
  return 1.0 / (1.0 + std::exp(-t));
}

// Tissue 1 inside r = 5.5, tissue 2 up to 9.5, tissue 3 up to 13, then background.
inline unsigned char
ShellLabel(double r)
{
  return r < 5.5 ? 1 : r < 9.5 ? 2 : r < 13.0 ? 3 : 0;
}

// Smooth priors of the three tissues and the background, in that order.
inline std::vector<std::function<double(double)>>
ShellPriors()
{
  return {
    [](double r) { return Logistic(5.5 - r); },
    [](double r) { return Logistic(r - 5.5) * Logistic(9.5 - r); },
    [](double r) { return Logistic(r - 9.5) * Logistic(13.0 - r); },
    [](double r) { return Logistic(r - 13.0); },
  };
}

} // namespace quenra_test

#endif
