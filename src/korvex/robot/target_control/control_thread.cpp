/*
 * Starts joint or Cartesian target control on a dedicated thread. Each starter validates the
 * options against the arm model and picks a loop body for the backend. The impedance backend runs
 * torque control through a controller built on the native kinematic model. The robot backend runs
 * a joint-position or Cartesian-pose motion generator, with filtering left to the arm and a fixed
 * joint margin. spawn() launches the body and coordinates with it through TargetShared: running,
 * first_cycle, result and halt_requested. It returns a TargetControl only once the body signals
 * its first cycle. A loop that ends successfully with a frozen follower is reported as a freeze
 * error.
 */
#include "korvex/robot/target_control/control_thread.hpp"

#include <pthread.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "korvex/format.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/model/native_backend.hpp"
#include "korvex/network/wait.hpp"
#include "korvex/robot/connection.hpp"
#include "korvex/robot/realtime.hpp"
#include "korvex/robot/robot_impl/exception.hpp"
#include "korvex/robot/target_control/robot_backend.hpp"
#include "korvex/robot/target_control/torque/joint.hpp"
#include "korvex/robot/target_control/torque/pose.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"
#include "korvex/robot/target_control/tuning/validate.hpp"
#include "korvex/wire/robot/protocol.hpp"

namespace korvex {
namespace {

// The robot backend leaves filtering to the arm's own controller.
constexpr double kNoFilter = 1000.0;
// How far inside the arm's joint limits targets of the robot backend stay [rad].
constexpr double kRobotBackendMargin = 0.02;

// Only the message is set; every other field of the ControlException keeps its default.
Error plain_control_error(std::string message) {
  ControlException e;
  e.message = std::move(message);
  return Error::control(std::move(e));
}

// The note names the numbers and the keyword of `starter` that sets the limit.
Error freeze_error(const std::optional<FreezeCause>& cause, std::string_view starter) {
  // The note is only added when a cause is known. Without one, the plain message is the whole
  // error.
  Error e = plain_control_error(
      "korvex target control: the measured pose strayed further than max_deviation (or max_angular_deviation) "
      "from the start; the target was frozen where the command was and the motion finished from rest.");
  if (cause) {
    // A negative joint means the deviation belongs to no single joint. Otherwise the index is
    // shown one-based, so joint 2 prints as " at joint 3".
    const std::string where = cause->joint >= 0 ? " at joint " + std::to_string(cause->joint + 1) : "";
    e.add_note("measured deviation from the start: " + fmt::number(cause->deviation) + " " + cause->unit + where +
               ", beyond " + cause->keyword + " = " + fmt::number(cause->limit) + " " + cause->unit +
               "; for targets that far from the start, raise " + cause->keyword + " (a keyword of " +
               std::string(starter) + ") or start a new control nearer to them");
  }
  return e;
}

ControllerMode wire_mode(TargetControllerMode mode) {
  // Every mode other than JointImpedance goes out as Cartesian impedance.
  return mode == TargetControllerMode::JointImpedance ? ControllerMode::JointImpedance
                                                      : ControllerMode::CartesianImpedance;
}

ThreadRealtimeOptions realtime_options(const RealtimeConfig& config) {
  return {config.realtime_priority, config.cpu};
}

// Spawns the thread running `body`, waits for its first cycle and hands back the handle.
template <class Body>
Result<TargetControl> spawn(std::shared_ptr<Connection> connection, std::shared_ptr<TargetShared> shared,
                            std::string_view name, Body body, TargetKind kind, ArmModel model, double margin,
                            std::expected<void, std::string> live_tuning) {
  // The handle is created before the thread so a TargetControl can take ownership of it on every
  // path that returns one.
  auto thread = std::make_unique<ControlThread>();
  // Set before the thread exists so it already reads true when the thread starts; if spawning
  // throws, it is reset to false below.
  shared->running.store(true);
  try {
    // connection and shared are captured as shared_ptr copies, so the thread keeps both alive
    // after spawn returns.
    thread->thread = std::thread([connection, shared, name, body = std::move(body)]() mutable {
      // The system keeps 15 characters of a thread's name.
      const std::string os_name(name.substr(0, 15));
      pthread_setname_np(pthread_self(), os_name.c_str());
      Status result;
      // Any exception from the body becomes a control error, so result and running are always
      // written when the thread finishes.
      try {
        FirstCycleSender first_cycle(*shared);
        result = body(*connection, *shared, std::move(first_cycle));
      } catch (...) {
        result = fail(plain_control_error("korvex target control: the control thread panicked"));
      }
      // The result is stored before running is cleared, so code that sees running false finds the
      // result already written.
      shared->result = std::move(result);
      shared->running.store(false);
    });
  } catch (const std::system_error& e) {
    shared->running.store(false);
    return fail(Error::invalid_operation(std::string("korvex target control: cannot spawn the control thread: ") +
                                         e.code().message()));
  }

  const auto signalled = [&] { return shared->first_cycle.load() != TargetShared::Pending; };
  // Without an interrupt check installed, this blocks on the atomic until first_cycle leaves
  // Pending.
  if (!net::interruptible()) {
    std::uint32_t pending;
    while ((pending = shared->first_cycle.load()) == TargetShared::Pending) shared->first_cycle.wait(pending);
  } else if (!wait_unless_interrupted(signalled)) {
    // Ctrl-C: released as a dropped handle is, braking where the arm is, and ends by itself.
    shared->halt_requested.store(true);
    // The handle is destroyed at the return, which releases the thread with halt_requested already
    // set.
    const TargetControl released(std::move(shared), std::move(thread), kind, model, margin, std::move(live_tuning));
    return fail(net::interrupted_error("target control start"));
  }
  // Signalled is the only success; any other non-Pending value means the body ended before its
  // first cycle.
  if (shared->first_cycle.load() == TargetShared::Signalled)
    return TargetControl(std::move(shared), std::move(thread), kind, model, margin, std::move(live_tuning));

  // The thread has finished or is finishing, so joining here collects its result without a stop
  // request.
  thread->thread.join();
  // exchange leaves an empty Status in shared in place of the moved result.
  Status result = std::exchange(shared->result, Status{});
  if (!result) return fail(std::move(result.error()));
  // A body that returned success without reaching a first cycle is still a failure to start.
  return fail(plain_control_error("korvex target control: the control loop ended before its first cycle"));
}

}  // namespace

Result<TargetControl> start_joint_targets(std::shared_ptr<Connection> connection, JointTargetOptions options) {
  const std::uint16_t version = connection->kxp_version();
  const ArmModel model = arm_model_of_version(version);
  if (auto valid = validate(options, model); !valid) return fail(std::move(valid.error()));
  // Uses the explicit per-joint budget from options.limits when given, otherwise joint_budget for
  // the model.
  const std::array<OtgLimits, 7> budget = options.limits ? *options.limits : joint_budget(model, 0.2);
  // Passed to TargetControl in place of tuning access, so any live-tuning request gets this
  // message.
  const std::expected<void, std::string> no_live_tuning =
      std::unexpected<std::string>("korvex target control: a joint target control has no live tuning.");

  if (options.backend.is_impedance()) {
    // The kinematic model is fetched on the calling thread, so a failure here returns before any
    // thread is spawned.
    auto arm_model = connection->model();
    if (!arm_model) return fail(std::move(arm_model.error()));
    std::shared_ptr<const model::ModelBackend> kinematics =
        std::make_shared<const model::NativeBackend>(std::move(*arm_model));
    // Read before the lambda below moves `options` away.
    const double margin = options.backend.impedance->joint_position_margin;
    auto body = [options = std::move(options), budget, model, kinematics = std::move(kinematics)](
                    Connection& c, TargetShared& shared, FirstCycleSender first_cycle) -> Status {
      // Realtime priority and CPU are configured inside the new thread, because they apply to the
      // calling thread.
      if (auto rt = configure_realtime_thread(c.ignore_realtime(), realtime_options(options.realtime)); !rt)
        return rt;
      auto controller =
          JointImpedanceController::create(budget, options, model, kinematics, shared, std::move(first_cycle));
      if (!controller) return fail(std::move(controller.error()));
      Status result =
          c.control_torques(*controller, options.limit_rate, options.backend.impedance->cutoff_frequency);
      // A freeze is reported only when the loop itself succeeded; a loop error takes precedence.
      if (result && controller->follower().frozen())
        return fail(freeze_error(controller->follower().freeze_cause(), "Robot.joint_targets()"));
      return result;
    };
    return spawn(std::move(connection), std::make_shared<TargetShared>(), "korvex-joint-target", std::move(body),
                 TargetKind::Joint, model, margin, no_live_tuning);
  }

  // The velocity limits are read from the connection here, on the calling thread, and travel into
  // the body by value.
  auto body = [options = std::move(options), budget, version, limits = connection->velocity_limits()](
                  Connection& c, TargetShared& shared, FirstCycleSender first_cycle) -> Status {
    if (auto rt = configure_realtime_thread(c.ignore_realtime(), realtime_options(options.realtime)); !rt) return rt;
    auto backend = JointRobotBackend::create(budget, options, version, limits, shared, std::move(first_cycle));
    if (!backend) return fail(std::move(backend.error()));
    // The controller mode is translated to the wire enum, and kNoFilter is passed as the cutoff.
    Status result = c.control_joint_positions(wire_mode(options.controller_mode), *backend, options.limit_rate,
                                              kNoFilter);
    if (result && backend->follower().frozen())
      return fail(freeze_error(backend->follower().freeze_cause(), "Robot.joint_targets()"));
    return result;
  };
  return spawn(std::move(connection), std::make_shared<TargetShared>(), "korvex-joint-target", std::move(body),
               TargetKind::Joint, model, kRobotBackendMargin, no_live_tuning);
}

Result<TargetControl> start_cartesian_targets(std::shared_ptr<Connection> connection,
                                              CartesianTargetOptions options) {
  const ArmModel model = arm_model_of_version(connection->kxp_version());
  if (auto valid = validate(options, model); !valid) return fail(std::move(valid.error()));
  // Computed before `options` is moved into the body lambda.
  std::expected<void, std::string> live_tuning = live_tuning_availability(options);

  if (options.backend.is_impedance()) {
    // Created outside spawn so the initial tuning values are written before the control thread can
    // read them.
    auto shared = std::make_shared<TargetShared>();
    shared->tuning.write(tuning_values_of(*options.backend.impedance, options.limits, options.rotation_limits));
    auto arm_model = connection->model();
    if (!arm_model) return fail(std::move(arm_model.error()));
    std::shared_ptr<const model::ModelBackend> kinematics =
        std::make_shared<const model::NativeBackend>(std::move(*arm_model));
    // Read before the lambda below moves `options` away.
    const double margin = options.backend.impedance->joint_position_margin;
    auto body = [options = std::move(options), model, kinematics = std::move(kinematics)](
                    Connection& c, TargetShared& shared, FirstCycleSender first_cycle) -> Status {
      if (auto rt = configure_realtime_thread(c.ignore_realtime(), realtime_options(options.realtime)); !rt)
        return rt;
      auto controller = PoseImpedanceController::create(options, model, kinematics, shared, std::move(first_cycle));
      if (!controller) return fail(std::move(controller.error()));
      Status result =
          c.control_torques(*controller, options.limit_rate, options.backend.impedance->cutoff_frequency);
      if (result && controller->follower().frozen())
        return fail(freeze_error(controller->follower().freeze_cause(), "Robot.cartesian_targets()"));
      return result;
    };
    return spawn(std::move(connection), std::move(shared), "korvex-cartesian-target", std::move(body),
                 TargetKind::Cartesian, model, margin, std::move(live_tuning));
  }

  auto body = [options = std::move(options)](Connection& c, TargetShared& shared,
                                             FirstCycleSender first_cycle) -> Status {
    if (auto rt = configure_realtime_thread(c.ignore_realtime(), realtime_options(options.realtime)); !rt) return rt;
    // The robot backend needs neither the kinematic model nor the velocity limits, so only options
    // and the shared state go in.
    auto backend = CartesianRobotBackend::create(options, shared, std::move(first_cycle));
    if (!backend) return fail(std::move(backend.error()));
    Status result = c.control_cartesian_pose(wire_mode(options.controller_mode), *backend, options.limit_rate,
                                             kNoFilter);
    if (result && backend->follower().frozen())
      return fail(freeze_error(backend->follower().freeze_cause(), "Robot.cartesian_targets()"));
    return result;
  };
  // Robot-backend targets use the fixed kRobotBackendMargin instead of a margin from the options.
  return spawn(std::move(connection), std::make_shared<TargetShared>(), "korvex-cartesian-target",
               std::move(body), TargetKind::Cartesian, model, kRobotBackendMargin, std::move(live_tuning));
}

}  // namespace korvex
