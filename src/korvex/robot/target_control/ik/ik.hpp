#pragma once
// Cartesian inverse kinematics of the Cartesian impedance control: once per cycle the goal pose of the
// `ee` frame becomes the next joint goal by a few bounded damped least-squares steps from the previous
// joint goal, each joint held inside the envelope's step window, with a posture pull in the nullspace
// and a smooth switch to a translation-first solve while a joint presses on its braking bound.
#include <array>
#include <cstdint>

#include "korvex/model/native_backend.hpp"
#include "korvex/robot/target_control/envelope.hpp"
#include "korvex/robot/target_control/ik/active_set.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"

namespace korvex::ik {

//! Per joint: +1/-1 on its braking bound towards the upper/lower limit, +2/-2 on its velocity bound, 0 free.
using LimitCodes = std::array<std::int8_t, 7>;

//! A Cartesian direction in which the goal cannot advance, and the bound joints that hold it back.
struct BlockedDirection {
  bool valid = false;
  std::array<double, 3> direction{};  //!< unit vector in the base frame (rotation: of the rotation vector)
  std::array<std::int8_t, 7> mask{};  //!< the sign of each holding joint's code, 0 for the others
};

//! What a solve leaves for the controller and the restart bookkeeping.
struct IkReport {
  LimitCodes codes{};
  double scale = 1.0;  //!< uniform scale applied to the goal step, 1 when unscaled
  BlockedDirection translation;
  BlockedDirection rotation;
  bool push = false;          //!< a braking-bound joint pressed in a recent call; steers the next blend
  double push_value = 0.0;    //!< largest push of a braking-bound joint in the last call (>= 0)
  double velocity_push = 0.0; //!< largest push of a velocity-bound joint in the last call (>= 0)
  double blend = 0.0;         //!< S in [0, 1], moving 0.002 per call towards the push flag
  double weight = 0.0;        //!< w = S^2 (3 - 2 S), the share of the translation-first solve

  // Diagnostics only.
  double residual = 0.0;        //!< |e(q_goal)|, rotation weighted
  int changes = 0;              //!< active-set changes over the call's solves
  double solver_residual = 0.0; //!< largest |A x - b| of the call's solves
  double posture_step = 0.0;    //!< largest posture-step component taken [rad]
  bool failed = false;          //!< a solve failed numerically: the goal stayed where it was
};

class CartesianIk {
 public:
  static constexpr double kPeriod = 0.001;  //!< [s]

  //! `model` must outlive the IK. The envelope takes the margin, fractions and torque limits of `options`.
  CartesianIk(const model::ModelBackend& model, ArmModel arm, const ImpedanceOptions& options);

  //! Starts from the measured q with the robot state's tool; `posture` is the configuration preferred in
  //! the nullspace. Resets every part of the state.
  void anchor(const Vec7& q, const Pose& F_T_EE, const Pose& EE_T_K, const Vec7& posture);
  //! A new tool: keeps q, recomputes the cached Jacobian.
  void update_tool(const Pose& F_T_EE, const Pose& EE_T_K);
  //! Live tuning (damping, nullspace gain); a new rotation weight refreshes the cached Jacobian.
  void set_options(const IkOptions& options);

  //! The next joint goal for goal pose G; it also becomes the warm start of the next call.
  const Vec7& solve(const model::RigidTransform& goal);

  const IkReport& report() const { return report_; }
  const Vec7& q() const { return q_ik_; }
  const Pose& F_T_EE() const { return F_T_EE_; }
  const Pose& EE_T_K() const { return EE_T_K_; }
  const IkOptions& options() const { return options_; }
  const JointEnvelope& envelope() const { return envelope_; }
  const ActiveSet& active_set() const { return main_; }
  const ActiveSet& translation_active_set() const { return secondary_; }
  //! (p_G - p, wr log(R_G R^T)) of the `ee` frame at q.
  Vector6 error(const Vec7& q, const model::RigidTransform& goal) const;

 private:
  Matrix67 weighted_jacobian(const Vec7& q) const;
  void blocked_directions(const Vector6& e);

  const model::ModelBackend* model_;
  JointEnvelope envelope_;
  IkOptions options_;
  Vec7 q_ik_{};
  Vec7 posture_target_{};
  Pose F_T_EE_{};
  Pose EE_T_K_{};
  Matrix67 J_ = Matrix67::Zero();  // weighted Jacobian at q_ik_
  ActiveSet main_{};
  ActiveSet secondary_{};          // of the translation stage
  std::uint64_t push_free_history_ = 0;
  IkReport report_;
};

}  // namespace korvex::ik
