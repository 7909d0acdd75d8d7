#pragma once
// Restart bookkeeping of the Cartesian impedance controller: keeps the generator from running ahead of
// what the joints achieve, rebuilds the goal the next cycle leashes from, and detects a stall.
#include <array>
#include <cstdint>
#include <optional>

#include "korvex/model/arm_specs.hpp"
#include "korvex/model/kinematics.hpp"
#include "korvex/robot/target_control/follower.hpp"
#include "korvex/robot/target_control/otg/limits.hpp"
#include "korvex/types.hpp"

namespace korvex {

//! Per joint: +1/-1 bound at its upper/lower side, 0 otherwise.
using JointMask = std::array<std::int8_t, 7>;
//! Per joint: +1/-1 braking-bound at the upper/lower side, +2/-2 velocity-bound, 0 free.
using LimitCodes = std::array<std::int8_t, 7>;

//! A Cartesian direction the inverse kinematics reported as blocked this cycle.
struct BlockedDirection {
  bool fresh = false;
  Vec3 direction{};  //!< unit
  JointMask mask{};  //!< joints behind the direction
};

//! What the Cartesian controller hands over once per cycle, after its joint goal is known.
struct RestartInputs {
  model::RigidTransform reference;  //!< this cycle's leashed pose of `ee`
  model::RigidTransform goal;       //!< this cycle's goal pose G, already the previous goal
  Vec7 q_goal{};
  std::optional<Vec7> previous_q_goal;  //!< absent in the first cycle with a goal
  double ik_scale = 1.0;                //!< uniform scale of the inverse kinematics' step
  LimitCodes limit_codes{};
  BlockedDirection translation;
  BlockedDirection rotation;
  bool push = false;                 //!< a joint presses against its braking bound
  Pose F_T_EE = model::kIdentityPose;  //!< the tool the inverse kinematics solved with
};

//! A blocked direction kept on record.
struct BlockedRecord {
  bool valid = false;
  Vec3 direction{};
  JointMask mask{};
  std::uint32_t age = 0;  //!< cycles since last reported
};

//! Generator velocities and accelerations to install before the next follower step.
struct Replacement {
  bool pending = false;
  Vec6 velocities{};
  Vec6 accelerations{};
};

struct StallDetector {
  TargetValues target{};  //!< the follower's target of the last cycle, compared bit for bit
  Vec6 best{};            //!< smallest remaining error per axis since the last reset
  std::uint32_t count = 0;
  double tolerance = 0;
  std::uint32_t threshold = 0;  //!< cycles
  double translation_jerk = 0;  //!< per-axis jerk limits the threshold was computed from
  double rotation_jerk = 0;
};

//! Cycles the remaining distance must stay put before a stall counts, from the per-axis jerk limits.
std::uint32_t stall_threshold(double tolerance, double translation_jerk, double rotation_jerk);

class RestartState {
 public:
  static constexpr std::uint32_t kRecordCycles = 20;

  //! `axis_limits` are the six generator axes' limits; `tolerance` the settle tolerance.
  RestartState(const JointRange& range, double margin, double tolerance, const std::array<OtgLimits, 6>& axis_limits);

  //! Empty again, as at anchoring; tolerance and threshold kept.
  void reset();
  //! Recomputes the stall threshold when either jerk limit changed.
  void update_limits(const std::array<OtgLimits, 6>& axis_limits);

  const BlockedRecord& translation() const { return translation_; }
  const BlockedRecord& rotation() const { return rotation_; }
  bool blocked() const { return blocked_; }
  const Replacement& replacement() const { return replacement_; }
  //! Installed: no longer pending.
  void take_replacement() { replacement_.pending = false; }
  double restart_scale() const { return restart_scale_; }
  const StallDetector& stall_detector() const { return stall_; }
  bool stalled() const { return stalled_; }

 private:
  friend model::RigidTransform restart_step(RestartState& state, const FollowerOutput<6>& follower,
                                            const RestartInputs& inputs, const model::ModelBackend& model);

  JointRange range_;
  double margin_;
  BlockedRecord translation_;
  BlockedRecord rotation_;
  bool blocked_ = false;
  Replacement replacement_;
  double restart_scale_ = 1.0;
  StallDetector stall_;
  bool stalled_ = false;
};

//! One cycle's bookkeeping; returns the previous goal for the next cycle (G, or the rebuilt goal).
//! Allocates nothing and never throws.
model::RigidTransform restart_step(RestartState& state, const FollowerOutput<6>& follower, const RestartInputs& inputs,
                                   const model::ModelBackend& model);

}  // namespace korvex
