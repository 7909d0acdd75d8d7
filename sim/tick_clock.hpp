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
  //! After a stall longer than this the grid restarts at now instead of catching up with a burst.
  static constexpr std::chrono::milliseconds kMaxLag{50};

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
