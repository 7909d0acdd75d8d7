// The _korvex extension: every attribute is added here, in the module's documented order.
#include <pybind11/pybind11.h>

#include "binding.hpp"
#include "register.hpp"
#include "targets.hpp"

namespace py = pybind11;
namespace kp = korvex::python;

PYBIND11_MODULE(_korvex, m, py::multiple_interpreters::not_supported()) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "";

  kp::add_exceptions(m);
  kp::as_korvex(m, [&] {
    kp::add_robot(m);
    kp::add_model(m);
    kp::add_robot_state(m);
    kp::add_targets(m);  // CartesianTargets, JointTargets
    kp::add_gripper(m);  // Gripper, GripperState
  });
  kp::add_flat_layout(m);
  m.attr("__version__") = KORVEX_VERSION;
}
