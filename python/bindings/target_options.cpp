/*
 * Turns Python arguments into targets and target-control options, raising ValueError or the
 * binding layer's type errors with explanatory messages. Vector and chunk arguments pass through
 * read_list and read_chunk, which flatten lists or numpy arrays into doubles. joint_target,
 * cartesian_target and cartesian_delta check finiteness and length and build typed values, and
 * apply_delta composes a delta onto a pose. joint_options and cartesian_options read keyword slots
 * by index: the shared settings are gathered into Common first, then backend_of either applies the
 * impedance settings to a copy of the defaults or refuses them for backend='robot'.
 */
#include "target_options.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "korvex/format.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

namespace korvex::python {
namespace {

// Every message gets the 'korvex: ' prefix; py::value_error surfaces in Python as ValueError.
[[noreturn]] void value_error(const std::string& message) { throw py::value_error("korvex: " + message); }

std::string count_text(std::size_t n) { return std::to_string(n); }

// Runs before any length check, so [1, nan] reports non-finiteness rather than a wrong count; the
// message lists every value, not just the bad one.
void check_finite(std::span<const double> values) {
  for (double v : values)
    if (!std::isfinite(v)) value_error("a target must be finite, got " + fmt::list(values));
}

// The binding layer's text of a failed conversion: "TypeError: argument 'x': ...".
template <class F>
std::optional<std::string> conversion_failure(F&& convert) {
  // Runs convert and folds whichever of the three caught error kinds it throws into one 'Type:
  // message' line, so callers can prefix their own context; other exceptions pass through
  // untouched.
  try {
    convert();
    return std::nullopt;
  } catch (py::error_already_set& e) {
    // A pending Python exception becomes its class name and text, e.g. 'OverflowError: argument
    // ...' from read_i32.
    return py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
  } catch (const py::type_error& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const py::value_error& e) {
    return std::string("ValueError: ") + e.what();
  }
}

// Only a real bool passes; 1 or 0 raise the wrong-type error naming PyBool.
bool read_flag(const char* name, py::handle obj) {
  if (!PyBool_Check(obj.ptr())) raise_wrong_type(name, obj, "PyBool");
  return obj.ptr() == Py_True;
}

// Accepts any object with __index__ and refuses floats; 2**31 - 1 passes while 2**31 raises
// OverflowError.
std::int32_t read_i32(const char* name, py::handle obj) {
  if (!PyIndex_Check(obj.ptr())) raise_wrong_type(name, obj, "i32");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  // -1 is also a valid result, so only a pending Python error marks a failed conversion.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // overflow is set when the value does not fit in long long; both that and the int32 range check
  // give the same message.
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", name);
    throw py::error_already_set();
  }
  return static_cast<std::int32_t>(v);
}

// Separates a scalar from a vector for the one-float shorthand: floats and ints count, other
// numeric types only when they are neither sequences nor numpy arrays, so any numpy array takes
// the list path.
bool is_number(py::handle obj) {
  PyObject* o = obj.ptr();
  if (PyFloat_Check(o) || PyLong_Check(o)) return true;
  return PyNumber_Check(o) && !PySequence_Check(o) && !py::detail::npy_api::get().PyArray_Check_(o);
}

// The takes-N-values rule: one float fills x, y, z where allowed; otherwise exactly N values.
template <std::size_t K, std::size_t N>
void gain_vector(const Arguments<N>& a, std::size_t i, const char* description, bool one_float,
                 std::array<double, K>& field) {
  // With one_float a scalar sets only entries 0 to 2 and leaves the rotational entries as they
  // were; otherwise exactly K numbers are required and any conversion failure or wrong count
  // raises ValueError.
  const char* name = a.name(i);
  if (one_float && is_number(a[i])) {
    const double v = read_double(name, a[i]);
    field[0] = field[1] = field[2] = v;
    return;
  }
  // Shared start of both error messages; for the Cartesian leash (K = 2) a three-item list gives
  // 'leash takes 2 values (metres, radians), got 3 values'.
  const std::string head = std::string(name) + " takes " + std::to_string(K) + " values (" + description + ")" +
                           (one_float ? ", or one float for the three translational entries" : "");
  Numbers numbers;
  std::vector<double> spill;
  std::span<const double> values;
  // Type errors from read_list are re-raised as ValueError under head, so the user also sees the
  // expected form.
  if (auto failure = conversion_failure([&] { values = read_list(name, a[i], numbers, spill); }))
    value_error(head + ": " + *failure);
  if (values.size() != K) value_error(head + ", got " + count_text(values.size()) + " values");
  for (std::size_t k = 0; k < K; ++k) field[k] = values[k];
}

// Marks a keyword a signature lacks; present() and slots_match treat such a slot as absent.
constexpr std::size_t kAbsent = SIZE_MAX;

// Where the shared keywords sit in each signature.
struct Slots {
  // Each field is an index into a signature's parameter list, or kAbsent where that signature has
  // no such keyword.
  std::size_t backend, cartesian_stiffness, cartesian_damping, joint_stiffness, joint_damping, torque_limits, posture,
      torque_cutoff, velocity_feedforward, leash, project_joint_gains, controller_mode, limit_rate, realtime_priority;
};

// Follows kJointTargets: backend is parameter 2, and cartesian_stiffness, cartesian_damping and
// posture do not exist for joints.
constexpr Slots kJointSlots{2, kAbsent, kAbsent, 3, 4, 5, kAbsent, 6, 7, 8, 9, 10, 11, 12};
// Parameters 8 to 21 come after the eight Cartesian limit and deviation arguments, in the same
// order as the fields.
constexpr Slots kCartesianSlots{8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};

template <std::size_t N>
constexpr bool slots_match(const Signature<N>& sig, const Slots& s) {
  // Compares each slot's parameter name with the expected keyword at compile time; an absent slot
  // always matches.
  const auto is = [&](std::size_t i, std::string_view name) { return i == kAbsent || sig.params[i].name == name; };
  return is(s.backend, "backend") && is(s.cartesian_stiffness, "cartesian_stiffness") &&
         is(s.cartesian_damping, "cartesian_damping") && is(s.joint_stiffness, "joint_stiffness") &&
         is(s.joint_damping, "joint_damping") && is(s.torque_limits, "torque_limits") && is(s.posture, "posture") &&
         is(s.torque_cutoff, "torque_cutoff") && is(s.velocity_feedforward, "velocity_feedforward") &&
         is(s.leash, "leash") && is(s.project_joint_gains, "project_joint_gains") &&
         is(s.controller_mode, "controller_mode") && is(s.limit_rate, "limit_rate") &&
         is(s.realtime_priority, "realtime_priority");
}
// Renaming or reordering a keyword in either signature without updating its Slots fails the build
// here instead of reading the wrong argument.
static_assert(slots_match(kJointTargets, kJointSlots) && slots_match(kCartesianTargets, kCartesianSlots));

template <std::size_t N>
bool present(const Arguments<N>& a, std::size_t i) {
  // Keeps kAbsent from ever reaching Arguments::present.
  return i != kAbsent && a.present(i);
}

template <std::size_t N>
std::string text_or_default(const Arguments<N>& a, std::size_t i) {
  // A keyword that was not given falls back to the signature's default text, e.g. 'impedance' for
  // backend.
  return a.given(i) ? read_str(a.name(i), a[i]) : std::string(a.default_text(i));
}

template <std::size_t N>
bool flag_or_default(const Arguments<N>& a, std::size_t i) {
  // Flag defaults are stored as numbers, and nonzero means True, so limit_rate defaults to True
  // and project_joint_gains to False.
  return a.given(i) ? read_flag(a.name(i), a[i]) : a.default_number(i) != 0.0;
}

// The settings both kinds share, read with the binding layer's type checks.
struct Common {
  // Raw text; backend_of validates it later, after every type check has run.
  std::string backend;
  // Empty when the keyword is not present, so apply_impedance keeps the default cutoff.
  std::optional<double> torque_cutoff;
  std::optional<bool> velocity_feedforward;
  bool project_joint_gains;
  std::string controller_mode;
  bool limit_rate;
  std::optional<std::int32_t> realtime_priority;
};

template <std::size_t N>
Common read_common(const Arguments<N>& a, const Slots& s) {
  // Reads every shared keyword with its type check but checks no values; backend and
  // controller_mode are only validated by backend_of and controller_mode_of.
  Common c;
  c.backend = text_or_default(a, s.backend);
  if (a.present(s.torque_cutoff)) c.torque_cutoff = read_double(a.name(s.torque_cutoff), a[s.torque_cutoff]);
  if (a.present(s.velocity_feedforward))
    c.velocity_feedforward = read_flag(a.name(s.velocity_feedforward), a[s.velocity_feedforward]);
  c.project_joint_gains = flag_or_default(a, s.project_joint_gains);
  c.controller_mode = text_or_default(a, s.controller_mode);
  c.limit_rate = flag_or_default(a, s.limit_rate);
  if (a.present(s.realtime_priority))
    c.realtime_priority = read_i32(a.name(s.realtime_priority), a[s.realtime_priority]);
  return c;
}

template <std::size_t N>
void apply_impedance(const Arguments<N>& a, const Slots& s, const Common& c, bool joint, ImpedanceOptions& o) {
  // Only fields whose keywords are present are overwritten, so unset gains keep the joint or
  // Cartesian defaults already in o.
  constexpr const char* kCartesianStiffness = "x, y, z, then three rotational, N/m and Nm/rad";
  constexpr const char* kCartesianDamping = "x, y, z, then three rotational, Ns/m and Nms/rad";
  if (present(a, s.cartesian_stiffness))
    gain_vector(a, s.cartesian_stiffness, kCartesianStiffness, true, o.gains.cartesian_stiffness);
  if (present(a, s.cartesian_damping))
    gain_vector(a, s.cartesian_damping, kCartesianDamping, true, o.gains.cartesian_damping);
  if (present(a, s.joint_stiffness)) gain_vector(a, s.joint_stiffness, "Nm/rad", false, o.gains.joint_stiffness);
  if (present(a, s.joint_damping)) gain_vector(a, s.joint_damping, "Nms/rad", false, o.gains.joint_damping);
  if (present(a, s.torque_limits)) gain_vector(a, s.torque_limits, "Nm", false, o.torque_limits);
  // posture is optional in the options; emplace creates it before gain_vector fills it, so passing
  // posture switches it on.
  if (present(a, s.posture)) gain_vector(a, s.posture, "rad", false, o.posture.emplace());
  if (c.torque_cutoff) o.cutoff_frequency = *c.torque_cutoff;
  // The leash's form depends on the kind: one float in radians for joints, two values
  // (translation, rotation) for Cartesian controls.
  if (present(a, s.leash)) {
    if (joint) {
      double leash = 0.0;
      // read_double's type error is reworded as ValueError, so both leash forms report through a
      // 'takes' message.
      if (auto failure = conversion_failure([&] { leash = read_double(a.name(s.leash), a[s.leash]); }))
        value_error("leash takes one float (rad) for joints: " + *failure);
      o.leash.joint = leash;
    } else {
      std::array<double, 2> leash{};
      gain_vector(a, s.leash, "metres, radians", false, leash);
      o.leash.translation = leash[0];
      o.leash.rotation = leash[1];
    }
  }
  if (c.velocity_feedforward) o.velocity_feedforward = *c.velocity_feedforward;
  o.project_joint_gains = c.project_joint_gains;
}

template <std::size_t N>
void refuse_impedance_arguments(const Arguments<N>& a, const Slots& s, const Common& c) {
  // Each impedance-only keyword, including those read into Common, raises when present; slots the
  // signature lacks are skipped by present().
  const std::size_t given[] = {s.cartesian_stiffness, s.cartesian_damping, s.joint_stiffness, s.joint_damping,
                               s.torque_limits,       s.posture,           s.torque_cutoff,   s.leash,
                               s.velocity_feedforward};
  for (std::size_t i : given)
    if (present(a, i)) value_error(std::string(a.name(i)) + " applies to backend='impedance' only, not to backend='robot'");
  // project_joint_gains always has a value, so only an explicit True is refused; False passes.
  if (c.project_joint_gains)
    value_error("project_joint_gains=True applies to backend='impedance' only, not to backend='robot'");
}

template <std::size_t N>
TargetBackend backend_of(const Arguments<N>& a, const Slots& s, const Common& c, bool joint, ImpedanceOptions defaults) {
  // The robot backend is tested first, so its refusals come before anything else; any text other
  // than the two names raises.
  if (c.backend == "robot") {
    refuse_impedance_arguments(a, s, c);
    return TargetBackend::robot();
  }
  if (c.backend != "impedance") value_error("backend must be 'impedance' or 'robot', got " + fmt::quoted(c.backend));
  // defaults is a by-value copy, changed here and then moved into the backend.
  apply_impedance(a, s, c, joint, defaults);
  return TargetBackend::impedance_backend(std::move(defaults));
}

TargetControllerMode controller_mode_of(const std::string& mode) {
  if (mode == "joint_impedance") return TargetControllerMode::JointImpedance;
  if (mode == "cartesian_impedance") return TargetControllerMode::CartesianImpedance;
  // value_error never returns, so the function cannot run off its end.
  value_error("controller_mode must be 'joint_impedance' or 'cartesian_impedance', got " + fmt::quoted(mode));
}

}  // namespace

std::span<const double> read_list(const char* name, py::handle obj, Numbers& numbers, std::vector<double>& spill) {
  // Fills the fixed buffer in numbers and records size and ndim; only one-dimensional input
  // passes.
  read_numbers(name, obj, 1, numbers);
  if (numbers.ndim != 1) raise_conversion_error(name, "expected a sequence of numbers, got shape " + shape_text(numbers));
  // Short lists are returned straight from the buffer; the span stays valid only while numbers and
  // spill live and are not reused.
  if (numbers.size <= Numbers::kCapacity) return {numbers.values.data(), numbers.size};
  // Longer input, e.g. a 1000-element list, is read a second time into spill.
  spill.resize(numbers.size);
  if (py::detail::npy_api::get().PyArray_Check_(obj.ptr())) {
    // Cast to contiguous float64 so the whole block can be copied with memcpy.
    auto cast = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(obj);
    if (!cast) throw py::error_already_set();
    std::memcpy(spill.data(), cast.data(), spill.size() * sizeof(double));
  } else {
    // PySequence_Fast gives a list or tuple whose item array can be indexed directly;
    // reinterpret_steal takes over the new reference.
    auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), "not a sequence"));
    if (!seq) throw py::error_already_set();
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (std::size_t i = 0; i < spill.size(); ++i) spill[i] = read_double(name, items[i]);
  }
  return spill;
}

Chunk read_chunk(const char* name, py::handle obj) {
  // Numeric numpy arrays are cast whole; complex arrays are refused; everything else is read as
  // rows through read_list. A list [[1, 2, 3], [4, 5, 6]] gives rows 2, cols 3 and values 1 to 6
  // in row order.
  Chunk out;
  if (py::detail::npy_api::get().PyArray_Check_(obj.ptr())) {
    const auto* array = py::detail::array_proxy(obj.ptr());
    // Only numpy arrays get this dimension check; a nested list's depth is checked row by row by
    // read_list.
    if (array->nd != 2)
      raise_conversion_error(name, "expected a two-dimensional array of numbers, got " + std::to_string(array->nd) +
                                       " dimensions");
    const char kind = py::detail::array_descriptor_proxy(array->descr)->kind;
    if (kind == 'c') raise_conversion_error(name, "complex numbers are not accepted");
    // Numeric arrays are cast whole; others (objects, text) are read row by row like a list, element checks included.
    if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
      using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
      // forcecast converts int, unsigned and bool arrays to float64; c_style makes the data
      // row-major so it can be copied flat.
      const Doubles cast(py::reinterpret_borrow<py::object>(obj));
      out.rows = static_cast<std::size_t>(cast.shape(0));
      out.cols = static_cast<std::size_t>(cast.shape(1));
      out.values.assign(cast.data(), cast.data() + cast.size());
      return out;
    }
  }
  // Strings and bytes are sequences, so they are refused explicitly before the row loop.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()))
    raise_conversion_error(name, std::string("Can't extract `") + Py_TYPE(obj.ptr())->tp_name + "` to `Vec`");
  if (!PySequence_Check(obj.ptr())) raise_wrong_type(name, obj, "Sequence");
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), "not a sequence"));
  if (!seq) throw py::error_already_set();
  // An empty outer sequence gives rows 0 and cols 0 and reads no row.
  out.rows = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.ptr()));
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  Numbers numbers;
  std::vector<double> spill;
  for (std::size_t r = 0; r < out.rows; ++r) {
    // numbers and spill are shared by all rows; each row is copied into values before the next
    // call overwrites them.
    const std::span<const double> row = read_list(name, items[r], numbers, spill);
    // The first row fixes the width and reserves the whole matrix; a width-3 row followed by a
    // width-2 row raises 'rows of different lengths (3 and 2)'.
    if (r == 0) {
      out.cols = row.size();
      out.values.reserve(out.rows * out.cols);
    } else if (row.size() != out.cols) {
      raise_conversion_error(name, "rows of different lengths (" + std::to_string(out.cols) + " and " +
                                       std::to_string(row.size()) + ")");
    }
    out.values.insert(out.values.end(), row.begin(), row.end());
  }
  return out;
}

TargetValues joint_target(std::span<const double> values) {
  check_finite(values);
  // Only 7 values pass; finiteness is checked first, so a NaN in a short list reports the NaN.
  if (values.size() != 7) value_error("a joint target has 7 elements (rad), got " + count_text(values.size()));
  TargetValues out;
  for (std::size_t i = 0; i < 7; ++i) out[i] = values[i];
  return out;
}

// Three values leave quaternion empty; seven give a quaternion normalised here, so (0, 0, 0, 2) is
// stored as (0, 0, 0, 1).
CartesianTarget cartesian_target(std::span<const double> values) {
  check_finite(values);
  if (values.size() != 3 && values.size() != 7)
    value_error(
        "a Cartesian target has 3 elements (x, y, z in m) or 7 (plus a unit quaternion x, y, z, w), got " +
        count_text(values.size()));
  CartesianTarget out{{values[0], values[1], values[2]}, std::nullopt};
  if (values.size() == 7) {
    std::array<double, 4> q{values[3], values[4], values[5], values[6]};
    double s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // A squared length at or below 1e-24, i.e. a length at or below 1e-12, counts as zero.
    if (s <= 1e-24) value_error("the orientation quaternion has zero length");
    if (std::isinf(s)) {  // finite components beyond about 1e154: scale first, the direction is what counts
      // After dividing by the largest magnitude one component is ±1, so s lies between 1 and 4 and
      // cannot overflow.
      const double m = std::max({std::abs(q[0]), std::abs(q[1]), std::abs(q[2]), std::abs(q[3])});
      for (double& c : q) c /= m;
      s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    }
    const double n = std::sqrt(s);
    out.quaternion = std::array<double, 4>{q[0] / n, q[1] / n, q[2] / n, q[3] / n};
  }
  return out;
}

CartesianDelta cartesian_delta(std::span<const double> values) {
  check_finite(values);
  // Three values translate only; six add a rotation vector, stored as given.
  if (values.size() != 3 && values.size() != 6)
    value_error("a Cartesian delta has 3 elements (dx, dy, dz in m) or 6 (plus a rotation vector in rad), got " +
                count_text(values.size()));
  CartesianDelta out{{values[0], values[1], values[2]}, std::nullopt};
  if (values.size() == 6) out.rotation = std::array<double, 3>{values[3], values[4], values[5]};
  return out;
}

std::array<double, 4> normalised(const std::array<double, 4>& q) {
  // Each component is divided by the Euclidean length, e.g. (0, 0, 3, 4) becomes (0, 0, 0.6, 0.8).
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

TargetValues apply_delta(const TargetValues& pose, const CartesianDelta& delta) {
  // Translation is added componentwise; the rotation vector v becomes the unit quaternion
  // (sin(|v|/2)·v/|v|, cos(|v|/2)) multiplied onto the pose on the left. For v = (0, 0, π), r =
  // (0, 0, 1, 0), a half turn about base z.
  TargetValues out;
  for (std::size_t i = 0; i < 3; ++i) out[i] = pose[i] + delta.translation[i];
  std::array<double, 4> q = normalised({pose[3], pose[4], pose[5], pose[6]});
  if (delta.rotation) {
    const std::array<double, 3> h{(*delta.rotation)[0] / 2, (*delta.rotation)[1] / 2, (*delta.rotation)[2] / 2};
    const double l = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
    std::array<double, 4> r{0.0, 0.0, 0.0, 1.0};
    if (std::isinf(l)) {  // finite components beyond about 1e154: the angle without squaring them
      const double angle = std::hypot(h[0], h[1], h[2]);
      const double sine = std::sin(angle);
      r = {sine * (h[0] / angle), sine * (h[1] / angle), sine * (h[2] / angle), std::cos(angle)};
    } else if (l > 0x1p-104) {
      const double angle = std::sqrt(l);
      // k = sin(θ)/θ scales the half-vector, giving sin(θ) times the unit axis.
      const double k = std::sin(angle) / angle;
      r = {k * h[0], k * h[1], k * h[2], std::cos(angle)};
    }
    // Hamilton product r * q: the rotation acts about the base frame's axes.
    q = {r[3] * q[0] + r[0] * q[3] + r[1] * q[2] - r[2] * q[1], r[3] * q[1] - r[0] * q[2] + r[1] * q[3] + r[2] * q[0],
         r[3] * q[2] + r[0] * q[1] - r[1] * q[0] + r[2] * q[3], r[3] * q[3] - r[0] * q[0] - r[1] * q[1] - r[2] * q[2]};
  }
  for (std::size_t i = 0; i < 4; ++i) out[3 + i] = q[i];
  return out;
}

// fraction must be positive and finite (0.2 by default); max_deviation is copied as read;
// joint_budget derives the per-joint limits from model and fraction.
JointTargetOptions joint_options(const Arguments<13>& a, ArmModel model) {
  // Every typed argument is read before the first check, so a wrong type wins over a bad value.
  const double fraction = read_double(a, 0);
  const double max_deviation = read_double(a, 1);
  const Common c = read_common(a, kJointSlots);
  // The negated test also refuses NaN; infinity is refused separately.
  if (!(fraction > 0.0) || std::isinf(fraction)) value_error("fraction must be positive, got " + fmt::number(fraction));
  JointTargetOptions o;
  // The backend is built before the controller mode is checked, so a bad gain is reported ahead of
  // a bad controller_mode.
  o.backend = backend_of(a, kJointSlots, c, true, ImpedanceOptions::joint_defaults());
  o.limits = joint_budget(model, fraction);
  o.controller_mode = controller_mode_of(c.controller_mode);
  o.max_deviation = max_deviation;
  o.limit_rate = c.limit_rate;
  o.realtime.realtime_priority = c.realtime_priority;
  return o;
}

CartesianTargetOptions cartesian_options(const Arguments<22>& a) {
  CartesianTargetOptions o;
  // Parameters 0 to 3 always have values (defaults 0.3, 0.5, 20 and 0.3); the rotational limits 4
  // to 7 override the option defaults only when present.
  o.limits = {read_double(a, 0), read_double(a, 1), read_double(a, 2)};
  o.max_deviation = read_double(a, 3);
  auto optional_number = [&](std::size_t i, double& field) {
    if (a.present(i)) field = read_double(a.name(i), a[i]);
  };
  optional_number(4, o.rotation_limits.max_velocity);
  optional_number(5, o.rotation_limits.max_acceleration);
  optional_number(6, o.rotation_limits.max_jerk);
  optional_number(7, o.max_angular_deviation);
  const Common c = read_common(a, kCartesianSlots);
  // Starts from cartesian_defaults; the leash here takes its two-value form.
  o.backend = backend_of(a, kCartesianSlots, c, false, ImpedanceOptions::cartesian_defaults());
  o.controller_mode = controller_mode_of(c.controller_mode);
  o.limit_rate = c.limit_rate;
  o.realtime.realtime_priority = c.realtime_priority;
  return o;
}

}  // namespace korvex::python
