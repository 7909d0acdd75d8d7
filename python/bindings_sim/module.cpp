// _korvex_sim: the arm simulator for Python programs and tests.
#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvex/wire/robot/state.hpp"
#include "errors.hpp"
#include "gripper.hpp"
#include "recorder.hpp"
#include "sim/arm_simulator.hpp"

namespace py = pybind11;
using korvex::sim::ArmSimulator;
using korvex_sim_py::check;
using korvex_sim_py::raise_error;
using korvex_sim_py::value;

namespace {

// Validates every argument before allocating the simulator: model, then pacing, then port, then
// deadline. If the scene fails to load, the unique_ptr frees the simulator as the exception
// propagates.
std::unique_ptr<ArmSimulator> make(const std::string& model, const std::string& host, int port, bool brakes_open,
                                   const std::string& pacing, int lockstep_deadline_ms, bool log,
                                   const std::optional<std::string>& scene) {
  auto parsed = korvex::sim::parse_arm_model(model);
  if (!parsed) raise_error(parsed.error());
  auto paced = korvex::sim::parse_pacing(pacing);
  if (!paced) raise_error(paced.error());
  // Checked before the uint16 cast, which would wrap out-of-range values.
  if (port < 0 || port > 65535) throw py::value_error("korvex-sim: port must be 0 to 65535, got " + std::to_string(port));
  // The lockstep deadline must lie within 1 to 10000 ms, otherwise ValueError.
  if (lockstep_deadline_ms < 1 || lockstep_deadline_ms > 10000)
    throw py::value_error("korvex-sim: lockstep_deadline_ms must be 1 to 10000");
  auto sim = std::make_unique<ArmSimulator>(korvex::sim::ArmSimulatorOptions{
      *parsed, host, static_cast<std::uint16_t>(port), brakes_open, *paced, lockstep_deadline_ms});
  // The scene is loaded before the log sink is set.
  if (scene) check(sim->load_scene(*scene));
  if (log) sim->set_log(korvex_sim_py::write_line);
  return sim;
}

// Pose holds 16 doubles column by column: element c*4+r goes to row r, column c. So p[12], p[13]
// and p[14] fill rows 0 to 2 of the last column.
py::array_t<double> pose_array(const korvex::Pose& p) {
  py::array_t<double> out({4, 4});
  auto m = out.mutable_unchecked<2>();
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) m(r, c) = p[c * 4 + r];
  return out;
}

// forcecast with c_style lets lists, integer arrays or Fortran-ordered arrays arrive as a
// C-contiguous double array. The shape is checked first because unchecked access does no bounds
// checks. The loop is the inverse of pose_array.
korvex::Pose pose_of(const py::array_t<double, py::array::c_style | py::array::forcecast>& a) {
  if (a.ndim() != 2 || a.shape(0) != 4 || a.shape(1) != 4)
    throw py::value_error("pose: expected a 4x4 array");
  korvex::Pose p{};
  auto m = a.unchecked<2>();
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) p[c * 4 + r] = m(r, c);
  return p;
}

std::string repr(const ArmSimulator& s) {
  const auto& o = s.options();
  const auto address = s.running() ? s.address() : o.host + ":" + std::to_string(o.port);
  // Any model other than ZK2 prints "zk1", and any pacing other than Lockstep prints "realtime".
  return "ArmSimulator(model=\"" + std::string(o.model == korvex::ArmModel::ZK2 ? "zk2" : "zk1") + "\", address=\"" +
         address + "\", pacing=\"" + (o.pacing == korvex::sim::Pacing::Lockstep ? "lockstep" : "realtime") + "\")";
}


// Turns a Python sequence into a fixed-size array. A length of 6 for `q` raises "q: expected a
// sequence of length 7 (got 6)".
template <std::size_t N>
std::array<double, N> fixed(const std::vector<double>& v, const char* name) {
  if (v.size() != N)
    throw py::value_error(std::string(name) + ": expected a sequence of length " + std::to_string(N) + " (got " +
                          std::to_string(v.size()) + ")");
  std::array<double, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// None yields all zeros, which is how push applies nothing for that part.
template <std::size_t N>
std::array<double, N> fixed_or_zero(const std::optional<std::vector<double>>& v, const char* name) {
  return v ? fixed<N>(*v, name) : std::array<double, N>{};
}

// Same pattern as the gripper's start: the GIL is released during binding, and the error is raised
// after the GIL is reacquired.
void start(ArmSimulator& sim) {
  korvex::Status started;
  {
    py::gil_scoped_release release;
    started = sim.start();
  }
  if (!started) raise_error(started.error());
}

}  // namespace

// mod_gil_not_used declares the module usable without the GIL on free-threaded Python builds.
PYBIND11_MODULE(_korvex_sim, m, py::mod_gil_not_used()) {
  m.doc() = "Simulated arm and gripper speaking their protocols.";
  py::class_<ArmSimulator>(m, "ArmSimulator",
                           "A simulated arm: TCP commands and a 1 kHz UDP state stream on host:port.")
      .def(py::init(&make), py::arg("model") = "zk2", py::arg("host") = "127.0.0.1", py::arg("port") = 0,
           py::kw_only(), py::arg("brakes_open") = true, py::arg("pacing") = "realtime",
           py::arg("lockstep_deadline_ms") = 20, py::arg("log") = false, py::arg("scene") = py::none(),
           "`log`: one line per client connect, Move and reflex on standard output. `scene`: \"tabletop\",\n"
           "\"empty\" or the path of an MJCF file: the arm stands in it on MuJoCo's physics.")
      .def("__repr__", &repr)
      .def("start", &start, "Binds and starts serving.")
      .def("stop", &ArmSimulator::stop, py::call_guard<py::gil_scoped_release>(),
           "Closes every socket and joins the server threads.")
      .def_property_readonly("running", &ArmSimulator::running)
      .def_property_readonly("port", &ArmSimulator::port)
      .def_property_readonly("address", &ArmSimulator::address)
      .def_property_readonly("kxp_version", &ArmSimulator::version)
      .def_property("brakes_open", &ArmSimulator::brakes_open, &ArmSimulator::set_brakes_open)
      .def_property_readonly("robot_mode",
                             [](const ArmSimulator& s) { return std::string(korvex::robot_mode_display(s.robot_mode())); })
      .def(
          "force_status",
          [](ArmSimulator& s, const std::string& command, std::optional<std::uint8_t> status) {
            // The arm's wire status is a single byte. Python ints outside 0 to 255 fail
            // conversion, and None clears.
            check(s.force_status(command, status));
          },
          py::arg("command"), py::arg("status"),
          "Replies to the named command (\"Connect\", \"Set Joint Impedance\", ...) carry this wire status\n"
          "until cleared with None.")
      .def("pause_states", &ArmSimulator::pause_states, py::arg("paused") = true)
      .def(
          "command_count",
          [](const ArmSimulator& s, const std::string& command) { return value(s.command_count(command)); },
          py::arg("command"), "Requests received for the named command.")
      .def_property_readonly("description", &ArmSimulator::description)
      .def_property_readonly("motion_running", &ArmSimulator::motion_running)
      .def_property(
          "q", [](const ArmSimulator& s) { auto q = s.joint_positions(); return std::vector<double>(q.begin(), q.end()); },
          [](ArmSimulator& s, const std::vector<double>& q) { check(s.set_joint_positions(fixed<7>(q, "q"))); },
          "The arm's joint positions [rad]; setting them moves the arm there at once.")
      .def(
          "drop_states", [](ArmSimulator& s, int count) { check(s.drop_states(count)); }, py::arg("count"),
          "Skips sending the next `count` states (0 or more).")
      .def(
          "delay_next_state", [](ArmSimulator& s, int ms) { check(s.delay_next_state(ms)); }, py::arg("ms"),
          "Holds back the next state by `ms` milliseconds (0 to 10000).")
      .def(
          "push",
          [](ArmSimulator& s, const std::optional<std::vector<double>>& tau,
             const std::optional<std::vector<double>>& wrench, int duration_ms) {
            // Both parts default to zeros when None. The length checks in fixed raise before
            // anything reaches the simulator.
            check(s.push(fixed_or_zero<7>(tau, "tau"), fixed_or_zero<6>(wrench, "wrench"), duration_ms));
          },
          py::arg("tau") = py::none(), py::arg("wrench") = py::none(), py::arg("duration_ms") = 100,
          "Applies joint torques [Nm] and an end-effector wrench [N, Nm] for `duration_ms` (negative: until\n"
          "released, 0: releases); None pushes nothing of that part.")
      .def(
          "trigger_reflex",
          [](ArmSimulator& s, const std::vector<std::string>& flags) {
            // The views point into `flags`, which lives for the whole call, so they stay valid
            // while trigger_reflex runs.
            std::vector<std::string_view> names(flags.begin(), flags.end());
            check(s.trigger_reflex(names));
          },
          py::arg("flags") = std::vector<std::string>{"joint_reflex"},
          "Ends a running motion with a reflex carrying these flags, or puts the arm into mode Reflex.")
      .def_property_readonly("has_scene", &ArmSimulator::has_scene)
      .def(
          "mjcf", [](const ArmSimulator& s) { return value(s.with_world([](const auto& w) { return w.mjcf(); })); },
          "The MJCF document of the scene the physics runs (the arm, its hand and the scene's bodies).")
      .def(
          "qpos",
          [](const ArmSimulator& s) {
            // value turns a failed Result into a Python exception. Constructing the array from a
            // pointer without a base object copies the data into a new NumPy buffer.
            const auto q = value(s.with_world([](const auto& w) { return w.qpos(); }));
            return py::array_t<double>(static_cast<py::ssize_t>(q.size()), q.data());
          },
          "MuJoCo's generalized positions now, in the order of `mjcf()`.")
      .def_property_readonly(
          "objects",
          [](const ArmSimulator& s) {
            py::dict out;
            // Each free body's pose is converted to a fresh 4x4 array keyed by its name.
            for (const auto& [name, pose] : value(s.with_world([](const auto& w) { return w.objects(); })))
              out[py::str(name)] = pose_array(pose);
            return out;
          },
          "The scene's free bodies by name and their poses (4x4, base frame) now.")
      .def(
          "set_object_pose",
          [](ArmSimulator& s, const std::string& name,
             const py::array_t<double, py::array::c_style | py::array::forcecast>& pose) {
            // pose_of raises ValueError for anything but a 4x4 shape before the simulator is
            // called.
            check(s.set_object_pose(name, pose_of(pose)));
          },
          py::arg("name"), py::arg("pose"), "Puts a free body of the scene at rest at `pose` (4x4, base frame).")
      .def_property_readonly(
          "contact_force",
          [](const ArmSimulator& s) {
            const auto f = value(s.with_world([](const auto& w) { return w.contact_force(); }));
            // Copies the three force components into a new array.
            return py::array_t<double>(3, f.data());
          },
          "Total force the scene's contacts exert on the arm and its hand now, base frame [N].")
      .def("press_user_stop", &ArmSimulator::press_user_stop)
      .def("release_user_stop", &ArmSimulator::release_user_stop)
      .def("close_connection", &ArmSimulator::close_connection, "Hangs up on the connected client.")
      .def("__enter__",
           [](ArmSimulator& s) -> ArmSimulator& {
             // Starts with the GIL released, then returns the same instance by reference for the
             // `with` target.
             start(s);
             return s;
           },
           py::return_value_policy::reference)
      .def("__exit__", [](ArmSimulator& s, py::args) {
        // Releases the GIL while the server threads are joined.
        py::gil_scoped_release release;
        s.stop();
      });
  // Must follow the ArmSimulator registration above, because register_recorder looks up the class
  // on the module to add its methods.
  register_recorder(m);
  register_gripper_simulator(m);
}
