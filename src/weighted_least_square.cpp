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
//   block adds the same numbers in the same order.
// - (N^-1 B): the kernel again, on a block of columns of B at a time; blocks
//   start at multiples of 4, where the kernel's column panels start too.
// - (N^-1 B) y: Eigen's column-major matrix-vector kernel sums 16 columns at a
//   time (all of them when there are fewer than 128), each from zero, and adds
//   every partial sum into the result; the loop below does the same.
//
// Products so small that Eigen evaluates them coefficient by coefficient, in
// an order of its own, are left to Eigen whole.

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
  float* const column_storage = storage.data() + 2 * n * terms;
  BlockColumns columns{VectorMap(column_storage, n), VectorMap(column_storage + n, n),
                       VectorMap(column_storage + 2 * n, n), VectorMap(column_storage + 3 * n, n)};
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
  const auto block_columns = [&](Index count) {
    return BlockColumns{VectorMap(column_storage, count), VectorMap(column_storage + capacity, count),
                        VectorMap(column_storage + 2 * capacity, count),
                        VectorMap(column_storage + 3 * capacity, count)};
  };

  Matrix normal = Matrix::Zero(terms, terms);
  MatrixMap normal_map(normal.data(), terms, terms);
  for (Index first = 0; first < n; first += normal_block) {
    const Index count = std::min(normal_block, n - first);
    MatrixMap design(design_storage, count, terms);
    MatrixMap weighted_design(weighted_storage, count, terms);
    BlockColumns columns = block_columns(count);
    FillBlock(points, first, total, columns, weighted_design, &design);
    AddProduct(normal_map, weighted_design.transpose(), design);
  }
  const Matrix inverse = normal.inverse();

  Vector coefficients = Vector::Zero(terms);
  for (Index first = 0, count = 0; first < n; first += count) {
    count = n - first < solve_block + kWholeSumColumns ? n - first : solve_block;
    MatrixMap weighted_design(weighted_storage, count, terms);
    MatrixMap solved(solved_storage, terms, count);
    BlockColumns columns = block_columns(count);
    FillBlock(points, first, total, columns, weighted_design, nullptr);
    solved.setZero();
    AddProduct(solved, inverse, weighted_design.transpose());
    coefficients.noalias() += solved * columns.y;
  }
  return coefficients;
}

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
  Vector coefficients = ProductsAreCoefficientBased(size, columns)
                            ? FitWholeMatrices(points, total, columns)
                            : FitInBlocks(points, total, columns);
  if (!coefficients.allFinite()) {
    return Refuse("The fitted coefficients are not finite, please check it!");
  }
  return {true, std::move(coefficients)};
}
