/*
 * Shapes commanded joint positions, joint velocities, torques and Cartesian poses so that each
 * step from the previous state keeps within velocity, acceleration, jerk or torque-rate limits.
 * Each limiter works out, by finite differences over one kDeltaT step, the jerk or rate that the
 * command implies, clamps it, and integrates back to a command of the same kind. Joint limiters
 * run each of the 7 joints on its own, and all of them share bounded_acceleration, which lowers
 * the acceleration as the velocity nears its limits. The Cartesian limiter splits a pose into a
 * translation and a rotation, limits each twist with limit_vector_rate, and rebuilds a
 * column-major pose.
 */
#include "korvex/robot/rate_limiting.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "korvex/model/rotation.hpp"

namespace korvex {
namespace {

// Norms at or below this count as zero, so that no vector is divided by a vanishing norm to get
// its direction.
constexpr double kNormEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52
constexpr double kHalfFloatStep = 1.0 / 16777216.0;                      // 2^-24

// Acceleration after braking towards the velocity limits.
double bounded_acceleration(double a, double v_p, double v_upper, double v_lower, double A, double J) {
  // The upper bound falls linearly as v_p nears v_upper: with J=100, A=10, v_upper=2 and v_p=1.9
  // it is (100/10)*0.1 = 1, so a is at most 1 rather than 10; once v_p is above v_upper the bound
  // is negative and forces a deceleration.
  a = std::min(a, std::min((J / A) * (v_upper - v_p), A));
  // Mirror image of the upper bound; when the two bounds cross, this lower bound wins because it
  // is applied last.
  return std::max(a, std::max((J / A) * (v_lower - v_p), -A));
}

Eigen::Vector3d as_vector(const Vec3& v) { return {v[0], v[1], v[2]}; }

}  // namespace

double limit_joint_position(double q_c, double q_p, double v_p, double a_p, double v_upper, double v_lower,
                            double max_acceleration, double max_jerk) {
  // Third finite difference: the velocity the command implies, minus v_p, gives an acceleration;
  // minus a_p, that gives the jerk, which is then clamped to ±max_jerk.
  const double jerk = std::clamp((((q_c - q_p) / kDeltaT - v_p) / kDeltaT - a_p) / kDeltaT, -max_jerk, max_jerk);
  const double a = bounded_acceleration(a_p + jerk * kDeltaT, v_p, v_upper, v_lower, max_acceleration, max_jerk);
  // Integrates the limited acceleration twice, so the result is the position that the limited
  // motion reaches after one step.
  const double v = v_p + a * kDeltaT;
  return q_p + v * kDeltaT;
}

double limit_joint_velocity(double v_c, double v_p, double a_p, double v_upper, double v_lower,
                            double max_acceleration, double max_jerk) {
  // Second finite difference of the commanded velocity gives the implied jerk, clamped like the
  // one in limit_joint_position.
  const double jerk = std::clamp(((v_c - v_p) / kDeltaT - a_p) / kDeltaT, -max_jerk, max_jerk);
  const double a = bounded_acceleration(a_p + jerk * kDeltaT, v_p, v_upper, v_lower, max_acceleration, max_jerk);
  return v_p + a * kDeltaT;
}

Result<Vec7> limit_joint_positions(const Vec7& q_c, const Vec7& q_p, const Vec7& v_p, const Vec7& a_p,
                                   const Vec7& v_upper, const Vec7& v_lower, const Vec7& max_acceleration,
                                   const Vec7& max_jerk) {
  // Only the commanded vector is checked; the previous state and the limits are used as given.
  if (!all_finite(q_c)) return fail(Error::invalid_argument("commanded_positions is infinite or NaN."));
  Vec7 out;
  for (std::size_t i = 0; i < 7; ++i)
    out[i] = limit_joint_position(q_c[i], q_p[i], v_p[i], a_p[i], v_upper[i], v_lower[i], max_acceleration[i],
                                  max_jerk[i]);
  return out;
}

Result<Vec7> limit_joint_velocities(const Vec7& v_c, const Vec7& v_p, const Vec7& a_p, const Vec7& v_upper,
                                    const Vec7& v_lower, const Vec7& max_acceleration, const Vec7& max_jerk) {
  if (!all_finite(v_c)) return fail(Error::invalid_argument("commanded_velocities is infinite or NaN."));
  Vec7 out;
  for (std::size_t i = 0; i < 7; ++i)
    out[i] = limit_joint_velocity(v_c[i], v_p[i], a_p[i], v_upper[i], v_lower[i], max_acceleration[i], max_jerk[i]);
  return out;
}

Result<Vec7> limit_torque_rate(const Vec7& tau_c, const Vec7& tau_p, double max_rate, bool float_margin) {
  if (!all_finite(tau_c)) return fail(Error::invalid_argument("Commanding value is infinite or NaN."));
  Vec7 out;
  for (std::size_t i = 0; i < 7; ++i) {
    double limit = max_rate;
    // A huge previous torque must not turn the bound negative (and the clamp inside out).
    if (float_margin) limit = std::max(0.0, limit - std::abs(tau_p[i]) * kHalfFloatStep / kDeltaT);
    // With tau_p=0 and a very large tau_c the rate is clamped to limit, so the output is
    // limit*kDeltaT.
    const double rate = std::clamp((tau_c[i] - tau_p[i]) / kDeltaT, -limit, limit);
    out[i] = tau_p[i] + rate * kDeltaT;
  }
  return out;
}

Vec3 limit_vector_rate(double max_velocity, double max_acceleration, double max_jerk, const Vec3& v_c,
                       const Vec3& v_p, const Vec3& a_p) {
  const Eigen::Vector3d vc = as_vector(v_c), vp = as_vector(v_p), ap = as_vector(a_p);
  const Eigen::Vector3d jerk = ((vc - vp) / kDeltaT - ap) / kDeltaT;
  const double jerk_norm = jerk.norm();
  Eigen::Vector3d a = ap;
  // Keeps the jerk's direction and caps only its magnitude at max_jerk; a jerk that counts as zero
  // leaves the acceleration at a_p.
  if (jerk_norm > kNormEpsilon) a = ap + (jerk / jerk_norm) * std::min(jerk_norm, max_jerk) * kDeltaT;

  Eigen::Vector3d v = vp;
  const double a_norm = a.norm();
  if (a_norm > kNormEpsilon) {
    const Eigen::Vector3d u = a / a_norm;
    // p is vp's component along u; s scales, by max_jerk/max_acceleration, the distance t >= 0
    // with |vp + t*u| = max_velocity, the same braking rule as bounded_acceleration applied along
    // u.
    const double p = u.dot(vp);
    // NaN when the previous velocity already lies outside the sphere; the selections below then keep |a|.
    const double s = (max_jerk / max_acceleration) *
                     (std::sqrt(max_velocity * max_velocity + p * p - vp.squaredNorm()) - p);
    // Written as comparisons rather than std::min so that a NaN s falls through to a_norm in the
    // next line.
    double m = max_acceleration < s ? max_acceleration : s;
    m = m < a_norm ? m : a_norm;
    // Only the velocity is returned; it moves by at most the smallest of max_acceleration, s and
    // |a|, times kDeltaT, along the acceleration's direction.
    v = vp + u * m * kDeltaT;
  }
  return {v[0], v[1], v[2]};
}

Result<Pose> limit_cartesian_rate(const CartesianRateLimits& limits, const Pose& pose_c, const Pose& pose_p,
                                  const Vec6& twist_p, const Vec6& acceleration_p) {
  // Finiteness is checked first so that the rotation test below sees only finite numbers.
  if (!all_finite(pose_c)) return fail(Error::invalid_argument("O_T_EE_c is infinite or NaN."));
  if (!is_valid_transform(pose_c))
    return fail(Error::invalid_argument("O_T_EE_c is invalid transformation matrix. Has to be column major!"));

  // Both poses are read as column-major 4x4 matrices without copying.
  const Eigen::Map<const Eigen::Matrix4d> T(pose_c.data()), T_p(pose_p.data());
  // Projects each 3x3 block onto the nearest rotation, so that the small deviations
  // is_valid_transform lets through do not reach the logarithm.
  const Eigen::Matrix3d R = model::nearest_rotation(T.topLeftCorner<3, 3>());
  const Eigen::Matrix3d R_p = model::nearest_rotation(T_p.topLeftCorner<3, 3>());
  const Eigen::Vector3d t_p = T_p.block<3, 1>(0, 3);
  const Eigen::Vector3d v_c = (T.block<3, 1>(0, 3) - t_p) / kDeltaT;
  // R*R_p^T is the rotation from the previous orientation to the commanded one, in the base frame;
  // its logarithm over kDeltaT gives the angular velocity.
  const Eigen::Vector3d w_c = model::log_rotation(R * R_p.transpose()) / kDeltaT;
  if (!v_c.allFinite() || !w_c.allFinite())
    return fail(Error::invalid_argument("O_dP_EE_c is infinite or NaN."));

  // twist_p and acceleration_p hold the translational part in elements 0..2 and the rotational
  // part in 3..5.
  const Vec3 v = limit_vector_rate(limits.translational_velocity, limits.translational_acceleration,
                                   limits.translational_jerk, {v_c[0], v_c[1], v_c[2]},
                                   {twist_p[0], twist_p[1], twist_p[2]},
                                   {acceleration_p[0], acceleration_p[1], acceleration_p[2]});
  const Vec3 w = limit_vector_rate(limits.rotational_velocity, limits.rotational_acceleration, limits.rotational_jerk,
                                   {w_c[0], w_c[1], w_c[2]}, {twist_p[3], twist_p[4], twist_p[5]},
                                   {acceleration_p[3], acceleration_p[4], acceleration_p[5]});

  const Eigen::Vector3d omega = as_vector(w);
  // Applies the limited angular velocity on the left, as the logarithm above was taken; an angular
  // velocity that counts as zero keeps R_p unchanged.
  const Eigen::Matrix3d R_out = omega.norm() > kNormEpsilon ? Eigen::Matrix3d(model::exp_rotation(omega * kDeltaT) * R_p)
                                                            : R_p;
  Pose out{};
  // out[4*c + r] holds row r of column c, matching the column-major input; the bottom row stays
  // zero from value-initialization.
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) out[static_cast<std::size_t>(4 * c + r)] = R_out(r, c);
  for (std::size_t i = 0; i < 3; ++i) out[12 + i] = t_p[static_cast<Eigen::Index>(i)] + v[i] * kDeltaT;
  out[15] = 1.0;
  return out;
}

// Accepts a column-major pose whose bottom row is exactly 0,0,0,1 and whose rotation rows and
// columns each have unit length to within 1e-5.
bool is_valid_transform(const Pose& T) {
  if (T[3] != 0.0 || T[7] != 0.0 || T[11] != 0.0 || T[15] != 1.0) return false;
  constexpr double kTolerance = 1e-5;
  for (std::size_t j = 0; j < 3; ++j) {
    // Column j of the rotation is T[4j..4j+2]; row j takes the j-th element of the first three
    // columns.
    const double column = std::sqrt(T[4 * j] * T[4 * j] + T[4 * j + 1] * T[4 * j + 1] + T[4 * j + 2] * T[4 * j + 2]);
    const double row = std::sqrt(T[j] * T[j] + T[4 + j] * T[4 + j] + T[8 + j] * T[8 + j]);
    // Written so that NaN fails too.
    if (!(std::abs(column - 1.0) <= kTolerance) || !(std::abs(row - 1.0) <= kTolerance)) return false;
  }
  return true;
}

}  // namespace korvex
