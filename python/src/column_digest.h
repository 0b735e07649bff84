// Columns another thread may write while a routine reads them with the GIL
// released: numpy's arrays stay writable, and a write mid-fit would have the
// passes read the data before in some chunks and after in others, a fit of
// neither reported as a success. A digest of the columns taken before the
// routine (under the GIL) and again after it tells whether they changed
// meanwhile; the routine then refuses with kWrittenWhileFitted. Reading the
// columns twice costs less than copying them, which writes as much again
// into new memory and doubles the footprint: on 10^7 points a copy took the
// fit from 19 to 40 ns a point.
//
// Out of reach: columns changed and changed back, word for word, while the
// routine ran; and digests that agree by chance (about 2^-64 a lane).

#ifndef WLSFIT_COLUMN_DIGEST_H_
#define WLSFIT_COLUMN_DIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

using ColumnDigest = std::array<std::uint64_t, 12>;  // four lanes for each of x, y and the weights

// Each lane takes every fourth 8-byte word w as h = f((h ^ w) * odd), f(h) =
// h ^ (h >> 29): each step is one-to-one, so a change in any one word always
// changes the digest, and the shift carries the top bits down, which the
// multiplication alone never does (sign flips in two words of a lane, as in
// weights all made -1, would cancel). Four lanes keep the multiplications'
// latency off the memory's pace.
inline void AddDigest(const void* data, std::size_t bytes, std::uint64_t* lane) {
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15u;
  const auto mix = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * kOdd;
    return h ^ (h >> 29);
  };
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, p + i + 8 * k, 8);
      lane[k] = mix(lane[k], word);
    }
  }
  for (int k = 0; i < bytes; ++k, i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, bytes - i < 8 ? bytes - i : 8);
    lane[k] = mix(lane[k], word);
  }
}

template <typename Scalar>
ColumnDigest DigestOf(const Scalar* x, const Scalar* y, const Scalar* weight, std::size_t n) {
  ColumnDigest digest{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  AddDigest(x, n * sizeof(Scalar), digest.data());
  AddDigest(y, n * sizeof(Scalar), digest.data() + 4);
  if (weight != nullptr) AddDigest(weight, n * sizeof(Scalar), digest.data() + 8);
  return digest;
}

inline constexpr char kWrittenWhileFitted[] =
    "x, y or the weights were written while the fit read them (by another thread): fit them again once nothing "
    "writes them.";

#endif  // WLSFIT_COLUMN_DIGEST_H_
