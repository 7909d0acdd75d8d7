/*
 * Implements the per-cycle steps that both impedance controllers call in the same order.
 * measure_joints updates q and dq, coriolis_or_zero and joint_goal_law produce the law's torques,
 * shaped_torques passes them through the envelope, and FinishRule decides when the motion ends
 * once the follower is done. Each step puts a fallback in place of a non-finite value instead of
 * passing it on.
 */
#include "korvex/robot/target_control/torque/cycle_steps.hpp"

#include <cmath>

namespace korvex {
namespace {

constexpr Vec3 kGravityEarth{0.0, 0.0, -9.81};  // [m/s^2]; Coriolis torques do not depend on it

}  // namespace

Vec7 range_middle(const JointEnvelope& envelope) {
  Vec7 q;
  // Each joint starts at the midpoint of its envelope bounds, e.g. lower -2.0 and upper 1.0 give
  // -0.5.
  for (std::size_t i = 0; i < 7; ++i) q[i] = 0.5 * (envelope.lower()[i] + envelope.upper()[i]);
  return q;
}

void measure_joints(const RobotState& state, bool anchored, Vec7& q, Vec7& dq) {
  for (std::size_t i = 0; i < 7; ++i) {
    // A non-finite q keeps whatever q already holds; only before anchoring may a finite commanded
    // q_d stand in for it.
    if (std::isfinite(state.q[i]))
      q[i] = state.q[i];
    else if (!anchored && std::isfinite(state.q_d[i]))
      q[i] = state.q_d[i];
    // A non-finite dq leaves the previous velocity in place.
    if (std::isfinite(state.dq[i])) dq[i] = state.dq[i];
  }
}

Vec7 coriolis_or_zero(const model::ModelBackend& model, const Vec7& q, const Vec7& dq, const RobotState& state) {
  Vec7 coriolis = model.coriolis(q, dq, state.I_total, state.F_x_Ctotal, kGravityEarth, state.m_total);
  // One non-finite entry zeroes all seven, so the law runs without Coriolis rather than with a
  // partly valid vector.
  if (!all_finite(coriolis)) coriolis.fill(0.0);
  return coriolis;
}

ImpedanceTorques joint_goal_law(const model::Jacobian& J, const Vec7& goal, const Vec7& goal_velocity, const Vec7& q,
                                const Vec7& dq, const ImpedanceOptions& impedance, const Vec7& coriolis) {
  Vec7 e_q;
  for (std::size_t i = 0; i < 7; ++i) e_q[i] = goal[i] - q[i];
  const Vec7 e_v =
      velocity_error(goal_velocity, dq, impedance.velocity_feedforward, impedance.velocity_feedforward_gain);
  return impedance_law(J, e_q, e_v, impedance.gains, impedance.project_joint_gains, impedance.ik.damping, coriolis,
                       impedance.torque_limits);
}

Vec7 shaped_torques(const JointEnvelope& envelope, const Vec7& law_total, const Vec7& q, const Vec7& dq,
                    std::uint32_t cycle_count) {
  Vec7 tau = envelope.shape_torque(law_total, q, dq, cycle_count);
  for (double& t : tau)
    if (!std::isfinite(t)) t = 0.0;
  return tau;
}

bool FinishRule::finished(const Vec7& dq, std::uint32_t& finish_count) {
  bool still = true;
  // still stays true only when every |dq| is below kStillVelocity.
  for (std::size_t i = 0; i < 7; ++i) still = still && std::abs(dq[i]) < kStillVelocity;
  const std::uint32_t before = finish_count;
  count_saturating(finish_count);
  // before is the count ahead of this call: with kMaxCycles 5000, the call made after 5000 counted
  // calls returns true even if a joint still moves.
  return still || before >= kMaxCycles;
}

}  // namespace korvex
