#pragma once
// One connection to an arm's control box, shared by reference counting.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/error.hpp"
#include "korvex/model/velocity_limits.hpp"
#include "korvex/network/tcp.hpp"
#include "korvex/robot/commands.hpp"
#include "korvex/robot/motion_claim.hpp"
#include "korvex/robot/realtime.hpp"
#include "korvex/wire/robot/state.hpp"

namespace korvex {

enum class Command : std::uint8_t;
enum class ControllerMode : std::uint32_t;
namespace model {
class NativeBackend;
}

//! Protocol version request: automatic asks for 10 and falls back to 5.
enum class ProtocolChoice : std::uint8_t { Automatic, V5, V10 };

//! The longest wait for the reply to `command`; for Move, for each of its replies.
net::ReplyWait reply_wait(Command command);

class Connection {
 public:
  static constexpr std::size_t kDefaultLogSize = 50;
  //! Ten seconds of cycles at 1 kHz: both rings are allocated at connect, about 3 kB per entry.
  static constexpr std::size_t kMaxLogSize = 10000;

  //! Connects, negotiates the version and waits up to 1 s for the first state. A `log_size` above
  //! kMaxLogSize is InvalidArgument. `realtime_kernel_flag`
  //! is the file whose "1" marks a realtime kernel in enforce mode.
  static Result<std::shared_ptr<Connection>> create(const std::string& address, bool ignore_realtime,
                                                    std::size_t log_size,
                                                    ProtocolChoice version = ProtocolChoice::Automatic,
                                                    std::string_view realtime_kernel_flag = kRealtimeKernelFlag);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  //! The newest state; while a motion loop runs, the next state the loop receives (the socket is the
  //! loop's then).
  Result<RobotState> read_once();

  Status set_collision_behavior(const Vec7& lower_torque_thresholds_acceleration,
                                const Vec7& upper_torque_thresholds_acceleration,
                                const Vec7& lower_torque_thresholds_nominal,
                                const Vec7& upper_torque_thresholds_nominal,
                                const Vec6& lower_force_thresholds_acceleration,
                                const Vec6& upper_force_thresholds_acceleration,
                                const Vec6& lower_force_thresholds_nominal,
                                const Vec6& upper_force_thresholds_nominal);
  Status set_collision_behavior_simple(const Vec7& lower_torque_thresholds,
                                       const Vec7& upper_torque_thresholds,
                                       const Vec6& lower_force_thresholds,
                                       const Vec6& upper_force_thresholds);
  Status set_joint_impedance(const Vec7& K_theta);
  Status set_cartesian_impedance(const Vec6& K_x);
  //! The payload the arm carries, declared so that its gravity is compensated: mass [kg], centre of
  //! mass in the flange frame [m], inertia about it [kg m^2] column-major. Finite values, mass >= 0.
  Status set_load(double mass, const Vec3& F_x_Cload, const Mat3& load_inertia);
  Status automatic_error_recovery();
  Status stop();

  //! Motion loops: run in the calling thread until the callback finishes the motion or an error ends
  //! it; one at a time per connection. `cutoff_frequency` 1000 [Hz] switches the low-pass filter off.
  Status control_torques(TorqueCallback callback, bool limit_rate, double cutoff_frequency);
  Status control_joint_positions(ControllerMode controller, JointPositionCallback callback, bool limit_rate,
                                 double cutoff_frequency);
  Status control_cartesian_pose(ControllerMode controller, CartesianPoseCallback callback, bool limit_rate,
                                double cutoff_frequency);

  //! The arm's description: fetched from a ZK2 arm on every call, built in for ZK1.
  Result<std::string> model_description();
  //! The model of the connected arm, built afresh from its description.
  Result<model::NativeBackend> model();

  std::uint16_t server_version() const { return server_version_; }
  std::uint16_t kxp_version() const { return version_; }
  const std::string& address() const { return address_; }
  bool ignore_realtime() const { return ignore_realtime_; }

  //! Read at connect from a ZK2 arm; none on ZK1.
  const std::optional<JointVelocityLimits>& velocity_limits() const { return velocity_limits_; }

  //! The busy guard, taken without waiting, with what a motion runs on. InvalidOperation "libkorvex
  //! robot: Cannot perform this operation while another control or read operation is running." while
  //! another claim lives.
  Result<MotionClaim> claim_motion();

 private:
  Connection() = default;
  //! Sends one command and waits for its reply.
  Result<std::vector<std::uint8_t>> exchange(Command command, std::span<const std::uint8_t> payload);
  //! One request, one reply judged by the command's status table.
  Status simple_command(Command command, std::span<const std::uint8_t> payload);

  std::string address_;
  bool ignore_realtime_ = false;
  std::uint16_t version_ = 10;
  std::uint16_t server_version_ = 0;
  std::unique_ptr<net::TcpChannel> tcp_;
  std::unique_ptr<net::UdpChannel> udp_;
  std::unique_ptr<StateBookkeeping> bookkeeping_;
  std::unique_ptr<Logger> log_;
  std::unique_ptr<StateRelay> relay_;
  std::optional<JointVelocityLimits> velocity_limits_;
  std::mutex busy_;
};

}  // namespace korvex
