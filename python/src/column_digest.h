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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "threads.h"

// Four lanes for each of x, y and the weights, in each share of the points.
using ColumnDigest = std::vector<std::uint64_t>;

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

// The digest of the points in `shares` runs of consecutive points, each on a
// thread of its own: the columns are read from memory twice more than the
// routine reads them, and a fit on several threads would otherwise wait on
// one thread's reading. Two digests compare only when taken with the same
// number of shares.
template <typename Scalar>
ColumnDigest DigestOf(const Scalar* x, const Scalar* y, const Scalar* weight, std::size_t n, unsigned shares = 1) {
  shares = std::max(1u, shares);
  ColumnDigest digest(12 * std::size_t{shares});
  for (std::size_t k = 0; k < digest.size(); ++k) digest[k] = k + 1;
  wls::internal::RunShares(shares, [&](unsigned s) {
    const std::size_t begin = n / shares * s + std::min<std::size_t>(s, n % shares);
    const std::size_t count = n / shares + (s < n % shares ? 1 : 0);
    std::uint64_t* lanes = digest.data() + 12 * std::size_t{s};
    AddDigest(x + begin, count * sizeof(Scalar), lanes);
    AddDigest(y + begin, count * sizeof(Scalar), lanes + 4);
    if (weight != nullptr) AddDigest(weight + begin, count * sizeof(Scalar), lanes + 8);
  });
  return digest;
}

inline constexpr char kWrittenWhileFitted[] =
    "x, y or the weights were written while the fit read them (by another thread): fit them again once nothing "
    "writes them.";

#endif  // WLSFIT_COLUMN_DIGEST_H_
