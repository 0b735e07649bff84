#include "weighted_least_square.h"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <locale>
#include <sstream>

#include <Eigen/LU>

// The fit computes c = ((A^T W A)^-1 A^T W) y with A(i, k) = x_i^k and
// W = diag(w_i / sum w), in that association, and returns exactly the bits
// that Eigen's products of the whole matrices give. It gets there without
// holding any n-sized matrix: the points are read block by block, and every
// product is either Eigen's own kernel applied to a block or a loop that adds
// in the order Eigen's kernel does:
//
// - N = B A, B = A^T W: Eigen's blocked matrix product splits the n-long inner
//   dimension into blocks of the size it computes for the whole product and
//   adds each block's product into N in turn, so running its kernel block by
//   block, with that size, adds the same numbers in the same order.
// - (N^-1 B) y: Eigen's column-major matrix-vector kernel sums 16 columns at a
//   time (all of them when there are fewer than 128), each partial sum from
//   zero, and adds each into the result. So N^-1 B is formed for one block of
//   columns at a time, blocks that are multiples of 16 columns (and so of the
//   product kernel's 4-column panels) and never shorter than 128, and its
//   product with y is added into c block by block.
//
// Products so small that Eigen evaluates them coefficient by coefficient, in
// an order of its own, are left to Eigen whole; the cubic has a kernel of its
// own (FitCubic). The tests compare all of this with the whole-matrix
// formulation bit for bit.

namespace {

using Index = Eigen::Index;
using Vector = Eigen::Matrix<float, -1, 1, 0, -1, 1>;
using Matrix = Eigen::Matrix<float, -1, -1, 0, -1, -1>;
using VectorMap = Eigen::Map<Vector>;
using MatrixMap = Eigen::Map<Matrix>;
using FitResult = std::pair<bool, Vector>;

// Eigen's column-major matrix-vector kernel sums this many columns at a time
// before adding into the result, once the matrix has at least
// kWholeSumColumns columns; below that it sums all of them at once.
constexpr Index kPartialSumColumns = 16;
constexpr Index kWholeSumColumns = 128;
// Columns of B taken at a time for (N^-1 B) y: a multiple of the partial
// sums above and of the 4-column panels of the matrix product kernel.
constexpr Index kSolveBlock = 512;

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

bool ProductsAreCoefficientBased(Index n, Index terms) {
  return n + 2 * terms < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
}

// The block of the inner dimension that Eigen's kernel uses for the whole
// (terms x n) by (n x terms) product.
Index InnerBlockSize(Index n, Index terms) {
  Index depth = n, rows = terms, columns = terms;
  Eigen::internal::computeProductBlockingSizes<float, float, 1, Index>(depth, rows, columns, 1);
  return depth;
}

// dst += lhs * rhs by Eigen's blocked kernel, whatever the sizes.
template <typename Lhs, typename Rhs>
void AddProduct(MatrixMap& dst, const Lhs& lhs, const Rhs& rhs) {
  Eigen::internal::generic_product_impl<Lhs, Rhs, Eigen::DenseShape, Eigen::DenseShape,
                                        Eigen::GemmProduct>::scaleAndAddTo(dst, lhs, rhs, 1.f);
}

// Working columns for a block of points, each as long as the block.
struct BlockColumns {
  VectorMap x, y, weight;
  VectorMap power;
};

// The four columns of count points, laid stride floats apart in storage.
BlockColumns ColumnsIn(float* storage, Index stride, Index count) {
  return BlockColumns{VectorMap(storage, count), VectorMap(storage + stride, count),
                      VectorMap(storage + 2 * stride, count), VectorMap(storage + 3 * stride, count)};
}

// For the block of points that starts at first: B^T = W A, that is
// B^T(i, k) = x_i^k (w_i / total) with powers by repeated multiplication, the
// ordinates in columns.y and, when design is not null, A itself.
void FillBlock(const std::vector<Point2D>& points, Index first, float total,
               BlockColumns& columns, MatrixMap& weighted_design, MatrixMap* design) {
  const Index count = weighted_design.rows();
  for (Index i = 0; i < count; ++i) {
    const Point2D& point = points.at(static_cast<std::size_t>(first + i));
    columns.x(i) = point.x;
    columns.y(i) = point.y;
    columns.weight(i) = point.weight;
  }
  columns.weight.array() /= total;
  columns.power.setOnes();
  for (Index k = 0; k < weighted_design.cols(); ++k) {
    if (k > 0) columns.power.array() *= columns.x.array();
    if (design != nullptr) design->col(k) = columns.power;
    weighted_design.col(k) = columns.power.cwiseProduct(columns.weight);
  }
}

Vector FitWholeMatrices(const std::vector<Point2D>& points, float total, Index terms) {
  const Index n = static_cast<Index>(points.size());
  Matrix storage(n, 2 * terms + 4);
  MatrixMap design(storage.data(), n, terms);
  MatrixMap weighted_design(storage.data() + n * terms, n, terms);
  BlockColumns columns = ColumnsIn(storage.data() + 2 * n * terms, n, n);
  FillBlock(points, 0, total, columns, weighted_design, &design);

  // Small products are evaluated coefficient by coefficient, in an order that
  // depends on how B is stored: keep it column-major.
  const Matrix weighted_transpose = weighted_design.transpose();
  const Matrix normal = weighted_transpose * design;
  return (normal.inverse() * weighted_transpose) * columns.y;
}

Vector FitInBlocks(const std::vector<Point2D>& points, float total, Index terms) {
  const Index n = static_cast<Index>(points.size());
  const Index normal_block = InnerBlockSize(n, terms);
  // A last block shorter than a whole sum of the matrix-vector kernel joins
  // the one before.
  const Index solve_block = n < kSolveBlock + kWholeSumColumns ? n : kSolveBlock;
  const Index capacity = std::max(normal_block, std::min(n, solve_block + kWholeSumColumns));

  Matrix storage(capacity, 3 * terms + 4);
  float* const design_storage = storage.data();
  float* const weighted_storage = design_storage + capacity * terms;
  float* const solved_storage = weighted_storage + capacity * terms;
  float* const column_storage = solved_storage + capacity * terms;

  Matrix normal = Matrix::Zero(terms, terms);
  MatrixMap normal_map(normal.data(), terms, terms);
  for (Index first = 0; first < n; first += normal_block) {
    const Index count = std::min(normal_block, n - first);
    MatrixMap design(design_storage, count, terms);
    MatrixMap weighted_design(weighted_storage, count, terms);
    BlockColumns columns = ColumnsIn(column_storage, capacity, count);
    FillBlock(points, first, total, columns, weighted_design, &design);
    AddProduct(normal_map, weighted_design.transpose(), design);
  }
  const Matrix inverse = normal.inverse();

  Vector coefficients = Vector::Zero(terms);
  for (Index first = 0, count = 0; first < n; first += count) {
    count = n - first < solve_block + kWholeSumColumns ? n - first : solve_block;
    MatrixMap weighted_design(weighted_storage, count, terms);
    MatrixMap solved(solved_storage, terms, count);
    BlockColumns columns = ColumnsIn(column_storage, capacity, count);
    FillBlock(points, first, total, columns, weighted_design, nullptr);
    solved.setZero();
    AddProduct(solved, inverse, weighted_design.transpose());
    coefficients.noalias() += solved * columns.y;
  }
  return coefficients;
}

#if defined(__GNUC__)
#define WEIGHTED_LEAST_SQUARE_CUBIC_KERNEL 1

// The cubic, the common case, without blocks in memory: each point's terms
// are added in registers, in the order Eigen's kernel adds them for four rows
// and four columns. In a block of the inner dimension the first multiple of 8
// terms go alternately into two accumulators (even and odd positions from the
// block's start), which are then summed; the rest go into the first; the
// block's sum is then added into N. A column of N^-1 B takes its four terms in
// order, from zero, and lands in a zeroed matrix. Four lanes, one per row, in
// the compiler's vector type: each lane is an ordinary float operation.
typedef float Lanes __attribute__((vector_size(4 * sizeof(float))));

struct CubicTerms {
  float x, square, cube;  // A(i, .) = 1, x, x^2, x^3
  float weight;           // w_i / total
  Lanes weighted;         // B(., i) = A(i, .) w_i / total
};

CubicTerms CubicTermsOf(const Point2D& point, float total) {
  CubicTerms terms;
  terms.weight = point.weight / total;
  terms.x = point.x;  // 1 * x
  terms.square = terms.x * point.x;
  terms.cube = terms.square * point.x;
  terms.weighted = Lanes{1, terms.x, terms.square, terms.cube} * terms.weight;
  return terms;
}

struct Lanes4x4 {
  Lanes column[4];
};

void AddCubicTerm(const CubicTerms& terms, Lanes4x4& sum) {
  sum.column[0] += terms.weighted * 1.f;
  sum.column[1] += terms.weighted * terms.x;
  sum.column[2] += terms.weighted * terms.square;
  sum.column[3] += terms.weighted * terms.cube;
}

Vector FitCubic(const std::vector<Point2D>& points, float total) {
  const Index n = static_cast<Index>(points.size());
  const Index block = InnerBlockSize(n, 4);
  const auto point_at = [&points](Index i) -> const Point2D& {
    return points.at(static_cast<std::size_t>(i));
  };

  Lanes4x4 normal{};
  for (Index first = 0; first < n; first += block) {
    const Index depth = std::min(block, n - first);
    const Index paired = depth & ~Index{7};
    Lanes4x4 even{}, odd{};
    Index k = 0;
    for (; k < paired; k += 2) {
      AddCubicTerm(CubicTermsOf(point_at(first + k), total), even);
      AddCubicTerm(CubicTermsOf(point_at(first + k + 1), total), odd);
    }
    for (Index c = 0; c < 4; ++c) even.column[c] += odd.column[c];
    for (; k < depth; ++k) AddCubicTerm(CubicTermsOf(point_at(first + k), total), even);
    for (Index c = 0; c < 4; ++c) normal.column[c] += even.column[c];
  }

  // Dynamic size, as in the whole-matrix formulation, so that the inverse
  // takes the same LU path; storage on the stack.
  using SmallMatrix = Eigen::Matrix<float, -1, -1, 0, 4, 4>;
  SmallMatrix normal_matrix(4, 4);
  for (Index c = 0; c < 4; ++c) {
    for (Index r = 0; r < 4; ++r) normal_matrix(r, c) = normal.column[c][r];
  }
  const SmallMatrix inverse_matrix = normal_matrix.inverse();
  Lanes4x4 inverse;
  for (Index c = 0; c < 4; ++c) {
    inverse.column[c] = Lanes{inverse_matrix(0, c), inverse_matrix(1, c), inverse_matrix(2, c),
                              inverse_matrix(3, c)};
  }

  const Index sum_columns = n < kWholeSumColumns ? n : kPartialSumColumns;
  Lanes coefficients{}, partial{};
  Index summed = 0;
  for (const Point2D& point : points) {
    const CubicTerms terms = CubicTermsOf(point, total);
    Lanes solved{};
    solved += inverse.column[0] * terms.weight;  // B(0, i) = 1 * w
    solved += inverse.column[1] * (terms.x * terms.weight);
    solved += inverse.column[2] * (terms.square * terms.weight);
    solved += inverse.column[3] * (terms.cube * terms.weight);
    solved += 0.f;  // lands in a zeroed matrix: -0 becomes +0
    if (summed == sum_columns) {
      coefficients += partial;
      partial = Lanes{};
      summed = 0;
    }
    partial += solved * point.y;
    ++summed;
  }
  coefficients += partial;
  Vector result(4);
  for (Index r = 0; r < 4; ++r) result(r) = coefficients[r];
  return result;
}
#endif  // __GNUC__

}  // namespace

FitResult WeightedLeastSquare(const std::vector<Point2D>& points,
                              unsigned char order) {
  const std::size_t n = points.size();
  const std::size_t terms = std::size_t{order} + 1;
  if (order == 0 || n < terms) {
    return Refuse("Insufficient sampling points to fit a ",
                  static_cast<unsigned>(order),
                  " order polynomial, please check it!");
  }

  // Every check runs before anything of size n is allocated.
  const WeightScan scan = ScanWeights(points);
  if (scan.first_negative < n) {
    return Refuse("Invalid weight ", points.at(scan.first_negative).weight, " of point ",
                  scan.first_negative, ", please check it!");
  }
  const float total = scan.total;
  if (!(total > kMinTotalWeight)) {
    return Refuse("The total weight ", total, " is too small, please check it!");
  }

  const Index size = static_cast<Index>(n), columns = static_cast<Index>(terms);
  Vector coefficients;
  if (ProductsAreCoefficientBased(size, columns)) {
    coefficients = FitWholeMatrices(points, total, columns);
#if WEIGHTED_LEAST_SQUARE_CUBIC_KERNEL
  } else if (columns == 4) {
    coefficients = FitCubic(points, total);
#endif
  } else {
    coefficients = FitInBlocks(points, total, columns);
  }
  if (!coefficients.allFinite()) {
    return Refuse("The fitted coefficients are not finite, please check it!");
  }
  return {true, std::move(coefficients)};
}
