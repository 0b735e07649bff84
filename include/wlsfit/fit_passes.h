// The accurate fit of double data as passes over chunks of points, for data
// that are split between threads, files or machines.
//
// Each pass has a small state that any chunk of the points fills, that merges
// with the state of another chunk of the same pass, and that turns into bytes
// and back. The driver holds a plan and a step between the passes:
//
//   FitSurvey survey = SurveyChunk(chunk 0) merged with SurveyChunk(chunk 1) ...
//   FitPlan plan = PlanFit(survey);                 // plan.error: a refusal
//   FitMoments moments = MomentChunk(plan, chunk 0) merged with ...
//   FitStep step = SolveMoments(plan, moments);
//   while (NeedsResiduals(step)) {
//     FitResiduals residuals = ResidualChunk(plan, step, chunk 0) merged with ...
//     step = Refine(plan, step, residuals);
//   }
//   PolynomialFitDouble fit = FinishFit(plan, step);
//
// A chunk is the points first, first + 1, ..., first + n - 1 of the whole
// data, given as columns (weight null: every weight 1). The chunks of a pass
// must cover the points 0 to N - 1 once each, in any sizes (empty ones
// included) and merged in any order and grouping. The result is bit for bit
// the same for every such chunking, and it is the result of FitPolynomial on
// the same points, which runs these passes over one chunk.
//
// The states are plain records, but their members are the method's own: make
// and combine them with the functions below only. Bytes are the same on
// every platform; FromBytes refuses, with a sentence, bytes that are not a
// whole state of the kind asked for. No function prints anything.

#ifndef WLSFIT_FIT_PASSES_H_
#define WLSFIT_FIT_PASSES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pass_sums.h"
#include "polynomial_fit.h"

namespace wls {

// ---- the survey: counts, the range of x, the checks

struct FitSurvey {
  unsigned char order = 0;
  std::size_t points = 0;  // points seen, any weight
  std::size_t used = 0;    // points of positive weight
  double min_x = 0, max_x = 0;
  double largest_weight = 0, largest_y = 0;
  std::vector<double> distinct;  // up to order + 1 distinct x of positive weight
  // The first bad point by index, if any: its index and why.
  bool has_error = false;
  std::size_t error_index = 0;
  std::string error;
};

FitSurvey SurveyChunk(const double* x, const double* y, const double* weight, std::size_t n, std::size_t first,
                      unsigned char order);
FitSurvey Merge(const FitSurvey& a, const FitSurvey& b);

// ---- the plan: what the survey decides for the passes that follow

struct FitPlan {
  std::string error;  // empty when the points can be fitted
  unsigned char order = 0;
  std::vector<FixedTerm> fixed;  // by power
  std::size_t points = 0, used = 0;
  double min_x = 0, max_x = 0;
  double largest_weight = 0, largest_y = 0;
};

// fixed: coefficients held at given values, as FitPolynomial takes them.
FitPlan PlanFit(const FitSurvey& survey, const std::vector<FixedTerm>& fixed = {});

// ---- the moments

struct FitMoments {
  std::string error;  // chunks that overlap or fall outside the data
  FitPlan plan;
  BlockSums sums;
};

FitMoments MomentChunk(const FitPlan& plan, const double* x, const double* y, const double* weight, std::size_t n,
                       std::size_t first);
FitMoments Merge(const FitMoments& a, const FitMoments& b);

// The moments of a fit of lower order from those of a higher one, bit for bit
// what MomentChunk makes for `lower` from the same chunks: the moments of
// order 2M serve every order up to M. `lower` is PlanFit of the same survey
// taken to a lower order (SurveyForOrder); a state of any other fit is
// refused in error.
FitMoments MomentsForOrder(const FitMoments& moments, const FitPlan& lower);

// The survey of the same points for a fit of lower order.
FitSurvey SurveyForOrder(const FitSurvey& survey, unsigned char order);

// ---- the solution, and the passes that refine it

struct FitStep {
  std::string error;  // a refusal; then no further pass
  int passes = 0;     // residual passes made
  bool refine = false, resum = false;
  // The largest relative change the last correction made (0 before the
  // first): refinement stops once the corrections stop shrinking.
  double last_change = 0;
  // The method's own values, each as two doubles whose unevaluated sum it is,
  // the larger first.
  std::vector<double> chebyshev;  // the coefficients so far, scaled
  std::vector<double> factor;     // Cholesky factor of G, row-major
  std::vector<double> inverse;    // G^-1, row-major; less H S^-1 H^T with fixed terms
  // With fixed terms (C a = d): H = G^-1 C^T, terms x fixed, row-major; S's
  // Cholesky factor R, S = C H; Q = L^-1 C^T R^-T.
  std::vector<double> held_directions, held_factor, held_basis;
  std::array<double, 2> mean{}, residual_squares{}, total_squares{};
};

FitStep SolveMoments(const FitPlan& plan, const FitMoments& moments);
bool NeedsResiduals(const FitStep& step);

struct FitResiduals {
  std::string error;
  FitPlan plan;
  std::vector<double> chebyshev;  // the step's, as in FitStep
  std::array<double, 2> mean{};
  BlockSums sums;
};

FitResiduals ResidualChunk(const FitPlan& plan, const FitStep& step, const double* x, const double* y,
                           const double* weight, std::size_t n, std::size_t first);
FitResiduals Merge(const FitResiduals& a, const FitResiduals& b);
FitStep Refine(const FitPlan& plan, const FitStep& step, const FitResiduals& residuals);

// The fit, or its refusal (fitted false and the reason in error).
PolynomialFitDouble FinishFit(const FitPlan& plan, const FitStep& step);

// ---- bytes

std::string ToBytes(const FitSurvey& state);
std::string ToBytes(const FitPlan& state);
std::string ToBytes(const FitMoments& state);
std::string ToBytes(const FitStep& state);
std::string ToBytes(const FitResiduals& state);
// Each returns the empty string on success, else why the bytes were refused.
std::string FromBytes(std::string_view bytes, FitSurvey& state);
std::string FromBytes(std::string_view bytes, FitPlan& state);
std::string FromBytes(std::string_view bytes, FitMoments& state);
std::string FromBytes(std::string_view bytes, FitStep& state);
std::string FromBytes(std::string_view bytes, FitResiduals& state);

}  // namespace wls

#endif  // WLSFIT_FIT_PASSES_H_
