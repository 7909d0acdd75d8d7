/*
 * Turns the raw mode bytes of received states into MotionModes. Under one mutex, it keeps the
 * newest state's id, robot mode and modes beside the modes the running motion expects. State
 * reception calls record, and motion setup calls expect_unless_running or expect. Command senders
 * read for_command, so the expected modes and the id to echo come from one locked snapshot.
 */
#include "korvex/robot/bookkeeping.hpp"

namespace korvex {

MotionModes MotionModes::of(const StateModes& raw) {
  MotionModes m;
  // A byte beyond the highest known value keeps the default, Idle for the generator and Other for
  // the controller, so an out-of-range byte is never cast into the enum.
  if (raw.motion_generator_mode <= static_cast<std::uint8_t>(StateGeneratorMode::None))
    m.generator = static_cast<StateGeneratorMode>(raw.motion_generator_mode);
  if (raw.controller_mode < static_cast<std::uint8_t>(StateControllerMode::Other))
    m.controller = static_cast<StateControllerMode>(raw.controller_mode);
  return m;
}

bool MotionModes::generator_running() const {
  return generator >= StateGeneratorMode::JointPosition && generator <= StateGeneratorMode::CartesianVelocity;
}

bool MotionModes::running() const {
  return generator_running() || controller == StateControllerMode::ExternalController;
}

MotionModes expected_modes(MotionGeneratorMode generator, ControllerMode controller) {
  // A Move's generator m shows as m + 1 in the states; its controller as the same value.
  return {static_cast<StateGeneratorMode>(static_cast<std::uint32_t>(generator) + 1),
          static_cast<StateControllerMode>(controller)};
}

void StateBookkeeping::record(std::uint64_t message_id, const StateModes& raw) {
  std::lock_guard lock(mutex_);
  // Equal ids pass, so recording the same state twice is harmless. Only a strictly older id is
  // dropped, e.g. 41 arriving after 42.
  if (message_id < last_message_id_) return;
  last_message_id_ = message_id;
  robot_mode_ = raw.robot_mode <= static_cast<std::uint8_t>(RobotMode::AutomaticErrorRecovery)
                    ? static_cast<RobotMode>(raw.robot_mode)
                    : RobotMode::Other;
  modes_ = MotionModes::of(raw);
}

std::uint64_t StateBookkeeping::last_message_id() const {
  std::lock_guard lock(mutex_);
  return last_message_id_;
}

RobotMode StateBookkeeping::last_robot_mode() const {
  std::lock_guard lock(mutex_);
  return robot_mode_;
}

MotionModes StateBookkeeping::last_modes() const {
  std::lock_guard lock(mutex_);
  return modes_;
}

bool StateBookkeeping::motion_running() const {
  std::lock_guard lock(mutex_);
  return modes_.running();
}

bool StateBookkeeping::expect_unless_running(MotionModes expected) {
  std::lock_guard lock(mutex_);
  // The check and the set happen under one lock, so a state recorded between them cannot turn a
  // running motion into a newly expected one.
  if (modes_.running()) return false;
  expected_ = expected;
  return true;
}

void StateBookkeeping::expect(MotionModes expected) {
  std::lock_guard lock(mutex_);
  expected_ = expected;
}

MotionModes StateBookkeeping::expected() const {
  std::lock_guard lock(mutex_);
  return expected_;
}

bool StateBookkeeping::shows_expected() const {
  std::lock_guard lock(mutex_);
  return modes_ == expected_;
}

StateBookkeeping::ForCommand StateBookkeeping::for_command() const {
  std::lock_guard lock(mutex_);
  return {expected_, last_message_id_};
}

}  // namespace korvex
