// The double fit's passes over chunks (fit_passes.h) for wlsfit.dask and for
// anyone who splits the data another way. States travel as their bytes, so
// they pickle; a refusal is a ValueError with the fit's sentence.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "block_sums.h"
#include "column_digest.h"
#include "wlsfit/fit_passes.h"
#include "wlsfit/pass_driver.h"
#include "fixed_terms.h"
#include "threads.h"

using namespace wls;

namespace py = pybind11;

namespace {

using Column = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The pointers point into the caller's arrays for the duration of one call. A null weight means
// every weight 1.
struct Chunk {
  const double* x;
  const double* y;
  const double* weight;
  std::size_t n;
};

// Each pass has the same validation as orders.cpp: the arrays must be 1-D and of equal length,
// with n taken from x.
Chunk ChunkOf(const Column& x, const Column& y, const std::optional<Column>& weight) {
  if (x.ndim() != 1 || y.ndim() != 1 || (weight && weight->ndim() != 1)) {
    throw py::value_error("x, y and the weights must be 1-D arrays.");
  }
  const std::size_t n = static_cast<std::size_t>(x.shape(0));
  if (static_cast<std::size_t>(y.shape(0)) != n || (weight && static_cast<std::size_t>(weight->shape(0)) != n)) {
    throw py::value_error("x, y and the weights must have the same length.");
  }
  return {x.data(), y.data(), weight ? weight->data() : nullptr, n};
}

// A chunk's state on up to `threads` threads: the chunk in the pieces the
// fits cut theirs into, whose states merge to the bits of the whole.
template <typename State, typename PieceState>
State OnThreads(const Chunk& chunk, long long threads, const PieceState& piece_state) {
  // threads is validated before its cast to unsigned. ChunkThreads then chooses the piece count
  // from the options and n.
  if (threads < 0) throw py::value_error("threads must be None or a positive integer.");
  const unsigned count = wls::internal::ChunkThreads(FitOptions{static_cast<unsigned>(threads)}, chunk.n);
  // PassOverChunks calls the lambda with each piece's start and length and merges the returned
  // states. The lambda shifts every pointer by first, and the weight pointer only when there is
  // one.
  return wls::internal::PassOverChunks<State>(chunk.n, count, [&](std::size_t first, std::size_t n) {
    const double* weight = chunk.weight ? chunk.weight + first : nullptr;
    // The piece's offset within the chunk is passed on, so piece_state can number its points
    // within the whole data.
    return piece_state(Chunk{chunk.x + first, chunk.y + first, weight, n}, first);
  });
}

// The state of a chunk read unlocked on up to `threads` threads; a
// ValueError when its columns were written meanwhile (column_digest.h).
template <typename State, typename PieceState>
State OnWatchedChunk(const Chunk& chunk, long long threads, const PieceState& piece_state) {
  // The digest is taken while the GIL is held, from the same pointers the unlocked pass will read.
  const ColumnDigest before = DigestOf(chunk.x, chunk.y, chunk.weight, chunk.n);
  State state;
  {
    // The inner scope reacquires the GIL before the comparison and the throw below.
    py::gil_scoped_release unlocked;
    state = OnThreads<State>(chunk, threads, piece_state);
  }
  // A write made during the unlocked pass turns the result into a ValueError instead of a state
  // built from mixed data.
  if (DigestOf(chunk.x, chunk.y, chunk.weight, chunk.n) != before) throw py::value_error(kWrittenWhileFitted);
  return state;
}

void RaiseIf(const std::string& error) {
  if (!error.empty()) throw py::value_error(error);
}

template <typename State>
State StateOf(const py::bytes& bytes) {
  State state;
  // FromBytes reports a failure as a non-empty sentence, which is raised here.
  RaiseIf(FromBytes(std::string(bytes), state));
  return state;
}

template <typename State>
py::class_<State> BindState(py::module_& m, const char* name, const char* doc) {
  // to_bytes, from_bytes and pickling all use ToBytes and StateOf, so an unpickled state passes
  // the same checks as from_bytes.
  py::class_<State> state(m, name, doc);
  state.def("to_bytes", [](const State& s) { return py::bytes(ToBytes(s)); }, "The state as bytes, the same on every platform.")
      .def_static("from_bytes", &StateOf<State>, py::arg("bytes"), "The state of to_bytes; ValueError for other bytes.")
      .def(py::pickle([](const State& s) { return py::bytes(ToBytes(s)); }, &StateOf<State>));
  return state;
}

template <typename State>
void BindMerge(py::class_<State>& state) {
  state.def(
      "merge",
      [](const State& a, const State& b) {
        State merged = Merge(a, b);
        // FitSurvey's merge is not checked here; a survey whose points cannot be fitted raises
        // instead from plan_fit, through the plan's error.
        if constexpr (!std::is_same_v<State, FitSurvey>) RaiseIf(merged.error);
        return merged;
      },
      py::arg("other"), "The state of both chunks together; chunks may be merged in any order and grouping.");
}

const char* NameOf(FitPass pass) {
  // kDone, and any value outside the four cases, falls through to "done".
  switch (pass) {
    case FitPass::kSurvey:
      return "survey";
    case FitPass::kMoments:
      return "moments";
    case FitPass::kResiduals:
      return "residuals";
    case FitPass::kDone:
      break;
  }
  return "done";
}

// The driver of pass_driver.h, so that wlsfit.dask runs the passes it names
// and decides nothing of their order itself.
void BindProgress(py::module_& m) {
  py::class_<FitProgress>(m, "Progress", "Where a fit over chunks stands, and the pass it needs next.")
      .def_property_readonly(
          "next", [](const FitProgress& p) { return NameOf(p.next); },
          "The pass the fit needs next: \"survey\", \"moments\", \"residuals\", or \"done\".")
      .def_property_readonly(
          "order", [](const FitProgress& p) { return static_cast<int>(p.order); }, "The order of the survey.")
      .def_property_readonly(
          "plan", [](const FitProgress& p) { return p.plan; }, "The plan, for the passes after the survey.")
      .def_property_readonly(
          "step", [](const FitProgress& p) { return p.step; }, "The solution so far, for a residual pass.")
      .def(
          "take_survey", [](FitProgress& p, const FitSurvey& survey) { TakeSurvey(p, survey); }, py::arg("survey"),
          "Moves on with the merged survey of every chunk.")
      .def(
          "take_moments", [](FitProgress& p, const FitMoments& moments) { TakeMoments(p, moments); },
          py::arg("moments"), "Moves on with the merged moments of every chunk.")
      .def(
          "take_residuals", [](FitProgress& p, const FitResiduals& residuals) { TakeResiduals(p, residuals); },
          py::arg("residuals"), "Moves on with the merged residual sums of every chunk.")
      .def_property_readonly(
          "fit",
          [](const FitProgress& p) {
            // FinishedFit is called on each read, and a refusal raises with the fit's sentence.
            PolynomialFitDouble fit = FinishedFit(p);
            RaiseIf(fit.error);
            return fit;
          },
          "The fit (a DoubleFit) once next is \"done\"; ValueError with the fit's sentence for a refusal.");
  m.def(
      "start_fit",
      [](int order, const std::vector<std::pair<int, double>>& held) {
        if (order < 0 || order > 255) throw py::value_error("the order must be an integer from 0 to 255.");
        // The (power, value) pairs are converted by FixedTermsOf into the held terms the fit keeps
        // at those values.
        return StartFit(static_cast<unsigned char>(order), FixedTermsOf(held));
      },
      py::arg("order"), py::arg("fixed") = std::vector<std::pair<int, double>>{},
      "A fit of the order before its survey, with coefficients held at given values as (power, value) pairs.");
}

}  // namespace

// Each pass needs the merged result of the one before it. survey_chunk is merged and given to
// plan_fit; moment_chunk needs that plan, and its merge goes to solve_moments. While
// needs_residuals holds, residual_chunk is merged and given to refine. Finally, finish_fit
// produces the fit.
void BindPasses(py::module_& m) {
  BindProgress(m);
  auto survey = BindState<FitSurvey>(m, "Survey", "The first pass: counts, the range of x, the checks.");
  // points and used are read-only, so a driver can inspect the merged survey before planning.
  survey.def_readonly("points", &FitSurvey::points).def_readonly("used", &FitSurvey::used);
  BindMerge(survey);
  BindState<FitPlan>(m, "Plan", "What the survey decides for the passes that follow.")
      .def_readonly("order", &FitPlan::order)
      .def_readonly("points", &FitPlan::points)
      .def_readonly("used", &FitPlan::used);
  auto moments = BindState<FitMoments>(m, "Moments", "The second pass: the moments of the points.");
  BindMerge(moments);
  BindState<FitStep>(m, "Step", "The solution so far, between passes.").def_readonly("passes", &FitStep::passes);
  auto residuals = BindState<FitResiduals>(m, "Residuals", "A refinement pass: sums of the residuals.");
  BindMerge(residuals);

  m.def(
      "survey_chunk",
      [](const Column& x, const Column& y, const std::optional<Column>& weight, std::size_t first, int order,
         long long threads) {
        // The order is checked before the cast to unsigned char, so 256 cannot wrap to 0.
        if (order < 0 || order > 255) throw py::value_error("the order must be an integer from 0 to 255.");
        const Chunk chunk = ChunkOf(x, y, weight);
        return OnWatchedChunk<FitSurvey>(chunk, threads, [&](const Chunk& piece, std::size_t offset) {
          // first + offset numbers each piece's points within the whole data. For example, a chunk
          // at first = 1000 split at 500 surveys the pieces as points 1000 and 1500 onward.
          return SurveyChunk(piece.x, piece.y, piece.weight, piece.n, first + offset,
                             static_cast<unsigned char>(order));
        });
      },
      py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("first"), py::arg("order"), py::arg("threads") = 1,
      "The survey of the points first, first + 1, ... of the whole data (weight None: every weight 1), on up "
      "to `threads` threads (0: every core) with the bits of one.");
  m.def(
      "plan_fit",
      [](const FitSurvey& s, const std::vector<std::pair<int, double>>& held) {
        // PlanFit takes the held terms here, so the plan, and every pass after it, is built with
        // them.
        FitPlan plan = PlanFit(s, FixedTermsOf(held));
        RaiseIf(plan.error);
        return plan;
      },
      py::arg("survey"), py::arg("fixed") = std::vector<std::pair<int, double>>{},
      "The plan of the merged survey of every chunk, with coefficients held at given values as (power, value) "
      "pairs; ValueError when the points cannot be fitted.");
  m.def(
      "moment_chunk",
      [](const FitPlan& plan, const Column& x, const Column& y, const std::optional<Column>& weight,
         std::size_t first, long long threads) {
        const Chunk chunk = ChunkOf(x, y, weight);
        const FitMoments state =
            OnWatchedChunk<FitMoments>(chunk, threads, [&](const Chunk& piece, std::size_t offset) {
              return MomentChunk(plan, piece.x, piece.y, piece.weight, piece.n, first + offset);
            });
        // The state's own error is raised only after the digest check, so a write during the pass
        // is reported first.
        RaiseIf(state.error);
        return state;
      },
      py::arg("plan"), py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("first"), py::arg("threads") = 1,
      "The moments of a chunk, on up to `threads` threads.");
  m.def(
      "solve_moments",
      [](const FitPlan& plan, const FitMoments& moments) {
        FitStep step = SolveMoments(plan, moments);
        RaiseIf(step.error);
        return step;
      },
      py::arg("plan"), py::arg("moments"), "The first solution, from the merged moments of every chunk.");
  // The result is returned to Python as is, since deciding whether to refine raises nothing.
  m.def("needs_residuals", &NeedsResiduals, py::arg("step"), "Whether the step calls for a pass over the residuals.");
  m.def(
      "residual_chunk",
      [](const FitPlan& plan, const FitStep& step, const Column& x, const Column& y,
         const std::optional<Column>& weight, std::size_t first, long long threads) {
        const Chunk chunk = ChunkOf(x, y, weight);
        const FitResiduals state =
            OnWatchedChunk<FitResiduals>(chunk, threads, [&](const Chunk& piece, std::size_t offset) {
              // The step is the solution from solve_moments or the last refine; the residuals are
              // computed against it.
              return ResidualChunk(plan, step, piece.x, piece.y, piece.weight, piece.n, first + offset);
            });
        RaiseIf(state.error);
        return state;
      },
      py::arg("plan"), py::arg("step"), py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("first"),
      py::arg("threads") = 1, "The residual sums of a chunk for the step, on up to `threads` threads.");
  m.def(
      "refine",
      [](const FitPlan& plan, const FitStep& step, const FitResiduals& residuals) {
        // The new step replaces the old for the next residual_chunk. A refusal raises instead.
        FitStep next = Refine(plan, step, residuals);
        RaiseIf(next.error);
        return next;
      },
      py::arg("plan"), py::arg("step"), py::arg("residuals"), "The next step, from the merged residual sums.");
  m.def(
      "finish_fit",
      [](const FitPlan& plan, const FitStep& step) {
        // The last step after refinement, or the first when no residual pass was needed, goes in
        // with its plan.
        PolynomialFitDouble fit = FinishFit(plan, step);
        RaiseIf(fit.error);
        return fit;
      },
      py::arg("plan"), py::arg("step"), "The fit (a DoubleFit) from the last step.");
}

// An exact sum as Python's pickle takes it: its digits and its count of
// additions since they were normalised, as they are.
py::tuple PickledSum(const ExactSum& sum) { return py::make_tuple(sum.digits, sum.pending); }

// Only a 2-tuple is accepted. A wrong element type makes the cast raise, and std::runtime_error
// reaches Python as RuntimeError.
ExactSum UnpickledSum(const py::tuple& state) {
  if (state.size() != 2) throw std::runtime_error("not the state of an exact sum.");
  ExactSum sum;
  sum.digits = state[0].cast<std::vector<std::int64_t>>();
  sum.pending = state[1].cast<std::uint32_t>();
  // The digit count must equal that of the empty sum, so that merges of restored sums line up
  // digit for digit.
  if (sum.digits.size() != wls::internal::NoExactSum().digits.size()) throw std::runtime_error("not the state of an exact sum.");
  return sum;
}
