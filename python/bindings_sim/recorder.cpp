// MotionRecorder: the simulated arm's recording of a motion, handed to Python as NumPy arrays.
#include "recorder.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "korvex/model/arm_specs.hpp"
#include "sim/arm_simulator.hpp"
#include "sim/motion_recorder.hpp"

namespace py = pybind11;
using korvex::RobotState;
using korvex::sim::ArmSimulator;
using korvex::sim::MotionRecorder;
using korvex::sim::RecordedCycle;

namespace {

//! One array of a recording: its name, the shape of one cycle's value and how to write that value.
struct Column {
  // The key in the dict take returns. Names like "command/q_c" keep their slash.
  std::string name;
  // Shape of one cycle's value: empty for scalars. take puts the cycle axis in front of it.
  std::vector<py::ssize_t> shape;
  std::string format;  // a buffer format: no Python object outlives the interpreter in this static table
  // Bytes one cycle writes. take advances the column's write pointer by exactly this much after
  // each fill.
  std::size_t item_bytes;
  // Must write exactly item_bytes at the given address.
  std::function<void(const RecordedCycle&, std::byte*)> fill;
};

// Column of an N-double field, read through a reference to avoid copying. With transpose, shape[0]
// is the matrix side.
template <std::size_t N>
Column doubles(std::string name, std::function<const std::array<double, N>&(const RecordedCycle&)> get,
               std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(N)}, bool transpose = false) {
  // Column-major records become row-major (n, n) matrices with M[r, c] = element c * n + r.
  const std::size_t n = transpose ? static_cast<std::size_t>(shape[0]) : 0;
  // The lambda captures get and n by value because the Column lives on in a static table. n == 0
  // marks a plain copy.
  return {std::move(name), std::move(shape), py::format_descriptor<double>::format(), N * sizeof(double),
          [get, n](const RecordedCycle& c, std::byte* out) {
            const auto& v = get(c);
            if (n == 0) {
              std::memcpy(out, v.data(), N * sizeof(double));
              return;
            }
            auto* d = reinterpret_cast<double*>(out);
            // With n = 4, d[0*4+3] = v[3*4+0] = v[12], so row 0, column 3 takes element 12.
            for (std::size_t r = 0; r < n; ++r)
              for (std::size_t k = 0; k < n; ++k) d[r * n + k] = v[k * n + r];
          }};
}

// An empty shape makes take's array one-dimensional, one value per cycle.
template <class T>
Column scalar(std::string name, std::function<T(const RecordedCycle&)> get) {
  return {std::move(name), {}, py::format_descriptor<T>::format(), sizeof(T),
          [get](const RecordedCycle& c, std::byte* out) {
            const T v = get(c);
            std::memcpy(out, &v, sizeof(T));
          }};
}

// One bool per error flag. The column is copied byte for byte from the flags array, kCount
// entries.
Column flags(std::string name, std::function<const korvex::Errors&(const RecordedCycle&)> get) {
  constexpr auto n = korvex::Errors::kCount;
  return {std::move(name), {static_cast<py::ssize_t>(n)}, py::format_descriptor<bool>::format(), n * sizeof(bool),
          [get](const RecordedCycle& c, std::byte* out) { std::memcpy(out, get(c).flags.data(), n * sizeof(bool)); }};
}

// N comes from the field's std::array size, and the column name is the field name itself.
#define KX_VEC(field) doubles<std::tuple_size_v<decltype(RobotState::field)>>(#field, [](const RecordedCycle& c) -> const auto& { return c.state.field; })
// 16 column-major doubles become a row-major (4, 4) matrix.
#define KX_POSE(field) doubles<16>(#field, [](const RecordedCycle& c) -> const auto& { return c.state.field; }, {4, 4}, true)
// 9 column-major doubles become a row-major (3, 3) matrix.
#define KX_MAT3(field) doubles<9>(#field, [](const RecordedCycle& c) -> const auto& { return c.state.field; }, {3, 3}, true)
// 18 doubles are copied as they are and read as a (6, 3) array; no transpose.
#define KX_ACC(field) doubles<18>(#field, [](const RecordedCycle& c) -> const auto& { return c.state.field; }, {6, 3})
// A single double per cycle.
#define KX_MASS(field) scalar<double>(#field, [](const RecordedCycle& c) { return c.state.field; })

const std::vector<Column>& columns() {
  // Built once on first use and shared by every take. Its order fixes the order of the arrays, the
  // write pointers and the dict keys. "time" is the counter in seconds: a counter of 1500 gives
  // 1.5. "counter" keeps the raw value.
  static const std::vector<Column> all = {
      // The state, named and shaped as the attributes of a RobotState.
      KX_VEC(q), KX_VEC(q_d), KX_VEC(dq), KX_VEC(dq_d), KX_VEC(ddq_d), KX_VEC(tau_J), KX_VEC(tau_J_d),
      KX_VEC(dtau_J), KX_VEC(theta), KX_VEC(dtheta), KX_VEC(joint_contact), KX_VEC(joint_collision),
      KX_VEC(cartesian_contact), KX_VEC(cartesian_collision), KX_VEC(tau_ext_hat_filtered), KX_VEC(O_F_ext_hat_K),
      KX_VEC(K_F_ext_hat_K), KX_VEC(O_dP_EE_d), KX_VEC(O_dP_EE_c), KX_VEC(O_ddP_EE_c), KX_VEC(O_ddP_O),
      KX_VEC(elbow), KX_VEC(elbow_d), KX_VEC(elbow_c), KX_VEC(delbow_c), KX_VEC(ddelbow_c), KX_VEC(F_x_Cee),
      KX_VEC(F_x_Cload), KX_VEC(F_x_Ctotal), KX_POSE(O_T_EE), KX_POSE(O_T_EE_d), KX_POSE(O_T_EE_c),
      KX_POSE(F_T_EE), KX_POSE(F_T_NE), KX_POSE(NE_T_EE), KX_POSE(EE_T_K), KX_MAT3(I_ee), KX_MAT3(I_load),
      KX_MAT3(I_total), KX_MASS(m_ee), KX_MASS(m_load), KX_MASS(m_total), KX_MASS(control_command_success_rate),
      KX_ACC(accelerometer_top), KX_ACC(accelerometer_bottom),
      flags("current_errors", [](const RecordedCycle& c) -> const auto& { return c.state.current_errors; }),
      flags("last_motion_errors", [](const RecordedCycle& c) -> const auto& { return c.state.last_motion_errors; }),
      scalar<std::uint8_t>("robot_mode", [](const RecordedCycle& c) { return static_cast<std::uint8_t>(c.state.robot_mode); }),
      scalar<double>("time", [](const RecordedCycle& c) { return static_cast<double>(c.state.time) * 0.001; }),
      // What only the arm knows: the raw message counter, the mode bytes, whether the state went out.
      scalar<std::uint64_t>("counter", [](const RecordedCycle& c) { return c.state.time; }),
      scalar<std::uint8_t>("motion_generator_mode", [](const RecordedCycle& c) { return c.modes.motion_generator_mode; }),
      scalar<std::uint8_t>("controller_mode", [](const RecordedCycle& c) { return c.modes.controller_mode; }),
      scalar<bool>("state_sent", [](const RecordedCycle& c) { return c.state_sent; }),
      // The command that arrived in the cycle (zeros when none did).
      scalar<bool>("command/received", [](const RecordedCycle& c) { return c.command_received; }),
      scalar<std::uint64_t>("command/message_id", [](const RecordedCycle& c) { return c.command.message_id; }),
      doubles<7>("command/q_c", [](const RecordedCycle& c) -> const auto& { return c.command.motion.q_c; }),
      doubles<7>("command/dq_c", [](const RecordedCycle& c) -> const auto& { return c.command.motion.dq_c; }),
      doubles<16>("command/O_T_EE_c", [](const RecordedCycle& c) -> const auto& { return c.command.motion.O_T_EE_c; },
                  {4, 4}, true),
      doubles<6>("command/O_dP_EE_c", [](const RecordedCycle& c) -> const auto& { return c.command.motion.O_dP_EE_c; }),
      doubles<2>("command/elbow_c", [](const RecordedCycle& c) -> const auto& { return c.command.motion.elbow_c; }),
      scalar<bool>("command/valid_elbow", [](const RecordedCycle& c) { return c.command.motion.valid_elbow; }),
      scalar<bool>("command/motion_generation_finished",
                   [](const RecordedCycle& c) { return c.command.motion.motion_generation_finished; }),
      doubles<7>("command/tau_J_d", [](const RecordedCycle& c) -> const auto& { return c.command.control.tau_J_d; }),
      scalar<bool>("command/torque_command_finished",
                   [](const RecordedCycle& c) { return c.command.control.torque_command_finished; }),
  };
  return all;
}

#undef KX_VEC
#undef KX_POSE
#undef KX_MAT3
#undef KX_ACC
#undef KX_MASS

// Copies at most `limit` pending cycles into one NumPy array per column. None means no limit, so
// every pending cycle is taken.
py::dict take(MotionRecorder& recorder, std::optional<std::size_t> limit) {
  // n is the row count allocated up front; recorder.take may deliver fewer.
  const std::size_t n = std::min(recorder.pending(), limit.value_or(std::numeric_limits<std::size_t>::max()));
  const auto& cols = columns();
  std::vector<py::array> arrays;
  std::vector<std::byte*> out;
  arrays.reserve(cols.size());
  for (const auto& col : cols) {
    // Cycle axis first: for O_T_EE with n = 100 the array is (100, 4, 4); for robot_mode it is
    // (100,).
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
    shape.insert(shape.end(), col.shape.begin(), col.shape.end());
    // The dtype is built from the stored format string.
    arrays.emplace_back(py::dtype(col.format), shape);
    // Raw write cursor of this column, advanced one cycle at a time during the fill.
    out.push_back(static_cast<std::byte*>(arrays.back().mutable_data()));
  }
  std::size_t taken;
  {
    // The arrays are ours alone until returned: filling them needs no interpreter lock.
    py::gil_scoped_release release;
    // The callback runs once per delivered cycle, oldest first. Each call writes one row into
    // every column and moves every cursor on.
    taken = recorder.take(n, [&](const RecordedCycle& cycle) {
      for (std::size_t i = 0; i < cols.size(); ++i) {
        cols[i].fill(cycle, out[i]);
        out[i] += cols[i].item_bytes;
      }
    });
  }
  py::dict result;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    py::object a = arrays[i];
    // When fewer cycles arrived than were allocated, e.g. taken = 90 of n = 100, each array is cut
    // to its 90 filled rows. The copy keeps the returned array from holding on to the unfilled
    // larger buffer.
    if (taken < n) a = a[py::slice(0, static_cast<py::ssize_t>(taken), 1)].attr("copy")();
    result[py::str(cols[i].name)] = a;
  }
  return result;
}

// Stacks F poses into (F, 4, 4), unpacking each with the same column-major rule as pose_array.
py::array_t<double> poses_array(std::span<const korvex::Pose> poses) {
  py::array_t<double> a({static_cast<py::ssize_t>(poses.size()), py::ssize_t{4}, py::ssize_t{4}});
  auto m = a.mutable_unchecked<3>();
  for (std::size_t f = 0; f < poses.size(); ++f)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m(f, r, c) = poses[f][c * 4 + r];
  return a;
}

// An unknown model name raises through value. Each limit is copied into a fresh (7,) array.
py::dict arm_limits(const std::string& name) {
  const auto model = korvex_sim_py::value(korvex::sim::parse_arm_model(name));
  const auto& spec = korvex::arm_spec(model);
  const auto vec = [](const std::array<double, 7>& v) { return py::array_t<double>(7, v.data()); };
  py::dict d;
  d["q_min"] = vec(spec.joint_range.lower);
  d["q_max"] = vec(spec.joint_range.upper);
  d["dq_max"] = vec(spec.joint_limits.velocity);
  d["tau_max"] = vec(spec.rated_torque);
  return d;
}

}  // namespace

// The shared_ptr holder makes Python's references share ownership of the recorder, so it stays
// usable after stop_recording.
void register_recorder(py::module_& m) {
  py::class_<MotionRecorder, std::shared_ptr<MotionRecorder>>(
      m, "MotionRecorder",
      "The simulated arm's recording of every motion cycle: a ring of `capacity` cycles, allocated once,\n"
      "filled by the arm's own thread (no interpreter lock involved); the oldest cycles are overwritten.")
      .def_property_readonly("capacity", &MotionRecorder::capacity, "Cycles the ring holds.")
      .def_property_readonly("bytes", &MotionRecorder::bytes, "Memory the ring holds, bytes.")
      .def_property_readonly("pending", &MotionRecorder::pending, "Cycles recorded and not yet taken.")
      .def_property_readonly("overwritten", &MotionRecorder::overwritten,
                             "Cycles lost because the ring was full before they were taken.")
      .def("take", &take, py::arg("limit") = py::none(),
           "The pending cycles, oldest first, as a dict of arrays (first axis: cycle) named as the\n"
           "attributes of `RobotState`, plus `counter`, `state_sent`, the mode bytes and `command/...`.");

  // Reopens the already registered ArmSimulator class to add methods. The module init therefore
  // registers ArmSimulator before calling this function.
  auto sim = py::reinterpret_borrow<py::class_<ArmSimulator>>(m.attr("ArmSimulator"));
  sim.def("start_recording", &ArmSimulator::start_recording, py::arg("capacity") = 20000,
          "Records every cycle of the motions from now on into a new `MotionRecorder` of `capacity` cycles\n"
          "(1 ms each) and returns it.");
  sim.def("stop_recording", &ArmSimulator::stop_recording, "Stops recording; the recorder keeps its cycles.");
  sim.def(
      "frame_poses", [](const ArmSimulator& s) { return poses_array(s.frame_poses()); },
      "Poses of joint1..joint7, flange, ee and stiffness at the arm's current state, `(10, 4, 4)`.");
  sim.def("record_round_trips", &ArmSimulator::record_round_trips, py::arg("capacity"),
          "From now on keeps, for at most `capacity` commands, the time from sending a state to the arrival\n"
          "of the command answering it (kernel receive timestamp), us.");
  sim.def("round_trips", &ArmSimulator::round_trips, "The round trips kept so far, us.");
  sim.def(
      "last_motion_stats",
      [](const ArmSimulator& s) {
        // Returned as a plain (cycles, commands) tuple.
        const auto stats = s.last_motion_stats();
        return py::make_tuple(stats.cycles, stats.commands);
      },
      "(cycles, commands in time) of the last motion that ended.");
  sim.def_property_readonly(
      "model", [](const ArmSimulator& s) { return s.model() == korvex::ArmModel::ZK2 ? "zk2" : "zk1"; });

  // ERROR_NAMES[i] names entry i of the current_errors and last_motion_errors columns, which are
  // copied in the same flag order.
  py::tuple names(korvex::Errors::kCount);
  for (std::size_t i = 0; i < korvex::Errors::kCount; ++i) names[i] = py::str(std::string(korvex::Errors::kNames[i]));
  m.attr("ERROR_NAMES") = names;
  m.def("arm_limits", &arm_limits, py::arg("model"),
        "The arm model's joint limits: `q_min`, `q_max` [rad], `dq_max` [rad/s], `tau_max` [Nm], each `(7,)`.");
}
