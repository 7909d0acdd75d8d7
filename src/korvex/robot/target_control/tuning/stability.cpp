/*
 * Derives the stiffness and damping bounds of the impedance loop from the arm model's least
 * inertias and checks gain sets against them. gain_bounds halves and rounds down each stability
 * limit, and only the stiffness bounds are scaled by the torque filter factor. A Kind pairs one
 * gain type with its bounds, and shares measures how much of each bound the joint, rotational and
 * translational gains take. check_gain_bounds names the first offender, while within_gain_bounds
 * only tests the sum of the shares.
 */
#include "korvex/robot/target_control/tuning/stability.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <string>

#include "korvex/format.hpp"
#include "korvex/robot/lowpass.hpp"
#include "korvex/robot/rate_limiting.hpp"

namespace korvex {
namespace {

constexpr double kT = kDeltaT;
constexpr double kMargin = 2;

// Two significant digits, rounded towards zero: a bound that reads well and errs on the safe side.
double round_down(double x) {
  // Zero and negatives give 0. Infinity and NaN come back unchanged, since std::max returns its
  // first argument when the comparison fails.
  if (!(x > 0) || !std::isfinite(x)) return std::max(x, 0.0);
  // Example: x = 1234.5 has floor(log10) = 3, so unit = 100 and the result is 12 * 100 = 1200.
  const double unit = std::pow(10.0, std::floor(std::log10(x)) - 1);
  return std::floor(x / unit) * unit;
}

// From a < g / 4 with a = K T^2 / m follows K < g m / (4 T^2), which kMargin then halves.
// damping_bound keeps only the 1 of b < 1 + a / 2, the smaller side for any positive a, so D < m /
// T before halving.
double stiffness_bound(double g, double m) { return round_down(g / 4 * m / (kT * kT) / kMargin); }
double damping_bound(double m) { return round_down(m / kT / kMargin); }

// One kind of gain (stiffness or damping) against its bounds.
struct Kind {
  // These members are references into the gains and bounds passed in, so a Kind must not outlive
  // them.
  const std::array<double, 7>& joint;
  const std::array<double, 6>& cartesian;
  const std::array<double, 7>& joint_bound;
  double translation_bound;
  double rotation_bound;
};

// Returns the index of the largest of v[from], v[from + 1] and v[from + 2], with ties going to the
// lower index: {1, 5, 5} from 0 gives 1. From 0 picks a translational entry, from 3 a rotational
// one.
std::size_t largest(const std::array<double, 6>& v, std::size_t from) {
  return v[from] >= v[from + 1] ? (v[from] >= v[from + 2] ? from : from + 2)
                                : (v[from + 1] >= v[from + 2] ? from + 1 : from + 2);
}

// Fractions of the bounds taken by the joint gains (the largest), the rotational and the translational ones.
struct Shares {
  double joint = 0, rotation = 0, translation = 0;
};

Shares shares(const Kind& k) {
  Shares s;
  for (std::size_t j = 0; j < 7; ++j) s.joint = std::max(s.joint, k.joint[j] / k.joint_bound[j]);
  s.rotation = k.cartesian[largest(k.cartesian, 3)] / k.rotation_bound;
  s.translation = k.cartesian[largest(k.cartesian, 0)] / k.translation_bound;
  return s;
}

Status too_large(const char* name, std::size_t index, double bound, const char* unit, const std::string& where,
                 double cutoff, double got) {
  return fail(Error::invalid_argument("target control: " + std::string(name) + "[" + std::to_string(index) +
                                      "] must be at most " + fmt::number(bound) + " " + unit +
                                      ", what the 1 kHz loop holds stably " + where + " (torque cutoff " +
                                      fmt::number(cutoff) + " Hz), got " + fmt::number(got)));
}

struct Names {
  const char* joint;
  const char* cartesian;
  const char* joint_unit;
  const char* translation_unit;
};

// Each joint is first checked against its own bound. The rotational limit is then what the largest
// joint share leaves, and the translational limit what the joint and rotational shares leave.
// Example: a joint share of 0.5 with rotation_bound 100 allows 50; a rotational gain of 20 takes
// 0.2, so translation_bound 1000 allows 300.
Status check_kind(const Kind& k, const Names& n, double cutoff) {
  for (std::size_t j = 0; j < 7; ++j)
    if (k.joint[j] > k.joint_bound[j])
      return too_large(n.joint, j, k.joint_bound[j], n.joint_unit, "on joint " + std::to_string(j + 1), cutoff,
                       k.joint[j]);
  const Shares s = shares(k);
  const std::size_t r = largest(k.cartesian, 3);
  const double rotation = round_down(k.rotation_bound * (1 - s.joint));
  if (k.cartesian[r] > rotation)
    return too_large(n.cartesian, r, rotation, n.joint_unit, "beside the joint gains given", cutoff, k.cartesian[r]);
  const std::size_t t = largest(k.cartesian, 0);
  const double translation = round_down(k.translation_bound * (1 - s.joint - s.rotation));
  if (k.cartesian[t] > translation)
    return too_large(n.cartesian, t, translation, n.translation_unit, "beside the joint and rotational gains given",
                     cutoff, k.cartesian[t]);
  return {};
}

Kind stiffness_of(const ImpedanceGains& g, const GainBounds& b) {
  return {g.joint_stiffness, g.cartesian_stiffness, b.joint_stiffness, b.translation_stiffness, b.rotation_stiffness};
}
Kind damping_of(const ImpedanceGains& g, const GainBounds& b) {
  return {g.joint_damping, g.cartesian_damping, b.joint_damping, b.translation_damping, b.rotation_damping};
}

}  // namespace

// At or above kMaxCutoffFrequency the loop does not filter. Otherwise g is the one-cycle factor of
// a first-order low-pass: 100 Hz with a 1 ms cycle gives 0.001 / (0.001 + 0.00159), about 0.39.
double torque_filter_factor(double cutoff_frequency) {
  if (cutoff_frequency >= kMaxCutoffFrequency) return 1;
  return kT / (kT + 1 / (2 * std::numbers::pi * cutoff_frequency));
}

GainBounds gain_bounds(ArmModel model, double cutoff_frequency) {
  const ArmSpec& spec = arm_spec(model);
  // Only the stiffness bounds use g; the damping bounds depend on the inertia alone.
  const double g = torque_filter_factor(cutoff_frequency);
  GainBounds b;
  for (std::size_t j = 0; j < 7; ++j) {
    b.joint_stiffness[j] = stiffness_bound(g, spec.least_joint_inertia[j]);
    b.joint_damping[j] = damping_bound(spec.least_joint_inertia[j]);
  }
  b.translation_stiffness = stiffness_bound(g, spec.least_end_effector_mass);
  b.rotation_stiffness = stiffness_bound(g, spec.least_end_effector_inertia);
  b.translation_damping = damping_bound(spec.least_end_effector_mass);
  b.rotation_damping = damping_bound(spec.least_end_effector_inertia);
  b.cutoff_frequency = cutoff_frequency;
  return b;
}

Status check_gain_bounds(const ImpedanceGains& g, const GainBounds& b) {
  // Stiffness is checked before damping, and the first failure is returned.
  if (auto s = check_kind(stiffness_of(g, b), {"joint_stiffness", "cartesian_stiffness", "Nm/rad", "N/m"},
                          b.cutoff_frequency);
      !s)
    return s;
  return check_kind(damping_of(g, b), {"joint_damping", "cartesian_damping", "Nm s/rad", "N s/m"},
                    b.cutoff_frequency);
}

bool within_gain_bounds(const ImpedanceGains& g, const GainBounds& b) noexcept {
  for (const Kind& k : {stiffness_of(g, b), damping_of(g, b)}) {
    const Shares s = shares(k);
    // The test is written as !(sum <= 1) so that a NaN share fails it.
    if (!(s.joint + s.rotation + s.translation <= 1)) return false;
  }
  return true;
}

}  // namespace korvex
