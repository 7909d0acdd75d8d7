// GripperSimulator: the simulated hand for Python programs and tests.
#include "gripper.hpp"

#include "errors.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/arm_simulator.hpp"
#include "sim/gripper_simulator.hpp"

namespace py = pybind11;
using korvex::sim::GripperSimulator;
using korvex_sim_py::check;
using korvex_sim_py::value;

namespace {

// Builds the simulator behind the Python constructor; a Python None for `arm` arrives as a null
// pointer.
std::unique_ptr<GripperSimulator> make(const std::string& host, int port, bool log,
                                       const korvex::sim::ArmSimulator* arm) {
  // The check runs before the narrowing cast below, which would otherwise wrap silently: 70000
  // would become port 4464. A bad port raises ValueError.
  if (port < 0 || port > 65535)
    throw py::value_error("korvex-sim: port must be 0 to 65535, got " + std::to_string(port));
  // Without an arm the simulator gets a null hand.
  auto sim = std::make_unique<GripperSimulator>(
      korvex::sim::GripperSimulatorOptions{host, static_cast<std::uint16_t>(port)}, arm ? arm->hand() : nullptr);
  // The native sink is installed instead of any Python callable, so logging from the server
  // threads never needs the GIL.
  if (log) sim->set_log(korvex_sim_py::write_line);
  return sim;
}

// Releases the GIL while binding and starting the server threads, so other Python threads keep
// running meanwhile.
void start(GripperSimulator& sim) {
  // Declared outside the release scope so the result outlives it. The status is checked only after
  // the GIL is back, so a failure is raised while the lock is held.
  korvex::Status started;
  {
    py::gil_scoped_release release;
    started = sim.start();
  }
  check(started);
}

// Copies the Python bytes through a std::string; the conversion carries the length, so embedded
// zero bytes are kept.
std::vector<std::uint8_t> bytes_of(const py::bytes& b) {
  const std::string s = b;
  return {s.begin(), s.end()};
}

}  // namespace

// Registers the class on the module; called from the module init after the arm and recorder
// classes.
void register_gripper_simulator(py::module_& m) {
  py::class_<GripperSimulator> cls(
      m, "GripperSimulator",
      "A simulated Korvex Hand on host:port (0: ephemeral): fingers of 0.08 m that move at the\n"
      "commanded speed, an optional object to grasp, 23-byte states every millisecond.");
  // The factory's unique_ptr becomes the holder. `log` and `arm` are keyword-only, and `arm=None`
  // passes a null pointer to make.
  cls.def(py::init(&make), py::arg("host") = "127.0.0.1", py::arg("port") = 1338, py::kw_only(),
          py::arg("log") = false, py::arg("arm") = py::none(),
          "`log`: one line per client connect on standard output. `arm`: an ArmSimulator whose scene holds\n"
          "the fingers this gripper drives (without a scene the fingers stay scripted).");
  cls.def("__repr__", [](const GripperSimulator& s) {
    const auto address = s.running() ? s.address() : s.options().host + ":" + std::to_string(s.options().port);
    return "GripperSimulator(address=\"" + address + "\")";
  });
  cls.def("start", &start, "Binds and starts serving.");
  // The GIL is released for the whole call, so joining server threads does not block other Python
  // threads.
  cls.def("stop", &GripperSimulator::stop, py::call_guard<py::gil_scoped_release>(),
          "Closes every socket and joins the server threads.");
  // Returns the same object by reference, so `with GripperSimulator() as g` binds the existing
  // instance rather than a copy.
  cls.def("__enter__",
          [](GripperSimulator& s) -> GripperSimulator& {
            start(s);
            return s;
          },
          py::return_value_policy::reference);
  // Ignores the exception arguments and returns None, so an exception raised in the block still
  // propagates after stop.
  cls.def("__exit__", [](GripperSimulator& s, py::args) {
    py::gil_scoped_release release;
    s.stop();
  });
  cls.def_property_readonly("running", &GripperSimulator::running);
  cls.def_property_readonly("port", &GripperSimulator::port);
  cls.def_property_readonly("address", &GripperSimulator::address, "\"host:port\" for `korvex.Gripper`.");
  // The instance is unused because kMaxWidth is a static member.
  cls.def_property_readonly("max_width", [](const GripperSimulator&) { return GripperSimulator::kMaxWidth; },
                            "Opening at the end stop, m; states report it after the first homing.");
  cls.def_property_readonly("width", &GripperSimulator::width, "Current opening, m.");
  cls.def_property_readonly("is_grasped", &GripperSimulator::is_grasped);
  cls.def_property_readonly("busy", &GripperSimulator::busy, "True while a homing, move or grasp runs.");
  // The setter goes through check, so a rejected width raises. None is passed through as an empty
  // optional.
  cls.def_property(
      "object_width", &GripperSimulator::object_width,
      [](GripperSimulator& s, std::optional<double> w) { check(s.set_object_width(w)); },
      "Width of the object between the fingers, m, or None.");
  cls.def_property("temperature", &GripperSimulator::temperature, &GripperSimulator::set_temperature,
                   "Degrees Celsius, as the states report it.");
  cls.def(
      "force_status",
      [](GripperSimulator& s, const std::string& command, std::optional<std::uint16_t> status) {
        // Values outside 0 to 65535 fail pybind11's conversion before reaching here. None clears
        // the forced status.
        check(s.force_status(command, status));
      },
      py::arg("command"), py::arg("status"),
      "Replies to the named command (Connect, Homing, Grasp, Move, Stop) carry this status and the\n"
      "command is not carried out, until cleared with None.");
  cls.def(
      "force_reply",
      [](GripperSimulator& s, const std::string& command, std::optional<py::bytes> payload) {
        // Stays empty when `payload` is None, which clears the forced reply.
        std::optional<std::vector<std::uint8_t>> bytes;
        if (payload) bytes = bytes_of(*payload);
        check(s.force_reply(command, std::move(bytes)));
      },
      py::arg("command"), py::arg("payload"),
      "Replies to the named command carry exactly this payload, until cleared with None.");
  cls.def("pause_states", &GripperSimulator::pause_states, py::arg("paused") = true,
          "Stops (or resumes) the state stream.");
  cls.def("close_connection", &GripperSimulator::close_connection, py::call_guard<py::gil_scoped_release>(),
          "Hangs up on every connected client.");
  cls.def(
      "send_state",
      [](GripperSimulator& s, std::optional<std::uint32_t> message_id, std::size_t size) {
        // The default size of 23 bytes matches the state size given in the class docstring.
        check(s.send_state(message_id, size));
      },
      py::arg("message_id") = py::none(), py::arg("size") = 23,
      "Sends one state now, `size` bytes long (cut or padded with zeros).");
  cls.def(
      "command_count", [](const GripperSimulator& s, const std::string& command) { return value(s.command_count(command)); },
      py::arg("command"));
  cls.def(
      "last_request",
      [](const GripperSimulator& s, const std::string& command) -> std::optional<py::bytes> {
        // value raises for a command the simulator rejects. An empty optional means no such
        // request was received and becomes None.
        auto payload = value(s.last_request(command));
        if (!payload) return std::nullopt;
        // py::bytes takes a char pointer and a length, so the uint8 buffer is reinterpreted and
        // copied.
        return py::bytes(reinterpret_cast<const char*>(payload->data()), payload->size());
      },
      py::arg("command"), "Payload of the last request for the named command, or None.");
}
