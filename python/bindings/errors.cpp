#include "errors.hpp"

#include "korvex/robot/robot_impl/exception.hpp"
#include "korvex/wire/robot/move_status.hpp"
#include "register.hpp"
#include "results.hpp"

namespace korvex::python {
namespace {

// Created once per process (the module supports one interpreter) and never freed.
PyObject* korvex_error = nullptr;
PyObject* control_exception = nullptr;

constexpr const char* kKorvexErrorDoc =
    "Any error of the library; `str(e)` is the library's own message and `e.kind` names the error "
    "variant.";
constexpr const char* kControlExceptionDoc =
    "A motion ended abnormally; `e.reason` is the reflex reason, `e.errors` its flag names.";

void set(py::handle obj, const char* name, py::handle value) {
  if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

void add_exceptions(py::module_& m) {
  if (korvex_error == nullptr) {
    korvex_error = PyErr_NewExceptionWithDoc("korvex.KorvexError", kKorvexErrorDoc, PyExc_Exception, nullptr);
    if (korvex_error == nullptr) throw py::error_already_set();
    control_exception =
        PyErr_NewExceptionWithDoc("korvex.ControlException", kControlExceptionDoc, korvex_error, nullptr);
    if (control_exception == nullptr) throw py::error_already_set();
  }
  m.add_object("KorvexError", py::handle(korvex_error));
  m.add_object("ControlException", py::handle(control_exception));
}

void raise_error(Error error) {
  const std::string_view key = kind_key(error.kind());
  const ControlException* control = error.control_exception();
  PyObject* type = control != nullptr ? control_exception : korvex_error;
  auto exc = py::reinterpret_steal<py::object>(PyObject_CallOneArg(type, text(error.message()).ptr()));
  if (!exc) throw py::error_already_set();
  if (control != nullptr) {
    set(exc, "reason", text(control->last_motion_errors.display()));
    set(exc, "errors", flag_names(control->last_motion_errors));
    if (control->move_status) {
      const std::string_view name = move_status_name(*control->move_status);
      set(exc, "move_status", py::str(name.data(), name.size()));
    } else {
      set(exc, "move_status", py::none());
    }
  }
  set(exc, "kind", py::str(key.data(), key.size()));
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

}  // namespace korvex::python
