#pragma once
// The follower every controller runs once per cycle: target intake, freeze, one generator step, settle.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvex/error.hpp"
#include "korvex/robot/target_control/mailbox.hpp"
#include "korvex/robot/target_control/otg.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"

namespace korvex {

//! One cycle's result: the generator's state (or the held output once finished) and the target.
template <std::size_t N>
struct FollowerOutput {
  std::array<double, N> positions{};
  std::array<double, N> velocities{};
  std::array<double, N> accelerations{};
  TargetValues target{};
  bool finished = false;
  bool done = false;
};

//! What froze a control: the measured deviation from the start and the limit it passed.
struct FreezeCause {
  double deviation = 0;  //!< [rad] or [m]
  double limit = 0;      //!< [rad] or [m]
  const char* keyword = "max_deviation";
  const char* unit = "rad";
  int joint = -1;  //!< 0-based joint of a joint deviation, else -1
};

//! N = 7: joint axes, identity mapping. N = 6: Cartesian axes, rotation relative to the reference.
template <std::size_t N>
class Follower {
 public:
  static constexpr double kSettleVelocity = 1e-4;
  static constexpr double kSettleAcceleration = 0.05;
  static constexpr std::uint32_t kMaxStopCycles = 5000;
  //! Read attempts on the target slot per cycle while running.
  static constexpr int kReadAttempts = 3;

  //! The generator starts at rest at positions 0; the first cycle anchors it on the reference.
  static Result<Follower> create(const std::array<OtgLimits, N>& limits, const Settle& settle,
                                 TargetShared& shared, FirstCycleSender first_cycle);

  bool started() const { return started_; }
  bool frozen() const { return frozen_; }
  bool finished() const { return finished_; }
  std::uint32_t stop_count() const { return stop_count_; }
  std::uint32_t hold_count() const { return hold_count_; }
  //! The deviation of the cycle that froze the follower, when one did.
  const std::optional<FreezeCause>& freeze_cause() const { return freeze_cause_; }
  //! Called in a cycle that requests a freeze, before `follower_cycle`; only the first one is kept.
  void note_freeze_cause(const FreezeCause& cause) {
    if (!frozen_ && !freeze_cause_) freeze_cause_ = cause;
  }
  const Otg<N>& generator() const { return otg_; }
  Otg<N>& generator() { return otg_; }

 private:
  Follower(Otg<N> otg, const Settle& settle, TargetShared& shared, FirstCycleSender first_cycle)
      : otg_(std::move(otg)), settle_(settle), shared_(&shared), first_cycle_(std::move(first_cycle)) {}

  template <std::size_t M>
  friend void record_shortfall(Follower<M>& follower, const OtgCoordinates<M>& mapped);
  template <std::size_t M>
  friend FollowerOutput<M> follower_cycle(Follower<M>& follower, const RobotState& state,
                                          const TargetValues& reference, bool freeze, bool finish_on_unchanged);

  Otg<N> otg_;
  Settle settle_;
  TargetShared* shared_;
  FirstCycleSender first_cycle_;
  TargetValues target_{};
  std::array<double, N> held_{};
  bool started_ = false;
  bool frozen_ = false;
  bool finished_ = false;
  std::uint32_t stop_count_ = 0;
  std::uint32_t hold_count_ = 0;
  std::optional<FreezeCause> freeze_cause_;
};

//! One cycle with the controller's reference r (7 values, joint or pose). Never allocates or waits.
template <std::size_t N>
FollowerOutput<N> follower_cycle(Follower<N>& follower, const RobotState& state, const TargetValues& reference,
                                 bool freeze, bool finish_on_unchanged);

extern template class Follower<6>;
extern template class Follower<7>;

}  // namespace korvex
