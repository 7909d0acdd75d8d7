// Gripper: one gripper connection; every exchange runs without the GIL.
#include "gripper.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "binding.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "korvex/format.hpp"
#include "korvex/gripper/gripper.hpp"
#include "register.hpp"
#include "results.hpp"

namespace korvex::python {
namespace {

using State = gripper::GripperState;

// A command may block in one thread while another stops or closes: each call holds the connection.
// The members change only with the GIL held.
struct GripperHandle {
  // Each call copies this pointer, so closing drops only the handle's reference.
  std::shared_ptr<Gripper> gripper;  //!< empty once closed
  // Unset after a homing until the next state read fills it.
  std::optional<double> max_width;   //!< [m] from the last state read; a homing may change it
};

// Returns a copy, so the connection outlives a concurrent close for the rest of the call.
std::shared_ptr<Gripper> open_gripper(const GripperHandle& self) {
  if (!self.gripper)
    raise_error(Error::invalid_operation(
        "korvex: this Gripper was closed; connect a new one with korvex.Gripper(address) or Robot.gripper()."));
  return self.gripper;
}

// The pointer is copied while the GIL is held; `f` runs without it, and `unwrap` raises the
// library error only after the GIL is back.
template <class F>
auto call(GripperHandle& self, F&& f) {
  std::shared_ptr<Gripper> gripper = open_gripper(self);
  return unwrap(without_gil([&] { return f(*gripper); }));
}

void remember(GripperHandle& self, const State& state) { self.max_width = state.max_width; }

// The hand's largest opening, read from a state when none was seen since the last homing.
double known_max_width(GripperHandle& self) {
  // A cached value costs nothing; otherwise one state exchange fills the cache.
  if (self.max_width) return *self.max_width;
  const State state = call(self, [](Gripper& g) { return g.read_once(); });
  remember(self, state);
  return state.max_width;
}

// Checked before anything is sent: the hand would answer "Command failed!" without saying why. Before
// its first homing the hand reports a max_width of 0 and judges widths itself.
void check_width(GripperHandle& self, double width) {
  // `!(width >= 0.0)` also catches NaN, which every comparison fails.
  if (!(width >= 0.0) || std::isinf(width))
    throw py::value_error("korvex: width must be within [0, max_width] m, got " + fmt::number(width));
  const double limit = known_max_width(self);
  // A limit of 0 (not homed yet) skips the upper bound: with a limit of 0.08, a width of 0.1 is
  // refused, while before homing it is sent.
  if (limit > 0.0 && width > limit)
    throw py::value_error("korvex: width must be within [0, max_width] = [0, " + fmt::number(limit) + "] m, got " +
                          fmt::number(width));
}

void check_speed(double speed) {
  // Refuses zero, negative values, NaN and infinity.
  if (!(speed > 0.0) || std::isinf(speed))
    throw py::value_error("korvex: speed must be positive and finite, in (0, inf) m/s, got " + fmt::number(speed));
}

void check_non_negative(const char* name, const char* unit, double value) {
  // Zero passes here; NaN, negative values and infinity fail.
  if (!(value >= 0.0) || std::isinf(value))
    throw py::value_error(std::string("korvex: ") + name + " must be finite and non-negative, in [0, inf) " + unit +
                          ", got " + fmt::number(value));
}

constexpr Signature<1> kInit{"Gripper", {required("address")}};
constexpr Signature<0> kHoming{"homing", {}};
constexpr Signature<2> kMove{"move", {required("width"), required("speed")}};
// Both tolerances default to 0.005 m and may be given by keyword.
constexpr Signature<5> kGrasp{"grasp", {required("width"), required("speed"), required("force"),
                                        with_default("epsilon_inner", 0.005), with_default("epsilon_outer", 0.005)}};
constexpr Signature<0> kStop{"stop", {}};
constexpr Signature<0> kReadOnce{"read_once", {}};
constexpr Signature<0> kRepr{"__repr__", {}};
constexpr Signature<0> kClose{"close", {}};
constexpr Signature<0> kEnter{"__enter__", {}};
constexpr Signature<3> kExit{"__exit__", {required("exc_type"), required("_exc_value"), required("_traceback")}};

// Texts are taken as str only: bytes are no address.
std::unique_ptr<GripperHandle> connect(const Arguments<1>& a) {
  // The address is checked with the GIL held, before any connection attempt.
  const std::string address = read_address(a.name(0), a[0]);
  auto handle = std::make_unique<GripperHandle>();
  // Connecting blocks, so it runs without the GIL; the connection is then shared through
  // `shared_ptr`.
  handle->gripper = std::make_shared<Gripper>(unwrap(without_gil([&] { return Gripper::connect(address); })));
  return handle;
}

py::object homing(GripperHandle& self, const Arguments<0>&) {
  // Cleared before the call, so even a failed homing forces a fresh read of max_width next time.
  self.max_width.reset();
  return py::bool_(call(self, [](Gripper& g) { return g.homing(); }));
}

py::object move(GripperHandle& self, const Arguments<2>& a) {
  const double width = read_double(a, 0);
  const double speed = read_double(a, 1);
  // Speed is checked before width because `check_width` may need a state exchange.
  check_speed(speed);
  check_width(self, width);
  return py::bool_(call(self, [&](Gripper& g) { return g.move(width, speed); }));
}

py::object grasp(GripperHandle& self, const Arguments<5>& a) {
  const double width = read_double(a, 0);
  const double speed = read_double(a, 1);
  const double force = read_double(a, 2);
  const double epsilon_inner = read_double(a, 3);
  const double epsilon_outer = read_double(a, 4);
  // Every cheap check runs first; only `check_width` may talk to the hand.
  check_speed(speed);
  check_non_negative("force", "N", force);
  check_non_negative("epsilon_inner", "m", epsilon_inner);
  check_non_negative("epsilon_outer", "m", epsilon_outer);
  check_width(self, width);
  return py::bool_(call(self, [&](Gripper& g) { return g.grasp(width, speed, force, epsilon_inner, epsilon_outer); }));
}

py::object stop(GripperHandle& self, const Arguments<0>&) {
  return py::bool_(call(self, [](Gripper& g) { return g.stop(); }));
}

py::object read_once(GripperHandle& self, const Arguments<0>&) {
  const State state = call(self, [](Gripper& g) { return g.read_once(); });
  // Every state read refreshes the cached max_width.
  remember(self, state);
  return py::cast(state);
}

void close_gripper(GripperHandle& self) {
  // Later calls find the handle empty and raise through `open_gripper`; a second close moves an
  // empty pointer and does nothing.
  std::shared_ptr<Gripper> gripper = std::move(self.gripper);
  self.gripper.reset();
  // The sockets close with the last reference: a command blocked in another thread holds one.
  without_gil([&] {
    gripper.reset();
    return 0;
  });
}

py::object close(GripperHandle& self, const Arguments<0>&) {
  close_gripper(self);
  return py::none();
}

py::object enter(GripperHandle& self, const Arguments<0>&) {
  // The reference policy makes the cast take no ownership of `self`.
  return py::cast(&self, py::return_value_policy::reference);
}

py::object exit_block(GripperHandle& self, const Arguments<3>&) {
  close_gripper(self);
  // False tells Python not to suppress an exception raised in the block.
  return py::bool_(false);
}

py::object repr(GripperHandle& self, const Arguments<0>&) {
  // `repr` still works after close, unlike `server_version`.
  if (!self.gripper) return text("Gripper(closed)");
  return text("Gripper(server_version=" + std::to_string(self.gripper->server_version()) + ")");
}

py::object state_repr(const State& s, const Arguments<0>&) {
  return text("GripperState(width=" + fixed(s.width, 4) + ", max_width=" + fixed(s.max_width, 4) +
              ", is_grasped=" + (s.is_grasped ? "true" : "false") + ", temperature=" + std::to_string(s.temperature) +
              ", time=" + fixed(s.time, 3) + ")");
}

// Raises KorvexError once closed.
py::object server_version(const GripperHandle& self) { return py::int_(open_gripper(self)->server_version()); }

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
    method<kClose, &close>(
        "Closes the connection to the hand; later calls raise `KorvexError` (kind\n"
        "'invalid_operation'). A second call is a no-op."),
    method<kEnter, &enter>("Returns the gripper itself; leaving the block calls `close()`."),
    method<kExit, &exit_block>("Closes the gripper; an exception from the block propagates as it is."),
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
  // GripperState instances come only from C++, such as `read_once`.
  forbid_instantiation(cls);
}

}  // namespace

// Wraps an existing connection in a new handle that Python owns.
py::object wrap_gripper(Gripper gripper) {
  auto handle = std::make_unique<GripperHandle>();
  handle->gripper = std::make_shared<Gripper>(std::move(gripper));
  return py::cast(std::move(handle));
}

void add_gripper(py::module_& m) {
  // The docstring starts with the constructor's text signature.
  py::class_<GripperHandle> cls(m, "Gripper", class_doc(kInit.name, kInit.params, kGripperDoc).c_str());
  add_attributes(cls, kGripperAttributes);
  add_methods(cls, kGripperMethods);
  add_gripper_state(m);
}

}  // namespace korvex::python
