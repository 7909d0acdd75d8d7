#include "targets.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "korvex/format.hpp"
#include "results.hpp"
#include "target_options.hpp"

namespace korvex::python {
namespace {

using Clock = std::chrono::steady_clock;

// One row of a chunk; a Cartesian row without a quaternion keeps the target's orientation.
struct Row {
  TargetValues values;
  bool keep_orientation = false;
};

// Shared by a target object and its follow worker. Lock order: `queue_mutex`, then `control_mutex`.
struct Follow {
  std::mutex queue_mutex;
  std::condition_variable wake;
  std::vector<Row> rows;  // guarded by queue_mutex, like the four below
  std::size_t next = 0;   //!< index of the next row to post; past the end: nothing to do
  double dt = 0.02;       //!< [s]
  Clock::time_point start;
  bool stop = false;

  std::mutex control_mutex;
  std::optional<TargetControl> control;  // guarded by control_mutex; empty once stopped

  void cancel() {  // queue_mutex held
    rows.clear();
    next = 0;
  }
};

// Both locks in their order.
struct Locked {
  std::lock_guard<std::mutex> queue, control;
  explicit Locked(Follow& f) : queue(f.queue_mutex), control(f.control_mutex) {}
};

template <TargetKind K>
struct Targets {
  static constexpr const char* kName = K == TargetKind::Joint ? "JointTargets" : "CartesianTargets";

  std::shared_ptr<Follow> follow = std::make_shared<Follow>();
  std::thread worker;

  Targets() = default;
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;
  // Dropped without stop(): the control is released, so it settles and ends by itself.
  ~Targets() {
    std::optional<TargetControl> released = take_control();
    released.reset();
    if (worker.joinable()) worker.join();
  }

  // Ends the worker and empties the control slot; returns what it held.
  std::optional<TargetControl> take_control() {
    std::optional<TargetControl> taken;
    {
      const Locked lock(*follow);
      follow->cancel();
      follow->stop = true;
      taken.swap(follow->control);
    }
    follow->wake.notify_all();
    return taken;
  }
};

using JointTargets = Targets<TargetKind::Joint>;
using CartesianTargets = Targets<TargetKind::Cartesian>;

[[noreturn]] void raise_stopped() {
  raise_error(Error::invalid_operation(
      "korvex: this target control was stopped; start a new one with Robot.cartesian_targets() or "
      "Robot.joint_targets()."));
}

TargetControl& guarded(Follow& f) {  // control_mutex held
  if (!f.control) raise_stopped();
  return *f.control;
}

std::array<double, 4> target_orientation(const TargetControl& control) {
  const TargetValues t = control.read_target();
  return normalised({t[3], t[4], t[5], t[6]});
}

Status post(TargetControl& control, const Row& row) {
  if (!row.keep_orientation) return control.set_target(row.values);
  TargetValues values = row.values;
  const std::array<double, 4> q = target_orientation(control);
  for (std::size_t i = 0; i < 4; ++i) values[3 + i] = q[i];
  return control.set_target(values);
}

// A Cartesian target as the 7 values to post.
Row cartesian_row(const CartesianTarget& t) {
  Row row{{t.position[0], t.position[1], t.position[2], 0.0, 0.0, 0.0, 1.0}, !t.quaternion};
  if (t.quaternion)
    for (std::size_t i = 0; i < 4; ++i) row.values[3 + i] = (*t.quaternion)[i];
  return row;
}

template <TargetKind K>
Row target_row(std::span<const double> values) {
  if constexpr (K == TargetKind::Joint)
    return {joint_target(values), false};
  else
    return cartesian_row(cartesian_target(values));
}

// Named by its creator, so that the name is there once the object is.
void set_thread_name(std::thread& thread, const char* cls) {
  // The kernel keeps 15 characters of a thread's name.
  const std::string name = std::string("korvex-py-") + cls + "-follow";
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

void run_worker(std::shared_ptr<Follow> shared) {
  Follow& f = *shared;
  std::unique_lock lock(f.queue_mutex);
  while (!f.stop) {
    if (f.next >= f.rows.size()) {
      f.wake.wait_for(lock, std::chrono::seconds(1));
      continue;
    }
    const double due = f.dt * static_cast<double>(f.next) -
                       std::chrono::duration<double>(Clock::now() - f.start).count();
    if (due > 0) {
      // Waking early only recomputes `due`, so a long wait is cut into bounded ones.
      const double wait = due < 1.0 ? due : 1.0;
      f.wake.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(wait * 1e9) + 1));
      continue;
    }
    const Row row = f.rows[f.next++];
    bool posted = false;
    {
      std::lock_guard control_lock(f.control_mutex);
      posted = f.control && post(*f.control, row).has_value();
    }
    if (!posted) f.cancel();
  }
}

// Posts `row` after cancelling a running follow; raises the library's rejection.
void post_now(Follow& f, const Row& row) {
  Status status;
  {
    const Locked lock(f);
    f.cancel();
    status = post(guarded(f), row);
  }
  unwrap(std::move(status));
}

constexpr Signature<1> kMoveTo{"move_to", {required("target")}};
constexpr Signature<1> kMoveBy{"move_by", {required("delta")}};
constexpr Signature<2> kFollow{"follow", {required("chunk"), with_default("dt", 0.02)}};
constexpr Signature<0> kTarget{"target", {}};
constexpr Signature<0> kTargetPose{"target_pose", {}};
constexpr Signature<0> kState{"state", {}};
constexpr Signature<0> kStop{"stop", {}};
constexpr Signature<0> kHalt{"halt", {}};
constexpr Signature<0> kEnter{"__enter__", {}};
constexpr Signature<3> kExit{"__exit__", {required("exc_type"), required("_exc_value"), required("_traceback")}};
constexpr Signature<0> kRepr{"__repr__", {}};

template <TargetKind K>
py::object move_to(Targets<K>& self, const Arguments<1>& a) {
  Numbers numbers;
  std::vector<double> spill;
  post_now(*self.follow, target_row<K>(read_list(a.name(0), a[0], numbers, spill)));
  return py::none();
}

template <TargetKind K>
py::object move_by(Targets<K>& self, const Arguments<1>& a) {
  Numbers numbers;
  std::vector<double> spill;
  const std::span<const double> values = read_list(a.name(0), a[0], numbers, spill);
  Follow& f = *self.follow;
  Status status;
  if constexpr (K == TargetKind::Joint) {
    const TargetValues delta = joint_target(values);
    const Locked lock(f);
    f.cancel();
    TargetControl& control = guarded(f);
    TargetValues target = control.read_target();
    for (std::size_t i = 0; i < 7; ++i) target[i] += delta[i];
    status = control.set_target(target);
  } else {
    const CartesianDelta delta = cartesian_delta(values);
    const Locked lock(f);
    f.cancel();
    TargetControl& control = guarded(f);
    status = control.set_target(apply_delta(control.read_target(), delta));
  }
  unwrap(std::move(status));
  return py::none();
}

template <TargetKind K>
py::object follow(Targets<K>& self, const Arguments<2>& a) {
  const Chunk chunk = read_chunk(a.name(0), a[0]);
  const double dt = read_double(a, 1);
  if (!(dt > 0.0) || std::isinf(dt)) throw py::value_error("korvex: dt must be positive seconds, got " + fmt::number(dt));
  std::vector<Row> rows;
  rows.reserve(chunk.rows);
  for (std::size_t r = 0; r < chunk.rows; ++r)
    rows.push_back(target_row<K>({chunk.values.data() + r * chunk.cols, chunk.cols}));
  Follow& f = *self.follow;
  {
    const Locked lock(f);
    guarded(f);
    f.rows = std::move(rows);
    f.next = 0;
    f.dt = dt;
    f.start = Clock::now();
  }
  f.wake.notify_all();
  return py::none();
}

template <TargetKind K>
py::object target(Targets<K>& self, const Arguments<0>&) {
  std::lock_guard lock(self.follow->control_mutex);
  return vector(guarded(*self.follow).read_target());
}

py::object target_pose(CartesianTargets& self, const Arguments<0>&) {
  TargetValues t;
  {
    std::lock_guard lock(self.follow->control_mutex);
    t = guarded(*self.follow).read_target();
  }
  const auto [x, y, z, w] = normalised({t[3], t[4], t[5], t[6]});
  const double m[16] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),     0,
                        2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),     0,
                        2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y), 0,
                        t[0],                    t[1],                    t[2],                    1};
  return column_major(m, 4);
}

template <TargetKind K>
py::object state(Targets<K>& self, const Arguments<0>&) {
  std::lock_guard lock(self.follow->control_mutex);
  return py::cast(guarded(*self.follow).latest_state());
}

template <TargetKind K>
py::object running(Targets<K>& self) {
  std::lock_guard lock(self.follow->control_mutex);
  return py::bool_(self.follow->control && self.follow->control->is_running());
}

// Takes the control out and stops (or halts) it with the GIL released; the result is for the caller to
// raise. A stop that gave up settling away from the target warns (with the GIL back).
template <TargetKind K>
Status stop_control(Targets<K>& self, bool brake = false) {
  std::optional<std::string> warning;
  Status status = without_gil([&]() -> Status {
    std::optional<TargetControl> taken = self.take_control();
    if (!taken) return {};
    Status result = brake ? taken->halt() : taken->stop();
    warning = taken->settle_warning();
    return result;
  });
  if (warning && PyErr_WarnEx(PyExc_UserWarning, warning->c_str(), 1) != 0) throw py::error_already_set();
  return status;
}

template <TargetKind K>
py::object stop(Targets<K>& self, const Arguments<0>&) {
  unwrap(stop_control(self));
  return py::none();
}

template <TargetKind K>
py::object halt(Targets<K>& self, const Arguments<0>&) {
  unwrap(stop_control(self, true));
  return py::none();
}

template <TargetKind K>
py::object enter(Targets<K>& self, const Arguments<0>&) {
  return py::cast(&self, py::return_value_policy::reference);
}

template <TargetKind K>
py::object exit_block(Targets<K>& self, const Arguments<3>& a) {
  // Ctrl-C in the block: the arm rests where it is rather than going on to the target.
  const bool interrupted =
      PyType_Check(a[0].ptr()) && PyObject_IsSubclass(a[0].ptr(), PyExc_KeyboardInterrupt) == 1;
  Status status = stop_control(self, interrupted);
  if (status) return py::bool_(false);
  if (a[0].is_none()) raise_error(std::move(status.error()));
  const std::string& message = status.error().message();
  const std::string text = "korvex: stop() failed: " + message.substr(0, message.find('\0'));
  if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
  return py::bool_(false);
}

template <TargetKind K>
py::object repr(Targets<K>& self, const Arguments<0>&) {
  const bool is_running = running(self).template cast<bool>();
  return py::str(std::string(Targets<K>::kName) + (is_running ? "(running=true)" : "(running=false)"));
}

constexpr const char* kStateDoc = "The latest robot state the loop received; never blocks on the network.";
constexpr const char* kRunningDoc = "`False` once the loop ended for any reason or `stop()` was called.";
constexpr const char* kStopDoc =
    "Cancels a `follow`, settles on the last target, finishes the motion and returns\n"
    "the loop's result (GIL released). A second call is a no-op.";
constexpr const char* kHaltDoc =
    "Cancels a `follow`, brings the arm to rest by the shortest jerk-limited stop from\n"
    "where it is (not on the target), finishes the motion and returns the loop's result\n"
    "(GIL released). A second call, or one after `stop()`, is a no-op.";
constexpr const char* kExitDoc =
    "Stops the loop; an exception from the block is re-raised as it is and a\n"
    "`stop()` failure is then only a `RuntimeWarning`.";
constexpr const char* kEnterDoc = "Returns the object itself; leaving the block calls `stop()`.";

constexpr const char* kJointDoc =
    "A running joint target control: a joint position target (rad) under the per-joint\n"
    "limits of `Robot.joint_targets`.";
constexpr const char* kCartesianDoc =
    "A running Cartesian target control: a pose target in the base frame under the budget\n"
    "of `Robot.cartesian_targets`. A target is `(x, y, z)` in m, optionally followed by a\n"
    "unit quaternion `(x, y, z, w)`; a delta is `(dx, dy, dz)` in m, optionally followed\n"
    "by a rotation vector (axis times angle, rad) in the base frame.";

using J = JointTargets;
using C = CartesianTargets;
constexpr TargetKind kJ = TargetKind::Joint;
constexpr TargetKind kC = TargetKind::Cartesian;

constexpr Method kJointMethods[] = {
    method<kMoveTo, &move_to<kJ>>("Absolute joint target, 7 values, rad. Cancels a `follow`; never blocks."),
    method<kMoveBy, &move_by<kJ>>("Moves the *target* by `dq` (7 values, rad). Cancels a `follow`."),
    method<kFollow, &follow<kJ>>(
        "Follows an `(N, 7)` chunk of absolute joint targets (rad), fed from a C++ worker thread:\n"
        "row 0 now, row i at `i * dt` s. A new `follow` or `move_*` replaces it; returns at once."),
    method<kTarget, &target<kJ>>("The current target, rad, shape `(7,)`."),
    method<kState, &state<kJ>>(kStateDoc),
    method<kStop, &stop<kJ>>(kStopDoc),
    method<kHalt, &halt<kJ>>(kHaltDoc),
    method<kEnter, &enter<kJ>>(kEnterDoc),
    method<kExit, &exit_block<kJ>>(kExitDoc),
    method<kRepr, &repr<kJ>>(""),
};

constexpr Method kCartesianMethods[] = {
    method<kMoveTo, &move_to<kC>>(
        "Absolute target: 3 elements keep the target orientation, 7 set it (unit quaternion `x, y, z, w`, "
        "normalised). Cancels a `follow`; never blocks."),
    method<kMoveBy, &move_by<kC>>(
        "Moves the *target* (not the measured pose) by (dx, dy, dz) m and, with 6 elements, rotates it "
        "by the rotation vector in the base frame. Cancels a `follow`."),
    method<kFollow, &follow<kC>>(
        "Follows an `(N, 3)` or `(N, 7)` chunk of absolute targets, fed from a C++ worker thread:\n"
        "row 0 now, row i at `i * dt` s. A new `follow` or `move_*` replaces it; returns at once."),
    method<kTarget, &target<kC>>(
        "The current target: position (m) and unit quaternion `(x, y, z, w)`, shape `(7,)`."),
    method<kTargetPose, &target_pose>(
        "The current target pose as a `(4, 4)` matrix, the convention of `RobotState.O_T_EE`."),
    method<kState, &state<kC>>(kStateDoc),
    method<kStop, &stop<kC>>(kStopDoc),
    method<kHalt, &halt<kC>>(kHaltDoc),
    method<kEnter, &enter<kC>>(kEnterDoc),
    method<kExit, &exit_block<kC>>(kExitDoc),
    method<kRepr, &repr<kC>>(""),
};

constexpr Attribute kJointAttributes[] = {attribute<&running<kJ>>("running", kRunningDoc)};
constexpr Attribute kCartesianAttributes[] = {attribute<&running<kC>>("running", kRunningDoc)};

template <class T>
py::object wrap(TargetControl control) {
  auto object = std::make_unique<T>();
  object->follow->control.emplace(std::move(control));
  try {
    object->worker = std::thread(run_worker, object->follow);
  } catch (const std::system_error& e) {
    // `object` goes out of scope here and releases the control as a drop does.
    raise_error(Error::invalid_operation(std::string("korvex: cannot spawn the follow thread: ") +
                                         std::strerror(e.code().value())));
  }
  set_thread_name(object->worker, T::kName);
  return py::cast(std::move(object));
}

template <class T>
void add_class(py::module_& m, const char* doc, std::span<const Method> methods, std::span<const Attribute> attributes) {
  py::class_<T> cls(m, T::kName, doc);
  add_attributes(cls, attributes);
  add_methods(cls, methods);
  forbid_instantiation(cls);
}

}  // namespace

void add_targets(py::module_& m) {
  add_class<C>(m, kCartesianDoc, kCartesianMethods, kCartesianAttributes);
  add_class<J>(m, kJointDoc, kJointMethods, kJointAttributes);
}

py::object wrap_targets(TargetControl control) {
  if (control.kind() == TargetKind::Joint) return wrap<J>(std::move(control));
  return wrap<C>(std::move(control));
}

}  // namespace korvex::python
