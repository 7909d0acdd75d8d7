/*
 * Creates the KorvexError and ControlException types once per process and turns library `Error`
 * values into instances of them. Each instance carries `kind` and notes; control failures also get
 * `reason`, `errors` and `move_status`. `SignalCheck` gives the waits of a call on the main thread
 * a callback that briefly takes the GIL, runs pending signal handlers and records whether one
 * raised. `add_exceptions` sets the types and the main thread's identifier that `raise_error` and
 * `SignalCheck` read.
 */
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
// The interpreter runs signal handlers on its main thread only.
unsigned long main_thread = 0;

constexpr const char* kKorvexErrorDoc =
    "Any error of the library; `str(e)` is the library's own message and `e.kind` names the error "
    "variant.";
constexpr const char* kControlExceptionDoc =
    "A motion ended abnormally; `e.reason` is the reflex reason, `e.errors` its flag names.";

// A failed set leaves a Python error, which is rethrown as a C++ exception.
void set(py::handle obj, const char* name, py::handle value) {
  if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

void add_note(py::handle exc, const std::string& note) {
  // `add_note` is looked up on the exception and called, so the note goes to `__notes__`.
  exc.attr("add_note")(py::str(note.data(), note.size()));
}

void add_exceptions(py::module_& m) {
  // On a second call the existing types are reused and only added to the module again.
  if (korvex_error == nullptr) {
    korvex_error = PyErr_NewExceptionWithDoc("korvex.KorvexError", kKorvexErrorDoc, PyExc_Exception, nullptr);
    if (korvex_error == nullptr) throw py::error_already_set();
    control_exception =
        PyErr_NewExceptionWithDoc("korvex.ControlException", kControlExceptionDoc, korvex_error, nullptr);
    if (control_exception == nullptr) throw py::error_already_set();
  }
  // `threading`'s ident of the main thread, compared with `PyThread_get_thread_ident` in each
  // `SignalCheck`.
  main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  m.add_object("KorvexError", py::handle(korvex_error));
  m.add_object("ControlException", py::handle(control_exception));
}

// Decided once per call, on the calling thread.
SignalCheck::SignalCheck() : handles_signals_(PyThread_get_thread_ident() == main_thread) {}

std::optional<net::InterruptScope> SignalCheck::scope() {
  if (!handles_signals_) return std::nullopt;
  // The scope keeps `this`, so the `SignalCheck` must outlive it.
  return std::optional<net::InterruptScope>(std::in_place, &SignalCheck::check, this);
}

bool SignalCheck::check(void* self) {
  // Called from a wait while the GIL is released, so the GIL is taken just for the signal check.
  const PyGILState_STATE state = PyGILState_Ensure();
  // A handler that raised leaves its exception set on this thread until raise_if_fired.
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  static_cast<SignalCheck*>(self)->fired_ = raised;
  return raised;
}

void SignalCheck::raise_if_fired() const {
  // `error_already_set` picks up the exception the handler left set on this thread.
  if (fired_) throw py::error_already_set();
}

void raise_error(Error error) {
  const std::string_view key = kind_key(error.kind());
  const ControlException* control = error.control_exception();
  // ControlException derives from KorvexError, so `except KorvexError` catches both.
  PyObject* type = control != nullptr ? control_exception : korvex_error;
  // The message is the only constructor argument, so `str(e)` is the library's message.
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
  for (const std::string& note : error.notes()) add_note(exc, note);
  // Raising the instance itself keeps the attributes and notes set above.
  PyErr_SetObject(type, exc.ptr());
  throw py::error_already_set();
}

}  // namespace korvex::python
