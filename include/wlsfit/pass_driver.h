// Where a double fit over chunks stands between its passes (fit_passes.h),
// and which pass it needs next: the one place that sequences the passes, for
// every driver that runs them, over threads, a stream, or machines.
//
//   FitProgress progress = StartFit(order, fixed);
//   while (progress.next != FitPass::kDone) {
//     kSurvey:    TakeSurvey(progress, SurveyChunk(..., progress.order) merged over the chunks);
//     kMoments:   TakeMoments(progress, MomentChunk(progress.plan, ...) merged);
//     kResiduals: TakeResiduals(progress, ResidualChunk(progress.plan, progress.step, ...) merged);
//   }
//   PolynomialFitDouble fit = FinishedFit(progress);
//
// RunPasses is that loop for a driver that can run any pass given its chunk
// function. The fit is bit for bit FitPolynomial's, which is driven so, and a
// refusal at any pass ends the progress: next is then kDone, and FinishedFit
// gives the refusal with the fit's sentence. No function prints anything.

#ifndef WLSFIT_PASS_DRIVER_H_
#define WLSFIT_PASS_DRIVER_H_

#include <cstddef>
#include <vector>

#include "fit_passes.h"
#include "polynomial_fit.h"

namespace wls {

enum class FitPass { kSurvey, kMoments, kResiduals, kDone };

struct FitProgress {
  FitPass next = FitPass::kSurvey;
  unsigned char order = 0;       // the order the survey is made at
  std::vector<FixedTerm> fixed;  // for the plan
  FitPlan plan;                  // set by TakeSurvey
  FitStep step;                  // set by TakeMoments, then TakeResiduals
};

// A fit of the order, with coefficients held as FitPolynomial takes them,
// before its survey.
FitProgress StartFit(unsigned char order, const std::vector<FixedTerm>& fixed = {});

// Each takes the merged state of every chunk for the pass progress.next
// names and moves the progress on. A state of another pass, or a survey made
// at another order, ends the progress with a refusal.
void TakeSurvey(FitProgress& progress, const FitSurvey& survey);
void TakeMoments(FitProgress& progress, const FitMoments& moments);
void TakeResiduals(FitProgress& progress, const FitResiduals& residuals);

// The fit, or its refusal, once next is kDone; before that a refusal that
// says a pass is still to come.
PolynomialFitDouble FinishedFit(const FitProgress& progress);

// The choice of order (order_selection.h): the progress of the fit of
// `order` from a survey and the moments made for a higher order, past its
// survey and moments. The lower order's moments come from the higher ones
// (MomentsForOrder), bit for bit those a pass at `order` would give.
FitProgress ProgressForOrder(const FitSurvey& survey, const FitMoments& moments, unsigned char order);

// ---- the passes as chunk functions, state(x, y, weight, n, first), for RunPasses

struct SurveyPass {
  using State = FitSurvey;
  unsigned char order;
  FitSurvey operator()(const double* x, const double* y, const double* weight, std::size_t n,
                       std::size_t first) const {
    return SurveyChunk(x, y, weight, n, first, order);
  }
};

struct MomentPass {
  using State = FitMoments;
  const FitPlan& plan;
  FitMoments operator()(const double* x, const double* y, const double* weight, std::size_t n,
                        std::size_t first) const {
    return MomentChunk(plan, x, y, weight, n, first);
  }
};

struct ResidualPass {
  using State = FitResiduals;
  const FitPlan& plan;
  const FitStep& step;
  FitResiduals operator()(const double* x, const double* y, const double* weight, std::size_t n,
                          std::size_t first) const {
    return ResidualChunk(plan, step, x, y, weight, n, first);
  }
};

// Runs every pass the progress calls for until it is done: over(pass,
// merged) runs the chunk function `pass` over every chunk of the points,
// puts the merged state in `merged` and returns true, or returns false when
// it could not (the points could not be read again, say). Returns false as
// soon as a pass fails, the progress left before that pass; else true.
template <typename Over>
bool RunPasses(FitProgress& progress, const Over& over) {
  for (;;) {
    switch (progress.next) {
      case FitPass::kSurvey: {
        FitSurvey survey;
        if (!over(SurveyPass{progress.order}, survey)) return false;
        TakeSurvey(progress, survey);
        break;
      }
      case FitPass::kMoments: {
        FitMoments moments;
        if (!over(MomentPass{progress.plan}, moments)) return false;
        TakeMoments(progress, moments);
        break;
      }
      case FitPass::kResiduals: {
        FitResiduals residuals;
        if (!over(ResidualPass{progress.plan, progress.step}, residuals)) return false;
        TakeResiduals(progress, residuals);
        break;
      }
      case FitPass::kDone:
        return true;
    }
  }
}

}  // namespace wls

#endif  // WLSFIT_PASS_DRIVER_H_
