#include "wlsfit/pass_driver.h"

#include <string>
#include <vector>

#include "threads.h"
#include "wlsfit/polynomial_fit.h"

namespace wls {

namespace {

// A driver that hands over the state of a pass not asked for has lost its
// place: nothing it passes on after that can be trusted, so the fit ends.
bool Expecting(FitProgress& progress, FitPass pass) {
  if (progress.next == pass) return true;
  if (progress.next != FitPass::kDone) {
    progress.step.error = "the state given is not of the pass the fit needs next.";
    progress.next = FitPass::kDone;
  }
  return false;
}

}  // namespace

FitProgress StartFit(unsigned char order, const std::vector<FixedTerm>& fixed) {
  FitProgress progress;
  progress.order = order;
  progress.fixed = fixed;
  return progress;
}

void TakeSurvey(FitProgress& progress, const FitSurvey& survey) {
  if (!Expecting(progress, FitPass::kSurvey)) return;
  if (survey.order != progress.order) {
    progress.step.error = "the survey was made for another order than the fit's.";
    progress.next = FitPass::kDone;
    return;
  }
  progress.plan = PlanFit(survey, progress.fixed);
  progress.next = progress.plan.error.empty() ? FitPass::kMoments : FitPass::kDone;
}

void TakeMoments(FitProgress& progress, const FitMoments& moments) {
  if (!Expecting(progress, FitPass::kMoments)) return;
  progress.step = SolveMoments(progress.plan, moments);
  progress.next = NeedsResiduals(progress.step) ? FitPass::kResiduals : FitPass::kDone;
}

void TakeResiduals(FitProgress& progress, const FitResiduals& residuals) {
  if (!Expecting(progress, FitPass::kResiduals)) return;
  progress.step = Refine(progress.plan, progress.step, residuals);
  progress.next = NeedsResiduals(progress.step) ? FitPass::kResiduals : FitPass::kDone;
}

PolynomialFitDouble FinishedFit(const FitProgress& progress) {
  if (progress.next != FitPass::kDone) {
    PolynomialFitDouble unfinished;
    unfinished.error = "the fit needs another pass over the points.";
    return unfinished;
  }
  return FinishFit(progress.plan, progress.step);
}

FitProgress ProgressForOrder(const FitSurvey& survey, const FitMoments& moments, unsigned char order) {
  FitProgress progress = StartFit(order);
  TakeSurvey(progress, SurveyForOrder(survey, order));
  // A plan refused ends the progress here; the fit from moments would give
  // the same refusal.
  if (progress.next == FitPass::kMoments) TakeMoments(progress, MomentsForOrder(moments, progress.plan));
  return progress;
}

// The double fit is this driver over its columns. Its definitions live here,
// with the driver, rather than in polynomial_fit.cpp, so that the plain fit
// needs nothing of the passes and fit_passes.h can give its users
// polynomial_fit.h as it always has.
PolynomialFitDouble FitPolynomial(const double* x, const double* y, const double* weight, std::size_t n,
                                  unsigned char order) {
  return FitPolynomial(x, y, weight, n, order, {});
}

PolynomialFitDouble FitPolynomial(const double* x, const double* y, const double* weight, std::size_t n,
                                  unsigned char order, const std::vector<FixedTerm>& fixed) {
  return FitPolynomial(x, y, weight, n, order, fixed, FitOptions{});
}

PolynomialFitDouble FitPolynomial(const double* x, const double* y, const double* weight, std::size_t n,
                                  unsigned char order, const std::vector<FixedTerm>& fixed,
                                  const FitOptions& options) {
  FitProgress progress = StartFit(order, fixed);
  RunPasses(progress, internal::ColumnPasses{x, y, weight, n, internal::ChunkThreads(options, n)});
  return FinishedFit(progress);
}

}  // namespace wls
