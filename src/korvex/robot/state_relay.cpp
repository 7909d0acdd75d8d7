/*
 * Relays states from the running motion loop to reader threads without ever blocking the loop.
 * publish() copies a state and bumps sequence_ only when a reader is waiting. next() waits on the
 * condition variable until sequence_ moves past the value it saw, or the loop ends, times out, or
 * is interrupted.
 */
#include "korvex/robot/state_relay.hpp"

#include "korvex/network/wait.hpp"

namespace korvex {

void StateRelay::begin_loop() {
  std::lock_guard lock(mutex_);
  loop_running_ = true;
}

void StateRelay::end_loop() {
  {
    std::lock_guard lock(mutex_);
    loop_running_ = false;
  }
  published_.notify_all();
}

void StateRelay::publish(const RobotState& state) noexcept {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // try_to_lock keeps the realtime loop from waiting. It skips the copy when a reader holds the
  // mutex or when no reader waits.
  if (!lock.owns_lock() || waiting_ == 0) return;
  state_ = state;
  ++sequence_;
  lock.unlock();
  published_.notify_all();
}

Result<std::optional<RobotState>> StateRelay::next(std::chrono::milliseconds timeout) {
  const auto deadline = net::Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  if (!loop_running_) return std::nullopt;
  const std::uint64_t seen = sequence_;
  ++waiting_;
  // Declared after `lock`, so it is destroyed first and decrements waiting_ under the mutex on
  // every return path.
  struct Leave {
    std::uint32_t& waiting;
    ~Leave() { --waiting; }
  } leave{waiting_};
  while (loop_running_ && sequence_ == seen) {
    const auto slice = net::slice_until(deadline);
    if (slice.count() == 0) return fail(Error::network("libkorvex: UDP receive: Timeout"));
    published_.wait_for(lock, slice);
    // The interrupt check is skipped once a new state has arrived or the loop has ended.
    if (sequence_ != seen || !loop_running_ || !net::interruptible()) continue;
    lock.unlock();  // the check may run interpreter code
    const bool interrupted = net::interrupt_requested();
    lock.lock();
    if (interrupted) return fail(net::interrupted_error("UDP receive"));
  }
  if (sequence_ == seen) return std::nullopt;
  return state_;
}

}  // namespace korvex
