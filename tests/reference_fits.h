// Reference computations the fitting routine is checked and measured against:
// the demonstration's data set, the fit with the weights on the diagonal of a
// dense n x n matrix, and a double-precision QR solution of the same problem.

#ifndef TESTS_REFERENCE_FITS_H_
#define TESTS_REFERENCE_FITS_H_

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "weighted_least_square.h"

// The demonstration's 50 points: x = 1 ... 50, y on 4 + 3x + 1.2x^2 - 0.001x^3
// plus one uniform draw in [-500, 500) from the minimal standard generator,
// in double precision with the single-precision coefficients, weight 1.
inline std::vector<Point2D> DemoPoints() {
  std::minstd_rand0 generator;
  std::uniform_real_distribution<float> noise(-500.f, 500.f);
  std::vector<Point2D> points;
  for (int i = 1; i <= 50; ++i) {
    const float x = static_cast<float>(i);
    const double cubic = static_cast<double>(3.f * x + 4.f) +
                         static_cast<double>(1.2f) * std::pow(x, 2.0) -
                         static_cast<double>(0.001f) * std::pow(x, 3.0);
    points.emplace_back(x, static_cast<float>(cubic + noise(generator)), 1.f);
  }
  return points;
}

// The demonstration's three weightings: equal, first half heavy, second half
// heavy.
struct HalfWeights {
  const char* name;
  float first_half;
  float second_half;
};
inline const HalfWeights kDemoWeightings[] = {
    {"Equal", 1.f, 1.f}, {"FirstHalfHeavy", 100.f, 0.5f}, {"SecondHalfHeavy", 0.5f, 100.f}};

inline void PrintTo(const HalfWeights& weights, std::ostream* out) { *out << weights.name; }

inline std::vector<Point2D> WithHalfWeights(std::vector<Point2D> points,
                                            const HalfWeights& weights) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i].weight = i < points.size() / 2 ? weights.first_half : weights.second_half;
  }
  return points;
}

// The normal-equations fit with the normalised weights on the diagonal of a
// dense n x n matrix, for input that passes the routine's checks. Needs 4 n^2
// bytes.
inline Eigen::VectorXf DenseWeightedLeastSquare(const std::vector<Point2D>& points,
                                                unsigned char order) {
  const Eigen::Index n = static_cast<Eigen::Index>(points.size());
  Eigen::VectorXf x(n), y(n);
  Eigen::MatrixXf weights = Eigen::MatrixXf::Zero(n, n);
  float total = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    x(i) = points[i].x;
    y(i) = points[i].y;
    total += points[i].weight;
  }
  for (Eigen::Index j = 0; j < n; ++j) weights(j, j) = points[j].weight / total;
  Eigen::MatrixXf design(n, order + 1);
  design.col(0) = Eigen::VectorXf::Constant(n, 1.f);
  for (int k = 1; k <= order; ++k) {
    design.col(k) = design.col(k - 1).array() * x.array();
  }
  const Eigen::MatrixXf weighted_transpose = design.transpose() * weights;
  const Eigen::MatrixXf normal = weighted_transpose * design;
  return (normal.inverse() * weighted_transpose) * y;
}

// The same weighted problem in double precision, solved by column-pivoting
// Householder QR on rows scaled by sqrt(weight): accurate to about
// 1e-16 times the condition number of the scaled design matrix.
inline Eigen::VectorXd DoubleReferenceFit(const std::vector<Point2D>& points,
                                          unsigned char order) {
  const Eigen::Index n = static_cast<Eigen::Index>(points.size());
  Eigen::MatrixXd design(n, order + 1);
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double scale = std::sqrt(static_cast<double>(points[i].weight));
    double power = scale;
    for (int k = 0; k <= order; ++k) {
      design(i, k) = power;
      power *= points[i].x;
    }
    y(i) = scale * points[i].y;
  }
  return design.colPivHouseholderQr().solve(y);
}

// How far the fitted values of a single-precision solution of the normal
// equations may lie from the exact ones. The normal equations lose accuracy
// with the square of the condition number: in precision u the solution's
// relative error is of order u * kappa(A)^2 (Higham, Accuracy and Stability,
// 20.4). Gaussian elimination is insensitive to the scaling of the columns, so
// kappa here is that of the weighted design matrix with columns scaled to unit
// norm (about 90, 41 and 382 for the demo's three weightings, against 2e5, 3e4
// and 2e6 unscaled). The fitted values then agree with the exact solution to
// about u * kappa^2 * max|y|; the measured errors are 10 to 17 times smaller
// than that on the demo's data.
inline double NormalEquationsBound(const std::vector<Point2D>& points, unsigned char order) {
  const Eigen::Index n = static_cast<Eigen::Index>(points.size());
  Eigen::MatrixXd design(n, order + 1);
  double max_y = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    for (int k = 0; k <= order; ++k) {
      design(i, k) = std::sqrt(double{points[i].weight}) * std::pow(double{points[i].x}, k);
    }
    max_y = std::max(max_y, std::abs(double{points[i].y}));
  }
  const Eigen::RowVectorXd norms = design.colwise().norm();  // before the columns change
  design = design * norms.cwiseInverse().asDiagonal();
  const Eigen::VectorXd singular = Eigen::JacobiSVD<Eigen::MatrixXd>(design).singularValues();
  const double kappa = singular(0) / singular(singular.size() - 1);
  return std::ldexp(1.0, -24) * kappa * kappa * max_y;
}

// p(x) for coefficients in ascending powers, by Horner's rule in double.
template <typename Coefficients>
double Polynomial(const Coefficients& c, double x) {
  double value = 0;
  for (Eigen::Index k = c.size() - 1; k >= 0; --k) value = value * x + c(k);
  return value;
}

#endif  // TESTS_REFERENCE_FITS_H_
