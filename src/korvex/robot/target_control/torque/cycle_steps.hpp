#pragma once
// The steps of a cycle both impedance controllers take alike: the measured joints with non-finite values
// left out, the model terms, the law on a joint goal, the envelope's shaping and the finishing rule.
// None allocates.
#include <cstdint>
#include <limits>

#include "korvex/model/native_backend.hpp"
#include "korvex/robot/target_control/envelope.hpp"
#include "korvex/robot/target_control/torque/impedance_law.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"
#include "korvex/types.hpp"
#include "korvex/wire/robot/state.hpp"

namespace korvex {

//! One more, stopping at the largest count.
inline void count_saturating(std::uint32_t& count) {
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
}

//! Where a joint is taken until a finite measurement arrives: the middle of its range, at rest.
Vec7 range_middle(const JointEnvelope& envelope);

//! Copies the finite measured q and dq; before the anchor a non-finite q falls back on a finite q_d.
void measure_joints(const RobotState& state, bool anchored, Vec7& q, Vec7& dq);

//! Coriolis torques of the measured load, all zero when a non-finite load spoils them.
Vec7 coriolis_or_zero(const model::ModelBackend& model, const Vec7& q, const Vec7& dq, const RobotState& state);

//! The impedance law on the joint goal and its velocity.
ImpedanceTorques joint_goal_law(const model::Jacobian& J, const Vec7& goal, const Vec7& goal_velocity, const Vec7& q,
                                const Vec7& dq, const ImpedanceOptions& impedance, const Vec7& coriolis);

//! The law's torques through the envelope, a non-finite one replaced by zero.
Vec7 shaped_torques(const JointEnvelope& envelope, const Vec7& law_total, const Vec7& q, const Vec7& dq,
                    std::uint32_t cycle_count);

//! Once the follower is done: the motion finishes when every joint is still, or after kMaxCycles such
//! cycles at the most. Counts `finish_count`.
struct FinishRule {
  static constexpr std::uint32_t kMaxCycles = 5000;
  static constexpr double kStillVelocity = 0.01;  //!< [rad/s]

  static bool finished(const Vec7& dq, std::uint32_t& finish_count);
};

}  // namespace korvex
