#pragma once
// Bounded damped least squares by an active set, small enough for the 1 kHz path:
//   min 1/2 |A x - b|^2 + 1/2 lambda^2 |x|^2   subject to   lo <= x <= hi,
// seven variables, six rows, warm-started from the previous call's set of bound joints.
#include <Eigen/Core>
#include <array>
#include <cstdint>

namespace korvex::ik {

using Vector6 = Eigen::Matrix<double, 6, 1>;
using Vector7 = Eigen::Matrix<double, 7, 1>;
using Matrix67 = Eigen::Matrix<double, 6, 7>;

//! Per joint: -1 fixed at its lower bound, +1 fixed at its upper bound, 0 free.
using ActiveSet = std::array<std::int8_t, 7>;

//! Changes of the active set one call may make before it returns what it has.
inline constexpr int kMaxActiveSetChanges = 12;
//! Largest component of the posture step added to a solution [rad] (half a control period's worth).
inline constexpr double kMaxPostureStep = 0.0005;

struct BoundedSolve {
  bool ok = false;            //!< false: a reduced system was singular or gave a non-finite x
  int changes = 0;            //!< active-set changes made
  double residual_norm = 0;   //!< |A x - b| at the returned x
  double posture_norm = 0;    //!< largest |component| of the posture step taken [rad]
};

//! Solves into `x`. `posture` (or nullptr) is a step wanted in the joints' own space: its part that the
//! free joints cannot make without moving A x is added, at most kMaxPostureStep per joint, and x is then
//! clipped into its bounds. On success `active` holds the final set; on failure `active` is untouched.
BoundedSolve solve_bounded(const Matrix67& A, const Vector6& b, double lambda, const Vector7& lo, const Vector7& hi,
                           const Vector7* posture, ActiveSet& active, Vector7& x);

}  // namespace korvex::ik
