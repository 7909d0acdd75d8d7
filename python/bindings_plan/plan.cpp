// _korvex_plan: the trajectory generator a joint target control runs, for planning offline. A
// generator of fewer than seven axes is the seven-axis one with the others at rest on 0, which plan
// nothing and so change nothing of the rest.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding.hpp"
#include "convert.hpp"
#include "korvex/format.hpp"
#include "korvex/robot/target_control/otg.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"
#include "results.hpp"

namespace korvex::python {
namespace {

// The generator always steps seven axes, whatever the caller asked for; the axes past the caller's
// count are padded and carried along, so every per-axis buffer here is a fixed seven-entry
// `Vector`.
constexpr std::size_t kMaxAxes = 7;
using Vector = std::array<double, kMaxAxes>;
//! A trajectory longer than this many samples is refused before anything is stepped.
constexpr double kMaxSamples = 1e8;
// This is the default for both `step(dt)` and `trajectory(period)`, so calls without an argument
// advance exactly as the control does.
constexpr double kDefaultPeriod = 0.001;  // [s], the control period

// The handle pairs the seven-axis generator with the caller's axis count, fixed at construction;
// every input is padded from `axes` up to seven, and every output is cut back to the first `axes`
// entries.
struct GeneratorHandle {
  JointOtg otg;
  std::size_t axes;
};

// Because this is `[[noreturn]]`, checks such as the one in `axis_count` can fall through to a
// return without a dummy value.
[[noreturn]] void value_error(const std::string& message) { throw py::value_error(message); }

// The given values of the first `axes` entries as a list "[a, b]".
std::string list_of(const Vector& v, std::size_t axes) { return fmt::list(std::span<const double>(v.data(), axes)); }

// A per-axis argument: `axes` numbers, padded with `pad`.
Vector axis_values(const char* name, const Numbers& numbers, std::size_t axes, double pad) {
  // Only numbers that pass `is_vector(axes)` are copied. The first `axes` values fill the front
  // and the rest hold `pad`; for example, with axes 3 and pad 0, [a, b, c] becomes [a, b, c, 0, 0,
  // 0, 0].
  if (!numbers.is_vector(axes)) raise_element_message(name, axes, numbers);
  Vector out;
  out.fill(pad);
  std::copy_n(numbers.values.begin(), axes, out.begin());
  return out;
}

// `set_state` and `set_target` use the default pad of 0, so idle axes are kept at rest on 0 with 0
// as their target.
Vector read_axes(const char* name, py::handle obj, std::size_t axes, double pad = 0.0) {
  Numbers numbers;
  read_numbers(name, obj, 1, numbers);
  return axis_values(name, numbers, axes, pad);
}

// A limit: one number for every axis, or one per axis.
struct LimitArg {
  std::optional<double> number;
  Numbers numbers;
};

// A numpy array of one or more dimensions, or any other sequence, is read as per-axis numbers. A
// plain number or a 0-d array such as `np.array(2.0)` is read as one value for every axis.
LimitArg read_limit(const char* name, py::handle obj) {
  LimitArg out;
  PyObject* p = obj.ptr();
  const bool is_array = py::detail::npy_api::get().PyArray_Check_(p);
  if ((is_array && py::detail::array_proxy(p)->nd > 0) || (!is_array && PySequence_Check(p)))
    read_numbers(name, obj, 1, out.numbers);
  else
    out.number = read_double(name, obj);
  return out;
}

// One number fills only the first `axes` entries, and the idle ones get 1.0. For example, 3 axes
// with 2.0 give [2, 2, 2, 1, 1, 1, 1], so `JointOtg::create` sees a valid limit on every axis.
Vector limit_values(const char* name, const LimitArg& arg, std::size_t axes) {
  if (arg.number) {
    Vector out;
    std::fill_n(out.begin(), axes, *arg.number);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(axes), out.end(), 1.0);
    return out;
  }
  return axis_values(name, arg.numbers, axes, 1.0);  // idle axes need valid limits
}

// The axis count comes only from the shape of `position`, which must be 1-D with 1 to 7 entries;
// the limits are then checked against this count.
std::size_t axis_count(const char* name, const Numbers& position) {
  if (position.ndim != 1 || position.size < 1 || position.size > kMaxAxes)
    value_error(std::string("korvex: ") + name + " has 1 to 7 elements, got shape " + shape_text(position));
  return position.size;
}

// All seven entries are checked, but the padding is always 0, so only the caller's values can
// fail.
bool all_finite_values(const Vector& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Only the first `axes` entries reach Python; the padded axes are never exposed.
py::array axis_array(const Vector& v, std::size_t axes) { return vector(v.data(), axes); }

// The longest time-optimal duration over the axes: how long the synchronised motion from here lasts.
double duration_of(const JointOtg& otg) {
  // Nothing is stepped here; this only takes the maximum over each axis's time-optimal profile,
  // and `trajectory` uses it to size and bound its sampling.
  double longest = 0.0;
  for (std::size_t i = 0; i < kMaxAxes; ++i) longest = std::max(longest, otg::time_optimal_profile(otg.axis(i)).duration());
  return longest;
}

// The comparison is exact, with no tolerance, and it covers all seven axes. The padded axes pass
// because they sit at rest on 0 with 0 as their target.
bool finished(const JointOtg& otg) {
  for (std::size_t i = 0; i < kMaxAxes; ++i) {
    const OtgAxis& a = otg.axis(i);
    if (a.position != a.target || a.velocity != 0 || a.acceleration != 0) return false;
  }
  return true;
}

constexpr const char* kClassDoc =
    "The jerk-limited trajectory generator a joint target control runs (`Robot.joint_targets`),\n"
    "for 1 to 7 axes: every `step(dt)` plans anew from the state it reached towards the target and\n"
    "advances by `dt`, bit for bit as in the control (which steps by 0.001 s). Limits are one number\n"
    "for every axis or one per axis; the generator starts at rest on `position`, its target there.";

// `synchronise` can only be given by keyword and defaults to true; the other four parameters are
// positional and required.
constexpr Signature<5> kInit{"Generator", {required("position"), required("max_velocity"), required("max_acceleration"),
                                          required("max_jerk"), keyword_only(with_flag("synchronise", true))}};
constexpr Signature<3> kSetState{"set_state", {required("position"), or_none("velocity"), or_none("acceleration")}};
constexpr Signature<1> kSetTarget{"set_target", {required("target")}};
constexpr Signature<1> kStep{"step", {with_default("dt", kDefaultPeriod)}};
constexpr Signature<1> kTrajectory{"trajectory", {with_default("period", kDefaultPeriod)}};
constexpr Signature<0> kRepr{"__repr__", {}};

// All four arguments are read before the axis count is checked, so a badly typed limit is reported
// before a bad shape of `position`. Any error from `JointOtg::create` becomes a ValueError
// carrying its message.
std::unique_ptr<GeneratorHandle> make(const Arguments<5>& a) {
  Numbers position;
  read_numbers(a.name(0), a[0], 1, position);
  const LimitArg v = read_limit(a.name(1), a[1]);
  const LimitArg acc = read_limit(a.name(2), a[2]);
  const LimitArg jerk = read_limit(a.name(3), a[3]);
  // The default comes from the signature. A given value must be a real Python bool, so 1 or 0 are
  // refused rather than taken as truthy.
  bool synchronise = a.default_number(4) != 0.0;
  if (a.given(4)) {
    if (!PyBool_Check(a[4].ptr())) raise_wrong_type(a.name(4), a[4], "PyBool");
    synchronise = a[4].ptr() == Py_True;
  }
  const std::size_t axes = axis_count(a.name(0), position);
  const Vector p = axis_values(a.name(0), position, axes, 0.0);
  const Vector vs = limit_values(a.name(1), v, axes);
  const Vector as = limit_values(a.name(2), acc, axes);
  const Vector js = limit_values(a.name(3), jerk, axes);
  std::array<OtgLimits, kMaxAxes> limits;
  for (std::size_t i = 0; i < kMaxAxes; ++i) limits[i] = {vs[i], as[i], js[i]};
  auto otg = JointOtg::create(limits, p, synchronise);
  if (!otg) value_error(otg.error().message());
  return std::make_unique<GeneratorHandle>(GeneratorHandle{std::move(*otg), axes});
}

// An omitted velocity or acceleration becomes the zero-initialised `Vector{}`. Non-finite values
// are refused before the generator is touched, and whatever `set_state` returns is discarded.
py::object set_state(GeneratorHandle& self, const Arguments<3>& a) {
  const Vector p = read_axes(a.name(0), a[0], self.axes);
  const Vector v = a.present(1) ? read_axes(a.name(1), a[1], self.axes) : Vector{};
  const Vector acc = a.present(2) ? read_axes(a.name(2), a[2], self.axes) : Vector{};
  if (!all_finite_values(p) || !all_finite_values(v) || !all_finite_values(acc))
    value_error("otg: state must be finite, got " + list_of(p, self.axes) + ", " + list_of(v, self.axes) + ", " +
                list_of(acc, self.axes));
  (void)self.otg.set_state(p, v, acc);
  return py::none();
}

py::object set_target(GeneratorHandle& self, const Arguments<1>& a) {
  Vector t = read_axes(a.name(0), a[0], self.axes);
  if (!all_finite_values(t)) value_error("otg: target must be finite, got " + list_of(t, self.axes));
  (void)self.otg.set_targets(t);
  return py::none();
}

// `dt` is passed on unchecked; the returned positions are the state after this single step.
py::object step(GeneratorHandle& self, const Arguments<1>& a) {
  return axis_array(self.otg.step(read_double(a, 0)), self.axes);
}

// Take duration 0.5005 s at period 0.001 s: `expected` is ceil(500.5) + 1 = 502 samples. The
// `!(<=)` form also refuses a NaN count, and a period of NaN or ≤ 0 is refused before any
// division.
py::object trajectory(GeneratorHandle& self, const Arguments<1>& a) {
  const double period = read_double(a, 0);
  if (!(std::isfinite(period) && period > 0.0))
    value_error("korvex: period must be finite and positive, got " + fmt::number(period));
  const double duration = duration_of(self.otg);
  const double expected = std::ceil(duration / period) + 1.0;
  if (!(expected <= kMaxSamples))
    value_error("korvex: a motion of " + fmt::number(duration) + " s sampled every " + fmt::number(period) +
                " s has more than " + fmt::number(kMaxSamples) + " samples");
  const std::size_t axes = self.axes;
  std::vector<double> p, v, acc;
  // Stepped as a copy without the GIL, so that calls from other threads meanwhile touch only `self`.
  JointOtg otg = self.otg;
  {
    py::gil_scoped_release release;
    // Two rows are reserved beyond the expected count, since stepping can land a few cycles after
    // the time-optimal duration.
    const auto capacity = static_cast<std::size_t>(expected + 2.0) * axes;
    p.reserve(capacity), v.reserve(capacity), acc.reserve(capacity);
    // Replanning lands each axis in the step in which its remaining duration fits; the bound only
    // guards against a generator that would never come to rest.
    const auto bound = static_cast<std::size_t>(2.0 * expected) + 100;
    // The state is recorded before each step, so row 0 is the state on entry and the last row is
    // the first state found finished, or the state reached at the bound.
    for (std::size_t k = 0;; ++k) {
      const Vector pk = otg.positions(), vk = otg.velocities(), ak = otg.accelerations();
      p.insert(p.end(), pk.begin(), pk.begin() + static_cast<std::ptrdiff_t>(axes));
      v.insert(v.end(), vk.begin(), vk.begin() + static_cast<std::ptrdiff_t>(axes));
      acc.insert(acc.end(), ak.begin(), ak.begin() + static_cast<std::ptrdiff_t>(axes));
      if (finished(otg) || k >= bound) break;
      otg.step(period);
    }
  }
  // The copy is written back even when it did not finish, so the handle ends where stepping
  // stopped before the error is raised, overwriting anything other threads set on `self`
  // meanwhile.
  self.otg = otg;
  if (!finished(otg))
    throw std::runtime_error("korvex: the generator did not come to rest within " + std::to_string(p.size() / axes) +
                             " steps");
  // Each row holds `axes` values; the times are k·period from 0, matching the rows one for one.
  const std::size_t n = p.size() / axes;
  py::array times = new_array({static_cast<Py_intptr_t>(n)});
  double* t = array_data(times);
  for (std::size_t k = 0; k < n; ++k) t[k] = static_cast<double>(k) * period;
  // The three state arrays are shaped (n, axes) from the flat buffers, which were filled row by
  // row.
  return py::make_tuple(row_major(p.data(), n, axes), row_major(v.data(), n, axes), row_major(acc.data(), n, axes),
                        times);
}

py::object repr(GeneratorHandle& self, const Arguments<0>&) {
  return py::str("Generator(axes=" + std::to_string(self.axes) + ")");
}

py::object get_position(GeneratorHandle& self) { return axis_array(self.otg.positions(), self.axes); }
py::object get_velocity(GeneratorHandle& self) { return axis_array(self.otg.velocities(), self.axes); }
py::object get_acceleration(GeneratorHandle& self) { return axis_array(self.otg.accelerations(), self.axes); }
py::object get_target(GeneratorHandle& self) { return axis_array(self.otg.targets(), self.axes); }
py::object get_duration(GeneratorHandle& self) { return py::float_(duration_of(self.otg)); }
py::object get_finished(GeneratorHandle& self) { return py::bool_(finished(self.otg)); }
py::object get_axes(GeneratorHandle& self) { return py::int_(self.axes); }
py::object get_synchronise(GeneratorHandle& self) { return py::bool_(self.otg.synchronise()); }

// The docstrings in this table are the Python-side documentation; `add_methods` binds each entry
// with its signature.
constexpr Method kMethods[] = {
    constructor<kInit, &make>("The generator at rest on `position`."),
    method<kSetState, &set_state>(
        "Sets the current state (velocity and acceleration default to 0 and are clamped into\n"
        "the limits); the target stays."),
    method<kSetTarget, &set_target>("The position to reach, at rest."),
    method<kStep, &step>(
        "Plans from the current state and advances by `dt` s; returns the new positions. A `dt`\n"
        "that is not positive and finite changes nothing."),
    method<kTrajectory, &trajectory>(
        "Steps to the target, `period` s a step, and returns `(positions, velocities,\n"
        "accelerations, times)`: the current state first, then one row a step until every axis\n"
        "is at rest on its target (`times` `(n,)`, the others `(n, axes)`)."),
    method<kRepr, &repr>(""),
};

constexpr Attribute kAttributes[] = {
    attribute<&get_position>("position", "Current positions, `(axes,)`."),
    attribute<&get_velocity>("velocity", "Current velocities, `(axes,)`."),
    attribute<&get_acceleration>("acceleration", "Current accelerations, `(axes,)`."),
    attribute<&get_target>("target", "Positions to reach, `(axes,)`."),
    attribute<&get_duration>("duration",
                             "Time-optimal time from the current state to the target of the slowest\n"
                             "axis, s (0 at rest on the target); stepping lands a few cycles later."),
    attribute<&get_finished>("finished", "Every axis at rest on its target."),
    attribute<&get_axes>("axes", "Number of axes."),
    attribute<&get_synchronise>("synchronise", "Whether the axes are slowed to arrive together."),
};

// Any arm name other than 'zk2' or 'zk1' is refused. The fraction check rejects NaN and 0 through
// `!(fraction > 0.0)` and infinity explicitly.
py::tuple joint_limits(const std::string& arm, double fraction) {
  ArmModel model;
  if (arm == "zk2")
    model = ArmModel::ZK2;
  else if (arm == "zk1")
    model = ArmModel::ZK1;
  else
    value_error("korvex: arm must be 'zk2' or 'zk1', got " + fmt::quoted(arm));
  if (!(fraction > 0.0) || std::isinf(fraction)) value_error("korvex: fraction must be positive, got " + fmt::number(fraction));
  const std::array<OtgLimits, 7> budget = joint_budget(model, fraction);
  Vector v, acc, jerk;
  // Each of the three returned arrays always has seven entries, one per joint of the arm,
  // independent of any generator's axis count.
  for (std::size_t i = 0; i < 7; ++i) v[i] = budget[i].max_velocity, acc[i] = budget[i].max_acceleration, jerk[i] = budget[i].max_jerk;
  return py::make_tuple(vector(v), vector(acc), vector(jerk));
}

}  // namespace
}  // namespace korvex::python

namespace py = pybind11;
namespace kp = korvex::python;

// The module's `__name__` is swapped to "korvex.plan" only while the class is created, so the
// class reports that module, and is then restored. Automatic signatures are disabled because each
// docstring carries its own "name(...)\n--" signature line.
PYBIND11_MODULE(_korvex_plan, m, py::multiple_interpreters::not_supported()) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "The trajectory generator of target controls, for planning (`korvex.plan`).";
  py::object own_name = m.attr("__name__");
  m.attr("__name__") = "korvex.plan";
  py::class_<kp::GeneratorHandle> cls(m, "Generator",
                                      kp::class_doc(kp::kInit.name, kp::kInit.params, kp::kClassDoc).c_str());
  kp::add_attributes(cls, kp::kAttributes);
  kp::add_methods(cls, kp::kMethods);
  m.attr("__name__") = own_name;
  m.def("joint_limits", &kp::joint_limits, py::arg("arm"), py::arg("fraction") = 0.2,
        "joint_limits(arm, fraction=0.2)\n--\n\n"
        "`(max_velocity, max_acceleration, max_jerk)`, each `(7,)`: the limits a joint target\n"
        "control of the `arm` ('zk2' or 'zk1') plans within, its joint table times `fraction`\n"
        "(`Robot.joint_targets(fraction=...)`).");
}
