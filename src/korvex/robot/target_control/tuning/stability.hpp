#pragma once
// The gains a 1 kHz impedance loop holds stably on an arm. Each direction the gains act on is an
// inertia m behind a torque that the loop computes from the state of cycle k, low-pass filters (factor
// g) and the arm applies one cycle late, held for T. With a = K T^2 / m and b = D T / m the Jury
// conditions of that third-order loop allow a < g / 4 (at the best damping) and b < 1 + a / 2. The
// bounds keep half of each, with m the least inertia the arm's model gives that direction.
#include <array>

#include "korvex/error.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"

namespace korvex {

struct GainBounds {
  std::array<double, 7> joint_stiffness{};  //!< [Nm/rad]
  std::array<double, 7> joint_damping{};    //!< [Nm s/rad]
  double translation_stiffness = 0;         //!< [N/m]
  double rotation_stiffness = 0;            //!< [Nm/rad]
  double translation_damping = 0;           //!< [N s/m]
  double rotation_damping = 0;              //!< [Nm s/rad]
  double cutoff_frequency = 0;              //!< of the torque filter the bounds assume [Hz]
};

//! Filter factor of one cycle at `cutoff_frequency`: 1 when the loop does not filter.
double torque_filter_factor(double cutoff_frequency);
//! Bounds of an arm of `model` whose torques are filtered at `cutoff_frequency` (finite, positive).
GainBounds gain_bounds(ArmModel model, double cutoff_frequency);

//! Joint, rotational and translational gains share each bound: the largest joint gain's fraction of its
//! joint's bound, plus the largest rotational entry's fraction, plus the largest translational entry's,
//! must not exceed 1, for the stiffness and for the damping. The first gain that breaks it is named,
//! with its bound beside the gains before it (joint, then rotational, then translational).
Status check_gain_bounds(const ImpedanceGains& gains, const GainBounds& bounds);
//! The same without a message, for the control thread.
bool within_gain_bounds(const ImpedanceGains& gains, const GainBounds& bounds) noexcept;

}  // namespace korvex
