/*
 * Describes the 25 live-tunable values of a Cartesian impedance control, each row with its range
 * and update rule. tuning_values_of packs the starting options into block order, and
 * live_tuning_availability refuses sessions whose gains that block cannot rebuild. Each cycle,
 * LiveTuning::cycle takes over a block whose sequence changed. It keeps the block as targets only
 * if it is finite and, once clamped, within the gain bounds, then moves the current values toward
 * the targets. settings rebuilds gains and per-axis generator limits from the current values.
 */
#include "korvex/robot/target_control/tuning/live.hpp"

#include <algorithm>
#include <cmath>

#include "korvex/robot/target_control/cartesian.hpp"

namespace korvex {
namespace {

constexpr TuningRow joint_stiffness(int i) {
  return {"joint_stiffness", i, "Nm/rad", "gains", 0, 1200, TuningUpdate::Smoothed};
}
constexpr TuningRow joint_damping(int i) {
  // Joints 0 to 3 allow up to 60 Nm s/rad of damping, the others 40.
  return {"joint_damping", i, "Nm s/rad", "gains", 0, i < 4 ? 60.0 : 40.0, TuningUpdate::Smoothed};
}

// Block indices: 0..6 joint stiffness, 7..13 joint damping, the scalars at 14..18, and velocity,
// acceleration and jerk of the two budgets at 19..21 and 22..24.
constexpr std::size_t kCartesianStiffness = 14;
constexpr std::size_t kIkDamping = 15;
constexpr std::size_t kNullspaceGain = 16;
constexpr std::size_t kFeedforwardGain = 17;
constexpr std::size_t kFeedforwardCutoff = 18;
constexpr std::size_t kBudget = 19;
constexpr std::size_t kRotationBudget = 22;

// Smoothing factor per cycle; computed once so the cycle path holds no initialisation guard.
const double kAlpha = 1 - std::exp(-LiveTuning::kDt / LiveTuning::kTau);

}  // namespace

// Row order must match those indices, and each FallLimited row must sit right before the row that
// limits its fall: velocity before acceleration, acceleration before jerk.
const std::array<TuningRow, kTuningValues> kTuningTable{{
    joint_stiffness(0), joint_stiffness(1), joint_stiffness(2), joint_stiffness(3),
    joint_stiffness(4), joint_stiffness(5), joint_stiffness(6),
    joint_damping(0), joint_damping(1), joint_damping(2), joint_damping(3),
    joint_damping(4), joint_damping(5), joint_damping(6),
    {"cartesian_stiffness", -1, "N/m", "gains", 50, 3000, TuningUpdate::Smoothed},
    {"ik_damping", -1, "", "ik", 0.001, 1.0, TuningUpdate::Smoothed},
    {"ik_nullspace_gain", -1, "1/s", "ik", 0, 20, TuningUpdate::Smoothed},
    {"velocity_feedforward_gain", -1, "", "feedforward", 0, 1.0, TuningUpdate::Smoothed},
    {"velocity_feedforward_cutoff", -1, "Hz", "feedforward", 1.0, 1000, TuningUpdate::AtOnce},
    {"budget", 0, "m/s", "envelope", 0.05, 1.2, TuningUpdate::FallLimited},
    {"budget", 1, "m/s^2", "envelope", 0.1, 20, TuningUpdate::FallLimited},
    {"budget", 2, "m/s^3", "envelope", 1.0, 800, TuningUpdate::AtOnce},
    {"rotation_budget", 0, "rad/s", "envelope", 0.05, 2.5, TuningUpdate::FallLimited},
    {"rotation_budget", 1, "rad/s^2", "envelope", 0.1, 30, TuningUpdate::FallLimited},
    {"rotation_budget", 2, "rad/s^3", "envelope", 1.0, 800, TuningUpdate::AtOnce},
}};

TuningValues tuning_values_of(const ImpedanceOptions& o, const OtgLimits& budget, const OtgLimits& rotation_budget) {
  TuningValues v{};
  std::copy(o.gains.joint_stiffness.begin(), o.gains.joint_stiffness.end(), v.begin());
  std::copy(o.gains.joint_damping.begin(), o.gains.joint_damping.end(), v.begin() + 7);
  v[kCartesianStiffness] = o.gains.cartesian_stiffness[0];
  v[kIkDamping] = o.ik.damping;
  v[kNullspaceGain] = o.ik.nullspace_gain;
  // With feed-forward off, the block carries gain 0 whatever gain is configured.
  v[kFeedforwardGain] = o.velocity_feedforward ? o.velocity_feedforward_gain : 0.0;
  v[kFeedforwardCutoff] = o.velocity_feedforward_cutoff;
  v[kBudget] = budget.max_velocity;
  v[kBudget + 1] = budget.max_acceleration;
  v[kBudget + 2] = budget.max_jerk;
  v[kRotationBudget] = rotation_budget.max_velocity;
  v[kRotationBudget + 1] = rotation_budget.max_acceleration;
  v[kRotationBudget + 2] = rotation_budget.max_jerk;
  return v;
}

TuningValues clamp_to_ranges(TuningValues values) {
  for (std::size_t i = 0; i < kTuningValues; ++i)
    if (!std::isnan(values[i])) values[i] = std::clamp(values[i], kTuningTable[i].min, kTuningTable[i].max);
  return values;
}

std::expected<void, std::string> live_tuning_availability(const CartesianTargetOptions& options) {
  if (!options.backend.impedance)
    return std::unexpected(std::string(
        "korvex target control: this session has no live tuning; it is the Cartesian interface's on the impedance "
        "backend."));
  const ImpedanceOptions& o = *options.backend.impedance;
  const ImpedanceGains scaled = ImpedanceGains::scaled(o.gains.cartesian_stiffness[0]);
  const TuningValues v = tuning_values_of(o, options.limits, options.rotation_limits);
  const bool any_nan = std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
  // Only cartesian_stiffness[0] is tunable, and gains_of rebuilds the Cartesian gains through
  // ImpedanceGains::scaled, so gains differing from that rebuild could not be reproduced; a NaN in
  // the packed block is refused too.
  if (any_nan || scaled.cartesian_stiffness != o.gains.cartesian_stiffness ||
      scaled.cartesian_damping != o.gains.cartesian_damping)
    return std::unexpected(std::string(
        "korvex target control: this session has no live tuning; its Cartesian gains are not a scaled "
        "ImpedanceGains::CARTESIAN, which is all the one tunable stiffness can rebuild."));
  return {};
}

LiveTuning::LiveTuning(const TuningValues& initial, std::uint64_t applied_sequence, const GainBounds& bounds)
    : values_(initial), targets_(initial), bounds_(bounds), applied_(applied_sequence) {}

bool LiveTuning::cycle(const TuningBlock& block) {
  if (block.sequence() != applied_) {
    // A block being written is taken next cycle; the control thread never waits for a writer.
    if (const auto read = block.read(kReadAttempts)) {
      // applied_ advances even if the block is then rejected, so a refused block is not read
      // again; a failed read leaves the block to be retried next cycle.
      applied_ = read->sequence;
      // A non-finite block would poison the gains: it is ignored as a whole.
      if (std::all_of(read->values.begin(), read->values.end(), [](double x) { return std::isfinite(x); })) {
        // Smoothing passes through values between two accepted blocks, which stay within the bounds.
        const TuningValues clamped = clamp_to_ranges(read->values);
        // The bounds check sees the gains rebuilt from the clamped values; a refused block keeps
        // the previous targets.
        if (within_gain_bounds(gains_of(clamped), bounds_)) targets_ = clamped;
      }
    }
  }

  const TuningValues before = values_;
  bool changed = false;
  for (std::size_t i = 0; i < kTuningValues; ++i) {
    double& v = values_[i];
    const double target = targets_[i];
    switch (kTuningTable[i].update) {
      case TuningUpdate::Smoothed: {
        const double next = v + kAlpha * (target - v);
        // kAlpha is about 0.0033, so a move from 100 toward 200 reaches about 100.33 after one
        // cycle. Once a step no longer changes v in double precision, v snaps to the target.
        v = next == v ? target : next;
        break;
      }
      case TuningUpdate::AtOnce:
        v = target;
        break;
      case TuningUpdate::FallLimited:
        // Falls use the previous cycle's rate row: a velocity of 1.0 m/s with acceleration 10
        // m/s^2 falls at most 0.01 m/s per cycle, while rises are immediate.
        v = std::max(target, v - kDt * before[i + 1]);
        break;
    }
    changed = changed || v != before[i];
  }
  return changed;
}

ImpedanceGains LiveTuning::gains_of(const TuningValues& values) {
  // The Cartesian gains come from the one stiffness; joint stiffness and damping are then
  // overwritten from rows 0..13.
  ImpedanceGains g = ImpedanceGains::scaled(values[kCartesianStiffness]);
  std::copy(values.begin(), values.begin() + 7, g.joint_stiffness.begin());
  std::copy(values.begin() + 7, values.begin() + 14, g.joint_damping.begin());
  return g;
}

TunedSettings LiveTuning::settings() const {
  TunedSettings s;
  s.gains = gains_of(values_);
  s.ik_damping = values_[kIkDamping];
  s.ik_nullspace_gain = values_[kNullspaceGain];
  s.velocity_feedforward_gain = values_[kFeedforwardGain];
  s.velocity_feedforward_cutoff = values_[kFeedforwardCutoff];
  const OtgLimits budget{values_[kBudget], values_[kBudget + 1], values_[kBudget + 2]};
  const OtgLimits rotation{values_[kRotationBudget], values_[kRotationBudget + 1], values_[kRotationBudget + 2]};
  // The translation and rotation budgets become limits for the six generator axes.
  s.axis_limits = cartesian_axis_limits(budget, rotation);
  return s;
}

}  // namespace korvex
