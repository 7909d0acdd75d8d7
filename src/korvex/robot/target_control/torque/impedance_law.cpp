/*
 * Evaluates the impedance law shared by both controllers. A Cartesian wrench from stiffness on J
 * e_q and damping on J e_v is mapped back through J^T. Joint stiffness and damping act on e_q and
 * e_v, optionally with the part that J sees removed through a damped 6x6 solve. Coriolis is then
 * added and each joint is clamped to its torque limit. velocity_error builds e_v, and solve6 does
 * the small solve in place without allocating.
 */
#include "korvex/robot/target_control/torque/impedance_law.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>

namespace korvex {
namespace {

// Pivots below this count as zero: the matrix is singular for the projection's purpose.
constexpr double kSingularPivot = 1e-12;

using Mat67 = Eigen::Matrix<double, 6, 7>;
using Vec7d = Eigen::Matrix<double, 7, 1>;
using Vec6d = Eigen::Matrix<double, 6, 1>;

}  // namespace

Vec7 velocity_error(const Vec7& goal_velocity, const Vec7& dq, bool feedforward, double feedforward_gain) {
  Vec7 e;
  // With feed-forward e.g. gain 0.5, goal velocity 0.2 and dq 0.05 give 0.05; without it e_v is
  // -dq and the law only damps toward rest.
  for (std::size_t i = 0; i < 7; ++i) e[i] = feedforward ? feedforward_gain * goal_velocity[i] - dq[i] : -dq[i];
  return e;
}

bool solve6(std::array<double, 36>& A, std::array<double, 6>& b) {
  // A is column-major: element (r, c) at c * 6 + r.
  auto at = [&A](int r, int c) -> double& { return A[static_cast<std::size_t>(c * 6 + r)]; };
  // Forward elimination column by column, pivoting on the largest magnitude at or below the
  // diagonal to limit rounding growth.
  for (int k = 0; k < 6; ++k) {
    int pivot = k;
    for (int r = k + 1; r < 6; ++r)
      if (std::abs(at(r, k)) > std::abs(at(pivot, k))) pivot = r;
    // Written as a negated comparison so that a NaN pivot also reports singular.
    if (!(std::abs(at(pivot, k)) > kSingularPivot)) return false;
    if (pivot != k) {
      // Columns left of k are already eliminated in rows k and below, so the swap starts at column
      // k.
      for (int c = k; c < 6; ++c) std::swap(at(k, c), at(pivot, c));
      std::swap(b[static_cast<std::size_t>(k)], b[static_cast<std::size_t>(pivot)]);
    }
    for (int r = k + 1; r < 6; ++r) {
      const double f = at(r, k) / at(k, k);
      for (int c = k; c < 6; ++c) at(r, c) -= f * at(k, c);
      b[static_cast<std::size_t>(r)] -= f * b[static_cast<std::size_t>(k)];
    }
  }
  // Back substitution from the last row up overwrites b, so on a true return b holds x.
  for (int r = 5; r >= 0; --r) {
    double s = b[static_cast<std::size_t>(r)];
    for (int c = r + 1; c < 6; ++c) s -= at(r, c) * b[static_cast<std::size_t>(c)];
    b[static_cast<std::size_t>(r)] = s / at(r, r);
  }
  return true;
}

ImpedanceTorques impedance_law(const model::Jacobian& J, const Vec7& e_q, const Vec7& e_v,
                               const ImpedanceGains& gains, bool project_joint_gains, double lambda,
                               const Vec7& coriolis, const Vec7& torque_limits) {
  // The Map reads J as a column-major 6x7 matrix, Eigen's default storage order.
  const Eigen::Map<const Mat67> Jm(J.data());
  const Eigen::Map<const Vec7d> eq(e_q.data()), ev(e_v.data());
  const Eigen::Map<const Vec6d> Kc(gains.cartesian_stiffness.data()), Dc(gains.cartesian_damping.data());
  const Eigen::Map<const Vec7d> K(gains.joint_stiffness.data()), D(gains.joint_damping.data());

  ImpedanceTorques out;
  // The gains multiply componentwise, so each of the six Cartesian axes has its own stiffness and
  // damping.
  const Vec6d wrench = Kc.cwiseProduct(Jm * eq) + Dc.cwiseProduct(Jm * ev);
  Eigen::Map<Vec7d>(out.cartesian.data()) = Jm.transpose() * wrench;

  Eigen::Map<Vec7d> tau_j(out.joint.data());
  tau_j = K.cwiseProduct(eq) + D.cwiseProduct(ev);
  // Subtracting J^T y with y solved from (J J^T + lambda^2 I) y = J tau_j removes the part of
  // tau_j that J maps to the end effector. This leaves the joint gains acting mostly in the
  // nullspace, and lambda keeps the matrix invertible near singular poses.
  if (project_joint_gains) {
    // tau_j - J^T (J J^T + lambda^2 I)^-1 J tau_j
    std::array<double, 36> A;
    Eigen::Map<Eigen::Matrix<double, 6, 6>> Am(A.data());
    Am = Jm * Jm.transpose();
    Am.diagonal().array() += lambda * lambda;
    std::array<double, 6> y;
    Eigen::Map<Vec6d>(y.data()) = Jm * tau_j;
    // When the solve fails, tau_j stays unprojected.
    if (solve6(A, y)) tau_j -= Jm.transpose() * Eigen::Map<const Vec6d>(y.data());
  }

  // Each joint is clamped on its own, e.g. a sum of 95 Nm with a limit of 87 Nm gives 87;
  // out.cartesian and out.joint stay unclamped.
  for (std::size_t i = 0; i < 7; ++i)
    out.total[i] = std::clamp(out.cartesian[i] + out.joint[i] + coriolis[i], -torque_limits[i], torque_limits[i]);
  return out;
}

}  // namespace korvex
