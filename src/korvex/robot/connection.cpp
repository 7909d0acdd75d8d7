/*
 * Opens a connection to an arm. It makes one connect attempt asking for a protocol version, and
 * retries with the legacy version when automatic negotiation meets a legacy server. It then blocks
 * for the first state and ties the UDP socket to that state's sender. Commands go through
 * exchange, which maps the command to its wire id for the negotiated version and bounds the reply
 * wait per command. Motions take the busy mutex through claim_motion. read_once takes states from
 * the relay while a loop runs, otherwise from the socket.
 */
#include "korvex/robot/connection.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "korvex/format.hpp"
#include "korvex/model/builtin_zk1.hpp"
#include "korvex/model/native_backend.hpp"
#include "korvex/model/velocity_limits.hpp"
#include "korvex/network/connect.hpp"
#include "korvex/robot/logger.hpp"
#include "korvex/robot/realtime.hpp"
#include "korvex/robot/receive.hpp"
#include "korvex/robot/state_relay.hpp"
#include "korvex/robot/robot_impl/motion.hpp"
#include "korvex/wire/robot/codec.hpp"
#include "korvex/wire/robot/protocol.hpp"

namespace korvex {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kArmPort = 1337;
// Used for both timeouts given to net::connect and for the relay wait in read_once.
constexpr auto kTimeout = std::chrono::milliseconds(1000);

struct Opened {
  net::Channels channels;
  std::uint16_t server_version = 0;
};

// One connect attempt asking for `requested`.
Result<Opened> open(const std::string& address, std::uint16_t requested) {
  auto channels = net::connect(address, kArmPort, net::HeaderVariant::Long, kTimeout, kTimeout);
  if (!channels) return fail(channels.error());
  const auto request = connect_request(requested, channels->udp_port);
  // The connect request goes out with command value 0 written directly, since command_id needs a
  // version that is only known from this reply; the returned id is the one the reply must carry.
  auto id = channels->tcp->send(static_cast<std::uint32_t>(0), request);
  if (!id) return fail(id.error());
  auto reply = channels->tcp->receive_reply(*id, reply_wait(Command::Connect));
  if (!reply) return fail(reply.error());
  // A version refusal surfaces as an IncompatibleVersion error carrying the server's version,
  // which create inspects to decide on a retry.
  auto version = parse_connect_reply(*reply, net::HeaderVariant::Long, requested);
  if (!version) return fail(version.error());
  if (auto same = check_connect_version(*version, requested); !same) return fail(same.error());
  return Opened{std::move(*channels), *version};
}

}  // namespace

// An arm answers every command but error recovery within milliseconds; these bounds only end the wait
// on a peer that stays connected but has stopped answering, with room for a loaded host. Error
// recovery may move the arm for seconds; a model description may be 16 MiB.
net::ReplyWait reply_wait(Command command) {
  // Error recovery gets 30 s and the model fetch 10 s. Every other command, Move included, gets 5
  // s for each reply.
  std::chrono::milliseconds timeout = 5s;
  if (command == Command::AutomaticErrorRecovery) timeout = 30s;
  if (command == Command::GetRobotModel) timeout = 10s;
  return net::ReplyWait{.command = command_name(command), .timeout = timeout};
}

Connection::~Connection() = default;

Result<std::shared_ptr<Connection>> Connection::create(const std::string& address, bool ignore_realtime,
                                                       std::size_t log_size, ProtocolChoice choice,
                                                       std::string_view realtime_kernel_flag) {
  // Checked before any socket opens, so a bad log_size costs no connect.
  if (log_size > kMaxLogSize)
    return fail(Error::invalid_argument("libkorvex: log_size must be at most " + std::to_string(kMaxLogSize) +
                                        ", got " + std::to_string(log_size)));
  // Thread configuration runs before connecting, so a failure there leaves the arm without any
  // connect request.
  if (auto rt = configure_connection_thread(ignore_realtime, realtime_kernel_flag); !rt) return fail(rt.error());

  // Automatic and V10 both ask for the current version; only V5 asks for the legacy one.
  const std::uint16_t asked = choice == ProtocolChoice::V5 ? kLegacyVersion : kCurrentVersion;
  auto opened = open(address, asked);
  // The retry happens only for Automatic, and only when the server names the legacy version. A
  // refusal naming any other version, or any other error, is returned as it is.
  if (!opened && choice == ProtocolChoice::Automatic &&
      opened.error().kind() == ErrorKind::IncompatibleVersion && opened.error().server_version() == kLegacyVersion) {
    opened = open(address, kLegacyVersion);
  }
  if (!opened) return fail(opened.error());

  // Plain new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<Connection> c(new Connection());
  c->address_ = address;
  c->ignore_realtime_ = ignore_realtime;
  c->server_version_ = opened->server_version;
  // Both fields take the negotiated version, so after the fallback both hold the legacy version.
  c->version_ = opened->server_version;
  c->tcp_ = std::move(opened->channels.tcp);
  c->udp_ = std::move(opened->channels.udp);
  c->bookkeeping_ = std::make_unique<StateBookkeeping>();
  c->log_ = std::make_unique<Logger>(log_size);
  c->relay_ = std::make_unique<StateRelay>();

  // The first state: one blocking receive of the version's exact size.
  StateBuffer buffer;
  // This needs the UDP channel and bookkeeping set above, so it comes after the members are filled
  // in.
  auto first = receive_state_datagram(*c->udp_, buffer, c->version_);
  if (!first) return fail(std::move(first.error()));
  // Seeding the bookkeeping here gives last_robot_mode and motion_running a value before any
  // command or motion runs.
  c->bookkeeping_->record(state_message_id(*first), state_modes(*first, c->version_));
  // The arm sends every state from one port: a datagram from anywhere else is not a state.
  if (auto only = c->udp_->accept_only_sender(); !only) return fail(std::move(only.error()));

  // Only the current version fetches its description here, over TCP, to read joint velocity
  // limits; a legacy arm leaves velocity_limits_ empty. Any failure fails create, so a
  // current-version connection that exists always has limits.
  if (c->version_ == kCurrentVersion) {
    auto text = c->model_description();
    if (!text) return fail(text.error());
    auto limits = read_joint_velocity_limits(*text);
    if (!limits) return fail(limits.error());
    c->velocity_limits_ = *limits;
  }
  return c;
}

Result<std::vector<std::uint8_t>> Connection::exchange(Command command, std::span<const std::uint8_t> payload) {
  // Fails when the command has no wire id in the negotiated version.
  auto wire = command_id(command, version_);
  if (!wire) return fail(wire.error());
  auto id = tcp_->send(*wire, payload);
  if (!id) return fail(id.error());
  return tcp_->receive_reply(*id, reply_wait(command));
}

Status Connection::simple_command(Command command, std::span<const std::uint8_t> payload) {
  auto reply = exchange(command, payload);
  if (!reply) return fail(reply.error());
  // The reply is judged together with the robot mode of the last recorded state.
  return check_reply(command, *reply, version_, bookkeeping_->last_robot_mode());
}

Result<RobotState> Connection::read_once() {
  // While a motion loop owns the socket, the relay hands over the next state the loop publishes,
  // waiting up to kTimeout. An empty answer sends the reader to the socket itself.
  auto relayed = relay_->next(kTimeout);
  if (!relayed) return fail(std::move(relayed.error()));
  if (*relayed) return std::move(**relayed);
  auto received = receive_newest_state(*udp_, *tcp_, *bookkeeping_, version_);
  if (!received) return fail(std::move(received.error()));
  return std::move(received->state);
}

Result<MotionClaim> Connection::claim_motion() {
  MotionClaim claim;
  // try_to_lock makes a second claim fail at once instead of queueing behind a running motion.
  claim.guard_ = std::unique_lock(busy_, std::try_to_lock);
  if (!claim.guard_.owns_lock())
    return fail(Error::invalid_operation(
        "libkorvex robot: Cannot perform this operation while another control or read operation is running."));
  claim.version_ = version_;
  // These are raw pointers into this connection, which the claim relies on outliving it.
  claim.velocity_limits_ = &velocity_limits_;
  claim.tcp_ = tcp_.get();
  claim.udp_ = udp_.get();
  claim.bookkeeping_ = bookkeeping_.get();
  claim.log_ = log_.get();
  // begin_loop runs before the claim takes the relay. The claim's deleter calls end_loop when the
  // claim is dropped, so each begin is paired with exactly one end.
  relay_->begin_loop();
  claim.relay_.reset(relay_.get());
  return claim;
}

Status Connection::set_collision_behavior(const Vec7& lower_torque_thresholds_acceleration,
                                          const Vec7& upper_torque_thresholds_acceleration,
                                          const Vec7& lower_torque_thresholds_nominal,
                                          const Vec7& upper_torque_thresholds_nominal,
                                          const Vec6& lower_force_thresholds_acceleration,
                                          const Vec6& upper_force_thresholds_acceleration,
                                          const Vec6& lower_force_thresholds_nominal,
                                          const Vec6& upper_force_thresholds_nominal) {
  const CollisionThresholds t{lower_torque_thresholds_acceleration, upper_torque_thresholds_acceleration,
                              lower_torque_thresholds_nominal,      upper_torque_thresholds_nominal,
                              lower_force_thresholds_acceleration,  upper_force_thresholds_acceleration,
                              lower_force_thresholds_nominal,       upper_force_thresholds_nominal};
  return simple_command(Command::SetCollisionBehavior, set_collision_behavior_request(t));
}

Status Connection::set_collision_behavior_simple(const Vec7& lower_torque_thresholds,
                                                 const Vec7& upper_torque_thresholds,
                                                 const Vec6& lower_force_thresholds,
                                                 const Vec6& upper_force_thresholds) {
  // The simple form uses the same thresholds for the acceleration and the nominal phases.
  return set_collision_behavior(lower_torque_thresholds, upper_torque_thresholds, lower_torque_thresholds,
                                upper_torque_thresholds, lower_force_thresholds, upper_force_thresholds,
                                lower_force_thresholds, upper_force_thresholds);
}

Status Connection::set_joint_impedance(const Vec7& K_theta) {
  return simple_command(Command::SetJointImpedance, set_joint_impedance_request(K_theta));
}

Status Connection::set_cartesian_impedance(const Vec6& K_x) {
  return simple_command(Command::SetCartesianImpedance, set_cartesian_impedance_request(K_x));
}

Status Connection::set_load(double mass, const Vec3& F_x_Cload, const Mat3& load_inertia) {
  // Mass is checked for sign as well as finiteness, and the vector and matrix only for finiteness.
  // All checks run before anything is sent, so a rejected value never reaches the arm.
  const auto finite = [](const auto& xs) { return std::ranges::all_of(xs, [](double x) { return std::isfinite(x); }); };
  if (!std::isfinite(mass) || mass < 0)
    return fail(Error::invalid_argument("libkorvex: Set Load: mass must be finite and at least 0, got " +
                                        fmt::number(mass)));
  if (!finite(F_x_Cload))
    return fail(Error::invalid_argument("libkorvex: Set Load: F_x_Cload must be finite, got " + fmt::list(F_x_Cload)));
  if (!finite(load_inertia))
    return fail(Error::invalid_argument("libkorvex: Set Load: load_inertia must be finite, got " +
                                        fmt::list(load_inertia)));
  return simple_command(Command::SetLoad, set_load_request(Load{mass, F_x_Cload, load_inertia}));
}

Status Connection::automatic_error_recovery() { return simple_command(Command::AutomaticErrorRecovery, {}); }

Status Connection::stop() { return simple_command(Command::StopMove, {}); }

Status Connection::control_torques(TorqueCallback callback, bool limit_rate, double cutoff_frequency) {
  return robot_impl::control_torques(*this, callback, limit_rate, cutoff_frequency);
}

Status Connection::control_joint_positions(ControllerMode controller, JointPositionCallback callback,
                                           bool limit_rate, double cutoff_frequency) {
  return robot_impl::control_joint_positions(*this, controller, callback, limit_rate, cutoff_frequency);
}

Status Connection::control_cartesian_pose(ControllerMode controller, CartesianPoseCallback callback, bool limit_rate,
                                          double cutoff_frequency) {
  return robot_impl::control_cartesian_pose(*this, controller, callback, limit_rate, cutoff_frequency);
}

Result<std::string> Connection::model_description() {
  // Other versions get the built-in ZK1 description without touching the network. The current
  // version fetches it anew on each call, within the 10 s reply bound.
  if (version_ != kCurrentVersion) return std::string(model::builtin_zk1_urdf());
  auto reply = exchange(Command::GetRobotModel, {});
  if (!reply) return fail(reply.error());
  return parse_robot_model_reply(*reply, version_, bookkeeping_->last_robot_mode());
}

Result<model::NativeBackend> Connection::model() {
  // Legacy arms get the built-in ZK1 backend directly, skipping the description text and its
  // parse.
  if (version_ != kCurrentVersion) return model::NativeBackend::builtin_zk1();
  auto text = model_description();
  if (!text) return fail(text.error());
  return model::NativeBackend::from_urdf(*text);
}

}  // namespace korvex
