/*
 * Implements the recorder's ring: record writes slot written_ modulo capacity, and the counts
 * compare written_, read_ and lost_ under the mutex.
 */
#include "sim/motion_recorder.hpp"

namespace korvex::sim {

// A capacity of zero becomes one, so the modulo never divides by zero.
MotionRecorder::MotionRecorder(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void MotionRecorder::record(const RecordedCycle& cycle) {
  std::lock_guard lock(mutex_);
  ring_[written_ % ring_.size()] = cycle;
  ++written_;
}

std::size_t MotionRecorder::pending() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::min<std::uint64_t>(written_ - read_, ring_.size()));
}

std::uint64_t MotionRecorder::overwritten() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t floor = written_ > ring_.size() ? written_ - ring_.size() : 0;
  return floor > read_ ? floor - read_ + lost_ : lost_;
}

}  // namespace korvex::sim
