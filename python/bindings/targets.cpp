/*
 * Exposes a running TargetControl to Python as JointTargets or CartesianTargets objects. Each
 * object owns a Follow shared with its worker thread: move_to and move_by cancel any queued chunk
 * and post at once, while follow hands a checked chunk to the worker, which posts row i at start +
 * i·dt and records how the chunk ended. Queue and control are locked in the order queue_mutex then
 * control_mutex, and calls that wait or stop release the GIL. A failed row is reported once as a
 * UserWarning by the next call, far_target warns against the limits fixed at creation, and after
 * stop, halt or context exit the methods raise.
 */
#include "targets.hpp"

#include <pthread.h>
#include <pybind11/numpy.h>

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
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
#include "korvex/model/arm_specs.hpp"
#include "korvex/model/rotation.hpp"
#include "korvex/network/wait.hpp"
#include "results.hpp"
#include "target_options.hpp"

namespace korvex::python {
namespace {

using Clock = std::chrono::steady_clock;

// One row of a chunk; a Cartesian row without a quaternion keeps the target's orientation.
struct Row {
  TargetValues values;
  // Set for a three-value Cartesian row; post then copies in the target's orientation at posting
  // time.
  bool keep_orientation = false;
};

// Shared by a target object and its follow worker. Lock order: `queue_mutex`, then `control_mutex`.
struct Follow {
  // Held by the worker except while it waits or lets Python threads in.
  std::mutex queue_mutex;
  // Signalled on a new chunk or on stop, so the worker rechecks without waiting out its timeout of
  // up to 1 s.
  std::condition_variable wake;
  std::vector<Row> rows;  // guarded by queue_mutex, like the four below
  std::size_t next = 0;   //!< index of the next row to post; past the end: nothing to do
  // Seconds between rows; row i is due i·dt after start.
  double dt = 0.02;       //!< [s]
  // Reset by each follow call, so row 0 is due at once.
  Clock::time_point start;
  // Set only by take_control; the worker loop exits when it sees it.
  bool stop = false;

  std::mutex control_mutex;
  std::optional<TargetControl> control;  // guarded by control_mutex; empty once stopped

  // How the last chunk went, guarded by queue_mutex: a cut is reported by the next call on the object.
  enum class Outcome { None, Running, Done, Cancelled, Cut } outcome = Outcome::None;
  // Row count of the current chunk and how many were posted successfully, both read by
  // last_follow.
  std::size_t chunk_rows = 0;
  std::size_t posted = 0;
  // Index of the row whose post failed; cut_reason holds the library's message.
  std::size_t cut_row = 0;
  std::string cut_reason;
  // Text waiting to be issued; cleared by report_cut or by reading last_follow.
  std::optional<std::string> unreported_cut;
  std::atomic<bool> cut_pending{false};  //!< unreported_cut is set: the one look most calls take
  //! Python threads blocked on queue_mutex; the worker lets them in between overdue rows.
  std::atomic<int> waiting{0};

  // A running chunk becomes Cancelled and the queue empties so the worker idles; Done or Cut
  // stays, and chunk_rows and posted keep the old chunk's counts.
  void cancel() {  // queue_mutex held
    if (outcome == Outcome::Running) outcome = Outcome::Cancelled;
    rows.clear();
    next = 0;
  }
};

// The queue lock for a Python thread: while it waits (the worker may be posting overdue rows), other
// Python threads run.
std::unique_lock<std::mutex> lock_queue(Follow& f) {
  // A free lock is taken without touching the GIL; otherwise the thread counts itself in waiting,
  // so the worker yields after its current row.
  std::unique_lock lock(f.queue_mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  ++f.waiting;
  // gil_scoped_release needs the GIL held; a caller without it simply blocks.
  if (PyGILState_Check()) {
    py::gil_scoped_release unlocked;
    lock.lock();
  } else {
    lock.lock();
  }
  // Once every waiter has the lock, waiting drops to zero and the worker's yield loop ends.
  --f.waiting;
  return lock;
}

// Both locks in their order.
struct Locked {
  std::unique_lock<std::mutex> queue;
  std::lock_guard<std::mutex> control;
  // Members initialise in declaration order, so queue is locked before control, the required
  // order; they are released in reverse.
  explicit Locked(Follow& f) : queue(lock_queue(f)), control(f.control_mutex) {}
};

template <TargetKind K>
struct Targets {
  // Used as the Python class name and in the worker's thread name.
  static constexpr const char* kName = K == TargetKind::Joint ? "JointTargets" : "CartesianTargets";

  // The worker holds its own shared_ptr copy of this Follow.
  std::shared_ptr<Follow> follow = std::make_shared<Follow>();
  std::thread worker;
  //! Set at creation: the control's start, the limits it freezes at and the reach of its tool.
  std::optional<TargetGuard> guard;
  // Target at creation, measured against by far_target; stays zero when no guard was given.
  TargetValues start{};
  std::optional<FlangeReach> reach;  //!< Cartesian; its radius includes the tool's offset

  Targets() = default;
  // Not copyable: each object owns its worker thread.
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;
  // Dropped without stop(): the control is released, so it settles and ends by itself.
  ~Targets() {
    // The control is destroyed before join; take_control has already set stop, so the worker loop
    // ends and join returns.
    std::optional<TargetControl> released = take_control();
    released.reset();
    if (worker.joinable()) worker.join();
  }

  // Ends the worker and empties the control slot; returns what it held.
  std::optional<TargetControl> take_control() {
    // Cancel, stop and swap happen under one Locked hold, so no Python call or worker pass sees a
    // half-stopped state; a second call finds the slot empty and returns nothing.
    std::optional<TargetControl> taken;
    {
      const Locked lock(*follow);
      follow->cancel();
      follow->stop = true;
      taken.swap(follow->control);
    }
    // Notified after the locks are released, so the woken worker can take queue_mutex at once.
    follow->wake.notify_all();
    return taken;
  }
};

using JointTargets = Targets<TargetKind::Joint>;
using CartesianTargets = Targets<TargetKind::Cartesian>;

// Raised by any method once the control slot has been emptied.
[[noreturn]] void raise_stopped() {
  raise_error(Error::invalid_operation(
      "korvex: this target control was stopped; start a new one with Robot.cartesian_targets() or "
      "Robot.joint_targets()."));
}

// An empty slot means stop, halt or context exit has already taken the control.
TargetControl& guarded(Follow& f) {  // control_mutex held
  if (!f.control) raise_stopped();
  return *f.control;
}

std::array<double, 4> target_orientation(const TargetControl& control) {
  const TargetValues t = control.read_target();
  return normalised({t[3], t[4], t[5], t[6]});
}

// A row without orientation takes the target's orientation at this moment; callers hold
// control_mutex across the read and the set.
Status post(TargetControl& control, const Row& row) {
  if (!row.keep_orientation) return control.set_target(row.values);
  TargetValues values = row.values;
  const std::array<double, 4> q = target_orientation(control);
  for (std::size_t i = 0; i < 4; ++i) values[3 + i] = q[i];
  return control.set_target(values);
}

// A Cartesian target as the 7 values to post.
Row cartesian_row(const CartesianTarget& t) {
  // Without a quaternion, keep_orientation is set and post overwrites entries 3 to 6 before
  // posting.
  Row row{{t.position[0], t.position[1], t.position[2], 0.0, 0.0, 0.0, 1.0}, !t.quaternion};
  if (t.quaternion)
    for (std::size_t i = 0; i < 4; ++i) row.values[3 + i] = (*t.quaternion)[i];
  return row;
}

template <TargetKind K>
Row target_row(std::span<const double> values) {
  // Joint rows need 7 finite values; Cartesian rows 3 or 7, with the quaternion normalised.
  if constexpr (K == TargetKind::Joint)
    return {joint_target(values), false};
  else
    return cartesian_row(cartesian_target(values));
}

// Named by its creator, so that the name is there once the object is.
void set_thread_name(std::thread& thread, const char* cls) {
  // The kernel keeps 15 characters of a thread's name.
  const std::string name = std::string("korvex-py-") + cls + "-follow";
  // Cut to 15 characters: 'korvex-py-JointTargets-follow' becomes 'korvex-py-Joint'; the return
  // value is not checked.
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

// Each pass idles up to 1 s on an empty queue, sleeps until the next row is due, or posts the due
// row under control_mutex. Overdue rows are posted back to back without sleeping, so a worker that
// fell behind catches up. A failed post records a Cut, drops the rest of the chunk and sets
// cut_pending.
void run_worker(std::shared_ptr<Follow> shared) {
  Follow& f = *shared;
  std::unique_lock lock(f.queue_mutex);
  while (!f.stop) {
    if (f.next >= f.rows.size()) {
      f.wake.wait_for(lock, std::chrono::seconds(1));
      continue;
    }
    // Seconds until row next is due: with dt = 0.02, row 50 is due 1 s after start, so 0.7 s after
    // start due = 0.3.
    const double due = f.dt * static_cast<double>(f.next) -
                       std::chrono::duration<double>(Clock::now() - f.start).count();
    if (due > 0) {
      // Waking early only recomputes `due`, so a long wait is cut into bounded ones.
      const double wait = due < 1.0 ? due : 1.0;
      // The extra nanosecond stops a tiny positive due from truncating to a zero wait that would
      // spin.
      f.wake.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(wait * 1e9) + 1));
      continue;
    }
    const std::size_t index = f.next++;
    const Row row = f.rows[index];
    std::optional<Status> status;  // empty: the control was stopped
    {
      // Taken inside queue_mutex, the order every other locker uses.
      std::lock_guard control_lock(f.control_mutex);
      if (f.control) status = post(*f.control, row);
    }
    if (status && *status) {
      ++f.posted;
      // The last row marks the chunk Done; next past the end makes the worker idle.
      if (f.next == f.rows.size()) f.outcome = Follow::Outcome::Done;
      if (f.waiting.load() > 0) {  // a Python call waits: it goes first, then the next row
        lock.unlock();
        while (f.waiting.load() > 0) std::this_thread::yield();
        lock.lock();
      }
      continue;
    }
    // The rest of the chunk is dropped; the caller hears of it at its next call.
    f.outcome = Follow::Outcome::Cut;
    f.cut_row = index;
    // An empty status means the control slot was found empty.
    f.cut_reason = status ? status->error().message() : "the target control was stopped";
    // e.g. 'korvex: follow stopped at row 12 of 100 and dropped the rest of the chunk: ' followed
    // by the reason.
    f.unreported_cut = "korvex: follow stopped at row " + std::to_string(index) + " of " +
                       std::to_string(f.chunk_rows) + " and dropped the rest of the chunk: " + f.cut_reason;
    f.rows.clear();
    f.next = 0;
    // Set after the text, under queue_mutex, so report_cut finding it true also finds
    // unreported_cut set.
    f.cut_pending = true;
  }
}

// A chunk cut short since the last call is reported once, as a UserWarning (raised when warnings are errors).
void report_cut(Follow& f) {
  // A lock-free look first; with a cut pending, the text is taken under the lock so it is issued
  // once, even from racing threads.
  if (!f.cut_pending.load()) return;
  std::optional<std::string> text;
  {
    const auto lock = lock_queue(f);
    text.swap(f.unreported_cut);
    f.cut_pending = false;
  }
  // Warned with no lock held; nonzero means the warning became an exception, which is rethrown to
  // Python.
  if (text && PyErr_WarnEx(PyExc_UserWarning, text->c_str(), 1) != 0) throw py::error_already_set();
}

// Posts `row` after cancelling a running follow; raises the library's rejection.
void post_now(Follow& f, const Row& row) {
  // Cancel and post share one Locked hold, so the worker cannot post a queued row after the new
  // target; the rejection is raised after the locks are released.
  Status status;
  {
    const Locked lock(f);
    f.cancel();
    status = post(guarded(f), row);
  }
  unwrap(std::move(status));
}

// --- warnings for targets the control cannot reach, and the wait for the arm ---

double rotation_angle(const TargetValues& a, const TargetValues& b) {
  const std::array<double, 4> qa = normalised({a[3], a[4], a[5], a[6]});
  const std::array<double, 4> qb = normalised({b[3], b[4], b[5], b[6]});
  double dot = 0;
  for (std::size_t i = 0; i < 4; ++i) dot += qa[i] * qb[i];
  // abs(dot) treats q and -q as one orientation, and min clamps rounding above 1 before acos;
  // identity against a half turn about z gives dot 0 and angle π.
  return 2.0 * std::acos(std::min(1.0, std::abs(dot)));
}

double distance3(const double* a, const double* b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// What is wrong with posting `target` (nothing when it is fine); `orientation`: whether its quaternion
// counts (a follow row without one keeps whatever orientation the target has then).
template <TargetKind K>
std::vector<std::string> far_target(const Targets<K>& self, const TargetValues& target, bool orientation = true) {
  // Returns messages instead of warning, so it can run without the GIL and without any lock; it
  // reads only guard, start and reach, fixed at creation.
  std::vector<std::string> found;
  if (!self.guard) return found;
  const TargetGuard& g = *self.guard;
  if constexpr (K == TargetKind::Joint) {
    // Joints are judged by their single largest change from start; ties keep the lower joint, and
    // the message numbers joints from 1.
    std::size_t farthest = 0;
    for (std::size_t i = 1; i < 7; ++i)
      if (std::abs(target[i] - self.start[i]) > std::abs(target[farthest] - self.start[farthest])) farthest = i;
    const double d = std::abs(target[farthest] - self.start[farthest]);
    if (d > g.max_deviation)
      found.push_back("korvex: this target lies " + fmt::number(d) + " rad from the control's start at joint " +
                      std::to_string(farthest + 1) + ", beyond max_deviation = " + fmt::number(g.max_deviation) +
                      " rad: the control will freeze on the way; pass a larger max_deviation to "
                      "Robot.joint_targets() or start a new control nearer to the target");
  } else {
    const double d = distance3(target.data(), self.start.data());
    if (d > g.max_deviation)
      found.push_back("korvex: this target lies " + fmt::number(d) + " m from the control's start, beyond "
                      "max_deviation = " + fmt::number(g.max_deviation) +
                      " m: the control will freeze on the way; pass a larger max_deviation to "
                      "Robot.cartesian_targets() or start a new control nearer to the target");
    // A row that keeps its orientation counts as turned 0, since its orientation is only known at
    // posting time.
    const double angle = orientation ? rotation_angle(target, self.start) : 0.0;
    if (angle > g.max_angular_deviation)
      found.push_back("korvex: this target is turned " + fmt::number(angle) + " rad from the control's start, "
                      "beyond max_angular_deviation = " + fmt::number(g.max_angular_deviation) +
                      " rad: the control will freeze on the way; pass a larger max_angular_deviation to "
                      "Robot.cartesian_targets() or start a new control nearer to the target");
    if (self.reach) {
      const double r = distance3(target.data(), self.reach->shoulder.data());
      if (r > self.reach->radius)
        found.push_back("korvex: this target lies " + fmt::number(r) + " m from the arm's shoulder, beyond its "
                        "reach of " + fmt::number(self.reach->radius) + " m with this tool: the arm cannot get there");
    }
  }
  return found;
}

// With the GIL held and no lock of the object: a warning may run Python code.
void warn(const std::vector<std::string>& messages) {
  // Stops at the first warning that turns into an exception; later messages are not issued.
  for (const std::string& m : messages)
    if (PyErr_WarnEx(PyExc_UserWarning, m.c_str(), 1) != 0) throw py::error_already_set();
}

template <TargetKind K>
void warn_if_far(const Targets<K>& self) {
  // Judges the target actually posted, e.g. where move_by ended up; the lock is released before
  // warning, and a stopped control gives no warning.
  if (!self.guard) return;
  TargetValues posted;
  {
    std::lock_guard lock(self.follow->control_mutex);
    if (!self.follow->control) return;
    posted = self.follow->control->read_target();
  }
  warn(far_target(self, posted));
}

// Each Signature gives a Python method's name and parameters; the matching Arguments<N> carries
// the parsed values by index.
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
  // A pending cut is reported first, so its warning comes before anything from this call; if that
  // warning raises, nothing is posted.
  report_cut(*self.follow);
  Numbers numbers;
  std::vector<double> spill;
  // Values are read and checked under the GIL before any lock is taken.
  post_now(*self.follow, target_row<K>(read_list(a.name(0), a[0], numbers, spill)));
  warn_if_far(self);
  return py::none();
}

template <TargetKind K>
py::object move_by(Targets<K>& self, const Arguments<1>& a) {
  report_cut(*self.follow);
  Numbers numbers;
  std::vector<double> spill;
  const std::span<const double> values = read_list(a.name(0), a[0], numbers, spill);
  Follow& f = *self.follow;
  Status status;
  // The delta is validated before locking, then read-modify-set happens under one Locked hold, so
  // no follow row can land between read and write; joint deltas go through joint_target's 7-value
  // check.
  if constexpr (K == TargetKind::Joint) {
    const TargetValues delta = joint_target(values);
    const Locked lock(f);
    f.cancel();
    TargetControl& control = guarded(f);
    TargetValues target = control.read_target();
    // Added to the current target, not to the measured position.
    for (std::size_t i = 0; i < 7; ++i) target[i] += delta[i];
    status = control.set_target(target);
  } else {
    // apply_delta adds the translation and applies the rotation in the base frame.
    const CartesianDelta delta = cartesian_delta(values);
    const Locked lock(f);
    f.cancel();
    TargetControl& control = guarded(f);
    status = control.set_target(apply_delta(control.read_target(), delta));
  }
  unwrap(std::move(status));
  warn_if_far(self);
  return py::none();
}

// Rows of a chunk of `rows` x `cols` values, checked; runs without the GIL, a chunk may hold millions.
template <TargetKind K>
std::vector<Row> chunk_rows(const double* values, std::size_t rows, std::size_t cols) {
  // A chunk may hold millions of rows; an invalid row throws ValueError with the GIL released, and
  // the scope reacquires it while unwinding.
  py::gil_scoped_release unlocked;
  std::vector<Row> out;
  out.reserve(rows);
  // Row r starts at values + r·cols, so a (10, 5) joint chunk fails at row 0 with 'got 5'.
  for (std::size_t r = 0; r < rows; ++r) out.push_back(target_row<K>({values + r * cols, cols}));
  return out;
}

template <TargetKind K>
py::object follow(Targets<K>& self, const Arguments<2>& a) {
  // The chunk is located or converted under the GIL; row checks and the far-target search then run
  // without it. The new rows are swapped in under both locks, replacing any running chunk, and the
  // old rows are freed without the GIL.
  report_cut(*self.follow);
  // A C-ordered float64 array is read in place; anything else is converted first, under the GIL.
  using Doubles = py::array_t<double, py::array::c_style>;
  std::optional<Doubles> array;
  Chunk chunk;
  // Only a C-contiguous float64 2-D array is read in place; array holds a reference so the data
  // stays alive while chunk_rows reads it.
  if (Doubles::check_(a[0]) && py::reinterpret_borrow<py::array>(a[0]).ndim() == 2) {
    array = py::reinterpret_borrow<Doubles>(a[0]);
    chunk.rows = static_cast<std::size_t>(array->shape(0));
    chunk.cols = static_cast<std::size_t>(array->shape(1));
  } else {
    chunk = read_chunk(a.name(0), a[0]);
  }
  // dt is read after the chunk, so chunk errors are reported first.
  const double dt = read_double(a, 1);
  // NaN fails the comparison; zero, negative and infinite dt all raise.
  if (!(dt > 0.0) || std::isinf(dt)) throw py::value_error("korvex: dt must be positive seconds, got " + fmt::number(dt));
  std::vector<Row> rows = chunk_rows<K>(array ? array->data() : chunk.values.data(), chunk.rows, chunk.cols);
  // One warning for the whole chunk, about its first row that is too far; looked for without the GIL.
  std::vector<std::string> far;
  {
    py::gil_scoped_release unlocked;
    // Stops at the first row that draws any message.
    for (std::size_t r = 0; r < rows.size() && far.empty(); ++r)
      far = far_target(self, rows[r].values, !rows[r].keep_orientation);
  }
  Follow& f = *self.follow;
  {
    const Locked lock(f);
    // Raises if the control was stopped, before any queue state changes.
    guarded(f);
    f.rows.swap(rows);
    f.next = 0;
    f.dt = dt;
    f.start = Clock::now();
    // An empty chunk is Done at once, with 0 rows and 0 posted.
    f.outcome = f.rows.empty() ? Follow::Outcome::Done : Follow::Outcome::Running;
    f.chunk_rows = f.rows.size();
    f.posted = 0;
    f.cut_reason.clear();
  }
  // Wakes the worker from its idle or due wait so row 0 goes out now.
  f.wake.notify_all();
  {
    py::gil_scoped_release unlocked;  // the replaced chunk may be large
    // After the swap, rows holds the replaced chunk.
    rows = {};
  }
  // Issued after the chunk is queued and all locks are released.
  warn(far);
  return py::none();
}

template <TargetKind K>
py::object target(Targets<K>& self, const Arguments<0>&) {
  report_cut(*self.follow);
  std::lock_guard lock(self.follow->control_mutex);
  return vector(guarded(*self.follow).read_target());
}

// Builds the 4×4 transform from the normalised target quaternion, listed column after column:
// rotation in the upper 3×3, position in the last column; the identity quaternion gives the
// identity rotation.
py::object target_pose(CartesianTargets& self, const Arguments<0>&) {
  report_cut(*self.follow);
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
  report_cut(*self.follow);
  std::lock_guard lock(self.follow->control_mutex);
  return py::cast(guarded(*self.follow).latest_state());
}

template <TargetKind K>
bool is_running(Targets<K>& self) {
  std::lock_guard lock(self.follow->control_mutex);
  return self.follow->control && self.follow->control->is_running();
}

template <TargetKind K>
py::object running(Targets<K>& self) {
  report_cut(*self.follow);
  return py::bool_(is_running(self));
}

// The last chunk's outcome, which also counts as hearing of a cut.
template <TargetKind K>
py::object last_follow(Targets<K>& self) {
  // Reading this clears any unreported cut, so no UserWarning follows. kOutcomes follows the
  // enum's order, and None returns before the lookup.
  Follow& f = *self.follow;
  const auto lock = lock_queue(f);
  f.unreported_cut.reset();
  f.cut_pending = false;
  if (f.outcome == Follow::Outcome::None) return py::none();
  static constexpr const char* kOutcomes[] = {"", "running", "done", "cancelled", "cut"};
  const bool cut = f.outcome == Follow::Outcome::Cut;
  py::dict d;
  d["outcome"] = kOutcomes[static_cast<int>(f.outcome)];
  d["rows"] = f.chunk_rows;
  d["posted"] = f.posted;
  d["row"] = cut ? py::object(py::int_(f.cut_row)) : py::none();
  d["reason"] = cut ? py::object(py::str(f.cut_reason)) : py::none();
  return d;
}

// Takes the control out and stops (or halts) it with the GIL released; the result is for the caller to
// raise. A stop that gave up settling away from the target warns (with the GIL back).
template <TargetKind K>
Status stop_control(Targets<K>& self, bool brake = false) {
  // The control is taken out and stopped or halted with the GIL released; a second call finds the
  // slot empty and returns success. The settle warning waits until the GIL is back.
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
  // report_cut runs before the status is raised, so a cut warning comes ahead of a stop error.
  Status status = stop_control(self);
  report_cut(*self.follow);
  unwrap(std::move(status));
  return py::none();
}

template <TargetKind K>
py::object halt(Targets<K>& self, const Arguments<0>&) {
  // brake = true: halt rests the arm where it is instead of settling on the target.
  Status status = stop_control(self, true);
  report_cut(*self.follow);
  unwrap(std::move(status));
  return py::none();
}

template <TargetKind K>
py::object enter(Targets<K>& self, const Arguments<0>&) {
  report_cut(*self.follow);
  // The reference policy hands Python the existing object, not a new owner.
  return py::cast(&self, py::return_value_policy::reference);
}

template <TargetKind K>
py::object exit_block(Targets<K>& self, const Arguments<3>& a) {
  // Ctrl-C in the block: the arm rests where it is rather than going on to the target.
  const bool interrupted =
      PyType_Check(a[0].ptr()) && PyObject_IsSubclass(a[0].ptr(), PyExc_KeyboardInterrupt) == 1;
  // Only a KeyboardInterrupt class brakes; any other exit settles on the target.
  Status status = stop_control(self, interrupted);
  report_cut(*self.follow);
  // Returning False never suppresses an exception from the block.
  if (status) return py::bool_(false);
  // With no exception in flight, the stop error is raised; with one, it becomes a RuntimeWarning
  // so the original propagates.
  if (a[0].is_none()) raise_error(std::move(status.error()));
  const std::string& message = status.error().message();
  // Cut at the first NUL, since the warning API takes a C string.
  const std::string text = "korvex: stop() failed: " + message.substr(0, message.find('\0'));
  if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
  return py::bool_(false);
}

constexpr Signature<2> kWait{"wait", {with_default("tolerance", 0.005), with_default("timeout", 30.0)}};

// Below this joint speed the arm counts as still [rad/s].
constexpr double kStillSpeed = 0.01;
// Between two looks at the latest state.
constexpr auto kWaitPoll = std::chrono::milliseconds(2);

// How far the measured arm is from `target`: rad for joints; for a pose the larger of the distance (m)
// and the rotation angle (rad).
template <TargetKind K>
double off_target(const RobotState& state, const TargetValues& target) {
  // For a pose, the measured quaternion comes from the upper-left 3×3 of O_T_EE read column-major
  // and the position from elements 12 to 14; 3 mm off and 0.01 rad turned gives 0.01.
  double off = 0;
  if constexpr (K == TargetKind::Joint) {
    for (std::size_t i = 0; i < 7; ++i) off = std::max(off, std::abs(state.q[i] - target[i]));
  } else {
    const Eigen::Matrix3d R = Eigen::Map<const Eigen::Matrix4d>(state.O_T_EE.data()).topLeftCorner<3, 3>();
    const Eigen::Vector4d q = model::quaternion_of(R);
    const TargetValues measured{state.O_T_EE[12], state.O_T_EE[13], state.O_T_EE[14], q[0], q[1], q[2], q[3]};
    off = std::max(distance3(measured.data(), target.data()), rotation_angle(measured, target));
  }
  return off;
}

template <TargetKind K>
py::object wait(Targets<K>& self, const Arguments<2>& a) {
  const double tolerance = read_double(a, 0);
  const double timeout = read_double(a, 1);
  // NaN fails both tests; timeout 0 checks the arm once, then times out.
  if (!(tolerance > 0.0) || std::isinf(tolerance))
    throw py::value_error("korvex: tolerance must be positive and finite, got " + fmt::number(tolerance));
  if (!(timeout >= 0.0) || std::isinf(timeout))
    throw py::value_error("korvex: timeout must be finite, non-negative seconds, got " + fmt::number(timeout));
  enum class Outcome { Settled, TimedOut, Ended, Stopped, Interrupted };
  Follow& f = *self.follow;
  double off = 0;
  std::optional<Status> ended;
  const Outcome outcome = without_gil([&] {
    // The timeout is capped at 1e9 s so its conversion to clock ticks cannot overflow.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::min(timeout, 1e9)));
    // Interrupt requests are checked every kInterruptSlice, not on each 2 ms poll.
    auto next_check = Clock::now() + net::kInterruptSlice;
    for (;;) {
      RobotState state;
      TargetValues target;
      {
        // Slot, end state, latest state and target are read under one lock so they belong
        // together.
        std::lock_guard lock(f.control_mutex);
        if (!f.control) return Outcome::Stopped;
        // The ended result is kept for the switch below.
        if ((ended = f.control->ended_result())) return Outcome::Ended;
        state = f.control->latest_state();
        target = f.control->read_target();
      }
      off = off_target<K>(state, target);
      double speed = 0;
      for (const double v : state.dq) speed = std::max(speed, std::abs(v));
      // Settled means within tolerance and every joint slower than 0.01 rad/s.
      if (off <= tolerance && speed < kStillSpeed) return Outcome::Settled;
      if (Clock::now() >= deadline) return Outcome::TimedOut;
      if (Clock::now() >= next_check) {
        // An interrupt request ends the wait without an error from this function.
        if (net::interrupt_requested()) return Outcome::Interrupted;
        next_check = Clock::now() + net::kInterruptSlice;
      }
      std::this_thread::sleep_for(kWaitPoll);
    }
  });
  switch (outcome) {
    case Outcome::Stopped:
      // raise_stopped never returns, so this case cannot fall through.
      raise_stopped();
    case Outcome::Ended:
      // Even a successful end raises, since the control no longer follows targets.
      if (!*ended) raise_error(std::move(ended->error()));
      raise_error(Error::invalid_operation(
          "korvex target control: the control loop has ended; stop() returns its result."));
    case Outcome::TimedOut:
      // Reports the last distance measured before the deadline.
      PyErr_SetString(PyExc_TimeoutError,
                      ("korvex: the arm did not settle on the target within " + fmt::number(timeout) + " s; it is " +
                       fmt::number(off) + (K == TargetKind::Joint ? " rad" : " (m or rad)") + " from it")
                          .c_str());
      throw py::error_already_set();
    case Outcome::Settled:
    case Outcome::Interrupted:
      break;
  }
  return py::none();
}

template <TargetKind K>
py::object repr(Targets<K>& self, const Arguments<0>&) {
  // Takes control_mutex only, so it never waits on a busy queue.
  return py::str(std::string(Targets<K>::kName) + (is_running(self) ? "(running=true)" : "(running=false)"));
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
constexpr const char* kLastFollowDoc =
    "How the last `follow` chunk went, or `None` before the first: a dict with `outcome`\n"
    "(\"running\", \"done\", \"cancelled\" by a newer call, or \"cut\" when posting a row failed and\n"
    "the rest was dropped), `rows`, `posted`, and for a cut the failed `row` and the `reason`.\n"
    "A cut is also reported once as a `UserWarning` by the next call on the object.";

constexpr const char* kWaitDoc =
    "Waits (GIL released) until the arm has settled on the current target: within `tolerance`\n"
    "(rad for joints; m and rad for a pose) and still. Raises `TimeoutError` after `timeout` s, and\n"
    "the control's error (as `stop()` would) when the control has ended; `stop()` still reports it.";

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

// Each entry binds a Signature to its implementation with its docstring.
constexpr Method kJointMethods[] = {
    method<kMoveTo, &move_to<kJ>>("Absolute joint target, 7 values, rad. Cancels a `follow`; never blocks."),
    method<kMoveBy, &move_by<kJ>>("Moves the *target* by `dq` (7 values, rad). Cancels a `follow`."),
    method<kFollow, &follow<kJ>>(
        "Follows an `(N, 7)` chunk of absolute joint targets (rad), fed from a C++ worker thread:\n"
        "row 0 now, row i at `i * dt` s. A new `follow` or `move_*` replaces it; returns at once."),
    method<kTarget, &target<kJ>>("The current target, rad, shape `(7,)`."),
    method<kWait, &wait<kJ>>(kWaitDoc),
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
    method<kWait, &wait<kC>>(kWaitDoc),
    method<kTargetPose, &target_pose>(
        "The current target pose as a `(4, 4)` matrix, the convention of `RobotState.O_T_EE`."),
    method<kState, &state<kC>>(kStateDoc),
    method<kStop, &stop<kC>>(kStopDoc),
    method<kHalt, &halt<kC>>(kHaltDoc),
    method<kEnter, &enter<kC>>(kEnterDoc),
    method<kExit, &exit_block<kC>>(kExitDoc),
    method<kRepr, &repr<kC>>(""),
};

constexpr Attribute kJointAttributes[] = {attribute<&running<kJ>>("running", kRunningDoc),
                                          attribute<&last_follow<kJ>>("last_follow", kLastFollowDoc)};
constexpr Attribute kCartesianAttributes[] = {attribute<&running<kC>>("running", kRunningDoc),
                                              attribute<&last_follow<kC>>("last_follow", kLastFollowDoc)};

template <class T>
py::object wrap(TargetControl control, std::optional<TargetGuard> guard = std::nullopt) {
  auto object = std::make_unique<T>();
  if (guard) {
    object->guard = guard;
    object->start = control.read_target();
    if (control.kind() == TargetKind::Cartesian) {
      const RobotState s = control.latest_state();
      FlangeReach reach = flange_reach(control.arm_model());
      // The radius grows by the flange-to-tool distance from F_T_EE elements 12 to 14, e.g. a tool
      // 0.1 m from the flange adds 0.1 m.
      reach.radius += std::hypot(s.F_T_EE[12], s.F_T_EE[13], s.F_T_EE[14]);
      object->reach = reach;
    }
  }
  object->follow->control.emplace(std::move(control));
  try {
    // run_worker gets its own copy of the shared_ptr.
    object->worker = std::thread(run_worker, object->follow);
  } catch (const std::system_error& e) {
    // `object` goes out of scope here and releases the control as a drop does.
    raise_error(Error::invalid_operation(std::string("korvex: cannot spawn the follow thread: ") +
                                         std::strerror(e.code().value())));
  }
  // Named from the creating thread once the worker exists.
  set_thread_name(object->worker, T::kName);
  // Ownership passes to the Python object; dropping it runs ~Targets.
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
  // Registers both classes with their methods and the running and last_follow attributes.
  add_class<C>(m, kCartesianDoc, kCartesianMethods, kCartesianAttributes);
  add_class<J>(m, kJointDoc, kJointMethods, kJointAttributes);
}

py::object wrap_targets(TargetControl control) {
  // Without a guard, far_target and warn_if_far return early, so no far-target warnings are given.
  if (control.kind() == TargetKind::Joint) return wrap<J>(std::move(control));
  return wrap<C>(std::move(control));
}

py::object wrap_targets(TargetControl control, const TargetGuard& guard) {
  if (control.kind() == TargetKind::Joint) return wrap<J>(std::move(control), guard);
  return wrap<C>(std::move(control), guard);
}

}  // namespace korvex::python
