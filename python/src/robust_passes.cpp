// The robust fit's passes over chunks for wlsfit.dask: the pieces of
// robust_fit.h on a chunk's columns. Each iteration needs the MAD scale, the
// median of |s| over every chunk, exactly: it comes from a radix selection
// on the bit patterns of the sizes (for doubles of one sign, their order),
// in passes that count each chunk's sizes by the next digit under the digits
// found so far; only the counts, a few kilobytes, leave the chunk, or, once
// the digits found leave few sizes in the running, those sizes themselves.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "column_digest.h"
#include "robust_losses.h"
#include "wlsfit/polynomial_fit.h"
#include "wlsfit/robust_fit.h"
#include "threads.h"

using namespace wls;

namespace py = pybind11;

py::tuple PickledSum(const ExactSum& sum);
ExactSum UnpickledSum(const py::tuple& state);

namespace {

using Column = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct Columns {
  const double* x;
  const double* y;
  const double* weight;  // null: every weight 1
  std::size_t n;
};

Columns ColumnsOf(const Column& x, const Column& y, const std::optional<Column>& weight) {
  if (x.ndim() != 1 || y.ndim() != 1 || (weight && weight->ndim() != 1)) {
    throw py::value_error("x, y and the weights must be 1-D arrays.");
  }
  const auto n = static_cast<std::size_t>(x.shape(0));
  if (static_cast<std::size_t>(y.shape(0)) != n || (weight && static_cast<std::size_t>(weight->shape(0)) != n)) {
    throw py::value_error("x, y and the weights must have the same length.");
  }
  return {x.data(), y.data(), weight ? weight->data() : nullptr, n};
}

unsigned ThreadsOf(long long threads, std::size_t n) {
  if (threads < 0) throw py::value_error("threads must be None or a positive integer.");
  return wls::internal::ChunkThreads(FitOptions{static_cast<unsigned>(threads)}, n);
}

double PriorWeight(const Columns& c, std::size_t i) { return c.weight != nullptr ? c.weight[i] : 1.0; }

std::uint64_t BitsOf(double size) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &size, sizeof bits);
  return bits;
}

// The counts of one pass of the selection: of the sizes whose top `known`
// bits are `prefix`, how many have each value of the next `width` bits; and
// the largest size below them, for the lower middle of an even count. The
// first pass of an iteration carries the sums of the change of the
// residuals from the fit before, when there is one.
struct SizeCounts {
  std::vector<std::uint64_t> counts;  // by the next digit; none when gathering
  std::vector<std::uint64_t> gathered;  // with a digit of width 0: the bits of the sizes under the prefix
  bool has_below = false;
  std::uint64_t below = 0;  // bits of the size
  bool has_change = false;
  ResidualChangeSums change;
};

struct Digit {
  int known = 0, width = 0;
  std::uint64_t prefix = 0;
};

void Count(SizeCounts& state, const Digit& digit, double size) {
  const std::uint64_t bits = BitsOf(size);
  const std::uint64_t top = digit.known == 0 ? 0 : bits >> (64 - digit.known);
  if (top == digit.prefix) {
    if (digit.width == 0) {
      state.gathered.push_back(bits);
      return;
    }
    const int shift = 64 - digit.known - digit.width;
    ++state.counts[(bits >> shift) & ((std::uint64_t{1} << digit.width) - 1)];
  } else if (top < digit.prefix && (!state.has_below || bits > state.below)) {
    state.has_below = true;
    state.below = bits;
  }
}

SizeCounts Merge(const SizeCounts& a, const SizeCounts& b) {
  if (a.counts.size() != b.counts.size() || a.has_change != b.has_change) {
    throw std::runtime_error("the counts of different passes cannot be merged.");
  }
  SizeCounts merged = a;
  for (std::size_t d = 0; d < merged.counts.size(); ++d) merged.counts[d] += b.counts[d];
  merged.gathered.insert(merged.gathered.end(), b.gathered.begin(), b.gathered.end());
  if (b.has_below && (!merged.has_below || b.below > merged.below)) {
    merged.has_below = true;
    merged.below = b.below;
  }
  if (merged.has_change) merged.change = Merge(a.change, b.change);
  return merged;
}

SizeCounts CountPiece(const PolynomialFitDouble& fit, const PolynomialFitDouble* before, const Digit& digit,
                      const Columns& c) {
  SizeCounts state;
  if (digit.width > 0) state.counts.assign(std::size_t{1} << digit.width, 0);
  state.has_change = before != nullptr;
  state.change = NoResidualChange();
  std::vector<double> old_residuals, new_residuals;
  if (before != nullptr) {
    old_residuals.resize(c.n);
    new_residuals.resize(c.n);
  }
  for (std::size_t i = 0; i < c.n; ++i) {
    const double w = PriorWeight(c, i);
    const double s = StandardisedResidual(fit, c.x[i], c.y[i], w);
    if (w > 0) Count(state, digit, std::fabs(s));
    if (before != nullptr) {
      old_residuals[i] = StandardisedResidual(*before, c.x[i], c.y[i], w);
      new_residuals[i] = s;
    }
  }
  if (before != nullptr) AddResidualChange(state.change, old_residuals.data(), new_residuals.data(), c.n);
  return state;
}

SizeCounts CountChunk(const PolynomialFitDouble& fit, const std::optional<PolynomialFitDouble>& before, int known,
                      std::uint64_t prefix, int width, const Column& x, const Column& y,
                      const std::optional<Column>& weight, long long threads) {
  if (known < 0 || width < 0 || width > 16 || known + width > 64 || (width == 0 && known == 0)) {
    throw py::value_error("the digit must lie within the 64 bits, at most 16 wide (0: gather, under a prefix).");
  }
  const Columns given = ColumnsOf(x, y, weight);
  const Digit digit{known, width, prefix};
  const unsigned count = ThreadsOf(threads, given.n);
  const PolynomialFitDouble* previous = before ? &*before : nullptr;
  // Watched for writes, as the fit's passes are (column_digest.h).
  const ColumnDigest read = DigestOf(given.x, given.y, given.weight, given.n);
  const Columns& c = given;
  SizeCounts counts;
  {
    py::gil_scoped_release unlocked;
    counts = wls::internal::PassOverChunks<SizeCounts>(c.n, count, [&](std::size_t first, std::size_t n) {
      return CountPiece(fit, previous, digit,
                        Columns{c.x + first, c.y + first, c.weight ? c.weight + first : nullptr, n});
    });
  }
  if (DigestOf(given.x, given.y, given.weight, given.n) != read) throw py::value_error(kWrittenWhileFitted);
  return counts;
}

// psi(u) / u of each point for the fit and scale (1 for a point of weight
// 0), or, with prior, that times the point's weight: the weights of the
// next fit.
py::array_t<double> RobustWeights(const PolynomialFitDouble& fit, const std::string& loss_name, double scale,
                                  const Column& x, const Column& y, const std::optional<Column>& weight, bool prior,
                                  long long threads) {
  const RobustLoss loss = RobustLossOf(loss_name);
  const Columns given = ColumnsOf(x, y, weight);
  const unsigned count = ThreadsOf(threads, given.n);
  const ColumnDigest read = DigestOf(given.x, given.y, given.weight, given.n);
  const Columns& c = given;
  py::array_t<double> out(static_cast<py::ssize_t>(c.n));
  double* weights = out.mutable_data();
  {
    py::gil_scoped_release unlocked;
    wls::internal::ForEachChunk(c.n, count, [&](std::size_t, std::size_t first, std::size_t n) {
      for (std::size_t i = first; i < first + n; ++i) {
        const double w = PriorWeight(c, i);
        const double robust = w > 0 ? RobustWeight(loss, StandardisedResidual(fit, c.x[i], c.y[i], w) / scale) : 1.0;
        weights[i] = prior ? w * robust : robust;
      }
    });
  }
  if (DigestOf(given.x, given.y, given.weight, given.n) != read) throw py::value_error(kWrittenWhileFitted);
  return out;
}

py::tuple PickledCounts(const SizeCounts& s) {
  return py::make_tuple(s.counts, s.gathered, s.has_below, s.below, s.has_change,
                        s.has_change ? PickledSum(s.change.change) : py::tuple(),
                        s.has_change ? PickledSum(s.change.size) : py::tuple());
}

SizeCounts UnpickledCounts(const py::tuple& t) {
  if (t.size() != 7) throw std::runtime_error("not the state of a count of sizes.");
  SizeCounts s;
  s.counts = t[0].cast<std::vector<std::uint64_t>>();
  s.gathered = t[1].cast<std::vector<std::uint64_t>>();
  s.has_below = t[2].cast<bool>();
  s.below = t[3].cast<std::uint64_t>();
  s.has_change = t[4].cast<bool>();
  s.change = NoResidualChange();
  if (s.has_change) s.change = {UnpickledSum(t[5].cast<py::tuple>()), UnpickledSum(t[6].cast<py::tuple>())};
  return s;
}

}  // namespace

void BindRobustPasses(py::module_& m) {
  py::class_<SizeCounts>(m, "SizeCounts", "A pass of the selection of the median |s|: counts by the next digit.")
      .def("merge", [](const SizeCounts& a, const SizeCounts& b) { return Merge(a, b); }, py::arg("other"))
      .def_property_readonly("counts",
                             [](const SizeCounts& s) {
                               py::array_t<std::uint64_t> counts(static_cast<py::ssize_t>(s.counts.size()));
                               std::copy(s.counts.begin(), s.counts.end(), counts.mutable_data());
                               return counts;
                             })
      .def_property_readonly("gathered",
                             [](const SizeCounts& s) {
                               std::vector<std::uint64_t> bits = s.gathered;
                               std::sort(bits.begin(), bits.end());
                               return bits;
                             },
                             "The bits of the sizes gathered, in order (a pass of width 0).")
      .def_property_readonly("below",
                             [](const SizeCounts& s) -> std::optional<std::uint64_t> {
                               if (!s.has_below) return std::nullopt;
                               return s.below;
                             },
                             "The bits of the largest size below those counted, or None.")
      .def_property_readonly("change",
                             [](const SizeCounts& s) -> std::optional<double> {
                               if (!s.has_change) return std::nullopt;
                               return ResidualChangeOf(s.change);
                             },
                             "The change of the residuals from the fit before, or None.")
      .def(py::pickle(&PickledCounts, &UnpickledCounts));
  m.def("size_count_chunk", &CountChunk, py::arg("fit"), py::arg("before"), py::arg("known"), py::arg("prefix"),
        py::arg("width"), py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("threads") = 1,
        "The counts of the sizes |s| of the fit's standardised residuals of positive weight whose top `known` "
        "bits are `prefix`, by their next `width` bits (width 0: the sizes' bits themselves); with the fit before "
        "(or None), the sums of the change.");
  m.def("robust_weight_chunk", &RobustWeights, py::arg("fit"), py::arg("loss"), py::arg("scale"), py::arg("x"),
        py::arg("y"), py::arg("weight"), py::arg("prior"), py::arg("threads") = 1,
        "psi(u)/u of each point of the chunk (1 for weight 0), times its weight with prior.");
  m.def("mad_scale_of", &MadScaleOf, py::arg("lower_middle"), py::arg("upper_middle"), py::arg("count"),
        "median |s| / 0.6745 from the two middle sizes of count.");
}
