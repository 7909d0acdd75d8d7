// Gripper: one gripper connection; every exchange runs without the GIL.
#include <memory>
#include <string>

#include "binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "korvex/gripper/gripper.hpp"
#include "register.hpp"
#include "results.hpp"

namespace korvex::python {
namespace {

using State = gripper::GripperState;

template <class F>
auto call(Gripper& self, F&& f) {
  return unwrap(without_gil([&] { return f(self); }));
}

constexpr Signature<1> kInit{"Gripper", {required("address")}};
constexpr Signature<0> kHoming{"homing", {}};
constexpr Signature<2> kMove{"move", {required("width"), required("speed")}};
constexpr Signature<5> kGrasp{"grasp", {required("width"), required("speed"), required("force"),
                                        with_default("epsilon_inner", 0.005), with_default("epsilon_outer", 0.005)}};
constexpr Signature<0> kStop{"stop", {}};
constexpr Signature<0> kReadOnce{"read_once", {}};
constexpr Signature<0> kRepr{"__repr__", {}};

// Texts are taken as str only: bytes are no address.
std::unique_ptr<Gripper> connect(const Arguments<1>& a) {
  const std::string address = read_address(a.name(0), a[0]);
  return std::make_unique<Gripper>(unwrap(without_gil([&] { return Gripper::connect(address); })));
}

py::object homing(Gripper& self, const Arguments<0>&) {
  return py::bool_(call(self, [](Gripper& g) { return g.homing(); }));
}

py::object move(Gripper& self, const Arguments<2>& a) {
  const double width = read_double(a, 0);
  const double speed = read_double(a, 1);
  return py::bool_(call(self, [&](Gripper& g) { return g.move(width, speed); }));
}

py::object grasp(Gripper& self, const Arguments<5>& a) {
  const double width = read_double(a, 0);
  const double speed = read_double(a, 1);
  const double force = read_double(a, 2);
  const double epsilon_inner = read_double(a, 3);
  const double epsilon_outer = read_double(a, 4);
  return py::bool_(call(self, [&](Gripper& g) { return g.grasp(width, speed, force, epsilon_inner, epsilon_outer); }));
}

py::object stop(Gripper& self, const Arguments<0>&) {
  return py::bool_(call(self, [](Gripper& g) { return g.stop(); }));
}

py::object read_once(Gripper& self, const Arguments<0>&) {
  return py::cast(call(self, [](Gripper& g) { return g.read_once(); }));
}

py::object repr(Gripper& self, const Arguments<0>&) {
  return text("Gripper(server_version=" + std::to_string(self.server_version()) + ")");
}

py::object state_repr(const State& s, const Arguments<0>&) {
  return text("GripperState(width=" + fixed(s.width, 4) + ", max_width=" + fixed(s.max_width, 4) +
              ", is_grasped=" + (s.is_grasped ? "true" : "false") + ", temperature=" + std::to_string(s.temperature) +
              ", time=" + fixed(s.time, 3) + ")");
}

py::object server_version(const Gripper& self) { return py::int_(self.server_version()); }

constexpr Attribute kGripperAttributes[] = {
    attribute<&server_version>("server_version", "The protocol version of the hand's server, from the handshake."),
};

constexpr const char* kGripperDoc =
    "The Korvex Hand. Commands return `True` on success, `False` when the hand reports\n"
    "\"unsuccessful\" (a grasp that did not hold), and raise `KorvexError` when they fail.";

constexpr Method kGripperMethods[] = {
    constructor<kInit, &connect>("Connects to the hand at `address` (port 1338 unless given)."),
    method<kHoming, &homing>("Homes the hand and estimates `max_width`; needed after changing the fingers."),
    method<kMove, &move>("Moves the fingers to `width` (m) at `speed` (m/s)."),
    method<kGrasp, &grasp>(
        "Grasps at `width` (m), `speed` (m/s), `force` (N); success when the fingers end within\n"
        "`[width - epsilon_inner, width + epsilon_outer]`."),
    method<kStop, &stop>("Stops a running move or grasp."),
    method<kReadOnce, &read_once>("Waits for the next gripper state."),
    method<kRepr, &repr>(""),
};

constexpr const char* kStateDoc =
    "One gripper state: `width` and `max_width` (m), `is_grasped`, `temperature` (C), `time` (s).";

constexpr Method kStateMethods[] = {method<kRepr, &state_repr>("")};

py::object width(const State& s) { return py::float_(s.width); }
py::object max_width(const State& s) { return py::float_(s.max_width); }
py::object is_grasped(const State& s) { return py::bool_(s.is_grasped); }
py::object temperature(const State& s) { return py::int_(s.temperature); }
py::object seconds(const State& s) { return py::float_(s.time); }

constexpr Attribute kStateAttributes[] = {
    attribute<&width>("width", "Finger opening, m."),
    attribute<&max_width>("max_width", "Largest opening found by the last homing, m."),
    attribute<&is_grasped>("is_grasped", "Whether an object is held."),
    attribute<&temperature>("temperature", "The hand's temperature, degrees Celsius."),
    attribute<&seconds>("time", "The hand's timestamp, seconds."),
};

void add_gripper_state(py::module_& m) {
  py::class_<State> cls(m, "GripperState", kStateDoc);
  add_attributes(cls, kStateAttributes);
  add_methods(cls, kStateMethods);
  forbid_instantiation(cls);
}

}  // namespace

void add_gripper(py::module_& m) {
  py::class_<Gripper> cls(m, "Gripper", class_doc(kInit.name, kInit.params, kGripperDoc).c_str());
  add_attributes(cls, kGripperAttributes);
  add_methods(cls, kGripperMethods);
  add_gripper_state(m);
}

}  // namespace korvex::python
