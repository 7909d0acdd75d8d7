#pragma once
// The engine under the simulated arm: what moves its joints between two states.
#include "korvex/types.hpp"

namespace korvex::sim {

//! What the arm carries beyond its links, as the states report it.
struct Payload {
  double m_total = 0;
  Vec3 F_x_Ctotal{};
  Mat3 I_total{};
};

//! The hand on the flange: mass [kg], centre of mass in the flange frame [m], inertia about it [kg m^2].
inline constexpr Payload kHandPayload{0.73, {-0.01, 0.0, 0.03}, {0.001, 0, 0, 0, 0.0025, 0, 0, 0, 0.0017}};

//! The arm's measured joint motion and what its torque sensors read, less gravity.
struct JointMotion7 {
  Vec7 q{};
  Vec7 dq{};
  Vec7 ddq{};
  Vec7 link_torque{};  //!< motor torque less what its inertia and friction took [Nm]
};

class PhysicsEngine {
 public:
  virtual ~PhysicsEngine() = default;
  //! Steps per millisecond.
  virtual int substeps() const = 0;
  //! Advances `h` seconds under motor torques `tau` (on top of gravity compensation) and the
  //! environment's `tau_ext`.
  virtual void substep(double h, const Vec7& tau, const Vec7& tau_ext, const Payload& payload, JointMotion7& s) = 0;
  //! The brakes hold the arm where it is for `dt` seconds (0: just stop it) while the rest of the world
  //! moves on.
  virtual void hold(double dt, const Vec7& tau_ext, JointMotion7& s) = 0;
  //! Puts the arm at rest at `q`.
  virtual void reset(const Vec7& q, JointMotion7& s) = 0;
  //! Joint torques the world's contacts exert on the arm as of the last step [Nm].
  virtual Vec7 contact_torque() const = 0;
  //! Gravity torques at `q` of the part of `payload` that none of the engine's bodies stands for (a
  //! declared load): the arm's compensation adds them to its motor torques [Nm]. None where the
  //! engine's dynamics carry the whole payload.
  virtual Vec7 load_torque(const Vec7& /*q*/, const Payload& /*payload*/) const { return {}; }
};

}  // namespace korvex::sim
