// A view of the series the module is handed: a block of points by series in
// either order numpy keeps, or a column every series shares. The in-memory
// fit (series.cpp) and the Dask passes (series_passes.cpp) read their blocks
// through it, and the digest of column_digest.h reads its bytes, which C- or
// Fortran-ordered arrays hold in one run of memory.

#ifndef WLSFIT_SERIES_VIEW_H_
#define WLSFIT_SERIES_VIEW_H_

#include <cstddef>
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

// series_step 0 is a column shared by every series; a null data, an argument
// not given.
template <typename Scalar>
struct SeriesView {
  const Scalar* data = nullptr;
  pybind11::ssize_t point_step = 0, series_step = 0;
  std::size_t bytes = 0;

  Scalar At(std::size_t i, std::size_t k) const {
    return data[static_cast<pybind11::ssize_t>(i) * point_step + static_cast<pybind11::ssize_t>(k) * series_step];
  }
};

// The view of `a`, of shape (points,) or (points, series); another shape is
// refused as `name` + `shape_rule`, the caller's words for what it expects.
template <typename Scalar, typename Array>
SeriesView<Scalar> SeriesViewOf(const std::optional<Array>& a, std::size_t points, std::size_t series,
                                const char* name, const char* shape_rule) {
  SeriesView<Scalar> view;
  if (!a) return view;
  const bool shared = a->ndim() == 1 && static_cast<std::size_t>(a->shape(0)) == points;
  const bool each = a->ndim() == 2 && static_cast<std::size_t>(a->shape(0)) == points &&
                    static_cast<std::size_t>(a->shape(1)) == series;
  if (!shared && !each) throw pybind11::value_error(std::string(name) + shape_rule);
  if (!(a->flags() & (pybind11::array::c_style | pybind11::array::f_style))) {
    throw pybind11::value_error(std::string(name) + " must be a C- or Fortran-ordered array.");
  }
  view.data = a->data();
  view.point_step = a->strides(0) / a->itemsize();
  view.series_step = each ? a->strides(1) / a->itemsize() : 0;
  view.bytes = static_cast<std::size_t>(a->nbytes());
  return view;
}

#endif  // WLSFIT_SERIES_VIEW_H_
