/*
 * Turns a goal pose of the `ee` frame into the next joint goal. anchor sets the start
 * configuration, tool, clamped posture target and empty active sets; update_tool and set_options
 * refresh the cached Jacobian. solve runs a few bounded damped least-squares steps from q_ik_.
 * Each increment stays inside the envelope's step window, the posture pull is added only in the
 * first step, and the blend weight mixes in a translation-first stage. The result is uniformly
 * scaled by the envelope, becomes q_ik_, and yields per-joint limit codes. blocked_directions then
 * derives the push flag, which steers the blend of the next call.
 */
#include "korvex/robot/target_control/ik/ik.hpp"

#include <Eigen/Cholesky>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "korvex/model/kinematics.hpp"
#include "korvex/model/rotation.hpp"

namespace korvex::ik {
namespace {

constexpr double kPostureBand = 0.3;     // posture targets keep this far inside the margin; the pull fades over it [rad]
// The blend moves 0.002 per call, so going from 0 to 1 takes 500 calls.
constexpr double kBlendStep = 0.002;     // a full switch of the blend takes 500 calls
constexpr double kTranslationWeight = 30.0;
// A scale at or above this is treated as no scaling.
constexpr double kUnscaled = 0.999999999;
// Push on above kPushOn; a call counts as push-free only at or below kPushFree, giving hysteresis
// between the two.
constexpr double kPushOn = 2e-5;
constexpr double kPushFree = 1e-12;
constexpr int kHistoryWindow = 40;
constexpr int kHistoryOff = 20;          // push-free calls among the window that switch the flag off
constexpr double kDirectionShare = 0.1;
// A translational column below this [m/rad] is rounding noise of a joint whose axis runs through the
// frame (joint 7 with a tool on its axis); its direction would be arbitrary.
constexpr double kNoLever = 1e-12;

// An Eigen view over the array's storage, used without copying.
Eigen::Map<const Vector7> as_vector(const Vec7& v) { return Eigen::Map<const Vector7>(v.data()); }

std::int8_t sign(std::int8_t v) { return static_cast<std::int8_t>((v > 0) - (v < 0)); }

}  // namespace

CartesianIk::CartesianIk(const model::ModelBackend& model, ArmModel arm, const ImpedanceOptions& options)
    : model_(&model),
      envelope_(arm, options.joint_position_margin, options.joint_velocity_fraction,
                options.velocity_barrier_fraction, options.torque_limits),
      options_(options.ik),
      F_T_EE_(model::kIdentityPose),
      EE_T_K_(model::kIdentityPose) {}

Matrix67 CartesianIk::weighted_jacobian(const Vec7& q) const {
  const model::Jacobian J = model_->ee_zero_jacobian(q, F_T_EE_);
  Matrix67 W = Eigen::Map<const Matrix67>(J.data());
  W.bottomRows<3>() *= options_.rotation_weight;
  return W;
}

Vector6 CartesianIk::error(const Vec7& q, const model::RigidTransform& goal) const {
  const model::RigidTransform E = model::transform_of(model_->ee_pose(q, F_T_EE_));
  Vector6 e;
  e.head<3>() = goal.p - E.p;
  e.tail<3>() = options_.rotation_weight * model::log_rotation(goal.R * E.R.transpose());
  return e;
}

void CartesianIk::anchor(const Vec7& q, const Pose& F_T_EE, const Pose& EE_T_K, const Vec7& posture) {
  q_ik_ = q;
  F_T_EE_ = F_T_EE;
  EE_T_K_ = EE_T_K;
  J_ = weighted_jacobian(q);
  const double u = envelope_.margin() + kPostureBand;
  for (std::size_t j = 0; j < 7; ++j) {
    const double lo = envelope_.lower()[j] + u, hi = envelope_.upper()[j] - u;
    posture_target_[j] = lo <= hi ? std::clamp(posture[j], lo, hi) : 0.5 * (envelope_.lower()[j] + envelope_.upper()[j]);
  }
  main_ = {};
  secondary_ = {};
  push_free_history_ = 0;
  report_ = IkReport{};
}

void CartesianIk::update_tool(const Pose& F_T_EE, const Pose& EE_T_K) {
  F_T_EE_ = F_T_EE;
  EE_T_K_ = EE_T_K;
  J_ = weighted_jacobian(q_ik_);
}

// Only a changed rotation weight refreshes J_, since the other options do not enter the Jacobian.
void CartesianIk::set_options(const IkOptions& options) {
  const bool reweigh = options.rotation_weight != options_.rotation_weight;
  options_ = options;
  if (reweigh) J_ = weighted_jacobian(q_ik_);
}

const Vec7& CartesianIk::solve(const model::RigidTransform& goal) {
  const double m = envelope_.margin();
  const Vec7& lower = envelope_.lower();
  const Vec7& upper = envelope_.upper();
  const auto q_ik = as_vector(q_ik_);

  // Posture pull, faded out as the nearest joint approaches its margin.
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < 7; ++j) nearest = std::min({nearest, q_ik_[j] - lower[j], upper[j] - q_ik_[j]});
  // Example: margin 0.1 with the nearest joint 0.25 from a limit gives f = 0.15 / 0.3 = 0.5, half
  // the pull.
  const double f = std::clamp((nearest - m) / kPostureBand, 0.0, 1.0);
  const Vector7 n = kPeriod * options_.nullspace_gain * f * (as_vector(posture_target_) - q_ik);

  const StepBounds bounds = envelope_.goal_step_bounds(q_ik_);
  const auto lo = as_vector(bounds.lower);
  const auto hi = as_vector(bounds.upper);

  IkReport& r = report_;
  const double target = r.push ? 1.0 : 0.0;
  // The blend moves a fixed step towards the push flag, and w is its smoothstep: blend 0.5 gives w
  // = 0.5, and blend 0.1 gives w = 0.028.
  r.blend = std::abs(target - r.blend) > kBlendStep ? r.blend + std::copysign(kBlendStep, target - r.blend) : target;
  const double w = r.blend * r.blend * (3.0 - 2.0 * r.blend);
  r.weight = w;

  // Restored if any solve fails, so a failed call leaves the warm starts as they were.
  const ActiveSet saved_main = main_, saved_secondary = secondary_;
  r.changes = 0;
  r.solver_residual = 0.0;
  r.posture_step = 0.0;
  r.failed = false;

  const double lambda = options_.damping;
  Vector7 q_iter = q_ik;
  Matrix67 J = J_;
  Vector6 e_iter;
  bool converged = false;  // e_iter is the error at the final q_iter
  for (std::uint32_t i = 0; i < options_.iterations; ++i) {
    Vec7 qi;
    Eigen::Map<Vector7>(qi.data()) = q_iter;
    const Vector6 e = error(qi, goal);
    // Convergence is tested only from the second iteration, so at least one step is always taken;
    // iteration 0 uses the cached J_.
    if (i > 0) {
      if (e.norm() < options_.tolerance) {
        e_iter = e;
        converged = true;
        break;
      }
      J = weighted_jacobian(qi);
    }
    // The bounds shrink by the progress so far, so the total step q_iter - q_ik stays inside the
    // window.
    const Vector7 lo_i = lo - (q_iter - q_ik), hi_i = hi - (q_iter - q_ik);
    const Vector7* posture = i == 0 ? &n : nullptr;
    Vector7 x;
    BoundedSolve first, full;
    if (w == 0.0) {
      full = solve_bounded(J, e, lambda, lo_i, hi_i, posture, main_, x);
      // Keeps the translation stage's warm start matching while the blend is off.
      secondary_ = main_;
      first.ok = true;
    } else {
      // Translation first, then everything with the translation held at what it took.
      Matrix67 A = J;
      A.bottomRows<3>().setZero();
      Vector6 b = e;
      b.tail<3>().setZero();
      Vector7 x1;
      first = solve_bounded(A, b, lambda, lo_i, hi_i, nullptr, secondary_, x1);
      if (first.ok) {
        // x_p is the w-weighted share of the translation-only step.
        const Vector7 x_p = w * x1;
        // B ranges from 1 at w = 0 to 30 at w = 1; at w = 1 the translation rows ask for zero
        // further change, holding translation at x_p.
        const double B = std::pow(kTranslationWeight, w);
        A.topRows<3>() = B * J.topRows<3>();
        A.bottomRows<3>() = J.bottomRows<3>();
        b.head<3>() = (1.0 - w) * B * (e.head<3>() - J.topRows<3>() * x_p);
        b.tail<3>() = e.tail<3>() - J.bottomRows<3>() * x_p;
        Vector7 y;
        // Bounds are shifted by x_p so that x = x_p + y stays inside the window.
        full = solve_bounded(A, b, lambda, lo_i - x_p, hi_i - x_p, posture, main_, y);
        x = x_p + y;
      }
    }
    // Failure: the goal stays at q_ik_ and the report shows only the failure.
    if (!first.ok || !full.ok) {
      q_iter = q_ik;
      main_ = saved_main;
      secondary_ = saved_secondary;
      r.changes = 0;
      r.solver_residual = 0.0;
      r.posture_step = 0.0;
      r.failed = true;
      break;
    }
    q_iter += x;
    r.changes += first.changes + full.changes;
    r.solver_residual = std::max({r.solver_residual, first.residual_norm, full.residual_norm});
    r.posture_step = std::max({r.posture_step, first.posture_norm, full.posture_norm});
  }

  Vec7 q_goal;
  Eigen::Map<Vector7>(q_goal.data()) = q_iter;
  Vec7 scaled = q_goal;
  const double s = JointEnvelope::scale_step(q_ik_, scaled, bounds);
  r.scale = 1.0;
  // Scaling moves the goal off the solved point, so the error must be recomputed there.
  if (s < kUnscaled) {
    Eigen::Map<Vector7>(q_goal.data()) = q_ik + s * (q_iter - q_ik);
    r.scale = s;
    converged = false;
  }
  const Vector6 e = converged ? e_iter : error(q_goal, goal);
  r.residual = e.norm();
  // The Jacobian is recomputed only when the goal actually moved.
  if (q_goal != q_ik_) {
    J_ = weighted_jacobian(q_goal);
    q_ik_ = q_goal;
  }

  for (std::size_t j = 0; j < 7; ++j) {
    const std::int8_t a = main_[j];
    const bool braking = a < 0 ? bounds.lower_braking[j] : bounds.upper_braking[j];
    // A bound on the braking side gives ±1, otherwise ±2: e.g. main_ -1 with lower_braking false
    // gives -2.
    r.codes[j] = static_cast<std::int8_t>(a == 0 ? 0 : (braking ? a : 2 * a));
  }
  blocked_directions(e);
  return q_ik_;
}

// How far each bound joint presses the remaining error e against its bound, the part of that press the
// free joints (with the damping) cannot take up, and the Cartesian directions it leaves blocked.
void CartesianIk::blocked_directions(const Vector6& e) {
  IkReport& r = report_;
  const double lambda2 = options_.damping * options_.damping;
  Eigen::Matrix<double, 6, 6> M = lambda2 * Eigen::Matrix<double, 6, 6>::Identity();
  Matrix67 U = Matrix67::Zero();  // kept push vectors, one column per joint
  bool kept[7] = {};
  r.push_value = 0.0;
  r.velocity_push = 0.0;
  for (int j = 0; j < 7; ++j) {
    const auto c = J_.col(j);
    const std::int8_t code = r.codes[j];
    if (code == 0) {
      M.noalias() += c * c.transpose();
      continue;
    }
    const double sigma = sign(code);
    double pi_t = 0.0, pi = 0.0;
    Vector6 u_t = Vector6::Zero(), u = Vector6::Zero();
    const double ct = c.head<3>().norm(), cn = c.norm();
    if (ct > kNoLever) {
      // The projections of the error on the translational part and on the whole column are signed
      // towards the bound; the larger one is the push.
      const double p_t = e.head<3>().dot(c.head<3>()) / ct;
      pi_t = sigma * p_t;
      u_t.head<3>() = c.head<3>() / ct * p_t;
    }
    if (cn != 0.0) {
      const double p = e.dot(c) / cn;
      pi = sigma * p;
      u = c / cn * p;
    }
    const double push = pi_t > pi ? pi_t : pi;
    // Only braking-bound joints that press outwards are kept as blocking vectors; velocity-bound
    // joints only feed velocity_push.
    if (code == 1 || code == -1) {
      if (push > 0.0) {
        U.col(j) = pi_t > pi ? u_t : u;
        kept[j] = true;
        r.push_value = std::max(r.push_value, push);
      }
    } else {
      r.velocity_push = std::max(r.velocity_push, std::max(push, 0.0));
    }
  }

  r.translation = BlockedDirection{};
  r.rotation = BlockedDirection{};
  const double reach = U.rowwise().sum().norm();
  if (reach > 1e-12) {
    const Eigen::LLT<Eigen::Matrix<double, 6, 6>> llt(M);
    // lambda^2 M^-1 U is the part of each push that the damped free joints cannot take up.
    const Matrix67 W = lambda2 * llt.solve(U);
    const Vector6 total = W.rowwise().sum();
    const auto direction = [&](int row, BlockedDirection& out) {
      const Eigen::Vector3d Wh = total.segment<3>(row);
      const double size = Wh.norm();
      // A direction is reported only when its share exceeds 10% of the total push, and a joint is
      // masked only if its own contribution along it exceeds 10% of that share.
      if (!(size > kDirectionShare * reach)) return;
      out.valid = true;
      const Eigen::Vector3d d = Wh / size;
      for (int k = 0; k < 3; ++k) out.direction[k] = d[k];
      for (int j = 0; j < 7; ++j)
        if (kept[j] && d.dot(W.col(j).segment<3>(row)) > kDirectionShare * size) out.mask[j] = sign(r.codes[j]);
    };
    direction(0, r.translation);
    direction(3, r.rotation);
  }

  if (r.push_value > kPushOn) {
    r.push = true;
    push_free_history_ = 0;
  } else {
    // Once the push stops, the flag turns off only when 20 of the last 40 calls were push-free,
    // since history resets whenever push is on.
    push_free_history_ = (push_free_history_ << 1) | (r.push_value <= kPushFree ? 1u : 0u);
    const std::uint64_t window = push_free_history_ & ((std::uint64_t{1} << kHistoryWindow) - 1);
    r.push = r.push && std::popcount(window) < kHistoryOff;
  }
}

}  // namespace korvex::ik
