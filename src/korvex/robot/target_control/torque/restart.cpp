/*
 * Turns one control cycle's follower state and inverse-kinematics outcome into restart
 * bookkeeping. restart_step ages the blocked-direction records. When the step was scaled,
 * velocity-bound or blocked, it compares how far the joint goal actually moved with what the
 * generator commanded. From that it fills RestartState's replacement velocities and accelerations
 * and its restart scale, and rebuilds the previous goal from the achieved motion. The same call
 * feeds the stall detector, whose count persists in RestartState and whose threshold comes from
 * stall_threshold via the constructor or update_limits.
 */
#include "korvex/robot/target_control/torque/restart.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "korvex/model/rotation.hpp"

namespace korvex {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// Control cycle period [s]; turns a per-cycle step into a speed and one cycle of acceleration into
// a speed change.
constexpr double kDt = 0.001;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
//! A masked joint this close to its limit band [rad] presses fully.
constexpr double kPressingBand = 1e-5;
//! Below this a commanded step [m or rad] counts as none.
constexpr double kNoStep = 1e-7;
// Below this an achieved step, or a gap between commanded and achieved step [m or rad], counts as
// exact; it also guards the divisions by a step length.
constexpr double kExactStep = 1e-9;
//! A replacement speed [m/s or rad/s] at or below which a blocked direction counts as at rest.
constexpr double kAtRest = 0.001;

// restart_step picks Blocked over VelocityBound over Scaled: Blocked when a direction is on record
// or a joint pushes, VelocityBound when a limit code is +2 or -2.
enum class Mode { Scaled, VelocityBound, Blocked };

Vector3d vec(const Vec3& v) { return {v[0], v[1], v[2]}; }

// Scales v down to at most length, keeping its direction; a shorter v is left untouched, and
// length 0 zeroes any nonzero v.
void shorten(Vector3d& v, double length) {
  const double n = v.norm();
  if (n > length) v *= length / n;
}

// Nearest rotation, as the controller uses every pose it takes from the model.
model::RigidTransform ee_pose(const model::ModelBackend& model, const Vec7& q, const Pose& F_T_EE) {
  model::RigidTransform X = model::transform_of(model.ee_pose(q, F_T_EE));
  X.R = model::nearest_rotation(X.R);
  return X;
}

// A fresh report overwrites the record with age 0; without one, a valid record ages each call and
// is invalidated on the call after it reaches kRecordCycles, so one report keeps it valid for 20
// further cycles.
void age(BlockedRecord& record, const BlockedDirection& fresh) {
  if (fresh.fresh) {
    record = {true, fresh.direction, fresh.mask, 0};
  } else if (record.valid && record.age < RestartState::kRecordCycles) {
    ++record.age;
  } else {
    record.valid = false;
  }
}

// 1 when a masked joint has reached its limit band, 0 when all are more than the band away from it.
double pressing(const BlockedRecord& record, const Vec7& q, const JointRange& range, double margin) {
  if (!record.valid) return 0.0;
  // dist is the masked joint's distance from its margin-shrunk limit on the masked side: dist 5e-6
  // gives 0.5, dist 0 or negative gives 1, dist 1e-5 or more gives 0; the largest over the masked
  // joints wins.
  double k = 0.0;
  for (std::size_t j = 0; j < 7; ++j) {
    double dist;
    if (record.mask[j] > 0) {
      dist = range.upper[j] - margin - q[j];
    } else if (record.mask[j] < 0) {
      dist = q[j] - range.lower[j] - margin;
    } else {
      continue;
    }
    k = std::max(k, std::clamp(1.0 - dist / kPressingBand, 0.0, 1.0));
  }
  return k;
}

// Along the achieved motion at most one cycle of acceleration faster than achieved; across it at most
// one cycle of acceleration.
Vector3d achieved_motion_limit(const Vector3d& w, const Vector3d& a, const Vector3d& delta) {
  // mu is the speed one cycle of the given acceleration can add or remove.
  const double mu = kDt * a.norm();
  const double moved = delta.norm();
  if (moved > kExactStep) {
    const Vector3d n = delta / moved;
    const double c = n.dot(w);
    Vector3d across = w - c * n;
    // Example: an achieved step of 0.0005 m is 0.5 m/s; with |a| = 2 m/s^2, mu is 0.002 and speed
    // along the step is capped at 0.502 m/s, while a backward component is kept as is.
    const double bound = mu + moved / kDt;
    const double along = std::isnan(bound) ? c : std::min(c, bound);
    shorten(across, mu);
    return along * n + across;
  }
  // With no measurable achieved step, the whole velocity is limited to one cycle of acceleration.
  Vector3d out = w;
  shorten(out, mu);
  return out;
}

// Zeroes each acceleration component that has the same sign as the velocity component, so the
// generator stops speeding up along that axis.
void zero_where_pushing(Vector3d& a, const Vector3d& v) {
  for (int i = 0; i < 3; ++i)
    if (a[i] * v[i] > 0.0) a[i] = 0.0;
}

// One group, translation or rotation: commanded is the generator's offset from the reference,
// achieved the step the joint goal made this cycle.
struct GroupInput {
  Vector3d commanded;  // x
  Vector3d achieved;   // delta
  Vector3d velocity;
  Vector3d acceleration;
  const BlockedRecord* record;
  double pressing;
};

struct GroupOutput {
  Vector3d velocity;
  Vector3d acceleration;
  double fraction;  // achieved fraction times s
};

GroupOutput replace(const GroupInput& g, Mode mode, double s) {
  const Vector3d vs = s * g.velocity;
  const Vector3d sx = s * g.commanded;
  double fraction = 1.0;
  // fraction projects achieved onto the scaled command. For example, sx = (0.002, 0, 0) and
  // achieved = (0.001, 0.0005, 0) give 2e-6 / 4e-6 = 0.5; a backward step gives 0, and without a
  // command it stays 1.
  if (s > 0.0 && g.commanded.norm() > kNoStep)
    fraction = std::clamp(g.achieved.dot(sx) / sx.squaredNorm(), 0.0, 1.0);

  Vector3d v = vs;
  Vector3d a = g.acceleration;
  switch (mode) {
    case Mode::Scaled:
      zero_where_pushing(a, v);
      break;
    case Mode::VelocityBound:
      // VelocityBound slows the generator to the achieved fraction of its scaled speed.
      v = fraction * vs;
      zero_where_pushing(a, v);
      break;
    case Mode::Blocked:
      // When the joints achieved exactly the scaled command, nothing blocks this group, so vs and
      // the raw acceleration stay.
      if ((sx - g.achieved).norm() < kExactStep) {
        // v and a as they are
      } else if (g.record->valid) {
        const Vector3d d = vec(g.record->direction);
        const double along = sx.dot(d);
        // phi is the share of the blocked component allowed to remain: the achieved share of the
        // commanded motion along d, driven to 0 as a masked joint reaches its limit band, and 0
        // when nothing was commanded along d.
        const double phi =
            along > kExactStep ? (1.0 - g.pressing) * std::clamp(g.achieved.dot(d) / along, 0.0, 1.0) : 0.0;
        // Only the component heading into d is cut, by 1 - phi; motion away from d is kept.
        // Example: d.vs = 0.1 and phi = 0.25 remove 0.075, leaving 0.025.
        const Vector3d w = vs - d * std::max(d.dot(vs), 0.0) * (1.0 - phi);
        a = g.acceleration - d * std::max(d.dot(g.acceleration), 0.0) * (1.0 - phi);
        v = achieved_motion_limit(w, a, g.achieved);
      } else {
        v = achieved_motion_limit(vs, a, g.achieved);
      }
      // At full scale the blocked path keeps its accelerations; a scaled step also drops the ones
      // pushing along the velocity.
      if (s < 1.0) zero_where_pushing(a, v);
      break;
  }
  // fraction times s is the achieved share of the unscaled command.
  return {v, a, fraction * s};
}

// The part of a goal offset that would advance into a blocked direction is dropped.
void hold_back(Vector3d& v, const BlockedRecord& record, Mode mode) {
  if (mode != Mode::Blocked || !record.valid) return;
  const Vector3d d = vec(record.direction);
  v -= d * std::max(v.dot(d), 0.0);
}

// Bitwise comparison: an unchanged NaN still counts as equal, while +0 and -0 count as different.
bool same_bits(const TargetValues& a, const TargetValues& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

// Rounds up to whole cycles; NaN and anything at or above the uint32 maximum saturate to that
// maximum, and negative values give 0.
std::uint32_t cycles_up(double seconds_over_dt) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  const double c = std::ceil(seconds_over_dt);
  if (!(c < kMax)) return std::numeric_limits<std::uint32_t>::max();
  return c > 0.0 ? static_cast<std::uint32_t>(c) : 0;
}

bool within(const Vector3d& e, double tol) { return (e.array().abs() < tol).all(); }

bool stall_test(const Vector3d& e_t, const Vector3d& e_r, const Vector3d& u_t, const Vector3d& u_r,
                const BlockedRecord& translation, const BlockedRecord& rotation, double tol) {
  // A group counts as blocked only if its record is valid and its replacement speed has come to
  // rest.
  const bool t_blocked = translation.valid && u_t.norm() <= kAtRest;
  // Translation passes if its error points into the blocked direction by more than dt times the
  // tolerance, or if every component is within tolerance.
  const bool t_passes = (t_blocked && e_t.dot(vec(translation.direction)) > kDt * tol) || within(e_t, tol);
  if (!t_passes) return false;
  const bool r_blocked = rotation.valid && u_r.norm() <= kAtRest;
  if (r_blocked && e_r.dot(vec(rotation.direction)) > kDt * tol) return true;
  // A rotation error settled within tolerance still needs at least one group blocked and at rest.
  return within(e_r, tol) && (t_blocked || r_blocked);
}

}  // namespace

// The cube root of 12 tol / jerk seconds, rounded up to cycles, taking the larger of the two
// groups. Example: tol 1e-4 and jerk 1000 give cbrt(1.2e-6) ≈ 0.0106 s, so 11 cycles; a zero jerk
// saturates to the uint32 maximum.
std::uint32_t stall_threshold(double tolerance, double translation_jerk, double rotation_jerk) {
  return std::max(cycles_up(std::cbrt(12.0 * tolerance / translation_jerk) / kDt),
                  cycles_up(std::cbrt(12.0 * tolerance / rotation_jerk) / kDt));
}

RestartState::RestartState(const JointRange& range, double margin, double tolerance,
                           const std::array<OtgLimits, 6>& axis_limits)
    : range_(range), margin_(margin) {
  stall_.tolerance = tolerance;
  // Axes 0 and 3 supply the translation and rotation jerk; the other axes are not read.
  stall_.translation_jerk = axis_limits[0].max_jerk;
  stall_.rotation_jerk = axis_limits[3].max_jerk;
  stall_.threshold = stall_threshold(tolerance, stall_.translation_jerk, stall_.rotation_jerk);
  reset();
}

void RestartState::reset() {
  translation_ = {};
  rotation_ = {};
  blocked_ = false;
  replacement_ = {};
  restart_scale_ = 1.0;
  stall_.target = {};
  // Infinite best errors make the first measured error count as shrunk, so the count starts from
  // fresh values.
  stall_.best.fill(kInfinity);
  stall_.count = 0;
  stalled_ = false;
}

void RestartState::update_limits(const std::array<OtgLimits, 6>& axis_limits) {
  const double jt = axis_limits[0].max_jerk;
  const double jr = axis_limits[3].max_jerk;
  // Exact equality skips the recomputation when neither jerk changed.
  if (jt == stall_.translation_jerk && jr == stall_.rotation_jerk) return;
  stall_.translation_jerk = jt;
  stall_.rotation_jerk = jr;
  stall_.threshold = stall_threshold(stall_.tolerance, jt, jr);
}

model::RigidTransform restart_step(RestartState& state, const FollowerOutput<6>& follower, const RestartInputs& in,
                                   const model::ModelBackend& model) {
  age(state.translation_, in.translation);
  age(state.rotation_, in.rotation);
  state.blocked_ = in.push || state.translation_.valid || state.rotation_.valid;
  state.stalled_ = false;
  state.replacement_.pending = false;
  // The per-cycle outputs are cleared first, so an early return leaves no stale replacement, stall
  // flag or scale.
  state.restart_scale_ = 1.0;

  // A finished follower returns here with the stall count and best errors left as they were.
  if (follower.finished) return in.goal;

  const double s = in.ik_scale;
  const bool velocity_bound =
      std::any_of(in.limit_codes.begin(), in.limit_codes.end(), [](std::int8_t c) { return c == 2 || c == -2; });
  StallDetector& stall = state.stall_;
  // With a full step, no velocity bound and nothing blocked, the stall state resets and the goal
  // stands; a NaN scale also takes this path.
  if (!(s < 1.0 || velocity_bound || state.blocked_)) {
    stall.count = 0;
    stall.best.fill(kInfinity);
    return in.goal;
  }

  const model::RigidTransform C = ee_pose(model, in.q_goal, in.F_T_EE);
  // In the first cycle with a goal, the reference pose serves as the start of the achieved step.
  const model::RigidTransform C_prev =
      in.previous_q_goal ? ee_pose(model, *in.previous_q_goal, in.F_T_EE) : in.reference;
  const Vector3d p_gen(follower.positions[0], follower.positions[1], follower.positions[2]);
  const Vector3d theta_gen(follower.positions[3], follower.positions[4], follower.positions[5]);
  // theta_gen is taken directly as the commanded rotation vector, just as x_t is the commanded
  // translation.
  const Vector3d x_t = p_gen - in.reference.p;
  const Vector3d delta_t = C.p - C_prev.p;
  const Vector3d delta_r = model::log_rotation(C.R * C_prev.R.transpose());

  const Mode mode = state.blocked_ ? Mode::Blocked : velocity_bound ? Mode::VelocityBound : Mode::Scaled;
  const bool blocked_mode = mode == Mode::Blocked;
  const double k_t = blocked_mode ? pressing(state.translation_, in.q_goal, state.range_, state.margin_) : 0.0;
  const double k_r = blocked_mode ? pressing(state.rotation_, in.q_goal, state.range_, state.margin_) : 0.0;

  const auto& v = follower.velocities;
  const auto& a = follower.accelerations;
  const GroupOutput t = replace({x_t, delta_t, Vector3d(v[0], v[1], v[2]), Vector3d(a[0], a[1], a[2]),
                                 &state.translation_, k_t},
                                mode, s);
  const GroupOutput r = replace({theta_gen, delta_r, Vector3d(v[3], v[4], v[5]), Vector3d(a[3], a[4], a[5]),
                                 &state.rotation_, k_r},
                                mode, s);
  double scale = kInfinity;
  // NaN fractions are skipped; if both are NaN the scale is 1.
  for (const double f : {t.fraction, r.fraction})
    if (!std::isnan(f)) scale = std::min(scale, f);
  state.restart_scale_ = scale == kInfinity ? 1.0 : scale;

  // Follow what the joints achieved, no further than the generator went, and not into a blocked direction.
  model::RigidTransform previous_goal;
  Vector3d step_t = delta_t;
  // Example: an achieved 0.003 m step with the generator only 0.002 m from the reference is
  // shortened to 0.002 m along the achieved direction.
  shorten(step_t, x_t.norm());
  // Expressing the offset from C lets hold_back drop its advance into a blocked direction before
  // it is added back.
  Vector3d offset_t = in.reference.p + step_t - C.p;
  hold_back(offset_t, state.translation_, mode);
  previous_goal.p = C.p + offset_t;

  Vector3d step_r = delta_r;
  shorten(step_r, theta_gen.norm());
  // Rotation follows the same recipe: the achieved rotation, capped at the generator's angle, is
  // applied to the reference orientation, and the offset from C's orientation is held back.
  const Matrix3d R_reached = model::exp_rotation(step_r) * in.reference.R;
  Vector3d offset_r = model::log_rotation(R_reached * C.R.transpose());
  hold_back(offset_r, state.rotation_, mode);
  previous_goal.R = model::exp_rotation(offset_r) * C.R;

  Replacement& out = state.replacement_;
  out.pending = true;
  for (int i = 0; i < 3; ++i) {
    out.velocities[i] = t.velocity[i];
    out.velocities[i + 3] = r.velocity[i];
    out.accelerations[i] = t.acceleration[i];
    out.accelerations[i + 3] = r.acceleration[i];
  }

  // Stall detector: the remaining distance has to shrink by a tolerance to restart the count.
  const TargetValues& target = follower.target;
  const bool target_changed = !same_bits(target, stall.target);
  stall.target = target;
  // Target layout: position in 0..2, quaternion x, y, z in 3..5 and w in 6, normalized before use.
  const Matrix3d R_target =
      Eigen::Quaterniond(target[6], target[3], target[4], target[5]).normalized().toRotationMatrix();
  const Vector3d e_t = Vector3d(target[0], target[1], target[2]) - C.p;
  const Vector3d e_r = model::log_rotation(R_target * C.R.transpose());
  bool shrunk = false;
  for (int i = 0; i < 3; ++i) {
    // One axis improving by a full tolerance is enough. With best 0.010 and tolerance 0.001, an
    // error of 0.0095 does not count but 0.009 does.
    shrunk = shrunk || std::abs(e_t[i]) <= stall.best[i] - stall.tolerance;
    shrunk = shrunk || std::abs(e_r[i]) <= stall.best[i + 3] - stall.tolerance;
  }
  if (target_changed || shrunk) {
    stall.count = 0;
    for (int i = 0; i < 3; ++i) {
      stall.best[i] = std::abs(e_t[i]);
      stall.best[i + 3] = std::abs(e_r[i]);
    }
  } else if (stall.count < std::numeric_limits<std::uint32_t>::max()) {
    ++stall.count;
  }

  if (state.blocked_ && stall.count >= stall.threshold)
    state.stalled_ = stall_test(e_t, e_r, t.velocity, r.velocity, state.translation_, state.rotation_, stall.tolerance);
  return previous_goal;
}

}  // namespace korvex
