#include "korvex/robot/target_control/mailbox.hpp"

namespace korvex {

struct ControlThread {
  std::mutex join_mutex;
  std::thread thread;
  Status result;
};

void TargetShared::publish_state(const RobotState& received) noexcept {
  std::unique_lock lock(state_mutex, std::try_to_lock);
  if (lock.owns_lock()) state = received;
}

FirstCycleSender& FirstCycleSender::operator=(FirstCycleSender&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

void FirstCycleSender::signal() noexcept {
  if (shared_ == nullptr) return;
  shared_->first_cycle.store(TargetShared::Signalled);
  shared_->first_cycle.notify_all();
  shared_ = nullptr;
}

void FirstCycleSender::close() noexcept {
  if (shared_ == nullptr) return;
  shared_->first_cycle.store(TargetShared::Closed);
  shared_->first_cycle.notify_all();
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
TargetControl& TargetControl::operator=(TargetControl&&) noexcept = default;
TargetControl::~TargetControl() = default;

Status TargetControl::set_target(const TargetValues&) { return {}; }
TargetValues TargetControl::read_target() const { return {}; }
RobotState TargetControl::latest_state() const { return {}; }
bool TargetControl::is_running() const { return shared_ && shared_->running.load(); }
Status TargetControl::stop() { return {}; }

}  // namespace korvex
