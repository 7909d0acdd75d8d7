#pragma once
// The target mailbox between a target control's callers and its control thread, and the handle a
// start returns.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "korvex/error.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/network/wait.hpp"
#include "korvex/robot/target_control/sequence_lock.hpp"
#include "korvex/robot/target_control/tuning/live.hpp"
#include "korvex/wire/robot/state.hpp"

namespace korvex {

//! Joint angles [rad], or a position [m] and unit quaternion (x, y, z, w).
using TargetValues = std::array<double, 7>;

enum class TargetKind : std::uint8_t { Joint, Cartesian };

//! Shared by the handle and the control thread. Locking: writers of the target slot serialise on its
//! writer mutex, which the control thread never takes; the control thread only tries `state_mutex`.
struct TargetShared {
  SequenceLock<double, 7> target;
  TuningBlock tuning;

  std::mutex state_mutex;
  RobotState state{};  //!< guarded by state_mutex

  std::atomic<bool> stop_requested{false};
  //! With stop_requested: brake to rest where the arm is instead of settling on the target.
  std::atomic<bool> halt_requested{false};
  std::atomic<bool> running{false};
  //! Written by the control thread just before it ends; read after joining it.
  Status result;
  //! How far from the target a stop ended when it gave up settling at the cycle cap: the largest joint
  //! distance [rad], or the translation [m] and rotation [rad] distances. Written and read like `result`.
  struct Shortfall {
    double distance = 0;
    double angle = 0;
  };
  std::optional<Shortfall> shortfall;

  //! One-shot first-cycle channel: pending, signalled, or closed without a signal (32 bits: a futex).
  enum FirstCycle : std::uint32_t { Pending, Signalled, Closed };
  std::atomic<std::uint32_t> first_cycle{Pending};

  //! Copies `received` unless a reader holds the slot; never waits.
  void publish_state(const RobotState& received) noexcept;
  //! The target once the control thread has published one: up to `tries` stable reads, paused between.
  std::optional<TargetValues> read_published(int tries) const;
};

//! Processor hint inside a spin: the other hyperthread may run.
inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

//! Blocks until `done()` is true; false when the calling thread's interrupt check fired first. Only a
//! thread with an interrupt check installed polls (every millisecond, asking the check every slice).
template <class Done>
bool wait_unless_interrupted(Done done);

//! The sending end of the first-cycle channel; dropping it unsent closes the channel.
class FirstCycleSender {
 public:
  explicit FirstCycleSender(TargetShared& shared) : shared_(&shared) {}
  FirstCycleSender(FirstCycleSender&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  FirstCycleSender& operator=(FirstCycleSender&& other) noexcept;
  ~FirstCycleSender() { close(); }

  void signal() noexcept;
  bool pending() const { return shared_ != nullptr; }

 private:
  void close() noexcept;
  void send(std::uint32_t outcome) noexcept;
  TargetShared* shared_;
};

//! The control thread's join handle; the mutex makes stop() and release safe from any thread.
struct ControlThread {
  std::mutex join_mutex;
  std::thread thread;
};

//! Handle of a running target control. Every member may be called from any thread. Dropping it
//! without stop() requests the stop and detaches the thread, which settles and ends by itself.
class TargetControl {
 public:
  TargetControl(std::shared_ptr<TargetShared> shared, std::unique_ptr<ControlThread> thread, TargetKind kind,
                ArmModel model, double joint_margin, std::expected<void, std::string> live_tuning);
  TargetControl(TargetControl&&) noexcept;
  TargetControl& operator=(TargetControl&&) noexcept;
  ~TargetControl();

  //! Checks the target (joint limits with the margin, or a finite unit quaternion, which is
  //! normalised), then replaces the mailbox's target.
  Status set_target(const TargetValues& target);
  //! The newest target in the mailbox.
  TargetValues read_target() const;
  //! A copy of the most recent robot state the control thread received.
  RobotState latest_state() const;
  bool is_running() const;
  //! Requests the stop, joins the thread and returns its result; later calls return success at once.
  //! An interrupt (Ctrl-C) returns "libkorvex: target control stop: Interrupted" at once and turns the
  //! stop into a halt that the thread finishes by itself.
  Status stop();
  //! Nothing while the control thread runs; once it has ended, its result, which stop() still returns.
  std::optional<Status> ended_result() const;
  //! As stop(), braking to rest by the shortest jerk-limited stop from where the arm is.
  Status halt();
  //! After a stop() that gave up settling at the cycle cap away from the target: the warning saying how
  //! far from it the arm stayed.
  const std::optional<std::string>& settle_warning() const { return settle_warning_; }

  TargetKind kind() const { return kind_; }
  ArmModel arm_model() const { return model_; }
  //! Distance from the arm's joint limits that joint targets keep [rad].
  double joint_margin() const { return joint_margin_; }
  //! Cartesian controls: success, or why the control cannot be tuned live.
  const std::expected<void, std::string>& live_tuning() const { return live_tuning_; }

 private:
  void release() noexcept;
  Status finish();

  std::shared_ptr<TargetShared> shared_;
  std::unique_ptr<ControlThread> thread_;
  TargetKind kind_;
  ArmModel model_;
  double joint_margin_;
  std::expected<void, std::string> live_tuning_;
  std::optional<std::string> settle_warning_;
};

template <class Done>
bool wait_unless_interrupted(Done done) {
  auto next_check = net::Clock::now() + net::kInterruptSlice;  // a quick end costs no check
  while (!done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (net::Clock::now() < next_check) continue;
    if (net::interrupt_requested()) return false;
    next_check = net::Clock::now() + net::kInterruptSlice;
  }
  return true;
}

}  // namespace korvex
