#pragma once
// Joint impedance controller: per cycle the follower's goal, leashed to the measured arm and scaled into
// the joint-limit envelope, becomes torques through the impedance law and the envelope's shaping.
#include <array>
#include <cstdint>
#include <memory>

#include "korvex/error.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/model/native_backend.hpp"
#include "korvex/robot/commands.hpp"
#include "korvex/robot/target_control/envelope.hpp"
#include "korvex/robot/target_control/follower.hpp"
#include "korvex/robot/target_control/torque/cycle_steps.hpp"
#include "korvex/robot/target_control/torque/impedance_law.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"

namespace korvex {

enum class AnchorState : std::uint8_t { NotAnchored, Anchored, Holding };

//! Per-joint code of a scaled goal step: which bound stopped it.
enum LimitCode : std::int8_t {
  kLimitFree = 0,
  kLimitBrakingUpper = 1,
  kLimitBrakingLower = -1,
  kLimitVelocityUpper = 2,
  kLimitVelocityLower = -2,
};

//! The intermediate values of the last cycle.
struct JointCycleTerms {
  Vec7 goal{};           //!< [rad]
  Vec7 goal_velocity{};  //!< [rad/s]
  ImpedanceTorques law;  //!< before the envelope
  Vec7 torque{};         //!< as sent [Nm]
  double scale = 1.0;    //!< of the last goal step, 1 when unscaled
  std::array<std::int8_t, 7> codes{};
  double leash_excess = 0;  //!< largest distance a joint's goal was pulled back to the leash [rad]
  bool freeze_requested = false;
};

//! Torque callback of control_torques for a joint target control.
class JointImpedanceController {
 public:
  static constexpr std::uint32_t kMaxFinishCycles = FinishRule::kMaxCycles;
  static constexpr double kStillVelocity = FinishRule::kStillVelocity;  //!< [rad/s]

  //! `budget` is the generator's per-joint limits; the options must hold impedance options.
  static Result<JointImpedanceController> create(const std::array<OtgLimits, 7>& budget,
                                                 const JointTargetOptions& options, ArmModel arm,
                                                 std::shared_ptr<const model::ModelBackend> model,
                                                 TargetShared& shared, FirstCycleSender first_cycle);

  Torques operator()(const RobotState& state, std::uint64_t elapsed_ms);

  const Follower<7>& follower() const { return follower_; }
  const JointCycleTerms& last_cycle() const { return terms_; }
  AnchorState anchor() const { return anchor_; }
  const Vec7& start() const { return start_; }
  std::uint32_t cycle_count() const { return cycle_count_; }
  std::uint32_t finish_count() const { return finish_count_; }
  const JointEnvelope& envelope() const { return envelope_; }
  //! Set by a scaled goal step: the generator velocities and accelerations the next cycle starts from.
  bool replacement_pending() const { return replace_pending_; }
  const Vec7& replacement_velocity() const { return replace_velocity_; }
  const Vec7& replacement_acceleration() const { return replace_acceleration_; }

 private:
  JointImpedanceController(Follower<7> follower, const JointTargetOptions& options, ArmModel arm,
                           std::shared_ptr<const model::ModelBackend> model);

  //! Goal from the generator's position, scaled into the envelope; prepares the generator's replacement.
  void scale_goal(const FollowerOutput<7>& out);

  Follower<7> follower_;
  ImpedanceOptions impedance_;
  double max_deviation_;
  JointEnvelope envelope_;
  std::shared_ptr<const model::ModelBackend> model_;
  CycleHook cycle_hook_;
  bool uses_jacobian_ = true;

  AnchorState anchor_ = AnchorState::NotAnchored;
  Vec7 q_{}, dq_{};
  Vec7 start_{};
  Vec7 last_goal_{};
  Vec7 leashed_goal_{};
  Vec7 held_goal_{};
  bool replace_pending_ = false;
  Vec7 replace_velocity_{};
  Vec7 replace_acceleration_{};
  std::uint32_t cycle_count_ = 0;
  std::uint32_t finish_count_ = 0;
  JointCycleTerms terms_;
};

}  // namespace korvex
