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
    : model_(std::move(model)), spec_(&spec), q_(q0) {}

void ArmPhysics::hold(const Vec7& tau_ext) {
  dq_ = {};
  ddq_ = {};
  for (int j = 0; j < 7; ++j) link_torque_[j] = -tau_ext[j];
}

void ArmPhysics::substep(double h, const Vec7& tau, const Vec7& tau_ext, const Payload& payload) {
  // Gravity is cancelled by the arm's own compensation, so only inertia, Coriolis and friction remain.
  const model::Mat7 m = model::mass_matrix(model_, q_, payload.I_total, payload.F_x_Ctotal, payload.m_total);
  const Vec3 no_gravity{0, 0, 0};
  const Vec7 c = model::coriolis(model_, q_, dq_, payload.I_total, payload.F_x_Ctotal, no_gravity, payload.m_total);
  Eigen::Matrix<double, 7, 7> M = Eigen::Map<const Eigen::Matrix<double, 7, 7>>(m.data());
  Eigen::Matrix<double, 7, 1> rhs;
  for (int j = 0; j < 7; ++j) {
    M(j, j) += armature()[j];
    rhs[j] = tau[j] + tau_ext[j] - c[j] - friction()[j] * dq_[j];
  }
  const Eigen::Matrix<double, 7, 1> a = M.llt().solve(rhs);
  for (int j = 0; j < 7; ++j) {
    ddq_[j] = a[j];
    link_torque_[j] = tau[j] - armature()[j] * a[j] - friction()[j] * dq_[j];
    dq_[j] += h * a[j];  // semi-implicit Euler: velocity first
    q_[j] += h * dq_[j];
    // End stops: the joint stays at the stop and loses the speed that pushes into it.
    const JointRange& stops = spec_->joint_range;
    if (q_[j] < stops.lower[j]) {
      q_[j] = stops.lower[j];
      if (dq_[j] < 0) dq_[j] = 0;
    } else if (q_[j] > stops.upper[j]) {
      q_[j] = stops.upper[j];
      if (dq_[j] > 0) dq_[j] = 0;
    }
  }
}

}  // namespace korvex::sim
