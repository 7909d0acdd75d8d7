// Robot: one connection to an arm; every method converts, calls without the GIL, converts back.
#include "robot.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "gripper.hpp"
#include "korvex/format.hpp"
#include "korvex/gripper/gripper.hpp"
#include "korvex/gripper/host.hpp"
#include "korvex/robot/target_control/control_thread.hpp"
#include "model.hpp"
#include "register.hpp"
#include "results.hpp"
#include "target_options.hpp"
#include "targets.hpp"

namespace korvex::python {
namespace {

// The text of KORVEX_REALTIME, or nothing when it is unset or not UTF-8.
std::optional<std::string> realtime_variable() {
  // getenv gives null when the variable is unset, which counts as no choice, so the default
  // "enforce" applies.
  const char* value = std::getenv("KORVEX_REALTIME");
  if (value == nullptr) return std::nullopt;
  // The decode only checks that the value is valid UTF-8, and the decoded object is dropped
  // straight away. PyErr_Clear stops a failed decode from leaving a pending Python error that
  // would surface at some unrelated later call.
  PyObject* decoded = PyUnicode_DecodeUTF8(value, static_cast<Py_ssize_t>(std::strlen(value)), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_DECREF(decoded);
  return std::string(value);
}

// True for "ignore"; checked before any connection attempt.
bool ignore_realtime(const std::optional<std::string>& argument) {
  // An explicit argument takes precedence over the environment. With no argument and no variable
  // the answer is false (enforce). The comparison is exact, so "Ignore" or "" raises ValueError.
  const std::optional<std::string> value = argument ? argument : realtime_variable();
  if (!value || *value == "enforce") return false;
  if (*value == "ignore") return true;
  throw py::value_error(
      "korvex: realtime must be 'enforce' or 'ignore' (also read from KORVEX_REALTIME), got " + fmt::quoted(*value));
}

// address is positional and required; realtime and log_size may only be passed by keyword and
// accept None.
constexpr Signature<3> kInit{"Robot", {required("address"), keyword_only(or_none("realtime")),
                                       keyword_only(or_none("log_size"))}};

// The calling thread's scheduling, put back once the connection is open: the connect raises it to
// SCHED_FIFO, and Python code running on at that priority could starve the machine.
class KeepScheduling {
 public:
  // known_ records whether the current policy could be read. If it could not, the destructor
  // leaves the scheduling alone rather than applying the defaults below. policy_ and param_ are
  // declared before known_, so they are initialised before this call writes into them.
  KeepScheduling() : known_(pthread_getschedparam(pthread_self(), &policy_, &param_) == 0) {}
  ~KeepScheduling() {
    if (known_) pthread_setschedparam(pthread_self(), policy_, &param_);
  }
  KeepScheduling(const KeepScheduling&) = delete;
  KeepScheduling& operator=(const KeepScheduling&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool known_;
};

// Every argument is read and checked while the GIL is held, so a bad value raises before any
// network activity starts.
std::unique_ptr<RobotHandle> connect(const Arguments<3>& a) {
  std::string address = read_address(a.name(0), a[0]);
  const std::optional<std::string> realtime =
      a.present(1) ? std::optional<std::string>(read_str(a.name(1), a[1])) : std::nullopt;
  const std::size_t log_size = a.present(2) ? read_size(a.name(2), a[2]) : Connection::kDefaultLogSize;
  // The upper bound is checked here, before connecting. For example, kMaxLogSize + 1 raises a
  // ValueError that names both numbers.
  if (log_size > Connection::kMaxLogSize)
    throw py::value_error("korvex: log_size must be at most " + std::to_string(Connection::kMaxLogSize) + ", got " +
                          std::to_string(log_size));
  // Resolving the realtime choice first means an invalid KORVEX_REALTIME fails without a
  // connection attempt.
  const bool ignore = ignore_realtime(realtime);
  auto connection = without_gil([&] {
    // The guard is created inside the lambda, on the thread that does the connecting. It is
    // destroyed when the lambda returns, so the old priority is restored before the GIL is taken
    // back and Python code runs again.
    const KeepScheduling keep;
    return Connection::create(address, ignore, log_size);
  });
  // A note is added only for the realtime failure kind, telling the user how to opt out. Any other
  // error goes to unwrap unchanged.
  if (!connection && connection.error().kind() == ErrorKind::Realtime)
    connection.error().add_note(
        "without a PREEMPT_RT kernel (development, simulators), pass realtime=\"ignore\" or set "
        "KORVEX_REALTIME=ignore");
  // The address is moved only after the connection attempt has used it. The target list starts
  // empty.
  return std::make_unique<RobotHandle>(RobotHandle{std::move(address), unwrap(std::move(connection)), {}});
}

// Runs one connection call without the GIL; the handle keeps the connection alive meanwhile.
template <class F>
auto call(const RobotHandle& self, F&& f) {
  // The shared_ptr copy is taken while the GIL is held. A close() from another Python thread can
  // then reset self.connection without destroying the Connection in the middle of this call.
  std::shared_ptr<Connection> connection = open_connection(self);
  // f's result is returned to the caller only after the GIL is reacquired, so callers can safely
  // py::cast it.
  return unwrap(without_gil([&] { return f(*connection); }));
}

// The size of each Signature must match the Arguments<N> that its bound function takes. The names
// listed are the Python-visible parameter names used in error messages.
constexpr Signature<0> kReadOnce{"read_once", {}};
constexpr Signature<0> kAutomaticErrorRecovery{"automatic_error_recovery", {}};
constexpr Signature<0> kStop{"stop", {}};
constexpr Signature<8> kSetCollisionBehavior{
    "set_collision_behavior",
    {required("lower_torque_thresholds_acceleration"), required("upper_torque_thresholds_acceleration"),
     required("lower_torque_thresholds_nominal"), required("upper_torque_thresholds_nominal"),
     required("lower_force_thresholds_acceleration"), required("upper_force_thresholds_acceleration"),
     required("lower_force_thresholds_nominal"), required("upper_force_thresholds_nominal")}};
constexpr Signature<4> kSetCollisionBehaviorSimple{
    "set_collision_behavior_simple",
    {required("lower_torque_thresholds"), required("upper_torque_thresholds"), required("lower_force_thresholds"),
     required("upper_force_thresholds")}};
constexpr Signature<1> kSetJointImpedance{"set_joint_impedance", {required("K_theta")}};
constexpr Signature<1> kSetCartesianImpedance{"set_cartesian_impedance", {required("K_x")}};
constexpr Signature<3> kSetLoad{"set_load", {required("mass"), required("F_x_Cload"), required("load_inertia")}};
constexpr Signature<0> kModel{"model", {}};
constexpr Signature<0> kGripper{"gripper", {}};
constexpr Signature<0> kRepr{"__repr__", {}};
constexpr Signature<0> kClose{"close", {}};
constexpr Signature<0> kEnter{"__enter__", {}};
constexpr Signature<3> kExit{"__exit__", {required("exc_type"), required("_exc_value"), required("_traceback")}};

py::object read_once(const RobotHandle& self, const Arguments<0>&) {
  // py::cast runs after call has returned, so the state is converted with the GIL held.
  return py::cast(call(self, [](Connection& c) { return c.read_once(); }));
}

py::object automatic_error_recovery(const RobotHandle& self, const Arguments<0>&) {
  // The Connection call's result is passed through unwrap only so that a failure raises; any value
  // it carries is discarded.
  call(self, [](Connection& c) { return c.automatic_error_recovery(); });
  return py::none();
}

py::object stop(const RobotHandle& self, const Arguments<0>&) {
  call(self, [](Connection& c) { return c.stop(); });
  return py::none();
}

py::object set_collision_behavior(const RobotHandle& self, const Arguments<8>& a) {
  // All eight sequences are read and length-checked (7 joint torques, 6 wrench components) before
  // the GIL is released. The lambda captures them by reference, which is valid because call blocks
  // until the robot call returns.
  const auto lower_torque_acceleration = read_sequence<7>(a.name(0), a[0]);
  const auto upper_torque_acceleration = read_sequence<7>(a.name(1), a[1]);
  const auto lower_torque_nominal = read_sequence<7>(a.name(2), a[2]);
  const auto upper_torque_nominal = read_sequence<7>(a.name(3), a[3]);
  const auto lower_force_acceleration = read_sequence<6>(a.name(4), a[4]);
  const auto upper_force_acceleration = read_sequence<6>(a.name(5), a[5]);
  const auto lower_force_nominal = read_sequence<6>(a.name(6), a[6]);
  const auto upper_force_nominal = read_sequence<6>(a.name(7), a[7]);
  call(self, [&](Connection& c) {
    return c.set_collision_behavior(lower_torque_acceleration, upper_torque_acceleration, lower_torque_nominal,
                                    upper_torque_nominal, lower_force_acceleration, upper_force_acceleration,
                                    lower_force_nominal, upper_force_nominal);
  });
  return py::none();
}

py::object set_collision_behavior_simple(const RobotHandle& self, const Arguments<4>& a) {
  // These have the same lengths as in set_collision_behavior. The Connection applies one set of
  // thresholds to both phases.
  const auto lower_torque = read_sequence<7>(a.name(0), a[0]);
  const auto upper_torque = read_sequence<7>(a.name(1), a[1]);
  const auto lower_force = read_sequence<6>(a.name(2), a[2]);
  const auto upper_force = read_sequence<6>(a.name(3), a[3]);
  call(self, [&](Connection& c) {
    return c.set_collision_behavior_simple(lower_torque, upper_torque, lower_force, upper_force);
  });
  return py::none();
}

py::object set_joint_impedance(const RobotHandle& self, const Arguments<1>& a) {
  const auto K_theta = read_sequence<7>(a.name(0), a[0]);
  call(self, [&](Connection& c) { return c.set_joint_impedance(K_theta); });
  return py::none();
}

py::object set_cartesian_impedance(const RobotHandle& self, const Arguments<1>& a) {
  const auto K_x = read_sequence<6>(a.name(0), a[0]);
  call(self, [&](Connection& c) { return c.set_cartesian_impedance(K_x); });
  return py::none();
}

py::object set_load(const RobotHandle& self, const Arguments<3>& a) {
  // As in the other setters, every argument is converted before the robot is contacted, so the
  // whole call fails without changing the load.
  const double mass = read_double(a.name(0), a[0]);
  const auto F_x_Cload = read_sequence<3>(a.name(1), a[1]);
  Numbers inertia;
  // The inertia is read in two steps, first as raw numbers and then as a 3x3 value, and both steps
  // use the load_inertia name so that errors point at that parameter.
  read_numbers(a.name(2), a[2], 2, inertia);
  const auto I_load = column_major_values<3>(a.name(2), inertia);
  call(self, [&](Connection& c) { return c.set_load(mass, F_x_Cload, I_load); });
  return py::none();
}

py::object model(const RobotHandle& self, const Arguments<0>&) {
  // The Model returned by the connection is wrapped in a new ModelHandle, and Python takes
  // ownership of it through the unique_ptr cast.
  return py::cast(std::make_unique<ModelHandle>(ModelHandle{call(self, [](Connection& c) { return c.model(); })}));
}

py::object gripper(const RobotHandle& self, const Arguments<0>&) {
  // This call only performs the closed check and its result is not used. The gripper gets its own
  // connection to a host derived from the robot's address.
  open_connection(self);
  const std::string host = gripper_host_from_robot_address(self.address);
  // Gripper::connect runs without the GIL; wrap_gripper runs after the GIL is back.
  return wrap_gripper(unwrap(without_gil([&] { return Gripper::connect(host); })));
}

// Remembered weakly, so that close() can stop it first.
py::object keep_track(RobotHandle& self, py::object targets) {
  // ref() calls the weak reference, which gives None once the target object has been collected.
  // Pruning on every start stops the list from growing with each discarded target.
  std::erase_if(self.targets, [](const py::object& ref) { return ref().is_none(); });
  self.targets.push_back(py::weakref(targets));
  return targets;
}

// The options are built with the GIL held; the start, which waits for the first cycle, without it.
py::object joint_targets(RobotHandle& self, const Arguments<kJointTargets.params.size()>& a) {
  std::shared_ptr<Connection> connection = open_connection(self);
  // Joint options need the arm model, which depends on the negotiated protocol version, so the
  // connection is opened before the options are read.
  JointTargetOptions options = joint_options(a, arm_model_of_version(connection->kxp_version()));
  // A joint control has no angular budget, so the second bound is 0.0.
  const TargetGuard guard{options.max_deviation, 0.0};
  // start_joint_targets receives its own reference to the connection, which keeps the connection
  // alive while the handle still holds one too. Starting waits for the first control cycle, which
  // is why the GIL is released.
  return keep_track(self, wrap_targets(unwrap(without_gil([&] {
                                         return start_joint_targets(std::move(connection), std::move(options));
                                       })),
                                       guard));
}

py::object cartesian_targets(RobotHandle& self, const Arguments<kCartesianTargets.params.size()>& a) {
  // In this function the options come first because they do not depend on the connection; a bad
  // option raises even on a closed robot.
  CartesianTargetOptions options = cartesian_options(a);
  std::shared_ptr<Connection> connection = open_connection(self);
  const TargetGuard guard{options.max_deviation, options.max_angular_deviation};
  return keep_track(self, wrap_targets(unwrap(without_gil([&] {
                                         return start_cartesian_targets(std::move(connection), std::move(options));
                                       })),
                                       guard));
}

// Stops the running target controls, then drops the connection; the first stop failure is raised once
// the connection is gone.
void close_robot(RobotHandle& self) {
  // The list is taken out before any stop() runs, so Python code triggered by those stops sees no
  // targets here. clear() leaves the moved-from vector empty by definite rule.
  std::vector<py::object> targets = std::move(self.targets);
  self.targets.clear();
  std::optional<py::error_already_set> failure;
  for (const py::object& ref : targets) {
    py::object target = ref();
    if (target.is_none()) continue;
    try {
      // Every live target is stopped even if an earlier stop raises. Only the first error is kept.
      target.attr("stop")();
    } catch (py::error_already_set& e) {
      if (!failure) failure.emplace(std::move(e));
    }
  }
  // self.connection is emptied while the GIL is held, so any later call raises the closed error.
  // The local reference is dropped without the GIL because releasing it may run the Connection's
  // destructor.
  std::shared_ptr<Connection> connection = std::move(self.connection);
  self.connection.reset();
  // The sockets close with the last reference; a detached control thread may still hold one.
  without_gil([&] {
    connection.reset();
    return 0;
  });
  // The stop failure is raised only after the connection is gone, so a failing target never leaves
  // the robot open.
  if (failure) throw std::move(*failure);
}

py::object close(RobotHandle& self, const Arguments<0>&) {
  close_robot(self);
  return py::none();
}

py::object enter(RobotHandle& self, const Arguments<0>&) {
  // The reference policy returns this same Python Robot rather than a copy, so `with Robot(...) as
  // r` closes the object that was bound.
  return py::cast(&self, py::return_value_policy::reference);
}

py::object exit_block(RobotHandle& self, const Arguments<3>& a) {
  try {
    close_robot(self);
  } catch (py::error_already_set& e) {
    // A None exc_type means the block ended normally, so a close failure is raised as usual.
    // Otherwise it becomes a warning so that it does not replace the block's own exception.
    if (a[0].is_none()) throw;
    const std::string text = "korvex: close() failed: " + std::string(py::str(e.value()));
    // A nonzero result means warnings are configured as errors; the Python exception is then
    // already set and is raised.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
  }
  // Returning False tells Python not to suppress an exception raised in the block.
  return py::bool_(false);
}

py::object repr(const RobotHandle& self, const Arguments<0>&) {
  // A closed robot still has a repr and does not raise. An open one reads its versions directly
  // instead of going through open_connection.
  if (!self.connection) return text("Robot(" + fmt::quoted(self.address) + ", closed)");
  return text("Robot(" + fmt::quoted(self.address) + ", kxp_version=" +
              std::to_string(self.connection->kxp_version()) +
              ", server_version=" + std::to_string(self.connection->server_version()) + ")");
}

py::object address(const RobotHandle& self) { return py::str(self.address); }
// Both version attributes raise the closed error after close(), while address stays readable.
py::object kxp_version(const RobotHandle& self) { return py::int_(open_connection(self)->kxp_version()); }
py::object server_version(const RobotHandle& self) { return py::int_(open_connection(self)->server_version()); }

constexpr Attribute kAttributes[] = {
    attribute<&address>("address", "The address as passed to the constructor."),
    attribute<&kxp_version>("kxp_version", "The negotiated KXP protocol version: 10 (ZK2) or 5 (ZK1)."),
    attribute<&server_version>("server_version", "The software version the control box reported."),
};

constexpr const char* kClassDoc =
    "A connection to a robot's control box. `realtime` is 'enforce' (the default, as\n"
    "libkorvex: needs PREEMPT_RT and SCHED_FIFO) or 'ignore'; unset, `KORVEX_REALTIME` decides.\n"
    "Every method that talks to the robot releases the GIL.";

// add_robot walks this table and registers each entry. Every entry pairs a Signature with a
// function whose Arguments size matches it.
constexpr Method kMethods[] = {
    constructor<kInit, &connect>("Connects to the robot at `address`."),
    method<kReadOnce, &read_once>(
        "Waits for the next robot state (not while a target control runs: use its `state()`)."),
    method<kAutomaticErrorRecovery, &automatic_error_recovery>(
        "Clears the errors of a reflex or collision so that a new motion can start."),
    method<kStop, &stop>(
        "Stops the running motion from any thread; a target control's `stop()` then reports\n"
        "the preemption as a `ControlException`."),
    method<kSetCollisionBehavior, &set_collision_behavior>(
        "Collision thresholds, lower and upper, for the acceleration and the nominal phase: torques in Nm\n"
        "(7 values each), then forces in N and Nm (6 values each), in the order of the C++ library's\n"
        "collision behaviour command."),
    method<kSetCollisionBehaviorSimple, &set_collision_behavior_simple>(
        "`set_collision_behavior` with the same thresholds for both phases."),
    method<kSetJointImpedance, &set_joint_impedance>("Joint impedance of the internal controller, Nm/rad, 7 values."),
    method<kSetCartesianImpedance, &set_cartesian_impedance>(
        "Cartesian impedance of the internal controller (x, y, z, roll, pitch, yaw)."),
    method<kSetLoad, &set_load>(
        "Declares the load the arm carries beyond its hand, so that the arm compensates its gravity and\n"
        "leaves it out of the external torque estimate: mass in kg, centre of mass in the flange frame\n"
        "in m (3 values), inertia about the centre of mass in kg m^2 (3x3). `set_load(0, [0, 0, 0],\n"
        "np.zeros((3, 3)))` declares none."),
    method<kModel, &model>(
        "The robot's kinematic and dynamic model, as a new `Model`: an ZK2's URDF is fetched from\n"
        "the robot, an ZK1's is built in; nothing is downloaded or executed on either."),
    method<kGripper, &gripper>("Connects to this robot's Korvex Hand (port 1338 of the same host)."),
    method<kJointTargets, &joint_targets>(
        "Starts a joint target control and returns its `JointTargets`: targets are followed\n"
        "within `fraction` of the arm's joint limits, by the impedance controller of this library\n"
        "(`backend='impedance'`) or by the arm's internal controller (`backend='robot'`)."),
    method<kCartesianTargets, &cartesian_targets>(
        "Starts a Cartesian target control and returns its `CartesianTargets`: pose targets are\n"
        "followed within the translation and rotation budgets, by the impedance controller of this\n"
        "library (`backend='impedance'`) or by the arm's internal controller (`backend='robot'`)."),
    method<kClose, &close>(
        "Stops a running target control (as its `stop()`), then closes the connection; later calls\n"
        "raise `KorvexError` (kind 'invalid_operation'). A second call is a no-op."),
    method<kEnter, &enter>("Returns the robot itself; leaving the block calls `close()`."),
    method<kExit, &exit_block>(
        "Closes the robot; an exception from the block is re-raised as it is and a `close()`\n"
        "failure is then only a `RuntimeWarning`."),
    method<kRepr, &repr>(""),
};

}  // namespace

// Callers hold the returned copy for the length of their call, so the Connection outlives a
// close() that happens in the meantime.
std::shared_ptr<Connection> open_connection(const RobotHandle& self) {
  if (!self.connection)
    raise_error(
        Error::invalid_operation("korvex: this Robot was closed; connect a new one with korvex.Robot(address)."));
  return self.connection;
}

void add_robot(py::module_& m) {
  // class_doc places the constructor's signature, built from kInit, in front of kClassDoc.
  py::class_<RobotHandle> cls(m, "Robot", class_doc(kInit.name, kInit.params, kClassDoc).c_str());
  add_attributes(cls, kAttributes);
  add_methods(cls, kMethods);
}

}  // namespace korvex::python
