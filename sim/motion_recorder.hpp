#pragma once
// The simulated arm's flight recorder: every state and command of a motion, in a ring allocated once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "korvex/wire/robot/codec.hpp"
#include "korvex/wire/robot/state.hpp"

namespace korvex::sim {

//! One millisecond of a motion as the arm saw it.
struct RecordedCycle {
  RobotState state{};      //!< the state of this cycle (as sent when `state_sent`)
  StateModes modes{};      //!< its mode bytes
  RobotCommand command{};  //!< the newest command that arrived for this cycle (when `command_received`)
  bool state_sent = false;         //!< false: dropped, paused or no client to send to
  bool command_received = false;
};

//! A bounded ring of RecordedCycle: the oldest cycles are overwritten once it is full. The stream thread
//! writes under a lock that a reader holds for at most kChunk cycles at a time, so reading a full ring
//! never stalls the state stream by more than the copy of one chunk.
class MotionRecorder {
 public:
  static constexpr std::size_t kChunk = 256;

  //! Allocates the whole ring; nothing is allocated afterwards.
  explicit MotionRecorder(std::size_t capacity);

  std::size_t capacity() const { return ring_.size(); }
  //! Memory held by the ring [bytes].
  std::size_t bytes() const { return ring_.size() * sizeof(RecordedCycle); }

  //! Stream thread: one cycle.
  void record(const RecordedCycle& cycle);
  //! Cycles recorded and not yet taken.
  std::size_t pending() const;
  //! Cycles overwritten before anyone took them, since the recorder was made.
  std::uint64_t overwritten() const;

  //! Hands each pending cycle, oldest first, to `take(cycle)`, at most `limit` of them, and forgets them;
  //! returns how many were handed over. Cycles recorded meanwhile stay for the next call.
  template <class Take>
  std::size_t take(std::size_t limit, Take&& take);

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::vector<RecordedCycle> ring_;
  std::uint64_t written_ = 0;  // cycles ever recorded
  std::uint64_t read_ = 0;     // cycles ever taken or skipped as overwritten
  std::uint64_t lost_ = 0;     // cycles skipped as overwritten
};

template <class Take>
std::size_t MotionRecorder::take(std::size_t limit, Take&& take) {
  std::size_t handed = 0;
  while (handed < limit) {
    std::lock_guard lock(mutex_);
    const std::uint64_t oldest = written_ > ring_.size() ? written_ - ring_.size() : 0;
    if (oldest > read_) {
      lost_ += oldest - read_;
      read_ = oldest;
    }
    const auto chunk = std::min<std::uint64_t>({written_ - read_, limit - handed, kChunk});
    if (chunk == 0) break;
    for (std::uint64_t i = 0; i < chunk; ++i) take(ring_[(read_ + i) % ring_.size()]);
    read_ += chunk;
    handed += chunk;
  }
  return handed;
}

}  // namespace korvex::sim
