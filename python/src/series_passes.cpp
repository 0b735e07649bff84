// The passes of many series that share x over blocks of (points x series),
// for wlsfit.dask's fit of a 2-D y: one call makes the state of every series
// of a block, whichever pass each series is at, so that a pass over K series
// is one task a block, not K.
//
// Each series is fitted on its own points, its missing ones left out, as the
// in-memory fit of a 2-D y fits it (series.cpp): a block's points of series
// k are compacted, and they are the points offset, offset + 1, ... of that
// series' own sequence, offset being the count its blocks above keep
// (series_count_block). The single fit's chunk functions (fit_passes.h) then
// give every series the bits of FitPolynomial of its points, for any
// chunking, and the driver of pass_driver.h decides each series' next pass.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "column_digest.h"
#include "fixed_terms.h"
#include "renamed_point.h"
#include "series_view.h"
#include "threads.h"
#include "wlsfit/fit_passes.h"
#include "wlsfit/pass_driver.h"
#include "wlsfit/weights.h"

using namespace wls;

namespace py = pybind11;

namespace {

// A block in any layout: the caller (wlsfit/dask.py) hands over C- or
// Fortran-ordered blocks, which lie in one run of memory for the digest.
using Block = py::array_t<double, py::array::forcecast>;
using Mask = py::array_t<bool, py::array::forcecast>;
using Offsets = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Column = py::array_t<double, py::array::c_style | py::array::forcecast>;

template <typename Scalar>
using View = SeriesView<Scalar>;

template <typename Scalar, typename Array>
View<Scalar> ViewOf(const std::optional<Array>& a, std::size_t m, std::size_t series, const char* name) {
  return SeriesViewOf<Scalar>(a, m, series, name, " must be of the block's shape, or a column of it.");
}

// What a block call reads: x of the block's points, y of its series, their
// weights or sigma, the mask of points left out.
struct SeriesChunk {
  const double* x = nullptr;
  std::size_t points = 0, series = 0;
  std::size_t first_row = 0;  // the index of the block's first point in the whole data
  View<double> y, weight, sigma;
  View<bool> mask;
  bool omit_nan = false;

  // As the in-memory fit leaves points out (series.cpp's GatherSeries).
  bool Keeps(std::size_t i, std::size_t k) const {
    if (mask.data != nullptr && mask.At(i, k)) return false;
    if (!omit_nan) return true;
    return !(std::isnan(x[i]) || std::isnan(y.At(i, k)) || (weight.data != nullptr && std::isnan(weight.At(i, k))) ||
             (sigma.data != nullptr && std::isnan(sigma.At(i, k))));
  }
};

SeriesChunk ChunkOf(const Column& x, const Block& y, const std::optional<Block>& weight,
                    const std::optional<Block>& sigma, const std::optional<Mask>& mask, std::size_t first_row,
                    bool omit_nan) {
  if (x.ndim() != 1 || y.ndim() != 2 || static_cast<std::size_t>(y.shape(0)) != static_cast<std::size_t>(x.shape(0))) {
    throw py::value_error("x must be 1-D and y 2-D, with a row for each x.");
  }
  if (weight && sigma) throw py::value_error("give weights or sigma, not both.");
  SeriesChunk chunk;
  chunk.x = x.data();
  chunk.points = static_cast<std::size_t>(x.shape(0));
  chunk.series = static_cast<std::size_t>(y.shape(1));
  chunk.first_row = first_row;
  chunk.y = ViewOf<double>(std::optional<Block>(y), chunk.points, chunk.series, "y");
  chunk.weight = ViewOf<double>(weight, chunk.points, chunk.series, "the weights");
  chunk.sigma = ViewOf<double>(sigma, chunk.points, chunk.series, "sigma");
  chunk.mask = ViewOf<bool>(mask, chunk.points, chunk.series, "the mask");
  chunk.omit_nan = omit_nan;
  return chunk;
}

ColumnDigest DigestOfChunk(const SeriesChunk& chunk) {
  ColumnDigest digest(20);
  for (std::size_t k = 0; k < digest.size(); ++k) digest[k] = k + 1;
  AddDigest(chunk.x, chunk.points * sizeof(double), digest.data());
  AddDigest(chunk.y.data, chunk.y.bytes, digest.data() + 4);
  if (chunk.weight.data != nullptr) AddDigest(chunk.weight.data, chunk.weight.bytes, digest.data() + 8);
  if (chunk.sigma.data != nullptr) AddDigest(chunk.sigma.data, chunk.sigma.bytes, digest.data() + 12);
  if (chunk.mask.data != nullptr) AddDigest(chunk.mask.data, chunk.mask.bytes, digest.data() + 16);
  return digest;
}

// Series k's points of the block, compacted, and the place of each in the
// block.
struct CompactSeries {
  std::vector<double> x, y, weight;
  std::vector<std::size_t> row;
};

void Compact(const SeriesChunk& chunk, std::size_t k, CompactSeries& out) {
  out.x.clear();
  out.y.clear();
  out.weight.clear();
  out.row.clear();
  const bool weighted = chunk.weight.data != nullptr || chunk.sigma.data != nullptr;
  for (std::size_t i = 0; i < chunk.points; ++i) {
    if (!chunk.Keeps(i, k)) continue;
    out.x.push_back(chunk.x[i]);
    out.y.push_back(chunk.y.At(i, k));
    if (weighted) {
      out.weight.push_back(chunk.sigma.data != nullptr ? WeightFromSigma(chunk.sigma.At(i, k)) : chunk.weight.At(i, k));
    }
    out.row.push_back(i);
  }
}

// The survey names a point by its place in its series' own sequence; the
// caller knows it by its row in the whole data, as the in-memory fit's
// refusals name it.
std::string WithRowIndex(const std::string& error, std::size_t offset, const CompactSeries& points,
                         std::size_t first_row) {
  return WithPointRenamed(error, [&](std::size_t j) -> std::optional<std::size_t> {
    if (j < offset || j - offset >= points.row.size()) return std::nullopt;
    return first_row + points.row[j - offset];
  });
}

// The series a thread takes at a time. A row-major block (numpy's C order,
// a point's series side by side) is gathered a tile at a time, row by row,
// into a column of each series, so that a series' points are read one
// after another rather than a row's width apart. A figure of the work's
// grain only: each series' state is its own whatever the tile.
constexpr std::size_t kSeriesTile = 16;

template <typename Scalar>
bool RowMajor(const View<Scalar>& view) {
  return view.data != nullptr && view.series_step != 0 && std::abs(view.point_step) > std::abs(view.series_step);
}

// The view of series begin, begin + 1, ... of `view`, gathered into
// `buffer` (a column a series) where the view is row-major.
template <typename Scalar>
View<Scalar> TileOf(const View<Scalar>& view, std::size_t points, std::size_t begin, std::size_t count,
                    std::vector<Scalar>& buffer) {
  View<Scalar> tile = view;
  if (view.data == nullptr) return tile;
  tile.data = view.data + static_cast<py::ssize_t>(begin) * view.series_step;
  if (!RowMajor(view)) return tile;
  buffer.resize(points * count);
  for (std::size_t i = 0; i < points; ++i) {
    const Scalar* row = tile.data + static_cast<py::ssize_t>(i) * view.point_step;
    for (std::size_t t = 0; t < count; ++t) buffer[t * points + i] = row[static_cast<py::ssize_t>(t) * view.series_step];
  }
  tile.data = buffer.data();
  tile.point_step = 1;
  tile.series_step = static_cast<py::ssize_t>(points);
  return tile;
}

// Buffers a thread keeps from tile to tile.
struct TileBuffers {
  std::vector<double> y, weight, sigma;
  std::vector<char> mask;
};

// The chunk of series begin to begin + count - 1 alone, series 0 being
// series begin.
SeriesChunk TileChunk(const SeriesChunk& chunk, std::size_t begin, std::size_t count, TileBuffers& buffers) {
  SeriesChunk tile = chunk;
  tile.series = count;
  tile.y = TileOf(chunk.y, chunk.points, begin, count, buffers.y);
  tile.weight = TileOf(chunk.weight, chunk.points, begin, count, buffers.weight);
  tile.sigma = TileOf(chunk.sigma, chunk.points, begin, count, buffers.sigma);
  static_assert(sizeof(bool) == sizeof(char));
  View<char> mask{reinterpret_cast<const char*>(chunk.mask.data), chunk.mask.point_step, chunk.mask.series_step,
                  chunk.mask.bytes};
  mask = TileOf(mask, chunk.points, begin, count, buffers.mask);
  tile.mask = {reinterpret_cast<const bool*>(mask.data), mask.point_step, mask.series_step, mask.bytes};
  return tile;
}

// each(tile, begin) for every tile of the chunk's series, the tiles spread
// over up to `threads` threads.
template <typename Each>
void ForEachTile(const SeriesChunk& chunk, long long threads, const Each& each) {
  const std::size_t tiles = (chunk.series + kSeriesTile - 1) / kSeriesTile;
  const unsigned asked = wls::internal::ThreadsAsked(static_cast<unsigned>(threads));
  const unsigned shares = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(asked, tiles)));
  std::atomic<std::size_t> next{0};
  wls::internal::RunShares(shares, [&](unsigned) {
    TileBuffers buffers;
    for (std::size_t t; (t = next.fetch_add(1)) < tiles;) {
      const std::size_t begin = t * kSeriesTile;
      each(TileChunk(chunk, begin, std::min(kSeriesTile, chunk.series - begin), buffers), begin);
    }
  });
}

// ---- the states of a block's series: each series' state of its pass

using SeriesState = std::variant<std::monostate, FitSurvey, FitMoments, FitResiduals>;

struct SeriesStates {
  std::vector<SeriesState> states;
};

void RaiseIf(const std::string& error) {
  if (!error.empty()) throw py::value_error(error);
}

SeriesStates Merged(const SeriesStates& a, const SeriesStates& b) {
  if (a.states.size() != b.states.size()) throw py::value_error("the states are of other series.");
  SeriesStates merged;
  merged.states.resize(a.states.size());
  for (std::size_t k = 0; k < a.states.size(); ++k) {
    if (a.states[k].index() != b.states[k].index()) throw py::value_error("the states are of other passes.");
    merged.states[k] = std::visit(
        [&](const auto& left) -> SeriesState {
          using State = std::decay_t<decltype(left)>;
          if constexpr (std::is_same_v<State, std::monostate>) {
            return left;
          } else {
            return Merge(left, std::get<State>(b.states[k]));
          }
        },
        a.states[k]);
  }
  return merged;
}

// ---- bytes: a count, then for each series its kind and its state's bytes

void PutUnsigned(std::string& out, std::uint64_t value) {
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((value >> (8 * b)) & 0xff));
}

struct ByteReader {
  std::string_view in;
  std::size_t at = 0;

  std::uint64_t Unsigned() {
    if (in.size() - at < 8) throw py::value_error("not the bytes of series' states.");
    std::uint64_t value = 0;
    for (int b = 0; b < 8; ++b) value |= std::uint64_t{static_cast<unsigned char>(in[at + b])} << (8 * b);
    at += 8;
    return value;
  }
  std::string_view Piece() {
    const std::uint64_t size = Unsigned();
    if (in.size() - at < size) throw py::value_error("not the bytes of series' states.");
    const std::string_view piece = in.substr(at, size);
    at += size;
    return piece;
  }
};

void PutPiece(std::string& out, const std::string& piece) {
  PutUnsigned(out, piece.size());
  out += piece;
}

template <typename State>
State StateOf(std::string_view bytes) {
  State state;
  RaiseIf(FromBytes(bytes, state));
  return state;
}

std::string BytesOf(const SeriesStates& s) {
  std::string out;
  PutUnsigned(out, s.states.size());
  for (const SeriesState& state : s.states) {
    PutUnsigned(out, state.index());
    std::visit(
        [&](const auto& each) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(each)>, std::monostate>) PutPiece(out, ToBytes(each));
        },
        state);
  }
  return out;
}

SeriesStates StatesOf(const py::bytes& bytes) {
  const std::string held(bytes);
  ByteReader in{held};
  SeriesStates s;
  s.states.resize(in.Unsigned());
  for (SeriesState& state : s.states) {
    switch (in.Unsigned()) {
      case 0:
        break;
      case 1:
        state = StateOf<FitSurvey>(in.Piece());
        break;
      case 2:
        state = StateOf<FitMoments>(in.Piece());
        break;
      case 3:
        state = StateOf<FitResiduals>(in.Piece());
        break;
      default:
        throw py::value_error("not the bytes of series' states.");
    }
  }
  if (in.at != held.size()) throw py::value_error("not the bytes of series' states.");
  return s;
}

// ---- where each series stands, on the client and as a block's constants

struct SeriesProgress {
  std::vector<FitProgress> series;
  // A refusal made before the passes end, which the fit gives instead of
  // its own: a sigma that gives no weight, as the 1-D fit refuses it.
  std::vector<std::string> refusals;
};

std::string BytesOf(const SeriesProgress& p) {
  std::string out;
  PutUnsigned(out, p.series.size());
  for (const FitProgress& each : p.series) {
    PutUnsigned(out, static_cast<std::uint64_t>(each.next));
    PutUnsigned(out, each.order);
    PutUnsigned(out, each.fixed.size());
    for (const FixedTerm& term : each.fixed) {
      PutUnsigned(out, term.power);
      std::uint64_t bits;
      std::memcpy(&bits, &term.value, sizeof bits);
      PutUnsigned(out, bits);
    }
    PutPiece(out, ToBytes(each.plan));
    PutPiece(out, ToBytes(each.step));
  }
  for (const std::string& refusal : p.refusals) PutPiece(out, refusal);
  return out;
}

SeriesProgress ProgressOf(const py::bytes& bytes) {
  const std::string held(bytes);
  ByteReader in{held};
  SeriesProgress p;
  p.series.resize(in.Unsigned());
  for (FitProgress& each : p.series) {
    const std::uint64_t next = in.Unsigned(), order = in.Unsigned();
    if (next > static_cast<std::uint64_t>(FitPass::kDone) || order > 255) {
      throw py::value_error("not the bytes of series' progress.");
    }
    each.next = static_cast<FitPass>(next);
    each.order = static_cast<unsigned char>(order);
    each.fixed.resize(in.Unsigned());
    for (FixedTerm& term : each.fixed) {
      const std::uint64_t power = in.Unsigned(), bits = in.Unsigned();
      if (power > 255) throw py::value_error("not the bytes of series' progress.");
      term.power = static_cast<unsigned char>(power);
      std::memcpy(&term.value, &bits, sizeof bits);
    }
    each.plan = StateOf<FitPlan>(in.Piece());
    each.step = StateOf<FitStep>(in.Piece());
  }
  p.refusals.resize(p.series.size());
  for (std::string& refusal : p.refusals) refusal = std::string(in.Piece());
  if (in.at != held.size()) throw py::value_error("not the bytes of series' progress.");
  return p;
}

// The state of series k's points in the block for the pass its progress
// names next.
SeriesState StateOfSeries(const FitProgress& progress, const SeriesChunk& chunk, std::size_t k, std::size_t offset,
                          CompactSeries& points) {
  if (progress.next == FitPass::kDone) return std::monostate{};
  Compact(chunk, k, points);
  const std::size_t m = points.x.size();
  const double* w = points.weight.empty() ? nullptr : points.weight.data();
  switch (progress.next) {
    case FitPass::kSurvey: {
      FitSurvey survey = SurveyChunk(points.x.data(), points.y.data(), w, m, offset, progress.order);
      if (survey.has_error) survey.error = WithRowIndex(survey.error, offset, points, chunk.first_row);
      return survey;
    }
    case FitPass::kMoments:
      return MomentChunk(progress.plan, points.x.data(), points.y.data(), w, m, offset);
    case FitPass::kResiduals:
      return ResidualChunk(progress.plan, progress.step, points.x.data(), points.y.data(), w, m, offset);
    case FitPass::kDone:
      break;
  }
  return std::monostate{};
}

SeriesStates BlockStates(const SeriesProgress& progress, const SeriesChunk& chunk, const Offsets& offsets,
                         long long threads) {
  if (progress.series.size() != chunk.series || offsets.ndim() != 1 ||
      static_cast<std::size_t>(offsets.shape(0)) != chunk.series) {
    throw py::value_error("the progress, the offsets and y must be of the same series.");
  }
  if (threads < 0) throw py::value_error("threads must be None or a positive integer.");
  SeriesStates out;
  out.states.resize(chunk.series);
  const std::int64_t* first = offsets.data();
  for (std::size_t k = 0; k < chunk.series; ++k) {
    if (first[k] < 0) throw py::value_error("the offsets must not be negative.");
  }
  const ColumnDigest before = DigestOfChunk(chunk);
  {
    py::gil_scoped_release unlocked;
    // Each series' state is made on one thread, so its bits are the same
    // for any count.
    ForEachTile(chunk, threads, [&](const SeriesChunk& tile, std::size_t begin) {
      CompactSeries points;
      for (std::size_t t = 0; t < tile.series; ++t) {
        const std::size_t k = begin + t;
        out.states[k] = StateOfSeries(progress.series[k], tile, t, static_cast<std::size_t>(first[k]), points);
      }
    });
  }
  if (DigestOfChunk(chunk) != before) throw py::value_error(kWrittenWhileFitted);
  return out;
}

// (points kept, row of the first sigma that gives no weight among them or
// -1, that sigma) of each series of the block.
py::tuple CountBlock(const SeriesChunk& chunk) {
  py::array_t<std::int64_t> kept(static_cast<py::ssize_t>(chunk.series));
  py::array_t<std::int64_t> bad(static_cast<py::ssize_t>(chunk.series));
  py::array_t<double> bad_sigma(static_cast<py::ssize_t>(chunk.series));
  std::int64_t* kept_of = kept.mutable_data();
  std::int64_t* bad_of = bad.mutable_data();
  double* sigma_of = bad_sigma.mutable_data();
  const ColumnDigest before = DigestOfChunk(chunk);
  {
    py::gil_scoped_release unlocked;
    ForEachTile(chunk, 1, [&](const SeriesChunk& tile, std::size_t begin) {
      for (std::size_t t = 0; t < tile.series; ++t) {
        std::int64_t count = 0, first_bad = -1;
        double sigma = 0;
        for (std::size_t i = 0; i < tile.points; ++i) {
          if (!tile.Keeps(i, t)) continue;
          ++count;
          if (first_bad < 0 && tile.sigma.data != nullptr && !SigmaGivesWeight(tile.sigma.At(i, t))) {
            first_bad = static_cast<std::int64_t>(tile.first_row + i);
            sigma = tile.sigma.At(i, t);
          }
        }
        kept_of[begin + t] = count;
        bad_of[begin + t] = first_bad;
        sigma_of[begin + t] = sigma;
      }
    });
  }
  if (DigestOfChunk(chunk) != before) throw py::value_error(kWrittenWhileFitted);
  return py::make_tuple(kept, bad, bad_sigma);
}

}  // namespace

void BindSeriesPasses(py::module_& m) {
  py::class_<SeriesStates>(m, "SeriesStates", "The pass state of each series of a block of series.")
      .def("__len__", [](const SeriesStates& s) { return s.states.size(); })
      .def("merge", &Merged, py::arg("other"),
           "The states of the same series over both blocks of points; merged in any order and grouping.")
      .def("to_bytes", [](const SeriesStates& s) { return py::bytes(BytesOf(s)); },
           "The states as bytes, the same on every platform.")
      .def_static("from_bytes", &StatesOf, py::arg("bytes"), "The states of to_bytes; ValueError for other bytes.")
      .def(py::pickle([](const SeriesStates& s) { return py::bytes(BytesOf(s)); }, &StatesOf));

  py::class_<SeriesProgress>(m, "SeriesProgress", "Where the fit of each of K series over chunks stands.")
      .def("__len__", [](const SeriesProgress& p) { return p.series.size(); })
      .def_property_readonly(
          "pending",
          [](const SeriesProgress& p) {
            std::vector<bool> pending(p.series.size());
            for (std::size_t k = 0; k < p.series.size(); ++k) pending[k] = p.series[k].next != FitPass::kDone;
            return pending;
          },
          "Whether each series needs another pass.")
      .def(
          "part",
          [](const SeriesProgress& p, std::size_t begin, std::size_t end) {
            if (begin > end || end > p.series.size()) throw py::value_error("the series are out of range.");
            SeriesProgress part;
            part.series.assign(p.series.begin() + static_cast<std::ptrdiff_t>(begin),
                               p.series.begin() + static_cast<std::ptrdiff_t>(end));
            part.refusals.assign(p.refusals.begin() + static_cast<std::ptrdiff_t>(begin),
                                 p.refusals.begin() + static_cast<std::ptrdiff_t>(end));
            return part;
          },
          py::arg("begin"), py::arg("end"), "The progress of series begin to end - 1, for their blocks.")
      .def(
          "take",
          [](SeriesProgress& p, std::size_t begin, const SeriesStates& merged) {
            if (begin > p.series.size() || merged.states.size() > p.series.size() - begin) {
              throw py::value_error("the states are of series out of range.");
            }
            for (std::size_t k = 0; k < merged.states.size(); ++k) {
              FitProgress& each = p.series[begin + k];
              std::visit(
                  [&](const auto& state) {
                    using State = std::decay_t<decltype(state)>;
                    if constexpr (std::is_same_v<State, FitSurvey>) TakeSurvey(each, state);
                    if constexpr (std::is_same_v<State, FitMoments>) TakeMoments(each, state);
                    if constexpr (std::is_same_v<State, FitResiduals>) TakeResiduals(each, state);
                  },
                  merged.states[k]);
            }
          },
          py::arg("begin"), py::arg("merged"),
          "Moves series begin, begin + 1, ... on with their states merged over every block of points.")
      .def_property_readonly(
          "fits",
          [](const SeriesProgress& p) {
            std::vector<PolynomialFitDouble> fits;
            fits.reserve(p.series.size());
            for (std::size_t k = 0; k < p.series.size(); ++k) {
              if (p.refusals[k].empty()) {
                fits.push_back(FinishedFit(p.series[k]));
              } else {
                fits.emplace_back().error = p.refusals[k];
              }
            }
            return fits;
          },
          "Each series' fit (a DoubleFit, its refusal in error) once none is pending.")
      .def(
          "refuse",
          [](SeriesProgress& p, std::size_t k, const std::string& sentence) {
            if (k >= p.series.size()) throw py::value_error("the series is out of range.");
            if (sentence.empty()) throw py::value_error("a refusal needs its sentence.");
            p.series[k].next = FitPass::kDone;
            p.refusals[k] = sentence;
          },
          py::arg("k"), py::arg("sentence"), "Ends series k's fit with the refusal given; no pass is made for it.")
      .def(py::pickle([](const SeriesProgress& p) { return py::bytes(BytesOf(p)); }, &ProgressOf));

  m.def(
      "start_series",
      [](std::size_t series, int order, const std::vector<std::pair<int, double>>& held) {
        if (order < 0 || order > 255) throw py::value_error("the order must be an integer from 0 to 255.");
        SeriesProgress p;
        p.series.assign(series, StartFit(static_cast<unsigned char>(order), FixedTermsOf(held)));
        p.refusals.assign(series, std::string());
        return p;
      },
      py::arg("series"), py::arg("order"), py::arg("fixed") = std::vector<std::pair<int, double>>{},
      "K fits of the order before their surveys, with coefficients held as (power, value) pairs.");
  m.def(
      "series_count_block",
      [](const Column& x, const Block& y, const std::optional<Block>& weight, const std::optional<Block>& sigma,
         const std::optional<Mask>& mask, std::size_t first_row, bool omit_nan) {
        return CountBlock(ChunkOf(x, y, weight, sigma, mask, first_row, omit_nan));
      },
      py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("sigma"), py::arg("mask"), py::arg("first_row"),
      py::arg("omit_nan"),
      "For each series of the block (rows first_row, ... of the data): the points it keeps, the row of the first "
      "of them whose sigma gives no weight (-1: none) and that sigma.");
  m.def(
      "series_pass_block",
      [](const SeriesProgress& progress, const Column& x, const Block& y, const std::optional<Block>& weight,
         const std::optional<Block>& sigma, const std::optional<Mask>& mask, const Offsets& offsets,
         std::size_t first_row, bool omit_nan, long long threads) {
        return BlockStates(progress, ChunkOf(x, y, weight, sigma, mask, first_row, omit_nan), offsets, threads);
      },
      py::arg("progress"), py::arg("x"), py::arg("y"), py::arg("weight"), py::arg("sigma"), py::arg("mask"),
      py::arg("offsets"), py::arg("first_row"), py::arg("omit_nan"), py::arg("threads") = 1,
      "The state of each series of the block for the pass its progress names, its kept points those offsets[k], "
      "offsets[k] + 1, ... of its own; series go to up to `threads` threads (0: every core) with the bits of one.");
}
