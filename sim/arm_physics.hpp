#pragma once
// Rigid-body motion of the simulated arm under its gravity compensation, friction and end stops.
#include <array>

#include "korvex/model/arm_specs.hpp"
#include "korvex/model/native_backend.hpp"
#include "korvex/wire/robot/state.hpp"

namespace korvex::sim {

struct Payload {
  double m_total = 0;
  Vec3 F_x_Ctotal{};
  Mat3 I_total{};
};

class ArmPhysics {
 public:
  //! Integration steps per millisecond.
  static constexpr int kSubsteps = 10;

  //! The arm's joint range of `spec` are its end stops.
  ArmPhysics(model::NativeBackend model, const ArmSpec& spec, const Vec7& q0);

  //! Advances `dt` seconds. `torque(q, dq)` is what the arm applies on top of its gravity compensation,
  //! evaluated at every substep; `tau_ext` is applied by the environment.
  template <class TorqueFn>
  void step(double dt, TorqueFn&& torque, const Vec7& tau_ext, const Payload& payload);

  //! Holds the arm still where it is (brakes, idle) against the environment's `tau_ext`.
  void hold(const Vec7& tau_ext = {});

  const Vec7& q() const { return q_; }
  const Vec7& dq() const { return dq_; }
  const Vec7& ddq() const { return ddq_; }
  //! What the joints' torque sensors read, less gravity: the motor torque minus what its own inertia
  //! and friction took, i.e. the links' inertia and Coriolis torques less the environment's [Nm].
  const Vec7& link_torque() const { return link_torque_; }
  const model::NativeBackend& model() const { return model_; }
  const ArmSpec& limits() const { return *spec_; }

  //! Viscous friction [Nm s/rad] and the reflected motor inertia added to the link inertia [kg m^2].
  static const Vec7& friction();
  static const Vec7& armature();

 private:
  void substep(double h, const Vec7& tau, const Vec7& tau_ext, const Payload& payload);

  model::NativeBackend model_;
  const ArmSpec* spec_;
  Vec7 q_{};
  Vec7 dq_{};
  Vec7 ddq_{};
  Vec7 link_torque_{};
};

template <class TorqueFn>
void ArmPhysics::step(double dt, TorqueFn&& torque, const Vec7& tau_ext, const Payload& payload) {
  const double h = dt / kSubsteps;
  for (int i = 0; i < kSubsteps; ++i) {
    substep(h, torque(q_, dq_), tau_ext, payload);
  }
}

}  // namespace korvex::sim
