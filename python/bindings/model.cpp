// Model: pure computations with the GIL held.
#include "model.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "binding.hpp"
#include "convert.hpp"
#include "korvex/format.hpp"
#include "korvex/model/dynamics.hpp"
#include "korvex/model/kinematics.hpp"
#include "register.hpp"
#include "results.hpp"

namespace korvex::python {
namespace {

using model::Frame;

constexpr Vec3 kDefaultGravity = {0.0, 0.0, -9.81};

// A frame argument after conversion: the text was a str; whether it names a frame is checked later.
struct FrameArg {
  py::handle text;
  std::optional<Frame> frame;
};

FrameArg read_frame(const char* name, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(name, obj, "PyString");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) {  // lone surrogates: no frame has them
    PyErr_Clear();
    return {obj, std::nullopt};
  }
  return {obj, model::frame_from_name(std::string_view(data, static_cast<std::size_t>(size)))};
}

std::string frame_names() {
  std::string out = "[";
  for (std::size_t i = 0; i < model::kFrameCount; ++i) {
    if (i > 0) out += ", ";
    out += fmt::quoted(model::kFrameNames[i]);
  }
  return out + "]";
}

Frame check_frame(const FrameArg& arg) {
  if (arg.frame) return *arg.frame;
  auto bytes = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(arg.text.ptr(), "utf-8", "backslashreplace"));
  if (!bytes) throw py::error_already_set();
  throw py::value_error("korvex: frame must be one of " + frame_names() + ", got " +
                        fmt::quoted(std::string(bytes)));
}

// An optional array argument: nothing when omitted or None.
template <std::size_t N>
std::optional<Numbers> read_optional(const Arguments<N>& a, std::size_t i, int depth) {
  if (!a.present(i)) return std::nullopt;
  std::optional<Numbers> out(std::in_place);
  read_numbers(a.name(i), a[i], depth, *out);
  return out;
}

template <std::size_t N>
std::array<double, N> vector_or(const char* name, const std::optional<Numbers>& numbers,
                                const std::array<double, N>& absent) {
  return numbers ? vector_values<N>(name, *numbers) : absent;
}

template <std::size_t N>
std::array<double, N * N> matrix_or(const char* name, const std::optional<Numbers>& numbers,
                                    const std::array<double, N * N>& absent) {
  return numbers ? column_major_values<N>(name, *numbers) : absent;
}

// The converted and checked arguments of the frame methods.
struct FrameCall {
  Frame frame;
  Vec7 q;
  Pose F_T_EE;
  Pose EE_T_K;
};

Vec7 joint_vector(const char* name, py::handle obj) {
  Numbers numbers;
  read_numbers(name, obj, 1, numbers);
  return vector_values<7>(name, numbers);
}

py::array jacobian_array(const model::Jacobian& J) {
  py::array out = new_array({6, 7});
  double* dst = array_data(out);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 7; ++j) dst[i * 7 + j] = J[6 * j + i];
  return out;
}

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
constexpr Signature<4> kBodyJacobian{"body_jacobian", kPose.params};
constexpr Signature<4> kZeroJacobian{"zero_jacobian", kPose.params};
constexpr Signature<4> kMass{"mass", {required("q"), or_none("I_total"), with_default("m_total", 0.0),
                                      or_none("F_x_Ctotal")}};
constexpr Signature<6> kCoriolis{"coriolis", {required("q"), required("dq"), or_none("I_total"),
                                              with_default("m_total", 0.0), or_none("F_x_Ctotal"),
                                              or_none("gravity_earth")}};
constexpr Signature<4> kGravity{"gravity", {required("q"), with_default("m_total", 0.0), or_none("F_x_Ctotal"),
                                            or_none("gravity_earth")}};
constexpr Signature<1> kLinkPoses{"link_poses", {required("q")}};
constexpr Signature<1> kHandPose{"hand_pose", {required("q")}};
constexpr Signature<0> kRepr{"__repr__", {}};

// A frame method's arguments, converted and checked.
FrameCall frame_call(const Arguments<4>& a) {
  const FrameArg f = read_frame(a.name(0), a[0]);
  Numbers q;
  read_numbers(a.name(1), a[1], 1, q);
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

py::object mass(const ModelHandle& self, const Arguments<4>& a) {
  Numbers q;
  read_numbers(a.name(0), a[0], 1, q);
  const auto inertia = read_optional(a, 1, 2);
  const double m = read_double(a, 2);
  const auto centre = read_optional(a, 3, 1);
  const Vec7 qv = vector_values<7>(a.name(0), q);
  const Mat3 I = matrix_or<3>(a.name(1), inertia, Mat3{});
  const Vec3 c = vector_or<3>(a.name(3), centre, Vec3{});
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
  const Vec3 gv = vector_or<3>(a.name(5), g, kDefaultGravity);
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
  return vector(model::gravity(self.backend, qv, gv, c, m));
}

py::object link_poses(const ModelHandle& self, const Arguments<1>& a) {
  const std::array<Pose, 8> poses = model::link_poses(self.backend, joint_vector(a.name(0), a[0]));
  py::array out = new_array({8, 4, 4});
  double* dst = array_data(out);
  for (const Pose& p : poses) {
    put_pose(dst, p);
    dst += 16;
  }
  return out;
}

py::object hand_pose(const ModelHandle& self, const Arguments<1>& a) {
  return pose_array(model::hand_pose(self.backend, joint_vector(a.name(0), a[0])));
}

py::object repr(const ModelHandle&, const Arguments<0>&) { return py::str("Model()"); }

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
};

}  // namespace

void add_model(py::module_& m) {
  py::class_<ModelHandle> cls(m, "Model", kClassDoc);
  forbid_instantiation(cls);
  add_methods(cls, kMethods);
}

}  // namespace korvex::python
