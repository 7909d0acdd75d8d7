/*
 * Runs the per-cycle target follower. Each call publishes the robot state, then takes a target:
 * the first call anchors on the reference, a freeze latches the reference once, and otherwise the
 * call reads the shared target slot. It then resets the generator's position to the reference
 * (keeping its own velocity and acceleration), sets the mapped target, or per-axis stopping points
 * while halting, and steps one period. While stopping or frozen it counts cycles and finishes when
 * the axes settle, when the target is unchanged (if asked) or when the cycle cap is reached. After
 * finishing it outputs the held reference and reports done after the settle cycles.
 */
#include "korvex/robot/target_control/follower.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvex/robot/target_control/cartesian.hpp"

namespace korvex {
namespace {

constexpr double kDt = 0.001;  // [s]
// While stopping the newest target must be taken, but a writer preempted by this thread on its own
// CPU would never finish: bound the spin and try again next cycle.
constexpr int kStoppingReadAttempts = 1000;

// Seven axes take the joint mapping, the other size the Cartesian one with rotation relative to
// the reference.
template <std::size_t N>
OtgCoordinates<N> coordinates(const TargetValues& target, const TargetValues& reference) {
  if constexpr (N == 7)
    return joint_coordinates(target, reference);
  else
    return cartesian_coordinates(target, reference);
}

// Stops at the maximum instead of wrapping to 0, which would make hold_count_ look freshly started
// again.
void saturating_increment(std::uint32_t& count) {
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
}

}  // namespace

// Writes a shortfall only when some axis is still at least the settle tolerance away; joints
// report their largest gap, Cartesian axes report the translation distance and the norm of the
// target's rotational coordinates alone.
template <std::size_t N>
void record_shortfall(Follower<N>& f, const OtgCoordinates<N>& mapped) {
  std::array<double, N> gap;
  for (std::size_t i = 0; i < N; ++i) gap[i] = std::abs(mapped.target[i] - mapped.reference[i]);
  if (std::all_of(gap.begin(), gap.end(), [&](double g) { return g < f.settle_.tolerance; })) return;
  TargetShared::Shortfall s;
  if constexpr (N == 7) {
    s.distance = *std::max_element(gap.begin(), gap.end());
  } else {
    s.distance = std::hypot(mapped.target[0] - mapped.reference[0], mapped.target[1] - mapped.reference[1],
                            mapped.target[2] - mapped.reference[2]);
    s.angle = std::hypot(mapped.target[3], mapped.target[4], mapped.target[5]);
  }
  f.shared_->shortfall = s;
}

template <std::size_t N>
Result<Follower<N>> Follower<N>::create(const std::array<OtgLimits, N>& limits, const Settle& settle,
                                        TargetShared& shared, FirstCycleSender first_cycle) {
  auto otg = Otg<N>::create(limits, {}, true);
  if (!otg) return fail(std::move(otg.error()));
  return Follower(std::move(*otg), settle, shared, std::move(first_cycle));
}

template <std::size_t N>
FollowerOutput<N> follower_cycle(Follower<N>& f, const RobotState& state, const TargetValues& reference, bool freeze,
                                 bool finish_on_unchanged) {
  f.shared_->publish_state(state);
  FollowerOutput<N> out;

  // Finished: no generator step. The finishing cycle sets hold_count_ to 1, so with settle.cycles
  // = 3 done first turns true on the third call after it (count 4 > 3).
  if (f.finished_) {
    saturating_increment(f.hold_count_);
    out.positions = f.held_;
    out.target = f.target_;
    out.finished = true;
    out.done = f.hold_count_ > f.settle_.cycles;
    return out;
  }

  // Kept to tell whether this cycle changed the target, for finish_on_unchanged.
  const TargetValues previous = f.target_;
  // A halt counts as a stop too, but it also skips target reading and replaces the target with
  // stopping points.
  const bool halting = f.shared_->halt_requested.load();
  const bool stopping = halting || f.shared_->stop_requested.load();
  // First cycle: the generator is placed at rest on the reference (only if finite), and the
  // reference is published as the target before the first-cycle signal is sent.
  if (!f.started_) {
    f.target_ = reference;
    const auto anchor = coordinates<N>(reference, reference).reference;
    if (all_finite(anchor)) {
      (void)f.otg_.set_state(anchor, {}, {});
      (void)f.otg_.set_targets(anchor);
    }
    f.shared_->target.publish_unserialised(reference);
    f.first_cycle_.signal();
    f.started_ = true;
  } else if (freeze && !f.frozen_) {
    f.target_ = reference;
    f.frozen_ = true;
  } else if (!f.frozen_ && !halting) {
    // Stopping needs the newest target, so the read is allowed more attempts than while running.
    const int attempts = stopping ? kStoppingReadAttempts : Follower<N>::kReadAttempts;
    if (const auto snapshot = f.shared_->target.read(attempts)) f.target_ = snapshot->values;
  }

  // Refusals (a non-finite state or target) keep the generator as it was; checked here so that no
  // message is built in the cycle.
  const auto mapped = coordinates<N>(f.target_, reference);
  const auto velocities = f.otg_.velocities();
  const auto accelerations = f.otg_.accelerations();
  // The position follows the reference each cycle, while the velocity and acceleration continue
  // from the generator's own last step.
  if (all_finite(mapped.reference)) (void)f.otg_.set_state(mapped.reference, velocities, accelerations);
  if (halting && !f.frozen_ && f.started_) {
    // Rest where the shortest stop from this state ends, each axis on its own.
    std::array<double, N> rest;
    for (std::size_t i = 0; i < N; ++i) rest[i] = stopping_position(f.otg_.axis(i));
    // Unsynchronised, so each axis reaches its own stopping point on its own time.
    f.otg_.set_synchronise(false);
    (void)f.otg_.set_targets(rest);
    if constexpr (N == 7)
      f.target_ = rest;
    else
      f.target_ = cartesian_pose(rest, reference);
  } else if (all_finite(mapped.target)) {
    (void)f.otg_.set_targets(mapped.target);
  }
  f.otg_.step(kDt);

  out.target = f.target_;
  if (stopping || f.frozen_) {
    saturating_increment(f.stop_count_);
    bool settled = true;
    for (std::size_t i = 0; i < N && settled; ++i) {
      const OtgAxis& a = f.otg_.axis(i);
      settled = std::abs(a.velocity) < Follower<N>::kSettleVelocity &&
                std::abs(a.acceleration) < Follower<N>::kSettleAcceleration &&
                std::abs(a.position - a.target) < f.settle_.tolerance;
    }
    // At 1 ms per step, 5000 cycles cap stopping at about 5 s.
    const bool capped = f.stop_count_ >= Follower<N>::kMaxStopCycles;
    if ((finish_on_unchanged && f.target_ == previous) || settled || capped) {
      // The shortfall is logged only when the cap alone ended the stop.
      if (!settled && capped && !(finish_on_unchanged && f.target_ == previous)) record_shortfall(f, mapped);
      // The held output is the reference itself, not the generator's last position.
      f.held_ = coordinates<N>(reference, reference).reference;
      f.finished_ = true;
      f.hold_count_ = 1;
      out.positions = f.held_;
      out.finished = true;
      return out;
    }
  }
  out.positions = f.otg_.positions();
  out.velocities = f.otg_.velocities();
  out.accelerations = f.otg_.accelerations();
  return out;
}

// Explicit instantiations for the Cartesian (6) and joint (7) followers.
template class Follower<6>;
template class Follower<7>;
template FollowerOutput<6> follower_cycle(Follower<6>&, const RobotState&, const TargetValues&, bool, bool);
template FollowerOutput<7> follower_cycle(Follower<7>&, const RobotState&, const TargetValues&, bool, bool);

}  // namespace korvex
