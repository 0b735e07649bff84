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

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};
template <typename Scalar>
using CopyBuffer = std::unique_ptr<Scalar[], FreeMemory>;

// Room for n values, in huge pages where the system gives them. Numpy asks
// for huge pages for its large arrays, and the passes over a copy in
// ordinary pages took up to twice as long as over the array itself (the
// float fit on 10^6 points: 267 ms against 218), for the misses of the
// page tables' cache.
template <typename Scalar>
CopyBuffer<Scalar> BufferFor(std::size_t n) {
  constexpr std::size_t kHugePage = std::size_t{1} << 21, kLine = 64;
  const std::size_t bytes = std::max<std::size_t>(n * sizeof(Scalar), 1);
  const std::size_t align = bytes >= kHugePage ? kHugePage : kLine;
  const std::size_t rounded = (bytes + align - 1) / align * align;
  void* memory = std::aligned_alloc(align, rounded);
  if (memory == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  if (align == kHugePage) madvise(memory, rounded, MADV_HUGEPAGE);  // advice only: no failure to handle
#endif
  return CopyBuffer<Scalar>(static_cast<Scalar*>(memory));
}

template <typename Scalar>
struct ColumnCopies {
  CopyBuffer<Scalar> x, y, weight;  // weight null when the weights are all 1
  const Scalar* Weight() const { return weight.get(); }
};

template <typename Scalar>
ColumnCopies<Scalar> CopyColumns(const Scalar* x, const Scalar* y, const Scalar* weight, std::size_t n) {
  ColumnCopies<Scalar> copies;
  copies.x = BufferFor<Scalar>(n);
  copies.y = BufferFor<Scalar>(n);
  std::copy(x, x + n, copies.x.get());
  std::copy(y, y + n, copies.y.get());
  if (weight != nullptr) {
    copies.weight = BufferFor<Scalar>(n);
    std::copy(weight, weight + n, copies.weight.get());
  }
  return copies;
}

// Bit for bit: a NaN written over a NaN of other bits is a change too.
template <typename Scalar>
bool StillAsCopied(const ColumnCopies<Scalar>& copies, const Scalar* x, const Scalar* y, const Scalar* weight,
                   std::size_t n) {
  const std::size_t bytes = n * sizeof(Scalar);
  return std::memcmp(copies.x.get(), x, bytes) == 0 && std::memcmp(copies.y.get(), y, bytes) == 0 &&
         (weight == nullptr || std::memcmp(copies.weight.get(), weight, bytes) == 0);
}

inline constexpr char kWrittenWhileFitted[] =
    "x, y or the weights were written while the fit read them (by another thread): fit them again once nothing "
    "writes them.";

#endif  // WLSFIT_COLUMN_COPIES_H_
