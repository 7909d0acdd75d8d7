#pragma once
// A simulated arm controller serving the command protocol and the 1 kHz state stream.
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvex/error.hpp"
#include "korvex/model/kinematics.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/wire/robot/state.hpp"
#include "sim/arm_commands.hpp"
#include "sim/arm_motion.hpp"
#include "sim/arm_physics.hpp"
#include "sim/command_server.hpp"
#include "sim/listener.hpp"
#include "sim/command_inbox.hpp"
#include "sim/motion_recorder.hpp"
#include "sim/mujoco_world.hpp"

namespace korvex::sim {

using korvex::ArmModel;

//! "zk2" / "zk1"; InvalidArgument otherwise.
Result<ArmModel> parse_arm_model(std::string_view name);

enum class Pacing : std::uint8_t {
  Realtime,  //!< a state every millisecond of wall-clock time, as an arm does
  Lockstep,  //!< during a motion, the next state as soon as the command for the last one arrived
};

//! "realtime" / "lockstep"; InvalidArgument otherwise.
Result<Pacing> parse_pacing(std::string_view name);

struct ArmSimulatorOptions {
  ArmModel model = ArmModel::ZK2;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  //!< 0: ephemeral
  bool brakes_open = true;
  Pacing pacing = Pacing::Realtime;
  //! Lockstep: how long to wait for a command before the arm moves on without it [ms].
  int lockstep_deadline_ms = 20;
};

class ArmSimulator {
 public:
  explicit ArmSimulator(ArmSimulatorOptions options = {});
  ~ArmSimulator();
  ArmSimulator(const ArmSimulator&) = delete;
  ArmSimulator& operator=(const ArmSimulator&) = delete;

  //! Binds and starts serving; fails when the address cannot be bound or the simulator already runs.
  Status start();
  //! Closes every socket and joins the threads; idempotent.
  void stop();
  bool running() const { return running_; }

  std::uint16_t port() const { return port_; }
  //! "host:port" for a client.
  std::string address() const;
  std::uint16_t version() const { return kxp_version_of(options_.model); }
  ArmModel model() const { return options_.model; }
  const ArmSimulatorOptions& options() const { return options_; }

  //! Gets one line per client connect, Move and reflex, on the thread that saw it and with the
  //! simulator's lock held, so it must not call back into the simulator. Empty: no log.
  using LogSink = std::function<void(std::string_view line)>;
  void set_log(LogSink sink);

  //! Brakes closed keep the arm in mode Other.
  void set_brakes_open(bool open);
  bool brakes_open() const;
  RobotMode robot_mode() const;
  //! Puts the arm into a mode (a reflex, the user stop, ...).
  void set_robot_mode(RobotMode mode);

  //! Replies to the named command (e.g. "Set Joint Impedance", "Connect") carry this wire status until
  //! cleared with none. InvalidArgument for an unknown command name.
  Status force_status(std::string_view command, std::optional<std::uint8_t> wire_status);
  //! Stops and resumes the state stream.
  void pause_states(bool paused);
  //! Requests received for the named command; InvalidArgument for an unknown command name.
  Result<std::uint64_t> command_count(std::string_view command) const;
  //! The arm's model description: served by Get Robot Model on ZK2, the library's built-in one on ZK1.
  const std::string& description() const { return description_; }

  //! Last state as sent (for tests and tools).
  RobotState last_state() const;
  //! The arm's configuration (tests and tools).
  Vec7 joint_positions() const;
  //! InvalidArgument (nothing changes) unless every position is finite.
  Status set_joint_positions(const Vec7& q);
  bool motion_running() const;

  // Fault injection.
  // Each refuses a bad argument with InvalidArgument and then changes nothing.
  //! Skips sending the next `count` (0 or more) states (the arm keeps moving).
  Status drop_states(int count);
  //! Holds back the next state by `ms` milliseconds, 0 to kMaxStateDelayMs.
  Status delay_next_state(int ms);
  static constexpr int kMaxStateDelayMs = 10'000;
  //! Environment torques and end-effector wrench (finite), applied until `duration_ms` have passed (or
  //! for good with a negative duration; zero values release).
  Status push(const Vec7& tau, const Vec6& wrench, int duration_ms);
  //! Ends a running motion with a reflex carrying these flags (names of `Errors`), or sets mode Reflex.
  //! InvalidArgument for an unknown flag name (nothing happens then).
  Status trigger_reflex(std::span<const std::string_view> flags);
  //! The user stop button: ends a motion with EmergencyAborted; mode User stopped until released.
  void press_user_stop();
  void release_user_stop();
  //! Hangs up on the connected client: it reads end of stream at once, its socket is closed, and no
  //! reply of its requests is written afterwards.
  void close_connection();

  // Measurements.
  //! Records, for every command, the time from sending its state to the command's arrival (kernel
  //! receive timestamp) [us]; keeps at most `capacity` values.
  void record_round_trips(std::size_t capacity);
  std::vector<double> round_trips() const;
  struct MotionStats {
    std::uint64_t cycles = 0;    //!< milliseconds the motion ran
    std::uint64_t commands = 0;  //!< of them with a command in time
  };
  //! Of the last motion that ended.
  MotionStats last_motion_stats() const;

  //! From now on every cycle of a motion (the state sent, the command received) goes into a new ring of
  //! `capacity` cycles, which the caller may read while the arm runs. Replaces an earlier recorder.
  std::shared_ptr<MotionRecorder> start_recording(std::size_t capacity);
  //! Stops recording; the recorder keeps what it holds.
  void stop_recording();
  //! Poses of every frame (joint1..joint7, flange, ee, stiffness) at the arm's current state.
  std::array<Pose, model::kFrameCount> frame_poses() const;

  // Scenes.
  //! Puts the arm into a scene ("tabletop", "empty" or an MJCF file, see `scene_mjcf`) on MuJoCo's
  //! physics, where it stands; before `start` only (InvalidOperation after).
  Status load_scene(std::string_view scene);
  //! The scene's world, or none on the arm's own integrator. Read and change it with `with_world`.
  bool has_scene() const { return world_ != nullptr; }
  //! Runs `f(world)` with the simulator's lock held; InvalidOperation without a scene.
  template <class F>
  auto with_world(F&& f) const -> Result<decltype(f(std::declval<const MujocoWorld&>()))> {
    if (!world_) return fail(no_scene());
    std::lock_guard lock(mutex_);
    return f(static_cast<const MujocoWorld&>(*world_));
  }
  //! Puts a free body of the scene at rest at `pose` (column-major 4x4, base frame).
  Status set_object_pose(std::string_view name, const Pose& pose);
  //! The finger drive of the scene's hand, for a gripper simulator; none without a scene.
  std::shared_ptr<HandLink> hand() const { return world_ ? world_->hand() : nullptr; }

 private:
  using ArrivalTime = CommandInbox::ArrivalClock::time_point;

  void on_request(const Request& request);
  void on_closed(SessionId session);
  void stream();
  //! Waits for the command answering the last state, at most the lockstep deadline.
  std::optional<RobotCommand> wait_lockstep(CommandInbox& inbox);
  void command_arrived(const RobotCommand& command, ArrivalTime at);
  // The rest run with mutex_ held.
  void tick(std::uint64_t message_id, const RobotCommand* command);
  //! Ends the motion and writes the final Move reply to the client that started it, if still connected.
  void end_motion(MoveStatus status);
  void fill_measured(RobotState& s) const;
  Payload payload() const;
  void log(std::string_view what) const;
  static Error no_scene();

  ArmSimulatorOptions options_;
  std::string description_;
  CommandServer server_;
  UniqueFd udp_;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> paused_{false};
  std::thread stream_thread_;

  // Stream thread only.
  std::uint64_t last_sent_id_ = 0;
  std::array<ArrivalTime, 64> sent_at_{};  // by message id modulo 64

  mutable std::mutex mutex_;  // guards everything below; replies are written with it held, so they keep their order
  RobotState state_{};
  bool brakes_open_ = true;
  std::optional<SessionId> client_;
  bool streaming_ = false;  // a client connected and asked for states
  sockaddr_in udp_target_{};
  ForcedStatuses forced_{};
  std::array<std::uint64_t, kArmCommandCount> counts_{};
  ArmPhysics physics_;
  MujocoWorld* world_ = nullptr;  // physics_'s engine when a scene is loaded
  ArmSettings settings_;
  std::optional<ArmMotion> motion_;
  SessionId motion_client_ = 0;
  Disturbance push_{};
  std::int64_t push_ticks_ = 0;  // <0: for good
  int drop_ = 0;
  std::chrono::milliseconds delay_{0};
  bool user_stop_ = false;
  Errors pending_reflex_{};
  bool reflex_requested_ = false;
  std::vector<double> round_trips_;
  std::size_t round_trip_capacity_ = 0;
  MotionStats stats_{}, last_stats_{};
  LogSink log_;
  std::shared_ptr<MotionRecorder> recorder_;
};

}  // namespace korvex::sim
