#pragma once
// The states a running motion loop receives, handed on to threads that read beside it (read_once), so
// that no reader takes a state from the loop's socket and leaves the arm without its command.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "korvex/error.hpp"
#include "korvex/wire/robot/state.hpp"

namespace korvex {

//! Locking: one mutex; the loop only tries it and skips a cycle's state when a reader holds it, so a
//! reader gets the state of the cycle after (never an older one).
class StateRelay {
 public:
  //! A motion loop owns the state socket from now until end_loop().
  void begin_loop();
  //! Wakes the readers: they read from the socket again.
  void end_loop();
  //! The loop's side, once per received state: never waits, copies only while a reader waits.
  void publish(const RobotState& state) noexcept;

  //! While a loop runs: the first state it receives after this call, waiting at most `timeout`
  //! (Network "libkorvex: UDP receive: Timeout"; an installed interrupt check ends the wait with
  //! "libkorvex: UDP receive: Interrupted"). Nothing when no loop runs or it ended meanwhile.
  Result<std::optional<RobotState>> next(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable published_;
  bool loop_running_ = false;   // guarded by mutex_, like the three below
  std::uint32_t waiting_ = 0;   // readers inside next()
  std::uint64_t sequence_ = 0;  // states published so far
  RobotState state_{};
};

}  // namespace korvex
