/*
 * Simulates an arm controller that answers protocol requests over TCP and streams robot states
 * over UDP, with both sides sharing one mutex-guarded state. Requests reach on_request, which
 * applies each handled command's effects: Connect sets the UDP target, Move starts an ArmMotion,
 * and load and settings changes update the state. The stream thread runs once per cycle. It picks
 * up the client's latest command, ticks the motion or holds the idle arm, refreshes the measured
 * fields from physics, and sends the encoded state. Fault-injection and test methods set fields
 * (drop_, delay_, push_, a pending reflex, user_stop_) that later cycles consume. start must come
 * before streaming, and load_scene only before start.
 */
#include "sim/arm_simulator.hpp"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <utility>

#include "korvex/format.hpp"
#include "korvex/model/builtin_zk1.hpp"
#include "korvex/model/dynamics.hpp"
#include "korvex/model/kinematics.hpp"
#include "korvex/wire/robot/codec.hpp"
#include "sim/description.hpp"
#include "sim/mjcf.hpp"

namespace korvex::sim {
namespace {

// Indices 0, 5, 10 and 15 are the diagonal of a 16-element 4x4 matrix, so this is the unit pose.
Pose identity() {
  Pose p{};
  p[0] = p[5] = p[10] = p[15] = 1;
  return p;
}

// The joint configuration in radians that physics and the initial state both start from.
constexpr Vec7 kHome{0, -std::numbers::pi / 4, 0, -3 * std::numbers::pi / 4, 0, std::numbers::pi / 2,
                     std::numbers::pi / 4};

// The gripper's frame: 0.1034 m along the flange axis, turned by -45 degrees about it.
Pose gripper_frame() {
  // c is about 0.7071 and s about -0.7071. In the column-major array below, the first two columns
  // hold the rotation about z and the last column holds the translation (0, 0, 0.1034).
  const double c = std::cos(-std::numbers::pi / 4), s = std::sin(-std::numbers::pi / 4);
  return {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0.1034, 1};
}

// Commanded and desired joints start equal to the measured ones, so the first state shows no
// tracking error. With no load, the totals equal the hand's own payload.
RobotState home_state() {
  RobotState s;
  s.q = kHome;
  s.q_d = s.q;
  s.theta = s.q;
  s.F_T_NE = s.F_T_EE = gripper_frame();
  s.NE_T_EE = s.EE_T_K = identity();
  s.m_ee = kHandPayload.m_total;
  s.F_x_Cee = kHandPayload.F_x_Ctotal;
  s.I_ee = kHandPayload.I_total;
  s.m_total = s.m_ee;
  s.F_x_Ctotal = s.F_x_Cee;
  s.I_total = s.I_ee;
  // The sign -1 matches fill_measured's rule, since q[3] at home is -3π/4, which is negative.
  s.elbow = s.elbow_d = s.elbow_c = {s.q[2], -1.0};
  s.O_ddP_O = {0, 0, -9.81};
  s.control_command_success_rate = 1.0;
  return s;
}

// ZK1 uses the library's built-in backend and ignores the description; every other model builds
// its backend from the URDF text.
model::NativeBackend served_model(ArmModel model, const std::string& description) {
  if (model == ArmModel::ZK1) return model::NativeBackend::builtin_zk1();
  auto built = model::NativeBackend::from_urdf(description);
  if (!built) {  // the simulator's own document: failing to build it is a defect
    std::fprintf(stderr, "korvex-sim: the ZK2 description does not build: %s\n", built.error().message().c_str());
    std::abort();
  }
  return std::move(*built);
}

// The slot a command occupies in counts_ and forced_.
std::size_t index(Command c) { return static_cast<std::size_t>(c); }

// The error lists every command name, with " or " before the last one. For three names A, B and C,
// i=0 appends "" and A, i=1 appends ", B", and i=2 appends " or C", giving "A, B or C".
Result<Command> command_named(std::string_view name) {
  if (auto c = command_from_name(name)) return *c;
  std::string expected;
  for (std::size_t i = 0; i < kArmCommandCount; ++i)
    expected.append(i == 0 ? "" : i + 1 == kArmCommandCount ? " or " : ", ")
        .append(command_name(static_cast<Command>(i)));
  return fail(Error::invalid_argument("korvex-sim: unknown arm command " + fmt::quoted(name) + " (expected " +
                                      expected + ")"));
}

//! Mode bytes of a state while no motion runs.
StateModes idle_modes(RobotMode mode) {
  return {static_cast<std::uint8_t>(StateGeneratorMode::Idle),
          static_cast<std::uint8_t>(StateControllerMode::JointImpedance), static_cast<std::uint8_t>(mode)};
}

// Used only for log lines; "unknown" covers values outside the enum.
std::string_view controller_text(ControllerMode mode) {
  switch (mode) {
    case ControllerMode::JointImpedance: return "joint impedance";
    case ControllerMode::CartesianImpedance: return "Cartesian impedance";
    case ControllerMode::ExternalController: return "external (torques)";
  }
  return "unknown";
}

std::string_view generator_text(MotionGeneratorMode mode) {
  switch (mode) {
    case MotionGeneratorMode::JointPosition: return "joint positions";
    case MotionGeneratorMode::JointVelocity: return "joint velocities";
    case MotionGeneratorMode::CartesianPosition: return "Cartesian poses";
    case MotionGeneratorMode::CartesianVelocity: return "Cartesian velocities";
    case MotionGeneratorMode::None: return "none";
  }
  return "unknown";
}

// On failure the message shows all the values, so the non-finite one can be seen among them.
Status finite(std::span<const double> xs, std::string_view name) {
  if (all_finite(xs)) return {};
  return fail(Error::invalid_argument("korvex-sim: " + std::string(name) + " must be finite, got " + fmt::list(xs)));
}

}  // namespace

// Matching is exact and case-sensitive.
Result<Pacing> parse_pacing(std::string_view name) {
  if (name == "realtime") return Pacing::Realtime;
  if (name == "lockstep") return Pacing::Lockstep;
  return fail(Error::invalid_argument("korvex-sim: unknown pacing " + std::string(name) +
                                      " (expected realtime or lockstep)"));
}

Result<ArmModel> parse_arm_model(std::string_view name) {
  if (name == "zk2") return ArmModel::ZK2;
  if (name == "zk1") return ArmModel::ZK1;
  return fail(Error::invalid_argument("korvex-sim: unknown arm model " + std::string(name) +
                                      " (expected zk2 or zk1)"));
}

// description_ is declared before physics_, so it is already built when served_model reads it. The
// server's callbacks capture this and reach on_request and on_closed.
ArmSimulator::ArmSimulator(ArmSimulatorOptions options)
    : options_(std::move(options)),
      description_(options_.model == ArmModel::ZK2 ? zk2_description() : std::string(model::builtin_zk1_urdf())),
      server_({wire::HeaderVariant::Long, 1, true, "korvex-sim-tcp"},
              {[this](std::uint32_t command) { return is_arm_command(command, version()); },
               [this](const Request& request) { on_request(request); },
               [this](SessionId session) { on_closed(session); }}),
      brakes_open_(options_.brakes_open),
      physics_(served_model(options_.model, description_),
               arm_spec(options_.model), kHome) {
  // fill_measured overwrites q and the end-effector pose with the physics values. The desired and
  // commanded poses are then copied from the measured ones so that nothing jumps.
  state_ = home_state();
  state_.robot_mode = brakes_open_ ? RobotMode::Idle : RobotMode::Other;
  fill_measured(state_);
  state_.O_T_EE_d = state_.O_T_EE_c = state_.O_T_EE;
}

// Joins the stream thread before the members it uses are destroyed.
ArmSimulator::~ArmSimulator() { stop(); }

std::string ArmSimulator::address() const { return options_.host + ":" + std::to_string(port_); }

Status ArmSimulator::start() {
  // With options_.port 0, the listener chooses a port, and port_ records the one actually bound.
  if (running_) return fail(Error::invalid_operation("korvex-sim: the arm simulator is already running on " + address()));
  auto listener = open_listener(options_.host, options_.port);
  if (!listener) return fail(listener.error());
  udp_ = std::move(listener->udp);
  port_ = listener->port;
  // This must be set before the thread starts, since stream() leaves its loop as soon as running_
  // is false.
  running_ = true;
  server_.start(std::move(listener->tcp));
  stream_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "korvex-sim-udp");
    stream();
  });
  return {};
}

void ArmSimulator::stop() {
  // The exchange makes only the first call after start do anything. The server stops first so no
  // further requests arrive, then the thread is joined, and only then is the UDP socket it sends
  // on closed.
  if (!running_.exchange(false)) return;
  server_.stop();
  if (stream_thread_.joinable()) stream_thread_.join();
  udp_.reset();
}

void ArmSimulator::set_log(LogSink sink) {
  std::lock_guard lock(mutex_);
  log_ = std::move(sink);
}

// Callers hold mutex_. state_.time counts milliseconds, so time 12345 prints as "[    12.345] arm:
// ".
void ArmSimulator::log(std::string_view what) const {
  if (!log_) return;
  char stamp[32];
  // The arm's own clock, as RobotState.time shows it.
  std::snprintf(stamp, sizeof stamp, "[%10.3f] arm: ", static_cast<double>(state_.time) * 0.001);
  log_(std::string(stamp).append(what));
}

// Closing the brakes forces Other from any mode. Opening them moves only Other to Idle, so Reflex
// or User stopped stays as it was.
void ArmSimulator::set_brakes_open(bool open) {
  std::lock_guard lock(mutex_);
  brakes_open_ = open;
  if (!open) {
    state_.robot_mode = RobotMode::Other;
  } else if (state_.robot_mode == RobotMode::Other) {
    state_.robot_mode = RobotMode::Idle;
  }
}

bool ArmSimulator::brakes_open() const {
  std::lock_guard lock(mutex_);
  return brakes_open_;
}

RobotMode ArmSimulator::robot_mode() const {
  std::lock_guard lock(mutex_);
  return state_.robot_mode;
}

void ArmSimulator::set_robot_mode(RobotMode mode) {
  std::lock_guard lock(mutex_);
  state_.robot_mode = mode;
}

// The name is resolved before locking; a nullopt status clears the override.
Status ArmSimulator::force_status(std::string_view name, std::optional<std::uint8_t> wire_status) {
  auto command = command_named(name);
  if (!command) return fail(std::move(command.error()));
  std::lock_guard lock(mutex_);
  forced_[index(*command)] = wire_status;
  return {};
}

// paused_ is atomic, so no lock is taken; the stream thread reads it on its next cycle.
void ArmSimulator::pause_states(bool paused) { paused_ = paused; }

Result<std::uint64_t> ArmSimulator::command_count(std::string_view name) const {
  auto command = command_named(name);
  if (!command) return fail(std::move(command.error()));
  std::lock_guard lock(mutex_);
  return counts_[index(*command)];
}

RobotState ArmSimulator::last_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The count goes to response.command, not to the raw request. client_ tracks the session of the
// latest request, which is the only session whose close on_closed acts on.
void ArmSimulator::on_request(const Request& request) {
  std::lock_guard lock(mutex_);
  const ArmView view{version(), state_.robot_mode, motion_.has_value(), &settings_, description_, &forced_};
  const ArmResponse response = handle_arm_command(view, request.command, request.payload);
  ++counts_[index(response.command)];
  client_ = request.session;
  const ArmEffects& effects = response.effects;
  if (response.command == Command::Connect) {
    // "?" remains if inet_ntop cannot format the address.
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &request.peer, host, sizeof host);
    log(std::string("client ") + host +
        (effects.stream_to_port ? " connected (KXP version " : " refused (this arm speaks KXP version ") +
        std::to_string(version()) + ")");
  }
  // States go to the requesting peer's address at the port it asked for, converted to network byte
  // order.
  if (effects.stream_to_port) {
    udp_target_ = {};
    udp_target_.sin_family = AF_INET;
    udp_target_.sin_addr = request.peer;
    udp_target_.sin_port = htons(*effects.stream_to_port);
    streaming_ = true;
  }
  if (effects.settings) settings_ = *effects.settings;
  // After the load fields are stored, compose_payload(state_) runs so that state_ follows them.
  if (const auto& load = effects.load) {
    state_.m_load = load->mass;
    state_.F_x_Cload = load->F_x_Cload;
    state_.I_load = load->I_load;
    compose_payload(state_);
  }
  if (effects.recover) {
    state_.robot_mode = RobotMode::Idle;
    state_.last_motion_errors = state_.current_errors = Errors{};
  }
  // ArmMotion keeps the request id so end_motion can answer this Move later, to motion_client_
  // even if other sessions send requests meanwhile.
  if (const auto& move = effects.start_motion) {
    motion_.emplace(request.id, static_cast<std::uint8_t>(move->controller), static_cast<std::uint8_t>(move->generator),
                    state_, version());
    motion_client_ = request.session;
    state_.robot_mode = RobotMode::Move;
    state_.last_motion_errors = Errors{};
    log(std::string("Move: ").append(generator_text(move->generator)) + ", " +
        std::string(controller_text(move->controller)) + " controller");
  }
  server_.send(request.session, request.command, request.id, response.reply);
  // An arm answers Stop Move before the Move it ends.
  if (effects.preempt_motion && motion_) end_motion(MoveStatus::Preempted);
}

// A close from any session other than the tracked client leaves streaming and the motion alone.
void ArmSimulator::on_closed(SessionId session) {
  std::lock_guard lock(mutex_);
  if (client_ != session) return;
  client_.reset();
  streaming_ = false;
  if (motion_) end_motion(MoveStatus::Aborted);  // its reply has nobody to go to
}

void ArmSimulator::end_motion(MoveStatus status) {
  // If this status has no byte in the arm's protocol version, the reply carries the Aborted byte.
  const auto byte = move_status_byte(status, version()).value_or(*move_status_byte(MoveStatus::Aborted, version()));
  const std::uint8_t reply[] = {byte};
  // This must run before motion_.reset(), because it reads the move id from the motion.
  server_.send(motion_client_, *command_id(Command::Move, version()), motion_->move_id(), reply);
  motion_.reset();
  // The finished motion's counters become last_stats_, and counting restarts at zero.
  last_stats_ = std::exchange(stats_, MotionStats{});
  physics_.hold(state_.tau_ext_hat_filtered, 0.0);
  if (status == MoveStatus::ReflexAborted) log("reflex " + state_.last_motion_errors.display());
  switch (status) {
    case MoveStatus::ReflexAborted: state_.robot_mode = RobotMode::Reflex; break;
    case MoveStatus::EmergencyAborted: state_.robot_mode = RobotMode::UserStopped; break;
    default: state_.robot_mode = brakes_open_ ? RobotMode::Idle : RobotMode::Other;
  }
}

Payload ArmSimulator::payload() const {
  return {state_.m_total, state_.F_x_Ctotal, state_.I_total};
}

// theta and dtheta mirror q and dq. tau_J is the link torque plus gravity for the total payload.
// dtau_J is a difference over one 1 ms cycle: going from 2.0 to 2.5 Nm gives 500 Nm/s.
void ArmSimulator::fill_measured(RobotState& s) const {
  const auto& model = physics_.model();
  s.q = physics_.q();
  s.dq = physics_.dq();
  s.theta = s.q;
  s.dtheta = s.dq;
  s.O_T_EE = model::pose(model, model::Frame::EndEffector, s.q, s.F_T_EE);
  // The elbow sign follows q[3]: -1 when it is negative, otherwise +1.
  s.elbow = {s.q[2], s.q[3] < 0 ? -1.0 : 1.0};
  const Vec7 g = model::gravity(model, s.q, s.O_ddP_O, s.F_x_Ctotal, s.m_total);
  for (int j = 0; j < 7; ++j) {
    const double tau = physics_.link_torque()[j] + g[j];
    s.dtau_J[j] = (tau - s.tau_J[j]) / 0.001;
    s.tau_J[j] = tau;
  }
}

// message_id becomes the state's time, so one message equals one millisecond.
void ArmSimulator::tick(std::uint64_t message_id, const RobotCommand* command) {
  state_.time = message_id;
  // A negative count never reaches zero, so a push lasts for good. A count of 3 clears the push on
  // the third tick.
  if (push_ticks_ > 0 && --push_ticks_ == 0) push_ = Disturbance{};
  // A pending reflex wins over the user stop. The request flag is cleared even without a motion,
  // so a reflex never carries over to a later motion.
  if (motion_ && reflex_requested_) {
    state_.last_motion_errors = state_.current_errors = pending_reflex_;
    end_motion(MoveStatus::ReflexAborted);
  }
  reflex_requested_ = false;
  // user_stop_ stays set until released, so any motion started while it is pressed ends on the
  // next tick.
  if (motion_ && user_stop_) end_motion(MoveStatus::EmergencyAborted);
  const bool moving = motion_.has_value();  // a motion that ends in this tick reports its last desired values
  if (moving) {
    ++stats_.cycles;
    if (command) ++stats_.commands;
    if (auto end = motion_->tick(command, physics_, settings_, push_, payload(), state_)) end_motion(*end);
  } else {
    // When idle, the arm is held against the estimated external torques from the push and the
    // unexplained torque. All desired velocities and accelerations are zeroed.
    const ExternalEstimate external =
        estimate_external(physics_.model(), physics_.q(), state_, push_, physics_.unexplained_torque(payload()));
    physics_.hold(external.tau, 0.001);
    state_.q_d = physics_.q();
    state_.dq_d = state_.ddq_d = state_.tau_J_d = {};
    state_.O_dP_EE_c = state_.O_dP_EE_d = state_.O_ddP_EE_c = {};
    state_.delbow_c = state_.ddelbow_c = {};
    state_.tau_ext_hat_filtered = external.tau;
    state_.O_F_ext_hat_K = external.O_F_K;
    state_.K_F_ext_hat_K = external.K_F_K;
    indicate_contacts(settings_, external.tau, external.wrench, state_);
    state_.control_command_success_rate = 1.0;
  }
  fill_measured(state_);
  // This runs after fill_measured, so an idle state's desired and commanded pose equal the freshly
  // measured one.
  if (!moving) {
    state_.O_T_EE_d = state_.O_T_EE_c = state_.O_T_EE;
    state_.elbow_d = state_.elbow_c = state_.elbow;
  }
}

// Only the command answering the latest sent state counts. sent_at_ is a ring of 64 indexed by id
// modulo 64, and it and last_sent_id_ belong to the stream thread, so only the vector append takes
// the lock.
void ArmSimulator::command_arrived(const RobotCommand& command, ArrivalTime at) {
  if (command.message_id != last_sent_id_) return;
  const auto round_trip = std::chrono::duration<double, std::micro>(at - sent_at_[command.message_id % sent_at_.size()]);
  std::lock_guard lock(mutex_);
  // Values past the capacity are dropped; a capacity of 0 records nothing.
  if (round_trips_.size() < round_trip_capacity_) round_trips_.push_back(round_trip.count());
}

// The wait ends as soon as the drained command answers the last state or a newer one, on stop, or
// at the deadline. A command that came too late or not at all leaves the result older or empty.
std::optional<RobotCommand> ArmSimulator::wait_lockstep(CommandInbox& inbox) {
  const auto deadline = TickClock::Clock::now() + std::chrono::milliseconds(options_.lockstep_deadline_ms);
  const auto arrived = [this](const RobotCommand& c, ArrivalTime at) { command_arrived(c, at); };
  std::optional<RobotCommand> command;
  for (;;) {
    inbox.drain(command, arrived);
    if (command && command->message_id >= last_sent_id_) break;
    if (!running_ || TickClock::Clock::now() >= deadline) break;
    inbox.wait(deadline);
  }
  return command;
}

// Each cycle decides the pacing, takes a command, ticks under the lock, and sends outside it.
// message_id rises every cycle, even when a state is dropped or paused.
void ArmSimulator::stream() {
  CommandInbox inbox(udp_.get(), version());
  TickClock clock;
  std::array<std::uint8_t, kMaxStateSize> buffer{};
  std::uint64_t message_id = 0;
  const auto arrived = [this](const RobotCommand& c, ArrivalTime at) { command_arrived(c, at); };
  // A client answers neither the last state before a motion nor the first state that shows it (it
  // only learns from that one that the motion started), so waiting for those answers would only
  // cost a deadline per motion start.
  int motion_states_sent = 0;

  while (running_) {
    bool lockstep_motion;
    {
      std::lock_guard lock(mutex_);
      lockstep_motion =
          options_.pacing == Pacing::Lockstep && motion_.has_value() && streaming_ && motion_states_sent >= 2;
    }
    std::optional<RobotCommand> command;
    if (lockstep_motion) {
      command = wait_lockstep(inbox);
      // Restarting makes realtime spacing count from the lockstep command's arrival.
      clock.restart();
    } else {
      clock.sleep_until_next();
      inbox.drain(command, arrived);
    }
    // A command only counts for the state it answers (or a newer one).
    if (command && command->message_id < last_sent_id_) command.reset();
    ++message_id;

    std::optional<sockaddr_in> target;
    std::span<const std::uint8_t> bytes;
    std::chrono::milliseconds delay{0};
    bool shows_motion;
    {
      std::lock_guard lock(mutex_);
      const bool in_motion = motion_.has_value();
      // in_motion is read before the tick, so the cycle in which a motion ends is still recorded.
      tick(message_id, command ? &*command : nullptr);
      shows_motion = motion_.has_value();
      const StateModes modes = motion_ ? motion_->modes() : idle_modes(state_.robot_mode);
      if (streaming_ && !paused_) {
        if (drop_ > 0) {
          --drop_;
        } else {
          target = udp_target_;
          // The delay applies to one state only; the exchange zeroes it.
          delay = std::exchange(delay_, std::chrono::milliseconds(0));
          // bytes points into buffer, which is not reused until the next cycle, after the send.
          bytes = encode_state(state_, modes, version(), buffer);
        }
      }
      if (recorder_ && in_motion) {
        recorder_->record({state_, modes, command.value_or(RobotCommand{}), target.has_value(), command.has_value()});
      }
    }
    // The delay sleeps outside the lock, so requests are still served. The clock restarts so
    // pacing resumes from after it.
    if (delay.count() > 0) {
      std::this_thread::sleep_for(delay);
      clock.restart();
    }
    if (target) {
      sent_at_[message_id % sent_at_.size()] = CommandInbox::ArrivalClock::now();
      last_sent_id_ = message_id;
      inbox.send(*target, bytes);
      // Only sent states count, and any sent state that shows no motion resets the count to zero.
      motion_states_sent = shows_motion ? motion_states_sent + 1 : 0;
    }
  }
}

Vec7 ArmSimulator::joint_positions() const {
  std::lock_guard lock(mutex_);
  return physics_.q();
}

Status ArmSimulator::set_joint_positions(const Vec7& q) {
  if (auto ok = finite(q, "q"); !ok) return ok;
  std::lock_guard lock(mutex_);
  // Physics jumps to q, and the measured fields are refreshed at once rather than on the next
  // tick.
  physics_.reset(q);
  fill_measured(state_);
  return {};
}

bool ArmSimulator::motion_running() const {
  std::lock_guard lock(mutex_);
  return motion_.has_value();
}

Status ArmSimulator::drop_states(int count) {
  if (count < 0)
    return fail(Error::invalid_argument("korvex-sim: drop_states needs a count of 0 or more, got " + std::to_string(count)));
  std::lock_guard lock(mutex_);
  drop_ = count;
  return {};
}

Status ArmSimulator::delay_next_state(int ms) {
  if (ms < 0 || ms > kMaxStateDelayMs)
    return fail(Error::invalid_argument("korvex-sim: delay_next_state needs 0 to " + std::to_string(kMaxStateDelayMs) +
                                        " ms, got " + std::to_string(ms)));
  std::lock_guard lock(mutex_);
  delay_ = std::chrono::milliseconds(ms);
  return {};
}

Status ArmSimulator::push(const Vec7& tau, const Vec6& wrench, int duration_ms) {
  if (auto ok = finite(tau, "tau"); !ok) return ok;
  if (auto ok = finite(wrench, "wrench"); !ok) return ok;
  std::lock_guard lock(mutex_);
  push_ = {tau, wrench};
  // Negative means for good (-1), zero clears right away, and a positive value counts down one per
  // tick.
  push_ticks_ = duration_ms < 0 ? -1 : duration_ms;
  if (duration_ms == 0) push_ = Disturbance{};
  return {};
}

// Every name is checked before anything changes, so one unknown flag leaves the state untouched.
Status ArmSimulator::trigger_reflex(std::span<const std::string_view> flags) {
  Errors e{};
  for (auto name : flags) {
    const auto it = std::find(Errors::kNames.begin(), Errors::kNames.end(), name);
    if (it == Errors::kNames.end())
      return fail(Error::invalid_argument("korvex-sim: unknown error flag " + fmt::quoted(name)));
    e.flags[static_cast<std::size_t>(it - Errors::kNames.begin())] = true;
  }
  std::lock_guard lock(mutex_);
  // During a motion the reflex is deferred to the next tick, which ends the motion and sends its
  // reply. Otherwise the mode changes now.
  if (motion_) {
    pending_reflex_ = e;
    reflex_requested_ = true;
  } else {
    state_.robot_mode = RobotMode::Reflex;
    state_.last_motion_errors = state_.current_errors = e;
    log("reflex " + e.display());
  }
  return {};
}

void ArmSimulator::press_user_stop() {
  std::lock_guard lock(mutex_);
  user_stop_ = true;
  // During a motion, the next tick ends it with EmergencyAborted and sets the mode.
  if (!motion_) state_.robot_mode = RobotMode::UserStopped;
}

void ArmSimulator::release_user_stop() {
  std::lock_guard lock(mutex_);
  user_stop_ = false;
  // Only User stopped is left; other modes, such as Reflex, stay as they are.
  if (state_.robot_mode == RobotMode::UserStopped) state_.robot_mode = brakes_open_ ? RobotMode::Idle : RobotMode::Other;
}

void ArmSimulator::close_connection() { server_.hang_up_all(); }

void ArmSimulator::record_round_trips(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  round_trips_.clear();
  // Reserving up front keeps command_arrived from reallocating while it records.
  round_trips_.reserve(capacity);
  round_trip_capacity_ = capacity;
}

std::vector<double> ArmSimulator::round_trips() const {
  std::lock_guard lock(mutex_);
  return round_trips_;
}

// The recorder is built outside the lock. The stream thread records only cycles that began in
// motion.
std::shared_ptr<MotionRecorder> ArmSimulator::start_recording(std::size_t capacity) {
  auto recorder = std::make_shared<MotionRecorder>(capacity);
  std::lock_guard lock(mutex_);
  recorder_ = recorder;
  return recorder;
}

void ArmSimulator::stop_recording() {
  std::lock_guard lock(mutex_);
  recorder_.reset();
}

std::array<Pose, model::kFrameCount> ArmSimulator::frame_poses() const {
  std::lock_guard lock(mutex_);
  std::array<Pose, model::kFrameCount> poses{};
  for (std::size_t f = 0; f < poses.size(); ++f)
    poses[f] = model::pose(physics_.model(), static_cast<model::Frame>(f), state_.q, state_.F_T_EE, state_.EE_T_K);
  return poses;
}

Error ArmSimulator::no_scene() {
  return Error::invalid_operation("korvex-sim: the arm stands in no scene (load one with scene=...)");
}

Status ArmSimulator::load_scene(std::string_view scene) {
  // Scenes are refused once running.
  if (running_) return fail(Error::invalid_operation("korvex-sim: a scene is loaded before the simulator starts"));
  auto mjcf = scene_mjcf(physics_.model(), physics_.limits(), scene);
  if (!mjcf) return fail(std::move(mjcf.error()));
  // load consumes the MJCF and gets the arm model from physics_.
  auto world = MujocoWorld::load(std::move(*mjcf), physics_.model());
  if (!world) return fail(std::move(world.error()));
  std::lock_guard lock(mutex_);
  // The raw pointer is taken before the world is moved into physics_, which then owns it; world_
  // only refers to it.
  MujocoWorld* raw = world->get();
  // Physics is rebuilt on the scene's engine with the current joint positions, so the arm stays
  // where it stood.
  physics_ = ArmPhysics(physics_.model(), physics_.limits(), physics_.q(),
                        [&](const model::NativeBackend&) { return std::move(*world); });
  world_ = raw;
  fill_measured(state_);
  return {};
}

Status ArmSimulator::set_object_pose(std::string_view name, const Pose& pose) {
  if (auto ok = finite(pose, "pose"); !ok) return ok;
  // world_ is read before the lock is taken, as with_world also does.
  if (!world_) return fail(no_scene());
  std::lock_guard lock(mutex_);
  return world_->set_object_pose(name, pose);
}

// Returns zeros until a first motion has ended.
ArmSimulator::MotionStats ArmSimulator::last_motion_stats() const {
  std::lock_guard lock(mutex_);
  return last_stats_;
}

}  // namespace korvex::sim
