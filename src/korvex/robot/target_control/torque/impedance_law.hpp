#pragma once
// The impedance law both impedance controllers share: Cartesian and joint stiffness and damping on the
// goal errors, an optional nullspace projection of the joint part, Coriolis, clamped to the limits.
#include "korvex/model/native_backend.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"
#include "korvex/types.hpp"

namespace korvex {

//! The torque terms of one evaluation [Nm].
struct ImpedanceTorques {
  Vec7 cartesian{};  //!< J^T w
  Vec7 joint{};      //!< joint stiffness and damping, projected when asked
  Vec7 total{};      //!< clamp(cartesian + joint + coriolis, -limits, limits)
};

//! e_v for a goal moving at `goal_velocity`: g * goal_velocity - dq with feed-forward, else -dq.
Vec7 velocity_error(const Vec7& goal_velocity, const Vec7& dq, bool feedforward, double feedforward_gain);

//! `J` is the 6x7 zero Jacobian (column-major, linear rows first); `lambda` damps the projection's 6x6
//! inverse, which is skipped when singular. Never allocates.
ImpedanceTorques impedance_law(const model::Jacobian& J, const Vec7& e_q, const Vec7& e_v,
                               const ImpedanceGains& gains, bool project_joint_gains, double lambda,
                               const Vec7& coriolis, const Vec7& torque_limits);

//! Solves A x = b in place by Gaussian elimination with partial pivoting; false (b unchanged in meaning)
//! when A is singular.
bool solve6(std::array<double, 36>& A, std::array<double, 6>& b);

}  // namespace korvex
