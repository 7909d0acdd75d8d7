#pragma once
// Cartesian impedance controller: per cycle the follower's pose, leashed to the measured end effector,
// becomes a joint goal through the bounded inverse kinematics; the shared impedance law (Cartesian gains
// through the Jacobian, joint gains as nullspace stiffness) and the envelope turn it into torques, and
// the restart bookkeeping keeps the generator from running ahead of what the joints achieve.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "korvex/error.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/model/native_backend.hpp"
#include "korvex/robot/commands.hpp"
#include "korvex/robot/target_control/envelope.hpp"
#include "korvex/robot/target_control/follower.hpp"
#include "korvex/robot/target_control/ik/ik.hpp"
#include "korvex/robot/target_control/torque/cycle_steps.hpp"
#include "korvex/robot/target_control/torque/impedance_law.hpp"
#include "korvex/robot/target_control/torque/restart.hpp"
#include "korvex/robot/target_control/tuning/live.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"

namespace korvex {

enum class PoseAnchor : std::uint8_t { NotAnchored, Following, Holding };

//! The intermediate values of the last cycle.
struct PoseCycleTerms {
  model::RigidTransform measured;   //!< `ee` at the measured q, rotation orthonormal
  model::RigidTransform reference;  //!< leashed pose handed to the follower
  model::RigidTransform goal;       //!< pose the inverse kinematics solved for
  Vec2 leash_cut{};                 //!< how far the leash pulled the reference in [m, rad]
  Vec7 q_goal{};                    //!< [rad]
  Vec7 goal_velocity{};             //!< [rad/s], filtered
  ImpedanceTorques law;             //!< before the envelope
  Vec7 torque{};                    //!< as sent [Nm]
  ik::IkReport ik;                  //!< scale, codes, blocked directions, push flag, statistics
  double restart_scale = 1.0;
  bool blocked = false;
  bool stalled = false;
  bool freeze_requested = false;
};

//! Torque callback of control_torques for a Cartesian target control.
class PoseImpedanceController {
 public:
  static constexpr std::uint32_t kMaxFinishCycles = FinishRule::kMaxCycles;
  static constexpr double kStillVelocity = FinishRule::kStillVelocity;  //!< [rad/s]

  //! The options must hold impedance options. Live tuning is read from `shared.tuning` when the options
  //! allow it; the block must already hold the control's published values.
  static Result<PoseImpedanceController> create(const CartesianTargetOptions& options, ArmModel arm,
                                                std::shared_ptr<const model::ModelBackend> model,
                                                TargetShared& shared, FirstCycleSender first_cycle);

  Torques operator()(const RobotState& state, std::uint64_t elapsed_ms);

  const Follower<6>& follower() const { return follower_; }
  const PoseCycleTerms& last_cycle() const { return terms_; }
  PoseAnchor anchor() const { return anchor_; }
  const model::RigidTransform& start_pose() const { return start_; }
  const model::RigidTransform& previous_goal() const { return previous_goal_; }
  const Vec7& posture() const { return posture_; }
  const ik::CartesianIk& ik() const { return ik_; }
  const RestartState& restart() const { return restart_; }
  const ImpedanceOptions& impedance() const { return impedance_; }
  const JointEnvelope& envelope() const { return envelope_; }
  bool live_tuning() const { return tuning_.has_value(); }
  std::uint32_t cycle_count() const { return cycle_count_; }
  std::uint32_t finish_count() const { return finish_count_; }

 private:
  PoseImpedanceController(Follower<6> follower, const CartesianTargetOptions& options, ArmModel arm,
                          std::shared_ptr<const model::ModelBackend> model, TargetShared& shared);

  //! Measured q and dq, tool and loads with non-finite values replaced by the last usable ones.
  void take_measurement(const RobotState& state);
  void anchor_on(const RobotState& state);
  void change_tool();
  void leash();
  bool deviates(const RobotState& state);
  void apply_tuning();
  model::RigidTransform ee(const Vec7& q, const Pose& F_T_EE) const;

  Follower<6> follower_;
  ImpedanceOptions impedance_;
  double max_deviation_;
  double max_angular_deviation_;
  std::shared_ptr<const model::ModelBackend> model_;
  ik::CartesianIk ik_;
  RestartState restart_;
  JointEnvelope envelope_;
  TargetShared* shared_;
  std::optional<LiveTuning> tuning_;
  CycleHook cycle_hook_;

  PoseAnchor anchor_ = PoseAnchor::NotAnchored;
  Vec7 q_{}, dq_{};
  Pose F_T_EE_ = model::kIdentityPose;
  Pose EE_T_K_ = model::kIdentityPose;
  model::RigidTransform start_;
  model::RigidTransform previous_goal_;
  model::RigidTransform hold_;
  Vec7 posture_{};
  std::optional<Vec7> previous_q_goal_;
  Vec7 velocity_filter_{};
  std::uint32_t cycle_count_ = 0;
  std::uint32_t finish_count_ = 0;
  PoseCycleTerms terms_;
};

}  // namespace korvex
