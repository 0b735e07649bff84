// The columns a routine reads once the GIL is released, copied while it is
// held. Numpy's arrays stay writable by other threads while a fit runs
// unlocked: one that wrote them mid-fit would have the passes read the data
// before in some chunks and after in others, and a fit of neither reported
// as a success. A copy taken under the GIL is whole against every writer
// that holds the GIL; a writer that releases it too (numpy's own loops over
// large arrays do) may tear the copy, which StillAsCopied then finds: its
// writes differ from the copy once the routine is done. A routine that
// finds its columns changed refuses with kWrittenWhileFitted.

#ifndef WLSFIT_COLUMN_COPIES_H_
#define WLSFIT_COLUMN_COPIES_H_

#include <cstddef>
#include <cstring>
#include <vector>

template <typename Scalar>
struct ColumnCopies {
  std::vector<Scalar> x, y, weight;  // weight empty when the weights are all 1
  const Scalar* Weight() const { return weight.empty() ? nullptr : weight.data(); }
};

template <typename Scalar>
ColumnCopies<Scalar> CopyColumns(const Scalar* x, const Scalar* y, const Scalar* weight, std::size_t n) {
  ColumnCopies<Scalar> copies;
  copies.x.assign(x, x + n);
  copies.y.assign(y, y + n);
  if (weight != nullptr) copies.weight.assign(weight, weight + n);
  if (weight != nullptr && n == 0) copies.weight.resize(1);  // not null, as given
  return copies;
}

// Bit for bit: a NaN written over a NaN of other bits is a change too.
template <typename Scalar>
bool StillAsCopied(const ColumnCopies<Scalar>& copies, const Scalar* x, const Scalar* y, const Scalar* weight,
                   std::size_t n) {
  const std::size_t bytes = n * sizeof(Scalar);
  return std::memcmp(copies.x.data(), x, bytes) == 0 && std::memcmp(copies.y.data(), y, bytes) == 0 &&
         (weight == nullptr || std::memcmp(copies.weight.data(), weight, bytes) == 0);
}

inline constexpr char kWrittenWhileFitted[] =
    "x, y or the weights were written while the fit read them (by another thread): fit them again once nothing "
    "writes them.";

#endif  // WLSFIT_COLUMN_COPIES_H_
