#include "sim/arm_physics.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "korvex/model/dynamics.hpp"

namespace korvex::sim {

const Vec7& ArmPhysics::friction() {
  static const Vec7 f{1.0, 1.0, 1.0, 1.0, 0.3, 0.3, 0.3};
  return f;
}

const Vec7& ArmPhysics::armature() {
  // Motors behind gear trains dominate the inertia a joint feels; without it the wrist would
  // react to a millisecond-held torque far faster than a real arm does. Both models share them.
  return kZk2Spec.motor_inertia;
}

ArmPhysics::ArmPhysics(model::NativeBackend model, const ArmSpec& spec, const Vec7& q0)
    : ArmPhysics(std::move(model), spec, q0,
                 [&spec](const model::NativeBackend& m) { return std::make_unique<ChainIntegrator>(m, spec); }) {}

Vec7 ArmPhysics::unexplained_torque(const Payload& payload) const {
  Vec7 out = engine_->contact_torque();
  const Vec7 load = engine_->load_torque(s_.q, payload);
  for (int k = 0; k < 7; ++k) out[k] += load[k];
  return out;
}

void ArmPhysics::hold(const Vec7& tau_ext, double dt) { engine_->hold(dt, tau_ext, s_); }

void ChainIntegrator::hold(double, const Vec7& tau_ext, JointMotion7& s) {
  s.dq = {};
  s.ddq = {};
  for (int j = 0; j < 7; ++j) s.link_torque[j] = -tau_ext[j];
}

void ChainIntegrator::reset(const Vec7& q, JointMotion7& s) { s = JointMotion7{q, {}, {}, {}}; }

void ChainIntegrator::substep(double h, const Vec7& tau, const Vec7& tau_ext, const Payload& payload,
                              JointMotion7& s) {
  const auto& friction = ArmPhysics::friction();
  const auto& armature = ArmPhysics::armature();
  // Gravity is cancelled by the arm's own compensation, so only inertia, Coriolis and friction remain.
  const model::Mat7 m = model::mass_matrix(*model_, s.q, payload.I_total, payload.F_x_Ctotal, payload.m_total);
  const Vec3 no_gravity{0, 0, 0};
  const Vec7 c =
      model::coriolis(*model_, s.q, s.dq, payload.I_total, payload.F_x_Ctotal, no_gravity, payload.m_total);
  Eigen::Matrix<double, 7, 7> M = Eigen::Map<const Eigen::Matrix<double, 7, 7>>(m.data());
  Eigen::Matrix<double, 7, 1> rhs;
  for (int j = 0; j < 7; ++j) {
    M(j, j) += armature[j];
    rhs[j] = tau[j] + tau_ext[j] - c[j] - friction[j] * s.dq[j];
  }
  const Eigen::Matrix<double, 7, 1> a = M.llt().solve(rhs);
  for (int j = 0; j < 7; ++j) {
    s.ddq[j] = a[j];
    s.link_torque[j] = tau[j] - armature[j] * a[j] - friction[j] * s.dq[j];
    s.dq[j] += h * a[j];  // semi-implicit Euler: velocity first
    s.q[j] += h * s.dq[j];
    // End stops: the joint stays at the stop and loses the speed that pushes into it.
    const JointRange& stops = spec_->joint_range;
    if (s.q[j] < stops.lower[j]) {
      s.q[j] = stops.lower[j];
      if (s.dq[j] < 0) s.dq[j] = 0;
    } else if (s.q[j] > stops.upper[j]) {
      s.q[j] = stops.upper[j];
      if (s.dq[j] > 0) s.dq[j] = 0;
    }
  }
}

}  // namespace korvex::sim
