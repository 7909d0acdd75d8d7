// RobotState: an immutable snapshot; every getter converts the stored record anew.
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "binding.hpp"
#include "korvex/format.hpp"
#include "korvex/wire/robot/flat.hpp"
#include "korvex/wire/robot/state.hpp"
#include "register.hpp"
#include "results.hpp"

namespace korvex::python {
namespace {

// The list is indexed by the numeric value of RobotMode, so the order of these names must follow
// the enum's order.
constexpr std::array<std::string_view, 7> kModeNames = {
    "other", "idle", "move", "guiding", "reflex", "user_stopped", "automatic_error_recovery",
};

std::string_view mode_name(RobotMode mode) {
  const auto code = static_cast<std::size_t>(mode);
  // Codes beyond the table map to "other"; for example, code 9 gives "other" instead of reading
  // past the end.
  return code < kModeNames.size() ? kModeNames[code] : kModeNames[0];
}

py::object flat(const RobotState& s, const Arguments<0>&) {
  py::array out = new_array({static_cast<Py_intptr_t>(kFlatLen)});
  // pack_flat writes straight into the new array's buffer. The fixed-extent span ties the array
  // length to kFlatLen at compile time.
  pack_flat(s, std::span<double, kFlatLen>(array_data(out), kFlatLen));
  return out;
}

py::object repr(const RobotState& s, const Arguments<0>&) {
  // O_T_EE is stored column-major, so indices 12, 13 and 14 are the fourth column: the x, y and z
  // translation. Time is shown with 3 decimals and position with 4.
  return text("RobotState(robot_mode=" + fmt::quoted(mode_name(s.robot_mode)) + ", time=" +
              fixed(time_seconds(s), 3) + ", ee=[" + fixed(s.O_T_EE[12], 4) + ", " + fixed(s.O_T_EE[13], 4) + ", " +
              fixed(s.O_T_EE[14], 4) + "])");
}

// Pickled as the record's bytes, restored by the class's own `_from_bytes`: for the same build of
// korvex (recordings, multiprocessing), not an exchange format.
static_assert(std::is_trivially_copyable_v<RobotState>);

py::object reduce(const RobotState& s, const Arguments<0>&) {
  // The byte copy covers the whole struct, padding included. This is valid only because of the
  // static_assert above.
  const py::bytes data(reinterpret_cast<const char*>(&s), sizeof s);
  // This is the __reduce__ protocol: a callable plus its argument tuple, which unpickling calls
  // with the bytes.
  return py::make_tuple(py::type::of<RobotState>().attr("_from_bytes"), py::make_tuple(data));
}

// This is a raw CPython function, so C++ exceptions must not escape. All of them are turned into
// the matching Python error, and null is returned to signal failure.
PyObject* from_bytes(PyObject*, PyObject* arg) {
  try {
    if (!PyBytes_Check(arg)) throw py::type_error("korvex: a pickled RobotState is bytes");
    const std::string_view data(PyBytes_AS_STRING(arg), static_cast<std::size_t>(PyBytes_GET_SIZE(arg)));
    // The length is the only thing checked, so bytes from a build with a different RobotState size
    // are rejected here.
    if (data.size() != sizeof(RobotState))
      throw py::value_error("korvex: a pickled RobotState has " + std::to_string(sizeof(RobotState)) +
                            " bytes, got " + std::to_string(data.size()));
    RobotState state;
    std::memcpy(&state, data.data(), sizeof state);
    // release() gives CPython the owned reference that a METH_O function must return.
    return py::cast(state).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// METH_CLASS passes the class as the first argument, which is ignored. The docstring's "$cls,
// ...\n--\n\n" prefix gives inspect a text signature.
PyMethodDef from_bytes_def = {"_from_bytes", from_bytes, METH_O | METH_CLASS,
                              "_from_bytes($cls, data, /)\n--\n\nThe state pickled by `__reduce__`."};

constexpr Signature<0> kFlat{"flat", {}};
constexpr Signature<0> kRepr{"__repr__", {}};
constexpr Signature<0> kReduce{"__reduce__", {}};

constexpr Method kMethods[] = {
    method<kFlat, &flat>("The state as a 1-D float64 array of length `FLAT_LEN`, laid out as `FLAT_LAYOUT`."),
    method<kRepr, &repr>(""),
    method<kReduce, &reduce>("Pickles the state (also serves `copy.copy` and `copy.deepcopy`)."),
};

constexpr const char* kClassDoc =
    "One robot state (libkorvex's `RobotState`). Arrays are float64 numpy arrays, 4x4 poses\n"
    "`(4, 4)` matrices with the translation in `M[:3, 3]` (m); `flat()` follows `FLAT_LAYOUT`.";

using S = RobotState;

template <auto field>
py::object vector_of(const S& s) {
  // The overload of vector for std::array takes the length from the field's type, so each joint
  // vector keeps its own size.
  return vector(s.*field);
}

template <Pose S::*field>
py::object pose_of(const S& s) {
  // Poses are 16 values stored column-major, so the result follows M[r, c] and the translation
  // lands in M[:3, 3].
  return column_major((s.*field).data(), 4);
}

template <Mat3 S::*field>
py::object inertia_of(const S& s) {
  return column_major((s.*field).data(), 3);
}

template <double S::*field>
py::object number_of(const S& s) {
  // Scalars are copied into a new Python float on every access.
  return py::float_(s.*field);
}

template <std::array<double, 18> S::*field>
py::object accelerometer_of(const S& s) {
  // The 18 values are stored row by row and are returned as 6 rows of 3.
  return row_major((s.*field).data(), 6, 3);
}

template <Errors S::*field>
py::object names_of(const S& s) {
  // Only the set flags are returned, in the record's order; a state with no errors gives an empty
  // list.
  return flag_names(s.*field);
}

py::object robot_mode(const S& s) {
  const std::string_view name = mode_name(s.robot_mode);
  return py::str(name.data(), name.size());
}

py::object seconds(const S& s) { return py::float_(time_seconds(s)); }

constexpr const char* kAccelerometerDoc = "`(6, 3)`, m/s^2; zero on an ZK1.";

// Every getter builds a new object on each access, so changing a returned array never alters the
// state or later reads.
constexpr Attribute kAttributes[] = {
    attribute<&vector_of<&S::q>>("q", "Measured joint positions, rad."),
    attribute<&vector_of<&S::q_d>>("q_d", "Desired joint positions, rad."),
    attribute<&vector_of<&S::dq>>("dq", "Measured joint velocities, rad/s."),
    attribute<&vector_of<&S::dq_d>>("dq_d", "Desired joint velocities, rad/s."),
    attribute<&vector_of<&S::ddq_d>>("ddq_d", "Desired joint accelerations, rad/s^2."),
    attribute<&vector_of<&S::tau_J>>("tau_J", "Measured link-side joint torques, Nm."),
    attribute<&vector_of<&S::tau_J_d>>("tau_J_d", "Desired link-side joint torques without gravity, Nm."),
    attribute<&vector_of<&S::dtau_J>>("dtau_J", "Derivative of the measured joint torques, Nm/s."),
    attribute<&vector_of<&S::theta>>("theta", "Motor positions, rad."),
    attribute<&vector_of<&S::dtheta>>("dtheta", "Motor velocities, rad/s."),
    attribute<&vector_of<&S::joint_contact>>("joint_contact", "Contact level per joint, 0 or 1."),
    attribute<&vector_of<&S::joint_collision>>("joint_collision", "Collision level per joint, 0 or 1."),
    attribute<&vector_of<&S::cartesian_contact>>("cartesian_contact",
        "Contact level per Cartesian axis (x, y, z, roll, pitch, yaw), 0 or 1."),
    attribute<&vector_of<&S::cartesian_collision>>("cartesian_collision",
        "Collision level per Cartesian axis (x, y, z, roll, pitch, yaw), 0 or 1."),
    attribute<&vector_of<&S::tau_ext_hat_filtered>>("tau_ext_hat_filtered", "Filtered external torque estimate, Nm."),
    attribute<&vector_of<&S::O_F_ext_hat_K>>("O_F_ext_hat_K",
        "External wrench on the stiffness frame in the base frame, N and Nm."),
    attribute<&vector_of<&S::K_F_ext_hat_K>>("K_F_ext_hat_K",
        "External wrench on the stiffness frame in the stiffness frame, N and Nm."),
    attribute<&vector_of<&S::O_dP_EE_d>>("O_dP_EE_d", "Desired end-effector twist in the base frame, m/s and rad/s."),
    attribute<&vector_of<&S::O_dP_EE_c>>("O_dP_EE_c",
        "Commanded end-effector twist in the base frame, m/s and rad/s."),
    attribute<&vector_of<&S::O_ddP_EE_c>>("O_ddP_EE_c",
        "Commanded end-effector acceleration in the base frame, m/s^2 and rad/s^2."),
    attribute<&vector_of<&S::O_ddP_O>>("O_ddP_O", "Linear acceleration of the base, m/s^2."),
    attribute<&vector_of<&S::elbow>>("elbow", "Measured elbow: joint 3 position (rad) and the sign of joint 4."),
    attribute<&vector_of<&S::elbow_d>>("elbow_d", "Desired elbow: joint 3 position (rad) and the sign of joint 4."),
    attribute<&vector_of<&S::elbow_c>>("elbow_c", "Commanded elbow: joint 3 position (rad) and the sign of joint 4."),
    attribute<&vector_of<&S::delbow_c>>("delbow_c", "Commanded elbow velocity, rad/s."),
    attribute<&vector_of<&S::ddelbow_c>>("ddelbow_c", "Commanded elbow acceleration, rad/s^2."),
    attribute<&vector_of<&S::F_x_Cee>>("F_x_Cee", "End-effector centre of mass in the flange frame, m."),
    attribute<&vector_of<&S::F_x_Cload>>("F_x_Cload", "Load centre of mass in the flange frame, m."),
    attribute<&vector_of<&S::F_x_Ctotal>>("F_x_Ctotal",
        "Centre of mass of end effector and load in the flange frame, m."),
    attribute<&pose_of<&S::O_T_EE>>("O_T_EE", "Measured end-effector pose in the base frame."),
    attribute<&pose_of<&S::O_T_EE_d>>("O_T_EE_d", "Last desired end-effector pose in the base frame."),
    attribute<&pose_of<&S::O_T_EE_c>>("O_T_EE_c", "Last commanded end-effector pose in the base frame."),
    attribute<&pose_of<&S::F_T_EE>>("F_T_EE", "End-effector frame in the flange frame."),
    attribute<&pose_of<&S::F_T_NE>>("F_T_NE", "Nominal end-effector frame in the flange frame."),
    attribute<&pose_of<&S::NE_T_EE>>("NE_T_EE", "End-effector frame in the nominal end-effector frame."),
    attribute<&pose_of<&S::EE_T_K>>("EE_T_K", "Stiffness frame in the end-effector frame."),
    attribute<&inertia_of<&S::I_ee>>("I_ee", "End-effector inertia about its centre of mass, kg*m^2."),
    attribute<&inertia_of<&S::I_load>>("I_load", "Load inertia about its centre of mass, kg*m^2."),
    attribute<&inertia_of<&S::I_total>>("I_total",
        "Inertia of end effector and load about their centre of mass, kg*m^2."),
    attribute<&number_of<&S::m_ee>>("m_ee", "End-effector mass, kg."),
    attribute<&number_of<&S::m_load>>("m_load", "Load mass, kg."),
    attribute<&number_of<&S::m_total>>("m_total", "Mass of end effector and load, kg."),
    attribute<&number_of<&S::control_command_success_rate>>("control_command_success_rate",
        "Share of the recent control commands that arrived, 0 to 1."),
    attribute<&accelerometer_of<&S::accelerometer_top>>("accelerometer_top", kAccelerometerDoc),
    attribute<&accelerometer_of<&S::accelerometer_bottom>>("accelerometer_bottom", kAccelerometerDoc),
    attribute<&names_of<&S::current_errors>>("current_errors", "Names of the errors active on the robot."),
    attribute<&names_of<&S::last_motion_errors>>("last_motion_errors",
        "Names of the errors that aborted the last motion."),
    attribute<&robot_mode>("robot_mode",
        "'other', 'idle', 'move', 'guiding', 'reflex', 'user_stopped' or\n'automatic_error_recovery'."),
    attribute<&seconds>("time", "The robot's timestamp, seconds."),
};

py::list layout_list() {
  py::list layout;
  for (const FlatField& f : kFlatLayout)
    layout.append(py::make_tuple(py::str(f.name.data(), f.name.size()), f.start, f.stop));
  return layout;
}

}  // namespace

void add_robot_state(py::module_& m) {
  py::class_<RobotState> cls(m, "RobotState", kClassDoc);
  add_attributes(cls, kAttributes);
  add_methods(cls, kMethods);
  // add_flat_layout reads these two class attributes, so add_robot_state must run before it.
  cls.attr("FLAT_LAYOUT") = layout_list();
  cls.attr("FLAT_LEN") = kFlatLen;
  // PyDescr_NewClassMethod returns a new reference, which reinterpret_steal takes over. A null
  // result means a Python error is already set, and it is raised below.
  auto restore = py::reinterpret_steal<py::object>(
      PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &from_bytes_def));
  if (!restore) throw py::error_already_set();
  cls.attr("_from_bytes") = restore;
  forbid_instantiation(cls);
}

void add_flat_layout(py::module_& m) {
  // The lookup requires RobotState to be registered already. The module attributes are the same
  // objects as the class attributes, not copies.
  py::object cls = m.attr("RobotState");
  m.add_object("FLAT_LAYOUT", cls.attr("FLAT_LAYOUT"));
  m.add_object("FLAT_LEN", cls.attr("FLAT_LEN"));
}

}  // namespace korvex::python
