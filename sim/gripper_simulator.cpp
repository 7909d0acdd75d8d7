/*
 * Simulates a gripper. A CommandServer thread handles Connect, Homing, Move, Grasp and Stop, while
 * a UDP thread sends a state each tick to every client whose Connect was accepted. Motions are
 * Actions made of straight legs timed from their start. The width comes from the running Action,
 * or from a HandLink when physical fingers are attached; on_request and stream drive those fingers
 * with a reference width and force. A new motion aborts the running one with an Aborted reply, and
 * complete_due sends the final reply once the Action's time is up. Hooks force replies, pause
 * states and record requests.
 */
#include "sim/gripper_simulator.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "korvex/format.hpp"
#include "korvex/wire/bytes.hpp"
#include "korvex/wire/robot/arm_side.hpp"
#include "sim/tick_clock.hpp"

namespace korvex::sim {
namespace {

using gripper::Command;
// Up to eight clients at once; with newest_replaces off, further clients are refused.
constexpr std::size_t kMaxSessions = 8;
//! A Connect status outside the defined ones: the client reads a protocol error.
constexpr std::uint16_t kConnectMalformed = 2;

// A command's enum value indexes counts_, forced_ and last_requests_.
std::size_t index(Command c) { return static_cast<std::size_t>(c); }

Result<Command> command_named(std::string_view name) {
  if (auto c = gripper::command_from_name(name)) return *c;
  return fail(Error::invalid_argument("korvex-sim: unknown gripper command " + fmt::quoted(name) +
                                      " (expected Connect, Homing, Grasp, Move or Stop)"));
}

// Width must lie in [0, kMaxWidth]; isfinite rejects NaN and infinity.
bool valid_width(double w) { return std::isfinite(w) && w >= 0 && w <= GripperSimulator::kMaxWidth; }
// A strictly positive speed keeps the leg timing, |to - from| / speed, finite.
bool valid_speed(double v) { return std::isfinite(v) && v > 0; }

std::vector<std::uint8_t> status_reply(gripper::Status status) {
  const auto bytes = gripper::status_payload(static_cast<std::uint16_t>(status));
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> connect_reply(std::uint16_t status) {
  // Connect replies use the short header and announce gripper::kVersion.
  return korvex::connect_reply(wire::HeaderVariant::Short, status, gripper::kVersion);
}

}  // namespace

//! A finger motion of up to two straight legs at constant speed, and the reply it ends with.
struct GripperSimulator::Action {
  struct Leg {
    double to = 0;     //!< [m]
    double speed = 1;  //!< [m/s]
  };
  Command command = Command::Move;
  std::uint64_t session = 0;
  std::uint32_t id = 0;
  Clock::time_point start{};
  double from = 0;
  std::array<Leg, 2> legs{};
  // Only the first leg_count legs are used: two for Homing, one for Move and Grasp.
  std::size_t leg_count = 0;
  gripper::Status outcome = gripper::Status::Success;
  bool grasped_after = false;
  bool homed_after = false;
  // Physical fingers: the force they push with and, for a grasp, the window the width must end in.
  double force = GripperSimulator::kMoveForce;
  double lower = 0, upper = 0;

  // Sums |to - from| / speed over the legs. For example, from 0.03 m with legs to 0 and 0.08 at
  // 0.1 m/s, this gives 0.3 + 0.8 = 1.1 s.
  double duration() const {
    double w = from, t = 0;
    for (std::size_t i = 0; i < leg_count; ++i) {
      t += std::abs(legs[i].to - w) / legs[i].speed;
      w = legs[i].to;
    }
    return t;
  }
  Clock::time_point end() const {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration()));
  }
  // Skips whole legs by their times, then moves from w toward the leg's target; copysign gives the
  // direction. In the example above, at 0.5 s the first leg is done (0.3 s) and 0.2 s of the
  // second gives 0.02 m. Past the last leg, the width is that leg's target.
  double width_at(Clock::time_point now) const {
    double elapsed = std::chrono::duration<double>(now - start).count();
    double w = from;
    for (std::size_t i = 0; i < leg_count; ++i) {
      const double leg_time = std::abs(legs[i].to - w) / legs[i].speed;
      if (elapsed < leg_time) return w + std::copysign(elapsed * legs[i].speed, legs[i].to - w);
      elapsed -= leg_time;
      w = legs[i].to;
    }
    return w;
  }
};

// Short headers, at most kMaxSessions clients, and refusal when full. `known` accepts every
// command value up to Stop.
GripperSimulator::GripperSimulator(GripperSimulatorOptions options, std::shared_ptr<HandLink> fingers)
    : options_(std::move(options)),
      fingers_(std::move(fingers)),
      server_({wire::HeaderVariant::Short, kMaxSessions, false, "korvex-sim-gtcp"},
              {[](std::uint32_t command) { return command <= index(Command::Stop); },
               [this](const Request& request) { on_request(request); },
               [this](SessionId session) { on_closed(session); }}) {}

GripperSimulator::~GripperSimulator() { stop(); }

std::string GripperSimulator::address() const { return options_.host + ":" + std::to_string(port_); }

Status GripperSimulator::start() {
  if (running_) return fail(Error::invalid_operation("korvex-sim: the gripper simulator is already running on " + address()));
  auto listener = open_listener(options_.host, options_.port);
  if (!listener) return fail(listener.error());
  udp_ = std::move(listener->udp);
  port_ = listener->port;
  // The epoch for state message ids.
  started_ = Clock::now();
  running_ = true;
  server_.start(std::move(listener->tcp));
  stream_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "korvex-sim-gudp");
    stream();
  });
  return {};
}

void GripperSimulator::set_log(LogSink sink) {
  std::lock_guard lock(mutex_);
  log_ = std::move(sink);
}

void GripperSimulator::stop() {
  // Both threads are joined before state is cleared, so neither touches targets_ or action_
  // afterwards. A running Action ends without a reply.
  if (!running_.exchange(false)) return;
  server_.stop();
  if (stream_thread_.joinable()) stream_thread_.join();
  udp_.reset();
  std::lock_guard lock(mutex_);
  targets_.clear();
  if (action_) {  // the hand stops where it is
    width_ = action_->width_at(Clock::now());
    action_.reset();
  }
}

double GripperSimulator::width() const {
  std::lock_guard lock(mutex_);
  return width_at(Clock::now());
}

double GripperSimulator::reported_max_width() const {
  std::lock_guard lock(mutex_);
  return reported_max_width_;
}

bool GripperSimulator::is_grasped() const {
  std::lock_guard lock(mutex_);
  return holding();
}

bool GripperSimulator::holding() const {
  // Without fingers the flag alone decides. With fingers, a grasp lasts only while the HandLink
  // reports touching and a width inside the window stored when the grasp completed.
  if (!grasped_ || !fingers_) return grasped_;
  // A physical grasp lasts while the object stays between the fingers.
  const HandLink& f = *fingers_;
  const double w = f.width.load(std::memory_order_relaxed);
  return f.touching.load(std::memory_order_relaxed) && w >= grasp_lower_ && w <= grasp_upper_;
}

void GripperSimulator::drive(Clock::time_point now) {
  if (!fingers_) return;
  HandLink& f = *fingers_;
  // The reference is the Action's planned width now, or the resting width_. The force is the
  // Action's force, or the hold force.
  f.reference.store(action_ ? action_->width_at(now) : width_, std::memory_order_relaxed);
  f.force.store(action_ ? action_->force : hold_force_, std::memory_order_relaxed);
}

bool GripperSimulator::busy() const {
  std::lock_guard lock(mutex_);
  return action_ != nullptr;
}

std::optional<double> GripperSimulator::object_width() const {
  std::lock_guard lock(mutex_);
  return object_;
}

Status GripperSimulator::set_object_width(std::optional<double> width) {
  if (width && !valid_width(*width))
    return fail(Error::invalid_argument("korvex-sim: object width must be within [0, " + fmt::number(kMaxWidth) +
                                        "] m, got " + fmt::number(*width)));
  std::lock_guard lock(mutex_);
  object_ = width;
  // A changed object drops any grasp.
  grasped_ = false;
  return {};
}

std::uint16_t GripperSimulator::temperature() const {
  std::lock_guard lock(mutex_);
  return temperature_;
}

void GripperSimulator::set_temperature(std::uint16_t celsius) {
  std::lock_guard lock(mutex_);
  temperature_ = celsius;
}

// For Connect the forced payload is a whole connect reply; for the other commands it is a status
// payload. A nullopt status clears the forcing.
Status GripperSimulator::force_status(std::string_view command, std::optional<std::uint16_t> status) {
  auto c = command_named(command);
  if (!c) return fail(std::move(c.error()));
  std::optional<std::vector<std::uint8_t>> payload;
  if (status) {
    if (*c == Command::Connect) {
      payload = connect_reply(*status);
    } else {
      const auto bytes = gripper::status_payload(*status);
      payload.emplace(bytes.begin(), bytes.end());
    }
  }
  std::lock_guard lock(mutex_);
  forced_[index(*c)] = std::move(payload);
  return {};
}

Status GripperSimulator::force_reply(std::string_view command, std::optional<std::vector<std::uint8_t>> payload) {
  auto c = command_named(command);
  if (!c) return fail(std::move(c.error()));
  std::lock_guard lock(mutex_);
  forced_[index(*c)] = std::move(payload);
  return {};
}

// Takes effect on stream's next tick, which still completes and drives Actions.
void GripperSimulator::pause_states(bool paused) { paused_ = paused; }

void GripperSimulator::close_connection() { server_.hang_up_all(); }

Result<std::uint64_t> GripperSimulator::command_count(std::string_view command) const {
  auto c = command_named(command);
  if (!c) return fail(std::move(c.error()));
  std::lock_guard lock(mutex_);
  return counts_[index(*c)];
}

Result<std::optional<std::vector<std::uint8_t>>> GripperSimulator::last_request(std::string_view command) const {
  auto c = command_named(command);
  if (!c) return fail(std::move(c.error()));
  std::lock_guard lock(mutex_);
  return last_requests_[index(*c)];
}

std::uint32_t GripperSimulator::message_id_now() const {
  // Milliseconds since start; the cast keeps them modulo 2^32.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  return static_cast<std::uint32_t>(ms);
}

double GripperSimulator::width_at(Clock::time_point now) const {
  // With fingers the measured width is reported even while an Action runs.
  if (fingers_) return fingers_->width.load(std::memory_order_relaxed);
  return action_ ? action_->width_at(now) : width_;
}

std::vector<std::uint8_t> GripperSimulator::state_bytes(std::uint32_t message_id, std::size_t size) const {
  const auto state =
      gripper::encode_state(message_id, width_at(Clock::now()), reported_max_width_, holding(), temperature_);
  // A size below the encoded state truncates it, and a larger size pads it with zeros.
  std::vector<std::uint8_t> out(size, 0);
  std::copy_n(state.begin(), std::min(size, state.size()), out.begin());
  return out;
}

void GripperSimulator::send_to_clients(std::span<const std::uint8_t> bytes) {
  // Targets are copied under the lock, so sendto runs without holding it.
  std::vector<sockaddr_in> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& t : targets_) targets.push_back(t.second);
  }
  for (const sockaddr_in& t : targets)
    ::sendto(udp_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&t), sizeof t);
}

Status GripperSimulator::send_state(std::optional<std::uint32_t> message_id, std::size_t size) {
  // The size is checked before whether the simulator is running.
  if (size > kMaxDatagram)
    return fail(Error::invalid_argument("korvex-sim: a state datagram holds at most " + fmt::number(kMaxDatagram) +
                                        " bytes, got " + fmt::number(static_cast<double>(size))));
  if (!running_) return fail(Error::invalid_operation("korvex-sim: the gripper simulator is not running"));
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(mutex_);
    if (targets_.empty()) return fail(Error::invalid_operation("korvex-sim: no gripper client is connected"));
    bytes = state_bytes(message_id.value_or(message_id_now()), size);
  }
  send_to_clients(bytes);
  return {};
}

void GripperSimulator::reply(SessionId session, Command command, std::uint32_t id,
                             std::span<const std::uint8_t> payload) {
  server_.send(session, static_cast<std::uint32_t>(command), id, payload);
}

void GripperSimulator::start_action(Action action) {
  // Aborting first replies Aborted to the earlier request and fixes width_ where it stands, which
  // is where the new Action starts.
  abort_action(action.start);
  action.from = width_;
  grasped_ = false;
  action_ = std::make_unique<Action>(action);
}

void GripperSimulator::abort_action(Clock::time_point now) {
  if (!action_) return;
  // With fingers the stopping width is measured. Resetting the hold force drops any grip force
  // left by a grasp.
  width_ = fingers_ ? width_at(now) : action_->width_at(now);
  hold_force_ = kMoveForce;
  reply(action_->session, action_->command, action_->id, status_reply(gripper::Status::Aborted));
  action_.reset();
}

void GripperSimulator::complete_due(Clock::time_point now) {
  // Nothing happens until the planned end.
  if (!action_ || now < action_->end()) return;
  const double goal = action_->legs[action_->leg_count - 1].to;
  width_ = goal;
  grasped_ = action_->grasped_after;
  if (fingers_) {
    // Physical fingers end their action once they stand still: at the goal, at an object or at each other.
    const HandLink& f = *fingers_;
    // Fingers still moving get up to one second past the planned end, and this is retried each
    // tick. If planned for 0.5 s and still moving at 0.6 s, the Action waits; from 1.5 s on it
    // completes whatever the speed.
    if (std::abs(f.speed.load(std::memory_order_relaxed)) > kStill && now < action_->end() + std::chrono::seconds(1)) {
      width_ = goal;
      grasped_ = false;
      return;
    }
    const double w = f.width.load(std::memory_order_relaxed);
    // The fingers keep pushing with the Action's force after it completes.
    hold_force_ = action_->force;
    if (action_->command == Command::Grasp) {
      grasp_lower_ = action_->lower;
      grasp_upper_ = action_->upper;
      // Success needs contact and a width in [width - epsilon_inner, width + epsilon_outer]. For
      // 0.04 m with both epsilons 0.005, that is 0.035 to 0.045 m.
      grasped_ = f.touching.load(std::memory_order_relaxed) && w >= grasp_lower_ && w <= grasp_upper_;
      action_->outcome = grasped_ ? gripper::Status::Success : gripper::Status::Unsuccessful;
    } else {
      grasped_ = false;
      width_ = w;
      // A move that ends farther than kMoveTolerance from its goal is Unsuccessful and keeps the
      // measured width.
      if (std::abs(w - goal) > kMoveTolerance) action_->outcome = gripper::Status::Unsuccessful;
      else width_ = goal;
    }
  }
  // Only Homing sets this, so the reported maximum width changes only after a homing completes.
  if (action_->homed_after) reported_max_width_ = kMaxWidth;
  reply(action_->session, action_->command, action_->id, status_reply(action_->outcome));
  action_.reset();
}

void GripperSimulator::on_request(const Request& request) {
  const auto command = static_cast<Command>(request.command);
  const auto payload = request.payload;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Counted and recorded before validation and forcing, so refused and forced requests count as
  // well.
  ++counts_[index(command)];
  last_requests_[index(command)].emplace(payload.begin(), payload.end());
  const auto answer = [&](std::span<const std::uint8_t> bytes) { reply(request.session, command, request.id, bytes); };
  const auto& forced = forced_[index(command)];

  if (command == Command::Connect) {
    const auto connect = decode_connect_request(payload);
    std::vector<std::uint8_t> bytes;
    if (forced) bytes = *forced;
    else if (!connect) bytes = connect_reply(kConnectMalformed);
    else bytes = connect_reply(static_cast<std::uint16_t>(connect->version == gripper::kVersion
                                                               ? ConnectStatus::Success
                                                               : ConnectStatus::IncompatibleVersion));
    const auto success = static_cast<std::uint16_t>(ConnectStatus::Success);
    // Accepted only if the reply says success and the request decoded, so a forced success on an
    // undecodable request registers no target.
    const bool accepted = bytes.size() >= 2 && wire::get_u16(bytes.data()) == success && connect;
    if (accepted) {
      // Replaces this session's earlier target. States go to the peer's address at the UDP port
      // the client named.
      std::erase_if(targets_, [&](const auto& t) { return t.first == request.session; });
      sockaddr_in target = {};
      target.sin_family = AF_INET;
      target.sin_port = htons(connect->udp_port);
      target.sin_addr = request.peer;
      targets_.emplace_back(request.session, target);
    }
    if (log_) {
      char host[INET_ADDRSTRLEN] = "?", line[96];
      ::inet_ntop(AF_INET, &request.peer, host, sizeof host);
      std::snprintf(line, sizeof line, "[%10.3f] gripper: client %s %s", message_id_now() * 0.001, host,
                    accepted ? "connected" : "refused");
      log_(line);
    }
    return answer(bytes);
  }
  // A forced reply for a motion command leaves any running Action untouched.
  if (forced) return answer(*forced);  // fault injection: answer without acting

  Action action;
  action.command = command;
  action.session = request.session;
  action.id = request.id;
  action.start = now;
  const double current = width_at(now);
  switch (command) {
    case Command::Homing: {
      if (!payload.empty()) return answer(status_reply(gripper::Status::Fail));
      // Closes to the end stop and opens fully; the object plays no part.
      action.legs = {{{0.0, kHomingSpeed}, {kMaxWidth, kHomingSpeed}}};
      action.leg_count = 2;
      action.homed_after = true;
      break;
    }
    case Command::Move: {
      const auto move = gripper::decode_move_request(payload);
      if (!move || !valid_width(move->width) || !valid_speed(move->speed))
        return answer(status_reply(gripper::Status::Fail));
      // Closing onto the object stops at it.
      const bool blocked = !fingers_ && object_ && *object_ <= current && move->width < *object_;
      // Without fingers, an object at or below the current width stops closing at it. With current
      // 0.08, object 0.05 and a move to 0.02, the fingers stop at 0.05 and the result is
      // Unsuccessful.
      action.legs[0] = {blocked ? *object_ : move->width, move->speed};
      action.leg_count = 1;
      action.outcome = blocked ? gripper::Status::Unsuccessful : gripper::Status::Success;
      break;
    }
    case Command::Grasp: {
      const auto grasp = gripper::decode_grasp_request(payload);
      const auto non_negative = [](double x) { return std::isfinite(x) && x >= 0; };
      if (!grasp || !valid_width(grasp->width) || !non_negative(grasp->epsilon_inner) ||
          !non_negative(grasp->epsilon_outer) || !valid_speed(grasp->speed) || !non_negative(grasp->force))
        return answer(status_reply(gripper::Status::Fail));
      // The fingers close until they touch the object between them, or each other.
      action.force = grasp->force;
      action.lower = grasp->width - grasp->epsilon_inner;
      action.upper = grasp->width + grasp->epsilon_outer;
      // The fingers close to the object if it lies within the current width and there are no
      // fingers, else to 0. With fingers, complete_due recomputes the outcome from the HandLink.
      const double contact = !fingers_ && object_ && *object_ <= current ? *object_ : 0.0;
      const bool holds = contact >= grasp->width - grasp->epsilon_inner && contact <= grasp->width + grasp->epsilon_outer;
      action.legs[0] = {contact, grasp->speed};
      action.leg_count = 1;
      action.outcome = holds ? gripper::Status::Success : gripper::Status::Unsuccessful;
      action.grasped_after = holds;
      break;
    }
    case Command::Stop: {
      if (!payload.empty()) return answer(status_reply(gripper::Status::Fail));
      // The running Action gets Aborted first; the Stop request itself gets Success.
      abort_action(now);
      grasped_ = false;
      drive(now);
      return answer(status_reply(gripper::Status::Success));
    }
    default: return answer(status_reply(gripper::Status::Fail));
  }
  start_action(action);
  drive(now);
  // A zero-length motion has end() == start == now, so complete_due replies at once.
  complete_due(now);  // a motion of zero length ends at once
}

void GripperSimulator::on_closed(SessionId session) {
  std::lock_guard lock(mutex_);
  // A closed session stops receiving states.
  std::erase_if(targets_, [&](const auto& t) { return t.first == session; });
}

void GripperSimulator::stream() {
  TickClock clock;
  std::optional<std::uint32_t> last_id;
  while (running_) {
    // TickClock sets the pace of the loop.
    clock.sleep_until_next();
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard lock(mutex_);
      // Actions complete and fingers are driven even when paused or with no clients.
      complete_due(Clock::now());
      drive(Clock::now());
      if (paused_ || targets_.empty()) continue;
      // The id is the millisecond since start: a tick that catches up within the same millisecond
      // would send a second state with the same id, which a gripper never does.
      const std::uint32_t id = message_id_now();
      // Skips a tick whose millisecond id was already sent.
      if (id == last_id) continue;
      last_id = id;
      bytes = state_bytes(id, gripper::kStateSize);
    }
    send_to_clients(bytes);
  }
}

}  // namespace korvex::sim
