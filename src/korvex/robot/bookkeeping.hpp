#pragma once
// The shared motion bookkeeping of a connection: what the last accepted state showed and what the
// motion in progress expects it to show.
#include <cstdint>
#include <mutex>

#include "korvex/wire/robot/codec.hpp"
#include "korvex/wire/robot/protocol.hpp"
#include "korvex/wire/robot/state.hpp"

namespace korvex {

//! The motion generator and controller modes a state shows.
struct MotionModes {
  StateGeneratorMode generator = StateGeneratorMode::Idle;
  StateControllerMode controller = StateControllerMode::Other;

  //! A state's mode bytes; unknown values read as Idle and Other.
  static MotionModes of(const StateModes& raw);
  //! A motion generator (joint or Cartesian, position or velocity) runs.
  bool generator_running() const;
  //! A motion generator or the external controller runs.
  bool running() const;
  bool operator==(const MotionModes&) const = default;
};

//! The modes a Move's generator and controller show in the states while it runs.
MotionModes expected_modes(MotionGeneratorMode generator, ControllerMode controller);

//! Modes expected while no motion runs.
inline constexpr MotionModes kNoMotion{};

//! Last accepted state's id and modes, and the modes the motion in progress expects. Written by state
//! reception and the motion loop, read by command senders and reply handlers. Each operation takes the
//! mutex briefly and never together with another lock.
class StateBookkeeping {
 public:
  //! Stores a state's id and modes (clamped), unless a newer state was stored meanwhile: the id never
  //! goes backwards when two threads receive at once.
  void record(std::uint64_t message_id, const StateModes& raw);

  std::uint64_t last_message_id() const;
  RobotMode last_robot_mode() const;
  MotionModes last_modes() const;
  //! The last state shows a running motion generator or the external controller.
  bool motion_running() const;

  //! Sets the expected modes unless the last state shows a running motion; false then.
  bool expect_unless_running(MotionModes expected);
  //! Sets the expected modes unconditionally (kNoMotion when a motion has ended).
  void expect(MotionModes expected);
  MotionModes expected() const;
  //! The last state shows the expected modes: the motion in progress has started.
  bool shows_expected() const;

  //! What a robot command needs: the expected modes and the id to echo, read together.
  struct ForCommand {
    MotionModes expected;
    std::uint64_t message_id = 0;
  };
  ForCommand for_command() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t last_message_id_ = 0;
  RobotMode robot_mode_ = RobotMode::Other;
  MotionModes modes_{StateGeneratorMode::Idle, StateControllerMode::Other};
  MotionModes expected_ = kNoMotion;
};

}  // namespace korvex
