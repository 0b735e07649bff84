#include "weighted_least_square.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iostream>
#include <locale>
#include <sstream>
#include <type_traits>

// The fit computes c = ((A^T W A)^-1 A^T W) y with A(i, k) = x_i^k and
// W = diag(w_i / sum w), in that association, without holding any n-sized
// matrix: the points are read once to check and sum the weights, once to sum
// the normal matrix N = A^T W A and once to sum (N^-1 A^T W) y.
//
// Every sum runs in an order fixed by n and the order alone, in plain float
// operations (four lanes at a time, each lane an ordinary float operation,
// never fused), so the bits are the same on every compiler, instruction set
// and cache size:
//
// - N: when n + 2 (order + 1) < 20, one sum over all points in index order.
//   Otherwise the points are taken in blocks (BlockLength); in a block, the
//   first multiple of 8 points go alternately into two partial sums (even and
//   odd positions from the block's start), which are then added; the rest go
//   into the first; the block's sum is added into N.
// - N^-1: LU decomposition with partial pivoting (the first largest pivot),
//   then the unit lower and the upper triangular solves against the permuted
//   identity, each entry updated in the order of the elimination.
// - (N^-1 A^T W) y: column i of N^-1 A^T W is summed over the terms in order,
//   from zero; the columns times y_i are summed in runs of 16 points (all of
//   them when n < 128), each run from zero, and each run's sum is added into c.
//
// For the cubic this is, operation for operation, what Eigen 3.4's products
// and inverse of the whole matrices do on x86-64 without FMA, on a core with a
// 48 KiB L1 data cache; the tests hold the cubic to the bits recorded there.

namespace {

using Index = std::ptrdiff_t;
using Vector = Eigen::Matrix<float, -1, 1, 0, -1, 1>;
using FitResult = std::pair<bool, Vector>;

constexpr Index kLanes = 4;
#if defined(__GNUC__)
// The compiler's vector type: lane-wise float operations in whatever
// registers the target has, the same results on all of them.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
#else
struct Lanes {
  float lane[kLanes];
  float& operator[](Index i) { return lane[i]; }
  float operator[](Index i) const { return lane[i]; }
  Lanes& operator+=(const Lanes& other) {
    for (Index i = 0; i < kLanes; ++i) lane[i] += other.lane[i];
    return *this;
  }
  friend Lanes operator*(Lanes lanes, float factor) {
    for (Index i = 0; i < kLanes; ++i) lanes.lane[i] *= factor;
    return lanes;
  }
};
#endif

// Below this value of n + 2 (order + 1) the normal matrix is one plain sum.
constexpr Index kPlainSumBelow = 20;
// The longest block of points in the sums of N, and the step by which the
// pairing of partial sums goes.
constexpr Index kLongestBlock = 1016;
constexpr Index kPairing = 8;
// (N^-1 A^T W) y sums runs of this many points once n reaches kWholeRunFrom.
constexpr Index kRun = 16;
constexpr Index kWholeRunFrom = 128;

// Writes one diagnostic line to standard output and returns the refusal. The
// line is formatted apart from std::cout so that flags or a locale a caller has
// set on std::cout cannot change its text.
template <typename... Parts>
FitResult Refuse(Parts... parts) {
  std::ostringstream line;
  line.imbue(std::locale::classic());
  (line << ... << parts);
  std::cout << line.str() << std::endl;
  return {false, Vector()};
}

struct WeightScan {
  float total;                 // of the weights before first_negative
  std::size_t first_negative;  // the number of points when none is negative
};

// Sums the weights in index order, up to the first negative one. Kept out of
// line: inlined, the compiler merges the running total with the total that
// later code takes by reference and keeps it in memory, which triples the
// cost of this loop.
[[gnu::noinline]] WeightScan ScanWeights(const std::vector<Point2D>& points) {
  float total = 0;
  std::size_t i = 0;
  for (const Point2D& point : points) {
    if (point.weight < 0) return {total, i};
    total += point.weight;
    ++i;
  }
  return {total, i};
}

// Blocks are as long as kLongestBlock allows; when n needs several, they are
// shortened by multiples of kPairing so that the last block is as long as
// possible without adding one.
Index BlockLength(Index n) {
  if (n <= kLongestBlock) return n;
  const Index rest = n % kLongestBlock;
  if (rest == 0) return kLongestBlock;
  const Index blocks = n / kLongestBlock + 1;
  return kLongestBlock - kPairing * ((kLongestBlock - 1 - rest) / (kPairing * blocks));
}

constexpr Index GroupsOf(Index terms) { return (terms + kLanes - 1) / kLanes; }

// A column of terms values, or terms columns of them, as groups of lanes: on
// the stack for the orders fitted most, where the compiler keeps them in
// registers, and on the heap for the rest.
template <Index kTerms, Index kColumns>
using LaneStore = std::conditional_t<kTerms == 0, std::vector<Lanes>,
                                     std::array<Lanes, static_cast<std::size_t>(GroupsOf(kTerms) * kColumns)>>;

template <typename Store>
void Zero(Store& store, Index size) {
  if constexpr (std::is_same_v<Store, std::vector<typename Store::value_type>>) {
    store.assign(static_cast<std::size_t>(size), typename Store::value_type{});
  } else {
    store.fill(typename Store::value_type{});
  }
}

// The powers x^0 ... x^(terms - 1) of one point, by repeated multiplication,
// padded with zeros to whole groups of lanes.
template <Index kTerms>
using Powers = std::conditional_t<kTerms == 0, std::vector<float>,
                                  std::array<float, static_cast<std::size_t>(GroupsOf(kTerms) * kLanes)>>;

template <Index kTerms>
[[gnu::always_inline]] inline void PowersOf(float x, Index terms, Powers<kTerms>& power) {
  power[0] = 1;
  for (Index k = 1; k < terms; ++k) power[k] = power[k - 1] * x;
}

template <Index kTerms>
[[gnu::always_inline]] inline Lanes GroupOf(const Powers<kTerms>& power, Index group) {
  const Index k = group * kLanes;
  return Lanes{power[k], power[k + 1], power[k + 2], power[k + 3]};
}

// sums(., c) += A(i, .)^T (w_i / total) A(i, c) for every column c;
// weighted is scratch room for one group of lanes per group of terms.
template <Index kTerms, typename Sums>
[[gnu::always_inline]] inline void AddPoint(const Powers<kTerms>& power, float weight, Index terms,
                                            LaneStore<kTerms, 1>& weighted, Sums& sums) {
  const Index groups = GroupsOf(terms);
  for (Index g = 0; g < groups; ++g) weighted[g] = GroupOf<kTerms>(power, g) * weight;
  for (Index c = 0; c < terms; ++c) {
    for (Index g = 0; g < groups; ++g) sums[c * groups + g] += weighted[g] * power[c];
  }
}

// AddPoint for one point, its powers computed into power.
template <Index kTerms>
[[gnu::always_inline]] inline void AddPointAt(const Point2D& point, float total, Index terms, Powers<kTerms>& power,
                                              LaneStore<kTerms, 1>& weighted, LaneStore<kTerms, kTerms>& sums) {
  PowersOf<kTerms>(point.x, terms, power);
  AddPoint<kTerms>(power, point.weight / total, terms, weighted, sums);
}

template <typename Sums>
void AddInto(Sums& sums, const Sums& more, Index size) {
  for (Index i = 0; i < size; ++i) sums[i] += more[i];
}

// The pieces of a sum (blocks, runs) that the shares compute at a time
// before they are added in order: about this many points' worth, and no more
// than kWindowBytes of their partial sums.
constexpr Index kWindowPoints = Index{1} << 20;
constexpr std::size_t kWindowBytes = std::size_t{16} << 20;

// How many shares the pieces of a window are cut into, and what runs them
// (see WeightedLeastSquareInShares).
struct Sharing {
  unsigned shares;
  const wls::ShareRunner* run;
};

// The pieces a share takes at a time: about this many points' worth.
constexpr Index kTakenPoints = Index{1} << 12;

// Runs piece(i) for every i in [first, last) in up to sharing.shares shares,
// through the caller's runner, each share taking the next pieces not yet
// taken: a share whose thread starts late, on a busy machine, leaves its
// pieces to the others instead of holding up the window. Which share
// computes a piece changes no bit, as the pieces are added in their order.
template <typename Piece>
void InParallel(Index first, Index last, Index piece_points, const Sharing& sharing, const Piece& piece) {
  const Index count = last - first;
  const Index shares = std::min<Index>(sharing.shares, count);
  const Index taken = std::max<Index>(1, kTakenPoints / piece_points);
  std::atomic<Index> next{first};
  (*sharing.run)(static_cast<unsigned>(shares), [&](unsigned) {
    for (Index start; (start = next.fetch_add(taken)) < last;) {
      for (Index i = start; i < std::min(last, start + taken); ++i) piece(i);
    }
  });
}

// The sum of pieces 0 .. count - 1, each computed from zero by compute(i,
// sums) and added into total in index order, as one thread adds them: the
// shares compute a window of pieces at a time, then the window is added.
template <typename Store, typename Compute>
void SumPiecesInOrder(Index count, Index piece_points, Index size, const Sharing& sharing, Store& total,
                      const Compute& compute) {
  if (sharing.shares <= 1) {
    Store piece;
    for (Index i = 0; i < count; ++i) {
      Zero(piece, size);
      compute(i, piece);
      AddInto(total, piece, size);
    }
    return;
  }
  const std::size_t piece_bytes = sizeof(Lanes) * static_cast<std::size_t>(size);
  const Index window = std::max<Index>(
      1, std::min<Index>(kWindowPoints / piece_points, static_cast<Index>(kWindowBytes / piece_bytes)));
  std::vector<Store> pieces(static_cast<std::size_t>(std::min(window, count)));
  for (Index start = 0; start < count; start += window) {
    const Index end = std::min(count, start + window);
    InParallel(start, end, piece_points, sharing, [&](Index i) {
      Store& piece = pieces[static_cast<std::size_t>(i - start)];
      Zero(piece, size);
      compute(i, piece);
    });
    for (Index i = start; i < end; ++i) AddInto(total, pieces[static_cast<std::size_t>(i - start)], size);
  }
}

// One block's sum of N, from zero: its first multiple of kPairing points
// (none when plain) alternately into two sums, added, then the rest into the
// first. The sizes are the template's where it has them, so that the sums
// stay in registers however the caller's loop is compiled; the sums are
// locals, copied out at the end: written through the reference, they might
// alias what the loop reads, and the compiler would reload every operand
// after every addition.
template <Index kTerms>
void BlockSum(const std::vector<Point2D>& points, float total, Index runtime_terms, Index first, Index depth,
              bool plain, LaneStore<kTerms, kTerms>& result) {
  const Index terms = kTerms > 0 ? kTerms : runtime_terms;
  const Index size = GroupsOf(terms) * terms;
  Powers<kTerms> power;
  Zero(power, GroupsOf(terms) * kLanes);
  LaneStore<kTerms, 1> weighted;
  Zero(weighted, GroupsOf(terms));
  const Index paired = plain ? 0 : depth & ~(kPairing - 1);
  LaneStore<kTerms, kTerms> even, odd;
  Zero(even, size);
  Zero(odd, size);
  Index k = 0;
  for (; k < paired; k += 2) {
    AddPointAt<kTerms>(points[static_cast<std::size_t>(first + k)], total, terms, power, weighted, even);
    AddPointAt<kTerms>(points[static_cast<std::size_t>(first + k + 1)], total, terms, power, weighted, odd);
  }
  if (paired > 0) AddInto(even, odd, size);
  for (; k < depth; ++k) {
    AddPointAt<kTerms>(points[static_cast<std::size_t>(first + k)], total, terms, power, weighted, even);
  }
  result = even;
}

template <Index kTerms>
LaneStore<kTerms, kTerms> NormalMatrix(const std::vector<Point2D>& points, float total, Index terms,
                                       const Sharing& sharing) {
  const Index n = static_cast<Index>(points.size());
  const Index size = GroupsOf(terms) * terms;
  LaneStore<kTerms, kTerms> normal;
  Zero(normal, size);
  const bool plain = n + 2 * terms < kPlainSumBelow;
  const Index block = plain ? n : BlockLength(n);
  const auto block_sum = [&](Index b, LaneStore<kTerms, kTerms>& result) {
    const Index first = b * block;
    BlockSum<kTerms>(points, total, terms, first, std::min(block, n - first), plain, result);
  };
  if (n > 0) SumPiecesInOrder((n + block - 1) / block, block, size, sharing, normal, block_sum);
  return normal;
}

// The inverse of the terms x terms matrix held column-major in a, by LU
// decomposition with partial pivoting; column-major, in a.
void InvertInPlace(std::vector<float>& a, Index terms) {
  std::vector<float> lu = a;
  const auto at = [terms](std::vector<float>& m, Index row, Index column) -> float& {
    return m[static_cast<std::size_t>(column * terms + row)];
  };
  std::vector<Index> pivot_row(static_cast<std::size_t>(terms));
  for (Index k = 0; k < terms; ++k) {
    Index pivot = k;
    float largest = std::abs(at(lu, k, k));
    for (Index i = k + 1; i < terms; ++i) {
      if (std::abs(at(lu, i, k)) > largest) {
        largest = std::abs(at(lu, i, k));
        pivot = i;
      }
    }
    pivot_row[static_cast<std::size_t>(k)] = pivot;
    if (largest != 0) {
      if (pivot != k) {
        for (Index j = 0; j < terms; ++j) std::swap(at(lu, k, j), at(lu, pivot, j));
      }
      const float diagonal = at(lu, k, k);
      for (Index i = k + 1; i < terms; ++i) at(lu, i, k) /= diagonal;
    }
    for (Index j = k + 1; j < terms; ++j) {
      const float factor = at(lu, k, j);
      for (Index i = k + 1; i < terms; ++i) at(lu, i, j) -= at(lu, i, k) * factor;
    }
  }

  std::vector<float>& x = a;
  std::fill(x.begin(), x.end(), 0.f);
  for (Index k = 0; k < terms; ++k) at(x, k, k) = 1;
  for (Index k = 0; k < terms; ++k) {
    const Index pivot = pivot_row[static_cast<std::size_t>(k)];
    if (pivot != k) {
      for (Index j = 0; j < terms; ++j) std::swap(at(x, k, j), at(x, pivot, j));
    }
  }
  for (Index k = 0; k < terms; ++k) {
    for (Index j = 0; j < terms; ++j) {
      const float solved = at(x, k, j);
      for (Index r = k + 1; r < terms; ++r) at(x, r, j) -= solved * at(lu, r, k);
    }
  }
  for (Index k = terms - 1; k >= 0; --k) {
    const float reciprocal = 1.f / at(lu, k, k);
    for (Index j = 0; j < terms; ++j) {
      at(x, k, j) *= reciprocal;
      const float solved = at(x, k, j);
      for (Index r = 0; r < k; ++r) at(x, r, j) -= solved * at(lu, r, k);
    }
  }
}

// One run's sum of (N^-1 A^T W) y over the points [begin, end), from zero; the
// sizes are the template's where it has them, as in BlockSum. Inlined: a run
// is 16 points, and a call for each costs a few per cent of the fit.
template <Index kTerms>
[[gnu::always_inline]] inline void RunSum(const std::vector<Point2D>& points, float total, const LaneStore<kTerms, kTerms>& inverse,
            Index runtime_terms, Index begin, Index end, LaneStore<kTerms, 1>& result) {
  const Index terms = kTerms > 0 ? kTerms : runtime_terms;
  const Index groups = GroupsOf(terms);
  LaneStore<kTerms, 1> partial, solved;
  Zero(partial, groups);
  Zero(solved, groups);
  Powers<kTerms> power;
  Zero(power, groups * kLanes);
  for (Index i = begin; i < end; ++i) {
    const Point2D& point = points[static_cast<std::size_t>(i)];
    PowersOf<kTerms>(point.x, terms, power);
    const float weight = point.weight / total;
    for (Index g = 0; g < groups; ++g) solved[g] = Lanes{};
    for (Index k = 0; k < terms; ++k) {
      const float weighted = power[k] * weight;
      for (Index g = 0; g < groups; ++g) solved[g] += inverse[k * groups + g] * weighted;
    }
    for (Index g = 0; g < groups; ++g) partial[g] += solved[g] * point.y;
  }
  result = partial;
}

template <Index kTerms>
Vector Fit(const std::vector<Point2D>& points, float total, Index runtime_terms, const Sharing& sharing) {
  const Index terms = kTerms > 0 ? kTerms : runtime_terms;
  const Index groups = GroupsOf(terms);
  const Index n = static_cast<Index>(points.size());

  const LaneStore<kTerms, kTerms> normal = NormalMatrix<kTerms>(points, total, terms, sharing);
  std::vector<float> inverse_entries(static_cast<std::size_t>(terms * terms));
  for (Index c = 0; c < terms; ++c) {
    for (Index r = 0; r < terms; ++r) {
      inverse_entries[static_cast<std::size_t>(c * terms + r)] = normal[c * groups + r / kLanes][r % kLanes];
    }
  }
  InvertInPlace(inverse_entries, terms);
  LaneStore<kTerms, kTerms> inverse;
  Zero(inverse, groups * terms);
  for (Index c = 0; c < terms; ++c) {
    for (Index r = 0; r < terms; ++r) {
      inverse[c * groups + r / kLanes][r % kLanes] = inverse_entries[static_cast<std::size_t>(c * terms + r)];
    }
  }

  // Runs of points, each summed from zero and added into c in order.
  const Index run = n < kWholeRunFrom ? n : kRun;
  LaneStore<kTerms, 1> coefficients;
  Zero(coefficients, groups);
  const auto run_sum = [&](Index r, LaneStore<kTerms, 1>& result) {
    RunSum<kTerms>(points, total, inverse, terms, r * run, std::min(n, (r + 1) * run), result);
  };
  SumPiecesInOrder((n + run - 1) / run, run, groups, sharing, coefficients, run_sum);

  Vector result(terms);
  for (Index k = 0; k < terms; ++k) result(k) = coefficients[k / kLanes][k % kLanes];
  return result;
}

// The orders fitted most have their sizes fixed at compile time; the others
// share one instance.
Vector FitAnyOrder(const std::vector<Point2D>& points, float total, Index terms, const Sharing& sharing) {
  switch (terms) {
    case 2: return Fit<2>(points, total, terms, sharing);
    case 3: return Fit<3>(points, total, terms, sharing);
    case 4: return Fit<4>(points, total, terms, sharing);
    case 5: return Fit<5>(points, total, terms, sharing);
    case 6: return Fit<6>(points, total, terms, sharing);
    case 7: return Fit<7>(points, total, terms, sharing);
    case 8: return Fit<8>(points, total, terms, sharing);
    case 9: return Fit<9>(points, total, terms, sharing);
    case 10: return Fit<10>(points, total, terms, sharing);
    case 11: return Fit<11>(points, total, terms, sharing);
    case 12: return Fit<12>(points, total, terms, sharing);
    default: return Fit<0>(points, total, terms, sharing);
  }
}

}  // namespace

FitResult WeightedLeastSquare(const std::vector<Point2D>& points,
                              unsigned char order) {
  return wls::WeightedLeastSquareInShares(points, order, 1, {});
}

FitResult wls::WeightedLeastSquareInShares(const std::vector<Point2D>& points, unsigned char order, unsigned shares,
                                           const ShareRunner& run_shares) {
  const std::size_t n = points.size();
  const std::size_t terms = std::size_t{order} + 1;
  if (order == 0 || n < terms) {
    return Refuse("Insufficient sampling points to fit a ",
                  static_cast<unsigned>(order),
                  " order polynomial, please check it!");
  }

  // Every check runs before anything else is read or allocated.
  const WeightScan scan = ScanWeights(points);
  if (scan.first_negative < n) {
    return Refuse("Invalid weight ", points.at(scan.first_negative).weight, " of point ",
                  scan.first_negative, ", please check it!");
  }
  const float total = scan.total;
  if (!(total > kMinTotalWeight)) {
    return Refuse("The total weight ", total, " is too small, please check it!");
  }

  Vector coefficients = FitAnyOrder(points, total, static_cast<Index>(terms), Sharing{shares, &run_shares});
  if (!coefficients.allFinite()) {
    return Refuse("The fitted coefficients are not finite, please check it!");
  }
  return {true, std::move(coefficients)};
}
