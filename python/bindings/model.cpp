// Model: pure computations with the GIL held.
#include "model.hpp"

#include <pybind11/numpy.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "binding.hpp"
#include "convert.hpp"
#include "korvex/format.hpp"
#include "korvex/model/dynamics.hpp"
#include "korvex/model/kinematics.hpp"
#include "parallel.hpp"
#include "register.hpp"
#include "results.hpp"

namespace korvex::python {
namespace {

using model::Frame;

// Gravity used by `coriolis` and `gravity`, single and batch, when `gravity_earth` is omitted or
// None: 9.81 along the negative z axis of the base frame.
constexpr Vec3 kDefaultGravity = {0.0, 0.0, -9.81};

// A frame argument after conversion: the text was a str; whether it names a frame is checked later.
struct FrameArg {
  // Kept so that `check_frame` can quote the caller's own string in its error message.
  py::handle text;
  // Empty when the text cannot be read as UTF-8 or `frame_from_name` finds no frame for it.
  std::optional<Frame> frame;
};

// Conversion step only. A non-str raises at once through `raise_wrong_type`, while a str that
// names no frame is only recorded as an empty `frame` and is rejected later by `check_frame`,
// after the other arguments have converted.
FrameArg read_frame(const char* name, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(name, obj, "PyString");
  Py_ssize_t size = 0;
  // The buffer belongs to the str object and lives as long as `obj`. The view is built with the
  // returned size, so an embedded NUL does not cut the name short.
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) {  // lone surrogates: no frame has them
    // Clears the UnicodeEncodeError so that no exception stays pending; `check_frame` then raises
    // its own value error instead.
    PyErr_Clear();
    return {obj, std::nullopt};
  }
  return {obj, model::frame_from_name(std::string_view(data, static_cast<std::size_t>(size)))};
}

// Builds the list shown in the frame error: every entry of `kFrameNames`, each passed through
// `fmt::quoted`, separated by ", " inside brackets.
std::string frame_names() {
  std::string out = "[";
  for (std::size_t i = 0; i < model::kFrameCount; ++i) {
    if (i > 0) out += ", ";
    out += fmt::quoted(model::kFrameNames[i]);
  }
  return out + "]";
}

// Returns the frame `read_frame` found; otherwise raises ValueError listing every valid name.
Frame check_frame(const FrameArg& arg) {
  if (arg.frame) return *arg.frame;
  // `backslashreplace` lets a string with lone surrogates, which failed in `read_frame`, still be
  // shown, as escapes. `reinterpret_steal` takes over the new reference.
  auto bytes = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(arg.text.ptr(), "utf-8", "backslashreplace"));
  // A null result means the encoding itself failed and left a Python error set, which is rethrown
  // unchanged.
  if (!bytes) throw py::error_already_set();
  throw py::value_error("korvex: frame must be one of " + frame_names() + ", got " +
                        fmt::quoted(std::string(bytes)));
}

// An optional array argument: nothing when omitted or None.
template <std::size_t N>
std::optional<Numbers> read_optional(const Arguments<N>& a, std::size_t i, int depth) {
  // `depth` is the nesting the numbers may have: the callers pass 1 for vectors and 2 for
  // matrices.
  if (!a.present(i)) return std::nullopt;
  // `in_place` builds an empty `Numbers` inside the optional so that `read_numbers` fills it
  // directly.
  std::optional<Numbers> out(std::in_place);
  read_numbers(a.name(i), a[i], depth, *out);
  return out;
}

// The shape is checked only when a value was given; otherwise `absent` is returned as it is.
template <std::size_t N>
std::array<double, N> vector_or(const char* name, const std::optional<Numbers>& numbers,
                                const std::array<double, N>& absent) {
  return numbers ? vector_values<N>(name, *numbers) : absent;
}

// Given values go through `column_major_values`, so each `absent` default must already be
// column-major. The identity pose and the zero `Mat3{}` look the same in either order.
template <std::size_t N>
std::array<double, N * N> matrix_or(const char* name, const std::optional<Numbers>& numbers,
                                    const std::array<double, N * N>& absent) {
  return numbers ? column_major_values<N>(name, *numbers) : absent;
}

// The converted and checked arguments of the frame methods.
struct FrameCall {
  Frame frame;
  Vec7 q;
  // Tool transforms, column-major, the identity when the argument is omitted.
  Pose F_T_EE;
  Pose EE_T_K;
};

// Reads a flat joint vector (depth 1) and passes it through `vector_values<7>` for the length
// check.
Vec7 joint_vector(const char* name, py::handle obj) {
  Numbers numbers;
  read_numbers(name, obj, 1, numbers);
  return vector_values<7>(name, numbers);
}

// `J` is column-major (6, 7): row i, column j sits at `6 * j + i`. The output is C order, so J[6],
// which is row 0 and column 1, lands at dst[1].
py::array jacobian_array(const model::Jacobian& J) {
  py::array out = new_array({6, 7});
  double* dst = array_data(out);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 7; ++j) dst[i * 7 + j] = J[6 * j + i];
  return out;
}

// Transposes a column-major 4x4 into C order. For example, p[12], which is row 0 and column 3,
// lands at dst[3].
void put_pose(double* dst, const Pose& p) {
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) dst[r * 4 + c] = p[c * 4 + r];
}

py::array pose_array(const Pose& p) {
  py::array out = new_array({4, 4});
  put_pose(array_data(out), p);
  return out;
}

constexpr const char* kClassDoc =
    "The kinematics and dynamics of the connected robot (`Robot.model()`), computed natively\n"
    "on both an ZK2 and an ZK1. Frames are `'joint1'..'joint7'`, `'flange'`, `'ee'` and\n"
    "`'stiffness'`; the optional transforms default to the identity (pass `state.F_T_EE`\n"
    "and `state.EE_T_K` for the mounted tool), the payload to nothing attached (pass\n"
    "`state.I_total`, `state.m_total`, `state.F_x_Ctotal`) and gravity to `(0, 0, -9.81)`.\n"
    "Jacobians are `(6, 7)`, linear rows first; poses `(4, 4)` as `RobotState.O_T_EE`.";

// Every argument is converted first, then checked in argument order, then the model computes.

constexpr Signature<4> kPose{"pose", {required("frame"), required("q"), or_none("F_T_EE"), or_none("EE_T_K")}};
// Shares `kPose`'s parameter list, so the three frame methods take the same arguments with the
// same defaults.
constexpr Signature<4> kBodyJacobian{"body_jacobian", kPose.params};
constexpr Signature<4> kZeroJacobian{"zero_jacobian", kPose.params};
// `m_total` defaults to 0.0 and the other loads to None, which `mass` turns into zero inertia and
// a zero centre.
constexpr Signature<4> kMass{"mass", {required("q"), or_none("I_total"), with_default("m_total", 0.0),
                                      or_none("F_x_Ctotal")}};
constexpr Signature<6> kCoriolis{"coriolis", {required("q"), required("dq"), or_none("I_total"),
                                              with_default("m_total", 0.0), or_none("F_x_Ctotal"),
                                              or_none("gravity_earth")}};
// Unlike `kCoriolis`, this list has no `dq` and no `I_total`, so the load arguments sit at
// different indices in each function.
constexpr Signature<4> kGravity{"gravity", {required("q"), with_default("m_total", 0.0), or_none("F_x_Ctotal"),
                                            or_none("gravity_earth")}};
constexpr Signature<1> kLinkPoses{"link_poses", {required("q")}};
constexpr Signature<1> kHandPose{"hand_pose", {required("q")}};
constexpr Signature<0> kRepr{"__repr__", {}};

// A frame method's arguments, converted and checked.
FrameCall frame_call(const Arguments<4>& a) {
  // All four arguments are converted before any is checked, then checked in argument order. A bad
  // frame name together with a non-numeric `q` reports `q`'s conversion error, because
  // `check_frame` only runs afterwards. A non-str frame is still reported first.
  const FrameArg f = read_frame(a.name(0), a[0]);
  Numbers q;
  read_numbers(a.name(1), a[1], 1, q);
  // Depth 2: the transforms are nested 4x4 sequences.
  const auto f_t_ee = read_optional(a, 2, 2);
  const auto ee_t_k = read_optional(a, 3, 2);
  FrameCall call;
  call.frame = check_frame(f);
  call.q = vector_values<7>(a.name(1), q);
  call.F_T_EE = matrix_or<4>(a.name(2), f_t_ee, model::kIdentityPose);
  call.EE_T_K = matrix_or<4>(a.name(3), ee_t_k, model::kIdentityPose);
  return call;
}

py::object pose(const ModelHandle& self, const Arguments<4>& a) {
  const FrameCall c = frame_call(a);
  return pose_array(model::pose(self.backend, c.frame, c.q, c.F_T_EE, c.EE_T_K));
}

py::object body_jacobian(const ModelHandle& self, const Arguments<4>& a) {
  const FrameCall c = frame_call(a);
  return jacobian_array(model::body_jacobian(self.backend, c.frame, c.q, c.F_T_EE, c.EE_T_K));
}

py::object zero_jacobian(const ModelHandle& self, const Arguments<4>& a) {
  const FrameCall c = frame_call(a);
  return jacobian_array(model::zero_jacobian(self.backend, c.frame, c.q, c.F_T_EE, c.EE_T_K));
}

// Same convert-then-check order as `frame_call`: the four conversions run first, then the lengths
// and shapes are checked.
py::object mass(const ModelHandle& self, const Arguments<4>& a) {
  Numbers q;
  read_numbers(a.name(0), a[0], 1, q);
  const auto inertia = read_optional(a, 1, 2);
  const double m = read_double(a, 2);
  const auto centre = read_optional(a, 3, 1);
  const Vec7 qv = vector_values<7>(a.name(0), q);
  // An omitted `I_total` is the zero matrix and an omitted `F_x_Ctotal` the zero vector, which
  // together with the zero default mass means no payload.
  const Mat3 I = matrix_or<3>(a.name(1), inertia, Mat3{});
  const Vec3 c = vector_or<3>(a.name(3), centre, Vec3{});
  // The model takes the loads in the order inertia, centre, mass, which differs from the Python
  // argument order.
  const model::Mat7 M = model::mass_matrix(self.backend, qv, I, c, m);
  return column_major(M.data(), 7);
}

py::object coriolis(const ModelHandle& self, const Arguments<6>& a) {
  Numbers q, dq;
  read_numbers(a.name(0), a[0], 1, q);
  read_numbers(a.name(1), a[1], 1, dq);
  const auto inertia = read_optional(a, 2, 2);
  const double m = read_double(a, 3);
  const auto centre = read_optional(a, 4, 1);
  const auto g = read_optional(a, 5, 1);
  const Vec7 qv = vector_values<7>(a.name(0), q);
  const Vec7 dqv = vector_values<7>(a.name(1), dq);
  const Mat3 I = matrix_or<3>(a.name(2), inertia, Mat3{});
  const Vec3 c = vector_or<3>(a.name(4), centre, Vec3{});
  // An omitted or None `gravity_earth` falls back to `kDefaultGravity`.
  const Vec3 gv = vector_or<3>(a.name(5), g, kDefaultGravity);
  // The model takes gravity before the mass, after the centre.
  return vector(model::coriolis(self.backend, qv, dqv, I, c, gv, m));
}

py::object gravity(const ModelHandle& self, const Arguments<4>& a) {
  Numbers q;
  read_numbers(a.name(0), a[0], 1, q);
  const double m = read_double(a, 1);
  const auto centre = read_optional(a, 2, 1);
  const auto g = read_optional(a, 3, 1);
  const Vec7 qv = vector_values<7>(a.name(0), q);
  const Vec3 c = vector_or<3>(a.name(2), centre, Vec3{});
  const Vec3 gv = vector_or<3>(a.name(3), g, kDefaultGravity);
  // For gravity, the model's order is gravity, centre, mass.
  return vector(model::gravity(self.backend, qv, gv, c, m));
}

py::object link_poses(const ModelHandle& self, const Arguments<1>& a) {
  // Eight poses: the base and the seven joint frames, as `link_poses` returns them.
  const std::array<Pose, 8> poses = model::link_poses(self.backend, joint_vector(a.name(0), a[0]));
  py::array out = new_array({8, 4, 4});
  double* dst = array_data(out);
  for (const Pose& p : poses) {
    put_pose(dst, p);
    // Each pose fills 16 doubles of the (8, 4, 4) output, so pose 2 starts at `out + 32`.
    dst += 16;
  }
  return out;
}

py::object hand_pose(const ModelHandle& self, const Arguments<1>& a) {
  return pose_array(model::hand_pose(self.backend, joint_vector(a.name(0), a[0])));
}

// --- batches: the same computations over the rows of (N, 7) arrays, the interpreter lock released ---

// A batch argument as a C-contiguous float64 array (the caller's own when it already is one).
struct BatchArray {
  // Owns a reference to the converted array, which keeps `data` valid for as long as this struct
  // is alive.
  py::array array;
  const double* data = nullptr;
  int ndim = 0;
  // Only the first three extents are recorded. An array of higher rank keeps its true `ndim`, so
  // `has_shape` with at most three extents rejects it on rank.
  std::array<Py_ssize_t, 3> dims{};

  // Compares the rank first, then each extent. A (5, 7) array matches {5, 7}; a (7,) array fails
  // on rank alone.
  bool has_shape(std::initializer_list<Py_ssize_t> shape) const {
    if (static_cast<std::size_t>(ndim) != shape.size()) return false;
    return std::equal(shape.begin(), shape.end(), dims.begin());
  }
};

// Shows the actual shape in brackets, such as "[5, 6]", for error messages; expected shapes use
// `shape_of`'s tuple form instead.
std::string shape_text(const py::array& a) {
  std::string out = "[";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(a.shape(i));
  }
  return out + "]";
}

BatchArray read_batch(const char* name, py::handle obj) {
  PyObject* p = obj.ptr();
  // Text and byte objects are refused before NumPy could try to convert them.
  if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p))
    raise_conversion_error(name, std::string("Can't extract `") + Py_TYPE(p)->tp_name + "` to `Vec`");
  auto& api = py::detail::npy_api::get();
  // A complex ndarray is refused here, since FORCECAST would otherwise let it be cast to float64.
  if (api.PyArray_Check_(p) &&
      py::detail::array_descriptor_proxy(py::detail::array_proxy(p)->descr)->kind == 'c')
    raise_conversion_error(name, "complex numbers are not accepted");
  BatchArray out;
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (descr == nullptr) throw py::error_already_set();
  // FromAny steals the descriptor.
  PyObject* converted = api.PyArray_FromAny_(p, descr, 0, 0,
                                             py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ |
                                                 py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                                                 py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                                                 py::detail::npy_api::NPY_ARRAY_FORCECAST_,
                                             nullptr);
  // Fetches NumPy's pending error and reraises its text as this argument's conversion error.
  if (converted == nullptr) {
    py::error_already_set e;
    raise_conversion_error(name, py::str(e.value()).cast<std::string>());
  }
  // `PyArray_FromAny` returned a new reference, which the array now owns.
  out.array = py::reinterpret_steal<py::array>(converted);
  out.ndim = static_cast<int>(out.array.ndim());
  for (int i = 0; i < out.ndim && i < 3; ++i) out.dims[static_cast<std::size_t>(i)] = out.array.shape(i);
  out.data = static_cast<const double*>(out.array.data());
  return out;
}

template <std::size_t N>
std::optional<BatchArray> read_optional_batch(const Arguments<N>& a, std::size_t i) {
  if (!a.present(i)) return std::nullopt;
  return read_batch(a.name(i), a[i]);
}

// Produces messages such as "korvex: q has shape (N, 7), got [5, 6]".
[[noreturn]] void raise_batch_shape(const char* name, const std::string& expected, const BatchArray& b) {
  throw py::value_error(std::string("korvex: ") + name + " has shape " + expected + ", got " + shape_text(b.array));
}

// The number of rows of the joint batch `q`, shape (N, 7).
std::size_t batch_rows(const char* name, const BatchArray& q) {
  // `q` must be 2-D with 7 columns. Zero rows are accepted: outputs then have N = 0 and no row is
  // computed.
  if (q.ndim != 2 || q.dims[1] != 7) raise_batch_shape(name, "(N, 7)", q);
  return static_cast<std::size_t>(q.dims[0]);
}

// A single extent gets Python's trailing comma: {3} gives "(3,)" and {5, 3} gives "(5, 3)".
std::string shape_of(std::initializer_list<std::size_t> dims) {
  std::string out = "(";
  for (std::size_t d : dims) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(d);
  }
  return out + (dims.size() == 1 ? ",)" : ")");
}

// Another joint batch: exactly (n, 7).
void check_joint_rows(const char* name, const BatchArray& b, std::size_t n) {
  // `dq` must have exactly `q`'s row count. With n = 4, a (3, 7) `dq` is reported as expected "(4,
  // 7)".
  if (!b.has_shape({static_cast<Py_ssize_t>(n), 7})) raise_batch_shape(name, shape_of({n, 7}), b);
}

// A load shared by every row or given per row: `Size` values a row, in the layout the single call
// passes on (column-major for matrices).
template <std::size_t Size>
struct RowValues {
  // Used for every row when `rows` is null.
  std::array<double, Size> shared{};
  const double* rows = nullptr;  // row i at rows + i * Size, C order as given
  std::size_t side = 0;          // matrices: rows are (side, side) and read transposed

  //! Row i's values: the shared ones, or row i's read into `buffer`.
  const std::array<double, Size>& at(std::size_t i, std::array<double, Size>& buffer) const {
    // Shared values are returned by reference, untouched. Per-row values go into the caller's
    // `buffer`, so each caller needs a buffer of its own.
    if (rows == nullptr) return shared;
    const double* r = rows + i * Size;
    if (side == 0) {
      std::copy_n(r, Size, buffer.begin());
    } else {
      // Converts C order to column-major. For a 3x3, r[1], which is row 0 and column 1, goes to
      // buffer[3].
      for (std::size_t row = 0; row < side; ++row)
        for (std::size_t c = 0; c < side; ++c) buffer[c * side + row] = r[row * side + c];
    }
    return buffer;
  }
};

// A (k, k) matrix for every row or one (N, k, k) stack.
template <std::size_t K>
RowValues<K * K> matrix_rows(const char* name, const std::optional<BatchArray>& b, std::size_t n,
                             const std::array<double, K * K>& absent) {
  RowValues<K * K> out;
  out.side = K;
  if (!b) {
    out.shared = absent;
  } else if (b->has_shape({K, K})) {
    // The single matrix is transposed once, through `at(0)`, into `shared`; clearing `rows` then
    // makes every row reuse it.
    out.rows = b->data;  // read as row 0 of a stack of one
    std::array<double, K * K> first;
    out.shared = out.at(0, first);
    out.rows = nullptr;
  } else if (b->has_shape({static_cast<Py_ssize_t>(n), K, K})) {
    // Points into the batch's own data, so `b`'s array must outlive this `RowValues`.
    out.rows = b->data;
  } else {
    raise_batch_shape(name, shape_of({K, K}) + " or " + shape_of({n, K, K}), *b);
  }
  return out;
}

// A 3-vector for every row or one (N, 3) stack.
RowValues<3> vector_rows(const char* name, const std::optional<BatchArray>& b, std::size_t n, const Vec3& absent) {
  RowValues<3> out;
  if (!b) {
    out.shared = absent;
  } else if (b->has_shape({3})) {
    std::copy_n(b->data, 3, out.shared.begin());
  } else if (b->has_shape({static_cast<Py_ssize_t>(n), 3})) {
    out.rows = b->data;
  } else {
    raise_batch_shape(name, shape_of({3}) + " or " + shape_of({n, 3}), *b);
  }
  return out;
}

// `m_total`: a number for every row, or an array of one per row.
struct MassArg {
  double shared = 0.0;
  std::optional<BatchArray> rows;
};

template <std::size_t N>
MassArg read_mass(const Arguments<N>& a, std::size_t i) {
  // Starts from the signature's default number, which stands when the argument was not given.
  MassArg out{a.default_number(i), std::nullopt};
  if (!a.given(i)) return out;
  PyObject* p = a[i].ptr();
  const bool is_array = py::detail::npy_api::get().PyArray_Check_(p);
  // A NumPy array of rank above 0, or any other sequence such as a list or tuple, is taken as one
  // mass per row. A 0-d array or a plain number goes through `read_double`. A str, which is a
  // sequence, goes on to `read_batch` and is refused there.
  if ((is_array && py::detail::array_proxy(p)->nd > 0) || (!is_array && PySequence_Check(p)))
    out.rows = read_batch(a.name(i), a[i]);
  else
    out.shared = read_double(a.name(i), a[i]);
  return out;
}

RowValues<1> mass_rows(const char* name, const MassArg& m, std::size_t n) {
  RowValues<1> out;
  out.shared = {m.shared};
  if (!m.rows) return out;
  // Per-row masses must be exactly (n,): with n = 4, `[1.0, 2.0]` raises with expected "() or
  // (4,)".
  if (!m.rows->has_shape({static_cast<Py_ssize_t>(n)})) raise_batch_shape(name, "() or " + shape_of({n}), *m.rows);
  out.rows = m.rows->data;
  return out;
}

Vec7 joint_row(const BatchArray& q, std::size_t i) {
  Vec7 out;
  // Row i starts at `7 * i`; this holds because `read_batch` made the data C-contiguous and
  // `batch_rows` checked for 7 columns.
  std::copy_n(q.data + 7 * i, 7, out.begin());
  return out;
}

// Puts `n` in front of the row shape: n = 5 with {6, 7} gives (5, 6, 7), and {7} gives (5, 7). Row
// shapes have at most two extents.
py::array new_batch(std::size_t n, std::initializer_list<Py_intptr_t> row_shape) {
  std::array<Py_intptr_t, 3> shape{static_cast<Py_intptr_t>(n)};
  std::copy(row_shape.begin(), row_shape.end(), shape.begin() + 1);
  switch (row_shape.size()) {
    case 1: return new_array({shape[0], shape[1]});
    default: return new_array({shape[0], shape[1], shape[2]});
  }
}

// Runs `row(i)` for every row with the interpreter lock released.
template <class F>
void run_rows(std::size_t n, const F& row) {
  // From here on no Python object may be touched. All inputs are converted and the outputs
  // allocated before this is called.
  py::gil_scoped_release release;
  // `for_rows` hands out [begin, end) ranges, possibly on several threads. Each row must therefore
  // write only its own slice of the output.
  for_rows(n, [&row](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) row(i);
  });
}

struct FrameBatch {
  Frame frame;
  // Held by value, moved in, so `q`'s array and its data pointer stay alive for the rows.
  BatchArray q;
  std::size_t n;
  RowValues<16> F_T_EE;
  RowValues<16> EE_T_K;
};

// Same convert-then-check order as `frame_call`. The transforms' shapes are checked against the
// row count from `q`.
FrameBatch frame_batch(const Arguments<4>& a) {
  const FrameArg f = read_frame(a.name(0), a[0]);
  BatchArray q = read_batch(a.name(1), a[1]);
  const auto f_t_ee = read_optional_batch(a, 2);
  const auto ee_t_k = read_optional_batch(a, 3);
  const Frame frame = check_frame(f);
  const std::size_t n = batch_rows(a.name(1), q);
  auto F = matrix_rows<4>(a.name(2), f_t_ee, n, model::kIdentityPose);
  auto E = matrix_rows<4>(a.name(3), ee_t_k, n, model::kIdentityPose);
  return {frame, std::move(q), n, F, E};
}

// Same column-major to C-order copy as `jacobian_array`, into one row of a batch output.
void put_jacobian(double* dst, const model::Jacobian& J) {
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 7; ++j) dst[i * 7 + j] = J[6 * j + i];
}

py::object pose_batch(const ModelHandle& self, const Arguments<4>& a) {
  const FrameBatch b = frame_batch(a);
  py::array out = new_batch(b.n, {4, 4});
  double* dst = array_data(out);
  run_rows(b.n, [&](std::size_t i) {
    Pose f, e;
    // The buffers `f` and `e` are local to each row call, so threads never share them. Each pose
    // fills 16 doubles at `dst + 16 * i`.
    put_pose(dst + 16 * i, model::pose(self.backend, b.frame, joint_row(b.q, i), b.F_T_EE.at(i, f), b.EE_T_K.at(i, e)));
  });
  return out;
}

py::object zero_jacobian_batch(const ModelHandle& self, const Arguments<4>& a) {
  const FrameBatch b = frame_batch(a);
  py::array out = new_batch(b.n, {6, 7});
  double* dst = array_data(out);
  run_rows(b.n, [&](std::size_t i) {
    Pose f, e;
    // 42 = 6 * 7 doubles per Jacobian.
    put_jacobian(dst + 42 * i,
                 model::zero_jacobian(self.backend, b.frame, joint_row(b.q, i), b.F_T_EE.at(i, f), b.EE_T_K.at(i, e)));
  });
  return out;
}

py::object body_jacobian_batch(const ModelHandle& self, const Arguments<4>& a) {
  const FrameBatch b = frame_batch(a);
  py::array out = new_batch(b.n, {6, 7});
  double* dst = array_data(out);
  run_rows(b.n, [&](std::size_t i) {
    Pose f, e;
    put_jacobian(dst + 42 * i,
                 model::body_jacobian(self.backend, b.frame, joint_row(b.q, i), b.F_T_EE.at(i, f), b.EE_T_K.at(i, e)));
  });
  return out;
}

py::object mass_batch(const ModelHandle& self, const Arguments<4>& a) {
  const BatchArray q = read_batch(a.name(0), a[0]);
  const auto inertia = read_optional_batch(a, 1);
  const MassArg m = read_mass(a, 2);
  const auto centre = read_optional_batch(a, 3);
  const std::size_t n = batch_rows(a.name(0), q);
  const auto I = matrix_rows<3>(a.name(1), inertia, n, Mat3{});
  const auto mass = mass_rows(a.name(2), m, n);
  const auto c = vector_rows(a.name(3), centre, n, Vec3{});
  py::array out = new_batch(n, {7, 7});
  double* dst = array_data(out);
  run_rows(n, [&](std::size_t i) {
    Mat3 Ib;
    Vec3 cb;
    std::array<double, 1> mb;
    // Each row gets its own `Ib`, `cb` and `mb` buffers; the mass comes back as a one-element
    // array.
    const model::Mat7 M = model::mass_matrix(self.backend, joint_row(q, i), I.at(i, Ib), c.at(i, cb), mass.at(i, mb)[0]);
    double* row = dst + 49 * i;
    for (std::size_t r = 0; r < 7; ++r)
      for (std::size_t col = 0; col < 7; ++col) row[r * 7 + col] = M[col * 7 + r];
  });
  return out;
}

py::object coriolis_batch(const ModelHandle& self, const Arguments<6>& a) {
  const BatchArray q = read_batch(a.name(0), a[0]);
  const BatchArray dq = read_batch(a.name(1), a[1]);
  const auto inertia = read_optional_batch(a, 2);
  const MassArg m = read_mass(a, 3);
  const auto centre = read_optional_batch(a, 4);
  const auto g = read_optional_batch(a, 5);
  const std::size_t n = batch_rows(a.name(0), q);
  // `dq` is checked only after `q`'s shape has given the row count.
  check_joint_rows(a.name(1), dq, n);
  const auto I = matrix_rows<3>(a.name(2), inertia, n, Mat3{});
  const auto mass = mass_rows(a.name(3), m, n);
  const auto c = vector_rows(a.name(4), centre, n, Vec3{});
  const auto gv = vector_rows(a.name(5), g, n, kDefaultGravity);
  py::array out = new_batch(n, {7});
  double* dst = array_data(out);
  run_rows(n, [&](std::size_t i) {
    Mat3 Ib;
    Vec3 cb, gb;
    std::array<double, 1> mb;
    const Vec7 tau = model::coriolis(self.backend, joint_row(q, i), joint_row(dq, i), I.at(i, Ib), c.at(i, cb),
                                     gv.at(i, gb), mass.at(i, mb)[0]);
    // `tau` is a `std::array` of 7 doubles, so `sizeof tau` copies exactly one 56-byte output row.
    std::memcpy(dst + 7 * i, tau.data(), sizeof tau);
  });
  return out;
}

py::object gravity_batch(const ModelHandle& self, const Arguments<4>& a) {
  const BatchArray q = read_batch(a.name(0), a[0]);
  const MassArg m = read_mass(a, 1);
  const auto centre = read_optional_batch(a, 2);
  const auto g = read_optional_batch(a, 3);
  const std::size_t n = batch_rows(a.name(0), q);
  const auto mass = mass_rows(a.name(1), m, n);
  const auto c = vector_rows(a.name(2), centre, n, Vec3{});
  const auto gv = vector_rows(a.name(3), g, n, kDefaultGravity);
  py::array out = new_batch(n, {7});
  double* dst = array_data(out);
  run_rows(n, [&](std::size_t i) {
    Vec3 cb, gb;
    std::array<double, 1> mb;
    const Vec7 tau = model::gravity(self.backend, joint_row(q, i), gv.at(i, gb), c.at(i, cb), mass.at(i, mb)[0]);
    std::memcpy(dst + 7 * i, tau.data(), sizeof tau);
  });
  return out;
}

// The batch methods reuse the single calls' parameter lists, so names and defaults match; only the
// accepted shapes differ.
constexpr Signature<4> kPoseBatch{"pose_batch", kPose.params};
constexpr Signature<4> kBodyJacobianBatch{"body_jacobian_batch", kPose.params};
constexpr Signature<4> kZeroJacobianBatch{"zero_jacobian_batch", kPose.params};
constexpr Signature<4> kMassBatch{"mass_batch", kMass.params};
constexpr Signature<6> kCoriolisBatch{"coriolis_batch", kCoriolis.params};
constexpr Signature<4> kGravityBatch{"gravity_batch", kGravity.params};

py::object repr(const ModelHandle&, const Arguments<0>&) { return py::str("Model()"); }

// The table handed to `add_methods`. Each entry pairs a signature with its function and docstring.
constexpr Method kMethods[] = {
    method<kPose, &pose>("Pose of `frame` in the base frame, `(4, 4)`."),
    method<kBodyJacobian, &body_jacobian>("Body Jacobian of `frame`, `(6, 7)`, expressed in `frame` itself."),
    method<kZeroJacobian, &zero_jacobian>("Zero Jacobian of `frame`, `(6, 7)`, expressed in the base frame."),
    method<kMass, &mass>("Mass matrix, `(7, 7)`, kg m^2."),
    method<kCoriolis, &coriolis>("Coriolis torques `C(q, dq) dq`, `(7,)`, Nm."),
    method<kGravity, &gravity>("Gravity torques, `(7,)`, Nm."),
    method<kLinkPoses, &link_poses>(
        "The frames korvex_description hangs `link0..link7`'s meshes on, `(8, 4, 4)`: the\n"
        "base (identity) and `joint1..joint7`."),
    method<kHandPose, &hand_pose>(
        "The frame korvex_description hangs the hand mesh on: the flange yawed by -45 deg\n"
        "about its `z`, `(4, 4)`."),
    method<kRepr, &repr>(""),
    method<kPoseBatch, &pose_batch>(
        "`pose` of every row of `q` `(N, 7)`: `(N, 4, 4)`. `F_T_EE` and `EE_T_K` are one\n"
        "`(4, 4)` for all rows or `(N, 4, 4)`, one per row. Runs without the GIL, on several\n"
        "cores for large `N`."),
    method<kBodyJacobianBatch, &body_jacobian_batch>(
        "`body_jacobian` of every row of `q` `(N, 7)`: `(N, 6, 7)`; transforms as in\n`pose_batch`."),
    method<kZeroJacobianBatch, &zero_jacobian_batch>(
        "`zero_jacobian` of every row of `q` `(N, 7)`: `(N, 6, 7)`; transforms as in\n`pose_batch`."),
    method<kMassBatch, &mass_batch>(
        "`mass` of every row of `q` `(N, 7)`: `(N, 7, 7)`. Each load is one value for all\n"
        "rows or one per row: `I_total` `(3, 3)` or `(N, 3, 3)`, `m_total` a number or `(N,)`,\n"
        "`F_x_Ctotal` `(3,)` or `(N, 3)`."),
    method<kCoriolisBatch, &coriolis_batch>(
        "`coriolis` of every row of `q` and `dq` `(N, 7)`: `(N, 7)`; loads as in `mass_batch`,\n"
        "`gravity_earth` `(3,)` or `(N, 3)`."),
    method<kGravityBatch, &gravity_batch>(
        "`gravity` of every row of `q` `(N, 7)`: `(N, 7)`; loads as in `coriolis_batch`."),
};

}  // namespace

// Registers `Model` with `kClassDoc`, applies `forbid_instantiation`, then adds every entry of
// `kMethods`.
void add_model(py::module_& m) {
  py::class_<ModelHandle> cls(m, "Model", kClassDoc);
  forbid_instantiation(cls);
  add_methods(cls, kMethods);
}

}  // namespace korvex::python
