/*
 * Simulates one Move in 1 ms cycles. tick records whether a command arrived, lets take judge it
 * against the previous references (rounded to floats on version 10, as the states carried them),
 * then steps ArmPhysics toward those references under an internal joint or Cartesian impedance, or
 * under the client's torque. Afterwards it estimates the external torques and wrench from
 * disturbances and unexplained torques, sets contact indicators and reflex flags, and writes
 * references and estimates into RobotState. The reference members are shared: take writes them,
 * torque and follow_joint_reference read them, and follow_joint_reference differentiates over kDt,
 * so it must run once per cycle.
 */
#include "sim/arm_motion.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>

#include "korvex/model/dynamics.hpp"
#include "korvex/model/kinematics.hpp"
#include "korvex/model/rotation.hpp"

namespace korvex::sim {
namespace {

// One control cycle in seconds; velocity commands are integrated over it and Cartesian
// accelerations are differenced over it.
constexpr double kDt = 0.001;
// Rough joint inertias for choosing the damping of the internal joint impedance [kg m^2].
constexpr Vec7 kLinkInertiaEstimate{0.6, 0.6, 0.3, 0.3, 0.05, 0.05, 0.02};

// Sets every flag whose name matches; a name absent from Errors::kNames sets nothing and raises no
// error.
void set_flag(Errors& e, std::string_view name) {
  for (std::size_t i = 0; i < Errors::kCount; ++i)
    if (Errors::kNames[i] == name) e.flags[i] = true;
}

using Vec6d = Eigen::Matrix<double, 6, 1>;
using Vec7d = Eigen::Matrix<double, 7, 1>;
using Jac = Eigen::Matrix<double, 6, 7>;

// The pose is a column-major 4x4 matrix: element (r, c) sits at c*4 + r, so the translation lies
// at indices 12 to 14.
Eigen::Matrix3d rotation(const Pose& p) {
  Eigen::Matrix3d R;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) R(r, c) = p[c * 4 + r];
  return R;
}

}  // namespace

Vec7 external_torque(const model::NativeBackend& model, const Vec7& q, const Pose& F_T_EE, const Disturbance& push) {
  if (std::ranges::all_of(push.wrench, [](double x) { return x == 0.0; })) return push.tau;  // no Jacobian needed
  const model::Jacobian jee = model::zero_jacobian(model, model::Frame::EndEffector, q, F_T_EE);
  const Vec6d wrench = Eigen::Map<const Vec6d>(push.wrench.data());
  Vec7 tau{};
  // tau = push.tau + J^T wrench, where J is the base-frame end-effector Jacobian at q.
  Eigen::Map<Vec7d>(tau.data()) =
      Eigen::Map<const Vec7d>(push.tau.data()) + Eigen::Map<const Jac>(jee.data()).transpose() * wrench;
  return tau;
}

ExternalEstimate estimate_external(const model::NativeBackend& model, const Vec7& q, const RobotState& state,
                                   const Disturbance& push, const Vec7& contact) {
  ExternalEstimate out;
  const auto zero = [](double x) { return x == 0.0; };
  const bool touching = !std::ranges::all_of(contact, zero);
  if (!touching && std::ranges::all_of(push.tau, zero) && std::ranges::all_of(push.wrench, zero))
    return out;  // nothing pushes
  // Sums the push's joint torques, its wrench mapped through the end-effector Jacobian, and the
  // contact torques.
  out.tau = external_torque(model, q, state.F_T_EE, push);
  for (int j = 0; j < 7; ++j) out.tau[j] += contact[j];
  const auto tau = Eigen::Map<const Vec7d>(out.tau.data());
  // Least squares through the stiffness frame's Jacobian: a push at that frame comes back unchanged.
  const model::Jacobian jk = model::zero_jacobian(model, model::Frame::Stiffness, q, state.F_T_EE, state.EE_T_K);
  const Jac J = Eigen::Map<const Jac>(jk.data());
  // Computes the LDLT of J J^T once; it gives F = (J J^T)^-1 J tau here and is reused below for
  // the contacts' wrench.
  const auto JJt = (J * J.transpose()).eval().ldlt();
  const Vec6d F = JJt.solve(J * tau);
  Eigen::Map<Vec6d>(out.O_F_K.data()) = F;
  // K_F_K expresses the same force and moment in the stiffness frame, using the transpose of that
  // frame's base-frame rotation.
  const Eigen::Matrix3d R = rotation(model::pose(model, model::Frame::Stiffness, q, state.F_T_EE, state.EE_T_K));
  Eigen::Map<Eigen::Vector3d>(out.K_F_K.data()) = R.transpose() * F.head<3>();
  Eigen::Map<Eigen::Vector3d>(out.K_F_K.data() + 3) = R.transpose() * F.tail<3>();
  // The Cartesian indicators see the push's wrench exactly and the contacts only through their
  // estimate; the push's joint torques add nothing to this wrench.
  out.wrench = push.wrench;
  if (touching)
    Eigen::Map<Vec6d>(out.wrench.data()) += JJt.solve(J * Eigen::Map<const Vec7d>(contact.data()));
  return out;
}

// An indicator is set only when the value is strictly greater than its threshold. With the default
// settings, 12 Nm on joint 0 exceeds the contact threshold 10 but not the collision threshold 20,
// giving contact 1.0 and collision 0.0.
void indicate_contacts(const ArmSettings& settings, const Vec7& tau_ext, const Vec6& wrench, RobotState& state) {
  for (int j = 0; j < 7; ++j) {
    state.joint_contact[j] = std::fabs(tau_ext[j]) > settings.contact_torque[j] ? 1.0 : 0.0;
    state.joint_collision[j] = std::fabs(tau_ext[j]) > settings.collision_torque[j] ? 1.0 : 0.0;
  }
  for (int i = 0; i < 6; ++i) {
    state.cartesian_contact[i] = std::fabs(wrench[i]) > settings.contact_force[i] ? 1.0 : 0.0;
    state.cartesian_collision[i] = std::fabs(wrench[i]) > settings.collision_force[i] ? 1.0 : 0.0;
  }
}

// The references start at the reported state: joints and pose as measured, the elbow at its
// position and sign with zero velocity and acceleration.
ArmMotion::ArmMotion(std::uint32_t move_id, std::uint8_t controller_mode, std::uint8_t generator_mode,
                     const RobotState& start, std::uint16_t version)
    : move_id_(move_id),
      controller_(controller_mode),
      generator_(generator_mode),
      version_(version),
      spec_(arm_spec(arm_model_of_version(version))) {
  q_ref_ = start.q;
  pose_ref_ = start.O_T_EE;
  elbow_ref_ = {start.elbow[0], 0, 0, start.elbow[1]};
}

// The generator byte is shifted by one, so generator 0 reports 1.
StateModes ArmMotion::modes() const {
  return {static_cast<std::uint8_t>(generator_ + 1), controller_, static_cast<std::uint8_t>(RobotMode::Move)};
}

// Before any counted cycle the rate reads 1.0; 95 arrivals in a full window of 100 read 0.95.
double ArmMotion::success_rate() const {
  return window_count_ == 0 ? 1.0 : static_cast<double>(window_hits_) / window_count_;
}

Vec7 ArmMotion::torque(const Vec7& q, const Vec7& dq, const ArmPhysics& physics, const ArmSettings& settings,
                       const Payload&) const {
  Vec7 tau{};
  // Torque control returns the client's last accepted torque, whatever the state.
  if (controller_ == 2) return tau_d_;
  // A Cartesian controller or a Cartesian generator uses the Cartesian impedance; every other case
  // uses the joint impedance.
  const bool cartesian = controller_ == 1 || generator_ == 2 || generator_ == 3;
  if (!cartesian) {
    for (int j = 0; j < 7; ++j) {
      const double k = settings.joint_stiffness[j];
      const double d = 2.0 * std::sqrt(k * (kLinkInertiaEstimate[j] + ArmPhysics::armature()[j]));
      tau[j] = k * (q_ref_[j] - q[j]) + d * (dq_ref_[j] - dq[j]);
    }
    return tau;
  }
  // Cartesian impedance at the end effector with light joint damping for the null space.
  const Pose pose = model::pose(physics.model(), model::Frame::EndEffector, q, F_T_EE_);
  const model::Jacobian jac = model::zero_jacobian(physics.model(), model::Frame::EndEffector, q, F_T_EE_);
  const Jac J = Eigen::Map<const Jac>(jac.data());
  const Vec6d v = J * Eigen::Map<const Vec7d>(dq.data());
  Vec6d e;
  // The translation error comes from the poses' last columns; the rotation error is the axis-angle
  // of R_ref R^T.
  for (int i = 0; i < 3; ++i) e[i] = pose_ref_[12 + i] - pose[12 + i];
  e.tail<3>() = model::log_rotation(rotation(pose_ref_) * rotation(pose).transpose());
  Vec6d F;
  for (int i = 0; i < 6; ++i) {
    const double k = settings.cartesian_stiffness[i];
    // Critical damping against assumed masses of 5 for translation and 0.1 for rotation: k = 3000
    // gives d = 2 sqrt(15000) ≈ 245, and k = 300 gives 2 sqrt(30) ≈ 11.
    const double d = 2.0 * std::sqrt(k * (i < 3 ? 5.0 : 0.1));
    F[i] = k * e[i] + d * (twist_ref_[i] - v[i]);
  }
  const Vec7d t = J.transpose() * F;
  // The 2 Nm s/rad damping acts on every joint velocity, not on a projected null space.
  for (int j = 0; j < 7; ++j) tau[j] = t[j] - 2.0 * dq[j];
  return tau;
}

void ArmMotion::follow_joint_reference(const ArmPhysics& physics, const RobotState& state) {
  // Forward kinematics of the joint reference, using the state's current flange-to-end-effector
  // transform.
  pose_ref_ = model::pose(physics.model(), model::Frame::EndEffector, q_ref_, state.F_T_EE);
  const model::Jacobian jac = model::zero_jacobian(physics.model(), model::Frame::EndEffector, q_ref_, state.F_T_EE);
  Vec6 twist{};
  Eigen::Map<Vec6d>(twist.data()) = Eigen::Map<const Jac>(jac.data()) * Eigen::Map<const Vec7d>(dq_ref_.data());
  // As the joint accelerations: the change of the velocity over the last cycle.
  for (int i = 0; i < 6; ++i) accel_ref_[i] = (twist[i] - twist_ref_[i]) / kDt;
  twist_ref_ = twist;
}

template <std::size_t N>
std::array<double, N> ArmMotion::as_sent(const std::array<double, N>& values) const {
  // Versions below 10 carry doubles, so values pass unchanged; from 10 on, each value is rounded
  // through float.
  if (version_ < 10) return values;
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<float>(values[i]);
  return out;
}

Errors ArmMotion::take(const RobotCommand& command) {
  // Judged against the previous command as the states reported it, which is what a client shapes
  // against. On version 10 the first command of a motion is its own previous position, as for the
  // client, and must lie where the arm is.
  const bool own_start = !judged_ && version_ >= 10;
  const MotionGeneratorCommand& m = command.motion;
  Errors flags{};
  auto merge = [&flags](const Errors& e) {
    for (std::size_t i = 0; i < Errors::kCount; ++i) flags.flags[i] = flags.flags[i] || e.flags[i];
  };
  // Only the first judged command on version 10 runs these start checks against the float-rounded
  // references.
  if (own_start && generator_ == 0) merge(judge_joint_start(m.q_c, as_sent(q_ref_)));
  if (own_start && generator_ == 2) {
    merge(judge_cartesian_start(m.O_T_EE_c, as_sent(pose_ref_)));
    if (m.valid_elbow) merge(judge_elbow_start(m.elbow_c, as_sent(std::array{elbow_ref_.q})[0]));
  }
  switch (generator_) {
    case 0: {  // joint position
      // On its own start the previous position is the command itself, so the judged step is zero;
      // afterwards it is the float-rounded reference.
      const JointMotion previous{own_start ? m.q_c : as_sent(q_ref_), as_sent(dq_ref_), as_sent(ddq_ref_)};
      const auto judged = judge_joint_positions(spec_, m.q_c, previous);
      merge(judged.errors);
      // A rejected command leaves every reference as it was.
      if (judged.errors.any()) break;
      q_ref_ = judged.motion.q;
      dq_ref_ = judged.motion.dq;
      ddq_ref_ = judged.motion.ddq;
      break;
    }
    case 1: {  // joint velocity
      const auto judged = judge_joint_velocities(spec_, m.dq_c, {as_sent(q_ref_), as_sent(dq_ref_), as_sent(ddq_ref_)});
      merge(judged.errors);
      if (judged.errors.any()) break;
      // Velocities integrate into the position reference: 0.5 rad/s adds 0.0005 rad per cycle.
      for (int j = 0; j < 7; ++j) q_ref_[j] += judged.motion.dq[j] * kDt;
      dq_ref_ = judged.motion.dq;
      ddq_ref_ = judged.motion.ddq;
      break;
    }
    case 2:    // Cartesian pose
    case 3: {  // Cartesian velocity
      // A twist only moves the arm's own pose, which keeps its precision.
      const Pose start = generator_ == 3 ? pose_ref_ : own_start ? m.O_T_EE_c : as_sent(pose_ref_);
      const CartesianMotion previous{start, as_sent(twist_ref_), as_sent(accel_ref_)};
      const auto judged = generator_ == 2 ? judge_cartesian_pose(spec_, m.O_T_EE_c, previous)
                                          : judge_cartesian_velocity(spec_, m.O_dP_EE_c, previous);
      merge(judged.errors);
      if (m.valid_elbow) {
        const auto [q, dq, ddq] = as_sent(std::array<double, 3>{elbow_ref_.q, elbow_ref_.dq, elbow_ref_.ddq});
        const auto elbow = judge_elbow(spec_, m.elbow_c, {own_start ? m.elbow_c[0] : q, dq, ddq, elbow_ref_.sign});
        merge(elbow.errors);
        // The elbow reference moves only when neither the pose nor the elbow was flagged.
        if (!flags.any()) elbow_ref_ = elbow.motion;
      }
      // Any flag, the elbow's included, keeps the pose, twist and acceleration references.
      if (flags.any()) break;
      pose_ref_ = judged.motion.pose;
      twist_ref_ = judged.motion.twist;
      accel_ref_ = judged.motion.acceleration;
      break;
    }
    default:
      break;
  }
  // Only generators 0 to 3 end the own-start phase; the torque generator never sets judged_.
  if (generator_ <= 3) judged_ = true;
  // Torques are judged even when the motion was flagged; the torque reference changes only if the
  // torques themselves pass.
  if (controller_ == 2) {
    const Errors e = judge_torques(spec_, command.control.tau_J_d, as_sent(tau_d_));
    merge(e);
    if (!e.any()) tau_d_ = command.control.tau_J_d;
  }
  return flags;
}

std::optional<MoveStatus> ArmMotion::tick(const RobotCommand* command, ArmPhysics& physics,
                                          const ArmSettings& settings, const Disturbance& push,
                                          const Payload& payload, RobotState& state) {
  F_T_EE_ = state.F_T_EE;
  const ArmSpec& lim = physics.limits();
  Errors flags{};

  // Commands in time, and the reflex of an arm that stops hearing from its client.
  const bool fresh = command != nullptr;
  // Cycles count from the client's first answer on: no command can answer the states before it.
  if (fresh || have_command_) {
    // Ring buffer of kRateWindow arrivals: it grows until full, and then the entry about to be
    // overwritten is subtracted from the hits first.
    if (window_count_ == kRateWindow) window_hits_ -= window_[window_pos_] ? 1 : 0;
    else ++window_count_;
    window_[window_pos_] = fresh;
    window_hits_ += fresh ? 1 : 0;
    window_pos_ = (window_pos_ + 1) % kRateWindow;
  }
  if (fresh) {
    command_ = *command;
    have_command_ = true;
    missed_ = 0;
  } else if (have_command_ && ++missed_ > kMaxMissedCommands) {
    set_flag(flags, "communication_constraints_violation");
  }

  bool finished = false;
  if (fresh) {
    // The end of motion is read only from a fresh command; the torque generator (4) uses the
    // control part's flag.
    finished = generator_ == 4 ? command_.control.torque_command_finished : command_.motion.motion_generation_finished;
    // Plain assignment suffices, because a fresh cycle cannot have raised the communication flag.
    flags = take(command_);
  } else if (generator_ == 0 || generator_ == 2) {
    // A missing position command holds the last one.
    dq_ref_ = {};
    ddq_ref_ = {};
    twist_ref_ = {};
    accel_ref_ = {};
    elbow_ref_.dq = elbow_ref_.ddq = 0;
  }

  // Joint generators derive the Cartesian references from q_ref_; Cartesian generators already set
  // pose_ref_ in take.
  if (generator_ <= 1) follow_joint_reference(physics, state);

  // The environment acts during the step where the arm starts it; the estimate is where it ends it.
  const Vec7 tau_ext = external_torque(physics.model(), physics.q(), state.F_T_EE, push);

  // A flagged cycle skips the physics step, so the arm does not move in the cycle it aborts.
  if (!flags.any()) {
    physics.step(kDt, [&](const Vec7& q, const Vec7& dq) { return torque(q, dq, physics, settings, payload); },
                 tau_ext, payload);
  }
  // Reported as tau_J_d: the arm's torque re-evaluated at the state after the step.
  const Vec7 applied = torque(physics.q(), physics.dq(), physics, settings, payload);
  // The engine's contact torques and the uncovered compensation of a declared load enter the
  // estimate as `contact`.
  const ExternalEstimate external =
      estimate_external(physics.model(), physics.q(), state, push, physics.unexplained_torque(payload));
  if (generator_ == 4 && controller_ == 2) {
    // Without a motion generator the desired motion is the measured one.
    q_ref_ = physics.q();
    dq_ref_ = physics.dq();
    ddq_ref_ = physics.ddq();
    follow_joint_reference(physics, state);
  }

  indicate_contacts(settings, external.tau, external.wrench, state);
  for (int j = 0; j < 7; ++j) {
    if (std::fabs(physics.dq()[j]) > lim.joint_limits.velocity[j]) set_flag(flags, "joint_velocity_violation");
    // A joint sitting exactly on a bound of the range flags as well.
    if (physics.q()[j] <= lim.joint_range.lower[j] || physics.q()[j] >= lim.joint_range.upper[j])
      set_flag(flags, "joint_position_limits_violation");
    // Any collision indicator set just above, joint or Cartesian, raises the matching reflex.
    if (state.joint_collision[j] != 0) set_flag(flags, "joint_reflex");
  }
  for (int i = 0; i < 6; ++i)
    if (state.cartesian_collision[i] != 0) set_flag(flags, "cartesian_reflex");

  state.q_d = q_ref_;
  state.dq_d = dq_ref_;
  state.ddq_d = ddq_ref_;
  state.tau_J_d = applied;
  state.tau_ext_hat_filtered = external.tau;
  state.O_F_ext_hat_K = external.O_F_K;
  state.K_F_ext_hat_K = external.K_F_K;
  // The commanded and desired poses, and the twists below, all report the same reference.
  state.O_T_EE_c = pose_ref_;
  state.O_T_EE_d = pose_ref_;
  state.O_dP_EE_c = twist_ref_;
  state.O_dP_EE_d = twist_ref_;
  state.O_ddP_EE_c = accel_ref_;
  // Without a commanded elbow, it is derived from index 2 of the chosen joint motion, with the
  // sign taken from index 3: q[3] = -1.2 gives sign -1.
  if (!command_.motion.valid_elbow) {
    // The elbow of the desired joint motion, or of the measured one for a Cartesian generator.
    const bool joints = generator_ <= 1 || generator_ == 4;
    const Vec7& q = joints ? q_ref_ : physics.q();
    const Vec7& dq = joints ? dq_ref_ : physics.dq();
    const Vec7& ddq = joints ? ddq_ref_ : physics.ddq();
    elbow_ref_ = {q[2], dq[2], ddq[2], q[3] < 0 ? -1.0 : 1.0};
  }
  state.elbow_c = state.elbow_d = {elbow_ref_.q, elbow_ref_.sign};
  state.delbow_c = {elbow_ref_.dq, 0};
  state.ddelbow_c = {elbow_ref_.ddq, 0};
  state.control_command_success_rate = success_rate();

  // Errors win over a finished command: a final command that also tripped a reflex ends as
  // ReflexAborted and stores its flags as both the current and the last motion errors.
  if (flags.any()) {
    state.last_motion_errors = flags;
    state.current_errors = flags;
    return MoveStatus::ReflexAborted;
  }
  // Otherwise the motion ends with Success once the client marked it finished, and returns nothing
  // while it runs.
  if (finished) return MoveStatus::Success;
  return std::nullopt;
}

}  // namespace korvex::sim
