#pragma once
// Rigid-body motion of the simulated arm under its gravity compensation, friction and end stops.
#include <array>
#include <memory>

#include "korvex/model/arm_specs.hpp"
#include "korvex/model/native_backend.hpp"
#include "korvex/wire/robot/state.hpp"
#include "sim/physics.hpp"

namespace korvex::sim {

//! Forward dynamics of the project's own model, semi-implicit Euler, hard end stops: no contact.
class ChainIntegrator final : public PhysicsEngine {
 public:
  //! Integration steps per millisecond.
  static constexpr int kSubsteps = 10;

  ChainIntegrator(const model::NativeBackend& model, const ArmSpec& spec) : model_(&model), spec_(&spec) {}
  int substeps() const override { return kSubsteps; }
  void substep(double h, const Vec7& tau, const Vec7& tau_ext, const Payload& payload, JointMotion7& s) override;
  void hold(double dt, const Vec7& tau_ext, JointMotion7& s) override;
  void reset(const Vec7& q, JointMotion7& s) override;
  Vec7 contact_torque() const override { return {}; }

 private:
  const model::NativeBackend* model_;
  const ArmSpec* spec_;
};

class ArmPhysics {
 public:
  //! On the project's own integrator; the arm's joint range of `spec` are its end stops.
  ArmPhysics(model::NativeBackend model, const ArmSpec& spec, const Vec7& q0);
  //! On the engine `make(model)` builds.
  template <class Make>
  ArmPhysics(model::NativeBackend model, const ArmSpec& spec, const Vec7& q0, Make&& make)
      : model_(std::make_unique<model::NativeBackend>(std::move(model))), spec_(&spec) {
    engine_ = make(*model_);
    engine_->reset(q0, s_);
  }

  //! Advances `dt` seconds. `torque(q, dq)` is what the arm applies on top of its gravity compensation,
  //! evaluated at every substep; `tau_ext` is applied by the environment.
  template <class TorqueFn>
  void step(double dt, TorqueFn&& torque, const Vec7& tau_ext, const Payload& payload);

  //! Holds the arm still where it is (brakes, idle) against the environment's `tau_ext` for `dt`.
  void hold(const Vec7& tau_ext = {}, double dt = 0);
  //! Puts the arm at rest at `q`.
  void reset(const Vec7& q) { engine_->reset(q, s_); }

  const Vec7& q() const { return s_.q; }
  const Vec7& dq() const { return s_.dq; }
  const Vec7& ddq() const { return s_.ddq; }
  //! What the joints' torque sensors read, less gravity: the motor torque minus what its own inertia
  //! and friction took, i.e. the links' inertia and Coriolis torques less the environment's [Nm].
  const Vec7& link_torque() const { return s_.link_torque; }
  //! Joint torques of the world's contacts on the arm [Nm] (none without a scene).
  Vec7 contact_torque() const { return engine_->contact_torque(); }
  //! What the arm's estimator finds beyond its model with `payload` declared: the contacts' joint
  //! torques and the compensation of a declared load that no body stands for, so that a carried
  //! object's weight cancels once it is declared [Nm].
  Vec7 unexplained_torque(const Payload& payload) const;
  const model::NativeBackend& model() const { return *model_; }
  const ArmSpec& limits() const { return *spec_; }
  PhysicsEngine& engine() { return *engine_; }
  const PhysicsEngine& engine() const { return *engine_; }

  //! Viscous friction [Nm s/rad] and the reflected motor inertia added to the link inertia [kg m^2].
  static const Vec7& friction();
  static const Vec7& armature();

 private:
  std::unique_ptr<model::NativeBackend> model_;  // engines keep its address
  const ArmSpec* spec_;
  std::unique_ptr<PhysicsEngine> engine_;
  JointMotion7 s_{};
};

template <class TorqueFn>
void ArmPhysics::step(double dt, TorqueFn&& torque, const Vec7& tau_ext, const Payload& payload) {
  const int n = engine_->substeps();
  const double h = dt / n;
  for (int i = 0; i < n; ++i) engine_->substep(h, torque(s_.q, s_.dq), tau_ext, payload, s_);
}

}  // namespace korvex::sim
