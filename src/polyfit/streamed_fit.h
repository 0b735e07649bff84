// The accurate fit of points too many to hold, read again in passes
// (fit_passes.h) from a PointStream.

#ifndef STREAMED_FIT_H_
#define STREAMED_FIT_H_

#include <string>
#include <vector>

#include "point_reader.h"
#include "wlsfit/polynomial_fit.h"

// FitPolynomial of the stream's points, bit for bit, with the same refusals:
// every point goes into each pass once with its index among all, and the
// passes' states merge exactly. The passes run on the threads options ask for
// (as FitPolynomial counts them). failure: empty, or why the points could not
// be read again as they were (then the fit returned means nothing).
// sum_of_log_weights, when not null, receives SumOfLogWeights (fit_summary.h)
// of the stream's weights, bit for bit, summed exactly in the first pass.
wls::PolynomialFitDouble FitStream(const PointStream& stream, unsigned char order, const std::vector<wls::FixedTerm>& fixed,
                              const wls::FitOptions& options, std::string& failure, double* sum_of_log_weights = nullptr);

#endif  // STREAMED_FIT_H_
