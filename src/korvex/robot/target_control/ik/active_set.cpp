#include "korvex/robot/target_control/ik/active_set.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>

namespace korvex::ik {
namespace {

using Matrix7 = Eigen::Matrix<double, 7, 7>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;

constexpr double kViolation = 1e-12;  // a free joint this far outside a bound gets fixed
constexpr double kGradient = 1e-9;    // a bound joint with a gradient this steep inwards gets freed

// The normal equations of the free joints F with the bound joints B at their bounds,
//   (H_FF) x_F = r_F - H_FB x_B,   H = A^T A + lambda^2 I, r = A^T b,
// by a Cholesky factorisation of the free block alone (plain loops: at this size they beat a general
// 7x7 factorisation several times, and the solver runs up to thirteen of them per call).
bool reduced_solve(const Matrix7& H, const Vector7& r, const ActiveSet& active, const Vector7& lo, const Vector7& hi,
                   Vector7& x) {
  int free[7];
  int n = 0;
  for (int j = 0; j < 7; ++j) {
    if (active[j] == 0) free[n++] = j;
    else x[j] = active[j] < 0 ? lo[j] : hi[j];
  }
  double L[7][7];
  double y[7];
  for (int a = 0; a < n; ++a) {
    const int i = free[a];
    double rhs = r[i];
    for (int k = 0; k < 7; ++k)
      if (active[k] != 0) rhs -= H(i, k) * x[k];
    for (int b = 0; b <= a; ++b) {
      double s = H(i, free[b]);
      for (int c = 0; c < b; ++c) s -= L[a][c] * L[b][c];
      if (b < a) {
        L[a][b] = s / L[b][b];
      } else {
        if (!(s > 0.0)) return false;  // singular, or not a number
        L[a][a] = std::sqrt(s);
      }
    }
    for (int c = 0; c < a; ++c) rhs -= L[a][c] * y[c];
    y[a] = rhs / L[a][a];
  }
  for (int a = n - 1; a >= 0; --a) {
    double s = y[a];
    for (int c = a + 1; c < n; ++c) s -= L[c][a] * x[free[c]];
    x[free[a]] = s / L[a][a];
  }
  return x.allFinite();
}

// The worst free joint outside its bounds (ties: the lower index), or -1; `side` the bound it crossed.
int worst_violator(const Vector7& x, const Vector7& lo, const Vector7& hi, const ActiveSet& active, std::int8_t& side) {
  int worst = -1;
  double amount = kViolation;
  for (int j = 0; j < 7; ++j) {
    if (active[j] != 0) continue;
    if (lo[j] - x[j] > amount) worst = j, amount = lo[j] - x[j], side = -1;
    if (x[j] - hi[j] > amount) worst = j, amount = x[j] - hi[j], side = 1;
  }
  return worst;
}

// The bound joint whose freeing improves most (ties: the higher index), or -1.
int best_release(const Vector7& g, const ActiveSet& active) {
  int best = -1;
  double steepest = 0.0;
  for (int j = 0; j < 7; ++j) {
    const bool inwards = (active[j] < 0 && g[j] < -kGradient) || (active[j] > 0 && g[j] > kGradient);
    if (inwards && std::abs(g[j]) >= steepest) best = j, steepest = std::abs(g[j]);
  }
  return best;
}

}  // namespace

BoundedSolve solve_bounded(const Matrix67& A, const Vector6& b, double lambda, const Vector7& lo, const Vector7& hi,
                           const Vector7* posture, ActiveSet& active, Vector7& x) {
  const double lambda2 = lambda * lambda;
  Matrix7 H = A.transpose() * A;
  H.diagonal().array() += lambda2;
  const Vector7 r = A.transpose() * b;

  BoundedSolve out;
  if (!A.allFinite() || !b.allFinite()) return out;
  ActiveSet set = active;
  if (!reduced_solve(H, r, set, lo, hi, x)) return out;
  for (;;) {
    std::int8_t side = 0;
    int j = worst_violator(x, lo, hi, set, side);
    if (j < 0) {
      j = best_release(H * x - r, set);
      if (j < 0) break;  // optimal
      side = 0;
    }
    if (out.changes == kMaxActiveSetChanges) break;
    set[j] = side;
    ++out.changes;
    if (!reduced_solve(H, r, set, lo, hi, x)) return BoundedSolve{};
  }

  if (posture != nullptr) {
    // Remove the part of the free joints' posture step that the rows see, with the same damping.
    Matrix67 A_F = A;
    Vector7 n = *posture;
    for (int j = 0; j < 7; ++j)
      if (set[j] != 0) A_F.col(j).setZero(), n[j] = 0.0;
    Matrix6 K = A_F * A_F.transpose();
    K.diagonal().array() += lambda2;
    const Eigen::LLT<Matrix6> llt(K);
    if (llt.info() != Eigen::Success) return BoundedSolve{};
    Vector7 n_p = n - A_F.transpose() * llt.solve(A_F * n);
    const double largest = n_p.cwiseAbs().maxCoeff();
    if (largest > kMaxPostureStep) n_p *= kMaxPostureStep / largest;
    x += n_p;
    if (!x.allFinite()) return BoundedSolve{};
    x = x.cwiseMax(lo).cwiseMin(hi);
    out.posture_norm = std::min(largest, kMaxPostureStep);
  }
  out.ok = true;
  out.residual_norm = (A * x - b).norm();
  active = set;
  return out;
}

}  // namespace korvex::ik
