#pragma once
// What a motion runs on: one connection's channels, bookkeeping and log, reachable only while the
// connection's busy guard is held, so that one motion at a time uses them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "korvex/error.hpp"
#include "korvex/model/velocity_limits.hpp"
#include "korvex/robot/receive.hpp"
#include "korvex/robot/state_relay.hpp"

namespace korvex {

class Logger;
class Connection;

//! Holds the busy guard from Connection::claim_motion() until it is dropped, in the thread that
//! claimed it. The connection outlives its claims.
class MotionClaim {
 public:
  MotionClaim(MotionClaim&&) noexcept = default;
  MotionClaim& operator=(MotionClaim&&) noexcept = default;

  std::uint16_t version() const { return version_; }
  //! Read at connect from a ZK2 arm; none on ZK1.
  const std::optional<JointVelocityLimits>& velocity_limits() const { return *velocity_limits_; }
  net::TcpChannel& tcp() const { return *tcp_; }
  net::UdpChannel& udp() const { return *udp_; }
  StateBookkeeping& bookkeeping() const { return *bookkeeping_; }
  Logger& log() const { return *log_; }

  //! The newest state (see receive_newest_state); it updates the bookkeeping and goes to the readers
  //! waiting beside the loop.
  Result<ReceivedState> receive_state() const {
    auto received = receive_newest_state(*udp_, *tcp_, *bookkeeping_, version_);
    if (received) relay_.get()->publish(received->state);
    return received;
  }

 private:
  friend class Connection;
  MotionClaim() = default;

  struct EndLoop {
    void operator()(StateRelay* relay) const { relay->end_loop(); }
  };

  std::unique_lock<std::mutex> guard_;
  // Declared after the guard: readers are sent back to the socket before the guard is released.
  std::unique_ptr<StateRelay, EndLoop> relay_;
  std::uint16_t version_ = 0;
  const std::optional<JointVelocityLimits>* velocity_limits_ = nullptr;
  net::TcpChannel* tcp_ = nullptr;
  net::UdpChannel* udp_ = nullptr;
  StateBookkeeping* bookkeeping_ = nullptr;
  Logger* log_ = nullptr;
};

}  // namespace korvex
