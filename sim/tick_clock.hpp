#pragma once
// The pace of a simulated device's state stream: a 1 ms grid on the steady clock.
#include <chrono>
#include <thread>

namespace korvex::sim {

//! Ticks every millisecond of the steady clock.
class TickClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{1};
  //! A stream this far behind was itself stalled (the host preempted the process or the machine): an arm's
  //! time does not pass while it is not running, so the grid restarts at now instead of sending the missed
  //! ticks in a burst that no client could answer.
  static constexpr std::chrono::milliseconds kMaxLag{3};

  //! Sleeps until the next tick.
  void sleep_until_next() {
    next_ += kPeriod;
    const auto now = Clock::now();
    if (now - next_ > kMaxLag) next_ = now;
    std::this_thread::sleep_until(next_);
  }
  //! The grid starts again from now.
  void restart() { next_ = Clock::now(); }

 private:
  Clock::time_point next_ = Clock::now();
};

}  // namespace korvex::sim
