/*
 * Implements the caller's handle of a target control and the shared block it exchanges with the
 * control thread. Callers check each target and write it into a sequence-locked slot while holding
 * that slot's writer mutex. They read targets back through repeated stable reads, and copy the
 * robot state under `state_mutex`, which the control thread only tries to take. Stopping sets
 * `stop_requested` (plus `halt_requested` for a halt), then joins the thread under `join_mutex`
 * and takes its result; `release` and an interrupted wait detach the thread instead.
 * `FirstCycleSender` stores one outcome into the `first_cycle` futex word and then lets go of the
 * block.
 */
#include "korvex/robot/target_control/mailbox.hpp"

#include <cmath>
#include <string>

#include "korvex/format.hpp"
#include "korvex/robot/target_control/follower.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

namespace korvex {
namespace {

// A writer holds the slot for seven stores; a thousand paused tries outlast it by far.
constexpr int kStableReadTries = 1000;

}  // namespace

void TargetShared::publish_state(const RobotState& received) noexcept {
  // `try_to_lock` means the control thread never waits on a caller: while `latest_state` holds the
  // mutex, this state is dropped and the previous copy stays.
  std::unique_lock lock(state_mutex, std::try_to_lock);
  if (lock.owns_lock()) state = received;
}

std::optional<TargetValues> TargetShared::read_published(int tries) const {
  for (int n = 0; n < tries; ++n) {
    // A sequence of zero marks a slot that was never written, so it counts as not yet published; a
    // failed or unpublished read falls through to the pause, and zero tries returns nothing at
    // once.
    if (const auto snapshot = target.read(1); snapshot && snapshot->sequence != 0) return snapshot->values;
    cpu_pause();
  }
  return std::nullopt;
}

FirstCycleSender& FirstCycleSender::operator=(FirstCycleSender&& other) noexcept {
  if (this != &other) {
    // Closing first delivers Closed to any channel this sender still holds, so a waiter is never
    // left pending; the exchange empties `other`, so its destructor sends nothing.
    close();
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

void FirstCycleSender::signal() noexcept { send(TargetShared::Signalled); }
void FirstCycleSender::close() noexcept { send(TargetShared::Closed); }

void FirstCycleSender::send(std::uint32_t outcome) noexcept {
  if (shared_ == nullptr) return;
  // The outcome is stored before waking waiters, so a woken waiter sees it.
  shared_->first_cycle.store(outcome);
  shared_->first_cycle.notify_all();
  // Clearing the pointer makes the channel one-shot: any later signal, close or destruction stops
  // at the null check.
  shared_ = nullptr;
}

TargetControl::TargetControl(std::shared_ptr<TargetShared> shared, std::unique_ptr<ControlThread> thread,
                             TargetKind kind, ArmModel model, double joint_margin,
                             std::expected<void, std::string> live_tuning)
    : shared_(std::move(shared)),
      thread_(std::move(thread)),
      kind_(kind),
      model_(model),
      joint_margin_(joint_margin),
      live_tuning_(std::move(live_tuning)) {}
TargetControl::TargetControl(TargetControl&&) noexcept = default;
TargetControl& TargetControl::operator=(TargetControl&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    kind_ = other.kind_;
    model_ = other.model_;
    joint_margin_ = other.joint_margin_;
    live_tuning_ = std::move(other.live_tuning_);
  }
  return *this;
}
TargetControl::~TargetControl() { release(); }

// Used by the destructor and move assignment; it never joins, so dropping a handle never blocks
// while the arm settles. Detaching under `join_mutex` keeps it from racing a `finish` that is
// joining. A moved-from handle has no thread and does nothing.
void TargetControl::release() noexcept {
  if (!thread_) return;
  shared_->stop_requested.store(true);
  const std::lock_guard lock(thread_->join_mutex);
  if (thread_->thread.joinable()) thread_->thread.detach();
}

Status TargetControl::set_target(const TargetValues& target) {
  TargetValues values = target;
  if (kind_ == TargetKind::Joint) {
    // A joint target with a non-finite value skips the limit check here and is refused by the
    // finiteness check below.
    if (all_finite(values)) {
      if (auto inside = check_joint_configuration("target", values, joint_margin_, model_); !inside) return inside;
    }
  } else {
    // Slots 3 to 6 hold the quaternion x, y, z, w; the position in 0 to 2 is only checked for
    // finiteness later.
    const std::array<double, 4> q{values[3], values[4], values[5], values[6]};
    for (const double v : q)
      if (!std::isfinite(v))
        return fail(Error::invalid_argument("target control: the orientation must be finite, got " + fmt::list(q)));
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Any norm within 0.001 of one passes and is then divided down to unit length; for example,
    // [0, 0, 0, 1.0005] becomes [0, 0, 0, 1]. A norm that overflowed to infinity fails.
    if (!(std::abs(norm - 1.0) <= 0.001))
      return fail(Error::invalid_argument("target control: the orientation " + fmt::list(q) +
                                          " is not a unit quaternion (norm " + fmt::number(norm) +
                                          "); the order is [x, y, z, w]"));
    for (std::size_t i = 3; i < 7; ++i) values[i] /= norm;
  }

  // The writer lock serialises concurrent `set_target` calls, and the running check and the write
  // both happen while it is held.
  const auto writer = shared_->target.lock_writers();
  if (!shared_->running.load())
    return fail(Error::invalid_operation(
        "korvex target control: the control loop has ended; stop() returns its result."));
  (void)shared_->read_published(kStableReadTries);
  if (!all_finite(values))
    return fail(Error::invalid_argument("target control: the target must be finite, got " + fmt::list(values)));
  shared_->target.write(values, writer);
  return {};
}

TargetValues TargetControl::read_target() const {
  if (auto values = shared_->read_published(kStableReadTries)) return *values;
  // Writers kept the slot busy throughout: wait them out (a caller's thread, never the control thread).
  const auto writers = shared_->target.lock_writers();
  // Holding the writer lock keeps other writers out so this read can settle; if it still fails, a
  // default-constructed snapshot's values are returned.
  return shared_->target.read(kStableReadTries).value_or(SequenceLock<double, 7>::Snapshot{}).values;
}

RobotState TargetControl::latest_state() const {
  const std::lock_guard lock(shared_->state_mutex);
  return shared_->state;
}

bool TargetControl::is_running() const { return shared_->running.load(); }

std::optional<Status> TargetControl::ended_result() const {
  if (!thread_ || shared_->running.load()) return std::nullopt;
  // `running` falls after the thread wrote its result; stop() takes the result under this mutex.
  const std::lock_guard lock(thread_->join_mutex);
  return shared_->result;
}

Status TargetControl::stop() { return finish(); }

Status TargetControl::halt() {
  if (thread_) shared_->halt_requested.store(true);
  return finish();
}

// Shared by `stop` and `halt`. A later call finds the thread already joined or detached and
// returns success.
Status TargetControl::finish() {
  if (!thread_) return {};
  shared_->stop_requested.store(true);
  const std::lock_guard lock(thread_->join_mutex);
  if (!thread_->thread.joinable()) return {};
  // Ctrl-C: the caller goes at once; the arm brakes where it is and the thread ends by itself, unjoined.
  if (net::interruptible() && !wait_unless_interrupted([this] { return !shared_->running.load(); })) {
    shared_->halt_requested.store(true);
    thread_->thread.detach();
    return fail(net::interrupted_error("target control stop"));
  }
  thread_->thread.join();
  // Only a stop that otherwise succeeded warns: a failed one raises what went wrong.
  if (const auto& s = shared_->shortfall; s && shared_->result && !shared_->halt_requested.load()) {
    settle_warning_ = "korvex target control: stop() gave up settling after " +
                      std::to_string(Follower<7>::kMaxStopCycles) + " cycles with the arm " +
                      (kind_ == TargetKind::Joint ? fmt::number(s->distance) + " rad (largest joint)"
                                                  : fmt::number(s->distance) + " m and " + fmt::number(s->angle) +
                                                        " rad") +
                      " from the target";
  }
  // The result is handed over once and replaced by success.
  return std::exchange(shared_->result, Status{});
}

}  // namespace korvex
